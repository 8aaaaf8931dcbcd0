// dbupdate_psql: the PostgreSQL writer, one pool connection per operation (the Store's pool
// resets its session when it is given back). libpq's transactions are spoilt by a failed statement,
// so a refused entry is undone through a savepoint around it.
#include "persistence/dbupdate.h"

namespace persistence {
namespace {

class PsqlBackend final : public Backend {
public:
    const char* module_name() const override { return "dbupdate_psql"; }
    bool heartbeat_failure_with_place() const override { return true; }
    bool failed_statement_spoils_transaction() const override { return true; }
    bool commits_new_topics_at_once() const override { return true; }
    // A server process per connection: the rows of one batch written on four of them at once
    // take a quarter of the time, where the foreign-key checks and index entries of each row,
    // not round trips, bound one connection.
    std::size_t batch_connections() const override { return 4; }
};

}  // namespace

std::unique_ptr<Backend> dbupdate_psql() {
    return std::make_unique<PsqlBackend>();
}

}  // namespace persistence

// dbupdate_sqlite: the SQLite writer. Its connection is the Store's own one on the file (WAL and
// foreign keys on), shared under the Store's lock by the event writer and the console's queue
// clearing, so their statements never interleave. Holding a connection (rather than queueing on
// a worker that reports nothing) lets every statement's outcome be known: a refused entry is
// logged and dropped alone, a busy database keeps the step for later.
#include "persistence/dbupdate.h"

namespace persistence {
namespace {

class SqliteBackend final : public Backend {
public:
    const char* module_name() const override { return "dbupdate_sqlite"; }
};

}  // namespace

std::unique_ptr<Backend> dbupdate_sqlite() {
    return std::make_unique<SqliteBackend>();
}

}  // namespace persistence

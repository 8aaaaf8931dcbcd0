// PostgreSQL connection rules: one pool connection per lease, already on the configured
// database. The pool keeps its connections open: one given back is rolled back and its session
// reset (DISCARD ALL: settings, prepared statements, temporary tables, LISTENs), or closed when
// that fails, so nothing of one operation's session state reaches the next.
#include "datastore/store.h"

namespace datastore::detail {
namespace {

class PsqlRules final : public ConnectionRules {
public:
    explicit PsqlRules(std::shared_ptr<db::Pool> pool) : dbpool_(std::move(pool)) {}

    Lease lease() override { return Lease(dbpool_->acquire()); }

    ExtensionHandle extension_handle() override {
        return {nullptr, std::shared_ptr<db::Connection>(dbpool_->acquire().keep()), nullptr};
    }

private:
    std::shared_ptr<db::Pool> dbpool_;
};

}  // namespace

std::unique_ptr<ConnectionRules> psql_rules(std::shared_ptr<db::Pool> pool) {
    return std::make_unique<PsqlRules>(std::move(pool));
}

}  // namespace datastore::detail

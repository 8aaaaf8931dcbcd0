// dbupdate_psql: one pool connection per operation, already on the configured database;
// the pool gives it back closed.
#include "dbupdate.h"

namespace persistence {
namespace {

class PsqlBackend final : public Backend {
public:
    explicit PsqlBackend(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}
    const char* module_name() const override { return "dbupdate_psql"; }

    std::unique_ptr<Hold> hold() override { return std::make_unique<LeaseHold>(pool_->acquire()); }
    bool failed_statement_spoils_transaction() const override { return true; }

private:
    std::shared_ptr<db::Pool> pool_;
};

}  // namespace

std::unique_ptr<Writer> dbupdate_psql(std::shared_ptr<db::Pool> pool, bool payload_to_db,
                                      const std::string& broker_ip) {
    return std::make_unique<Writer>(std::make_unique<PsqlBackend>(std::move(pool)), db::Dialect::postgres,
                                    payload_to_db, broker_ip);
}

}  // namespace persistence

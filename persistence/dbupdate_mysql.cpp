// dbupdate_mysql: one pool connection per operation; the pool's connections have no database
// selected, so each operation first selects the configured one.
#include "dbupdate.h"

namespace persistence {
namespace {

class MysqlBackend final : public Backend {
public:
    MysqlBackend(std::shared_ptr<db::Pool> pool, std::string dbname)
        : pool_(std::move(pool)), use_("use " + db::quote_identifier(db::Dialect::mysql, dbname)) {}
    const char* module_name() const override { return "dbupdate_mysql"; }

    std::unique_ptr<Hold> hold() override {
        auto h = std::make_unique<LeaseHold>(pool_->acquire());
        h->lease->execute(use_);
        return h;
    }

private:
    std::shared_ptr<db::Pool> pool_;
    std::string use_;
};

}  // namespace

std::unique_ptr<Writer> dbupdate_mysql(std::shared_ptr<db::Pool> pool, const std::string& dbname,
                                       bool payload_to_db, const std::string& broker_ip) {
    return std::make_unique<Writer>(std::make_unique<MysqlBackend>(std::move(pool), dbname),
                                    db::Dialect::mysql, payload_to_db, broker_ip);
}

}  // namespace persistence

// ui_mysql: the console queries on MySQL. A pool connection per operation (the pool's
// connections have no database selected, so each operation selects the configured one); the
// pool takes it back rolled back, so no transaction stays open after a failure.
#include <spdlog/spdlog.h>

#include "backend.h"
#include "base/logging.h"
#include "queries.h"

namespace console_queries {
namespace {

class MysqlBackend final : public Backend {
public:
    MysqlBackend(std::shared_ptr<db::Pool> pool, std::string database)
        : pool_(std::move(pool)),
          use_("use " + db::quote_identifier(db::Dialect::mysql, database)) {}
    const char* module_name() const override { return "ui_mysql"; }
    db::Dialect dialect() const override { return db::Dialect::mysql; }
    std::unique_ptr<Hold> hold() override {
        auto h = std::make_unique<LeaseHold>(pool_->acquire());
        h->conn().execute(use_);
        return h;
    }
    LogForm log_form(Op op) const override {
        return op == Op::login_change || op == Op::topic_page || op == Op::active_topics
                   ? LogForm::positioned
                   : LogForm::plain;
    }
    bool mysql_topic_page() const override { return true; }
    std::string_view published_topics_order() const override { return ""; }
    bool published_topics_one_per_topic() const override { return false; }
    // States 3 and 4 count as inactive here.
    std::string_view inactive_condition() const override { return "c.connect_status <> 2"; }
    bool unlisted_error_shows_details() const override { return true; }

private:
    std::shared_ptr<db::Pool> pool_;
    std::string use_;
};

}  // namespace

std::unique_ptr<Queries> ui_mysql(std::shared_ptr<db::Pool> pool, std::string database,
                                  Options options) {
    auto backend = std::make_unique<MysqlBackend>(std::move(pool), std::move(database));
    // Over-long values must be refused, not cut: that takes a strict sql_mode, the server's
    // default. Say so when the server runs without it.
    try {
        auto h = backend->hold();
        auto r = h->conn().query("SELECT @@SESSION.sql_mode");
        const std::string mode = r.rows.empty() ? "" : r.rows[0].text(0);
        if (mode.find("STRICT_TRANS_TABLES") == std::string::npos &&
            mode.find("STRICT_ALL_TABLES") == std::string::npos)
            logger_p->warn(
                "MySQL server runs without a strict sql_mode ({}): console changes with "
                "over-long values are cut instead of refused",
                mode);
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
    }
    return std::make_unique<Queries>(std::move(backend), std::move(options));
}

}  // namespace console_queries

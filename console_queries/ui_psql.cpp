// ui_psql: the console queries on PostgreSQL. A pool connection per operation, already on the
// configured database; the pool closes it when it is given back. Failures are logged with
// their kind and source line.
#include "backend.h"
#include "queries.h"

namespace console_queries {
namespace {

class PsqlBackend final : public Backend {
public:
    explicit PsqlBackend(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}
    const char* module_name() const override { return "ui_psql"; }
    db::Dialect dialect() const override { return db::Dialect::postgres; }
    std::unique_ptr<Hold> hold() override { return std::make_unique<LeaseHold>(pool_->acquire()); }
    LogForm log_form(Op op) const override {
        if (op == Op::topic_page) return LogForm::none;
        return op == Op::conf_write ? LogForm::plain : LogForm::positioned;
    }
    std::string_view published_topics_order() const override { return " ORDER BY t.topic_name"; }
    bool published_topics_one_per_topic() const override { return true; }
    bool connected_count_in_window() const override { return true; }
    bool error_window_whole_seconds() const override { return true; }

private:
    std::shared_ptr<db::Pool> pool_;
};

}  // namespace

std::unique_ptr<Queries> ui_psql(std::shared_ptr<db::Pool> pool, Options options) {
    return std::make_unique<Queries>(std::make_unique<PsqlBackend>(std::move(pool)),
                                     std::move(options));
}

}  // namespace console_queries

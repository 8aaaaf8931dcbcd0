// ui_sqlite: the console queries on SQLite, on the store's own connection (so that every
// statement's outcome, a write refused while another writer holds the lock past the busy wait
// or a read that fails, reaches the operation). LIMIT/OFFSET row limits.
#include "console_queries/backend.h"

namespace console_queries {
namespace {

class SqliteBackend final : public Backend {
public:
    const char* module_name() const override { return "ui_sqlite"; }
    LogForm log_form(Op op) const override {
        return op == Op::acl ? LogForm::positioned : LogForm::plain;
    }
    bool details_have_clean_session() const override { return true; }
    std::string_view published_topics_order() const override {
        return " ORDER BY m.timestamp DESC";
    }
    bool published_topics_one_per_topic() const override { return true; }
    bool connected_count_in_window() const override { return true; }
    bool rule_answer_has_id() const override { return false; }
};

}  // namespace

std::unique_ptr<Backend> ui_sqlite() {
    return std::make_unique<SqliteBackend>();
}

}  // namespace console_queries

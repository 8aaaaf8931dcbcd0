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
    // Each topic's newest time among real clients' messages looked up per topic, reading its
    // (topic_id, timestamp) index backwards to the first real client's message, then that
    // time's messages through the same index. CROSS JOIN keeps the topics the outer loop and
    // the unary plus keeps the client condition out of index choice (SQLite otherwise takes
    // the (topic_id, client_no) index and sorts). Grouping every message by topic first read
    // a message row per message (seconds at 10^6 messages).
    std::string published_topics_from() const override {
        return " FROM topic_details t CROSS JOIN received_messages m ON m.topic_id = t.topic_id"
               " AND m.timestamp = (SELECT n.timestamp FROM received_messages n"
               " WHERE n.topic_id = t.topic_id AND +n.client_no > 2"
               " ORDER BY n.timestamp DESC LIMIT 1)"
               " CROSS JOIN customer_x_clients c ON +m.client_no = c.client_no";
    }
    bool connected_count_in_window() const override { return true; }
    bool rule_answer_has_id() const override { return false; }
};

}  // namespace

std::unique_ptr<Backend> ui_sqlite() {
    return std::make_unique<SqliteBackend>();
}

}  // namespace console_queries

// ui_psql: the console queries on PostgreSQL (each operation on a connection of the store's
// pool, its session reset between operations). Failures are logged with their kind and source
// line; the topic page answers its failed result without a line.
#include "console_queries/backend.h"

namespace console_queries {
namespace {

class PsqlBackend final : public Backend {
public:
    const char* module_name() const override { return "ui_psql"; }
    LogForm log_form(Op op) const override {
        if (op == Op::topic_page) return LogForm::none;
        return op == Op::conf_write || op == Op::credential_write || op == Op::rest
                   ? LogForm::plain
                   : LogForm::positioned;
    }
    std::string_view published_topics_order() const override { return " ORDER BY t.topic_name"; }
    bool published_topics_one_per_topic() const override { return true; }
    // Each topic's newest time looked up in its index (topic_id, timestamp), then that time's
    // messages of the topic, per topic: the planner took the grouped form for one row and
    // joined it in a nested loop (4-9 s at 10^6 messages), and with the look-up in the join
    // condition it hashed every message (1.4 s). OFFSET 0 keeps the per-topic subquery from
    // being merged into the join.
    std::string published_topics_from() const override {
        return " FROM topic_details t CROSS JOIN LATERAL (SELECT m.client_no, m.message,"
               " m.timestamp FROM received_messages m WHERE m.topic_id = t.topic_id"
               " AND m.timestamp = (SELECT MAX(n.timestamp) FROM received_messages n"
               " WHERE n.topic_id = t.topic_id AND n.client_no > 2) OFFSET 0) m"
               " JOIN customer_x_clients c ON m.client_no = c.client_no";
    }
    bool connected_count_in_window() const override { return true; }
    bool error_window_whole_seconds() const override { return true; }
};

}  // namespace

std::unique_ptr<Backend> ui_psql() {
    return std::make_unique<PsqlBackend>();
}

}  // namespace console_queries

// ui_mysql: the console queries on MySQL (a pool connection per operation with the configured
// database selected, given back rolled back, so no transaction stays open after a failure).
#include <fmt/format.h>

#include "console_queries/backend.h"
#include "console_queries/shared.h"

namespace console_queries {
namespace {

class MysqlBackend final : public Backend {
public:
    const char* module_name() const override { return "ui_mysql"; }
    LogForm log_form(Op op) const override {
        return op == Op::login_change || op == Op::topic_page || op == Op::active_topics ||
                       op == Op::acl || op == Op::acl_devices
                   ? LogForm::positioned
                   : LogForm::plain;
    }
    bool mysql_topic_page() const override { return true; }
    std::string_view published_topics_order() const override { return ""; }
    bool published_topics_one_per_topic() const override { return false; }
    bool newest_messages_before_joins() const override { return true; }
    // Through the time index, read backwards: for a long list (the REST reads' 10,000) MySQL
    // estimates a look-up per row dearer than reading and sorting the whole table, which takes
    // seconds at 10^6 messages (tens of milliseconds through the index).
    std::string newest_messages_from(std::string_view table) const override {
        return fmt::format("{0} m FORCE INDEX (ix_{0}_time)", table);
    }
    // All the messages counted through the state index, less the pseudo-clients' few (a short
    // range of the client index), in one statement and so one snapshot. Counting real clients
    // over the client index read all of it: (client_no, pkt_id) grows by client number, its
    // pages split and partly empty (34 MB at 10^6 messages against the state index's 21 MB,
    // which grows nearly in order). In a buffer pool smaller than the tables neither index
    // stays from one dashboard to the next, so each count reads its index again.
    std::string real_senders_count(std::string_view table) const override {
        return fmt::format(
            "SELECT (SELECT COUNT(*) FROM {0} FORCE INDEX (ix_{0}_state))"
            " - (SELECT COUNT(*) FROM {0} m WHERE m.client_no <= 2)",
            table);
    }
    // MySQL started the subscription list from the topics and sorted every subscription after
    // the joins (1-2.7 s at 10^5 subscriptions); read in the subscriptions' own order it takes
    // a third of that.
    std::string_view join_in_order() const override { return " STRAIGHT_JOIN "; }
    // The page's keys first, from the time index alone (read backwards, so that errors of
    // one second come newest id first as on the first pages), then their rows: for a deep
    // offset MySQL otherwise sorted the whole table (1-2 s at 10^5 errors).
    std::string error_log_page(std::string_view columns) const override {
        return fmt::format(
            "SELECT {} FROM (SELECT err_id FROM error_lists FORCE INDEX (ix_error_lists_time)"
            " ORDER BY timestamp DESC, err_id DESC LIMIT 10 OFFSET ?) k"
            " STRAIGHT_JOIN error_lists e ON e.err_id = k.err_id"
            " ORDER BY e.timestamp DESC, e.err_id DESC",
            columns);
    }
    // Each topic's newest time among real clients' messages first, then those messages.
    // A topic that real clients published on among the newest 20,000 of their messages has its
    // newest time there (every message outside is no newer), and those come from the
    // (timestamp, client_no, topic_id) index alone, read backwards. Any other topic is looked
    // up by itself, reading its (topic_id, timestamp) index backwards to the first real
    // client's message. Looking up every topic so read a page of that index for every few
    // topics, the whole index for 10^4 topics (2,000 pages, 0.3-0.5 s at 10^6 messages, none of
    // them left in a buffer pool smaller than the tables); grouping every message by topic
    // read the whole table (5.7 s at 1.5 * 10^6 messages). The derived table's GROUP BY on the
    // key keeps it materialised, so the look-up runs once per topic, and in the topics' order.
    std::string published_topics_from() const override {
        return " FROM (SELECT t.topic_id, COALESCE(w.newest, (SELECT n.timestamp"
               " FROM received_messages n WHERE n.topic_id = t.topic_id AND n.client_no > 2"
               " ORDER BY n.topic_id DESC, n.timestamp DESC LIMIT 1)) AS newest"
               " FROM topic_details t LEFT JOIN (SELECT r.topic_id, MAX(r.timestamp) AS newest"
               " FROM (SELECT n.topic_id, n.timestamp FROM received_messages n"
               " FORCE INDEX (ix_received_messages_time_client) WHERE n.client_no > 2"
               " ORDER BY n.timestamp DESC LIMIT 20000) r GROUP BY r.topic_id) w"
               " ON w.topic_id = t.topic_id GROUP BY t.topic_id) x"
               " STRAIGHT_JOIN received_messages m ON m.topic_id = x.topic_id AND m.timestamp = "
               "x.newest"
               " STRAIGHT_JOIN customer_x_clients c ON m.client_no = c.client_no"
               " STRAIGHT_JOIN topic_details t ON m.topic_id = t.topic_id";
    }
};

}  // namespace

std::unique_ptr<Backend> ui_mysql() {
    return std::make_unique<MysqlBackend>();
}

}  // namespace console_queries

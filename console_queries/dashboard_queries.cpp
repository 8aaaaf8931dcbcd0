// The console reads of the topic page and the dashboards.
#include <set>

#include "base/clock.h"
#include "console_queries/backend.h"
#include "console_queries/json_text.h"
#include "console_queries/queries.h"
#include "console_queries/shared.h"
#include "live/topic_match.h"

namespace console_queries {

namespace {

// The clients a topic-page selector chooses (alias c): all, connected, or not connected (in
// whatever way the client left).
std::string selector_condition(std::int64_t selector) {
    if (selector == 2) return "1 = 1";
    if (selector == 1) return "c.connect_status = 2";
    return not_connected;
}

// The distinct clients of the topics `topic_ids` in `table` (received_messages: publishers;
// active_subscriptions: subscribers), 10 from the offset, and their count. `real_only` leaves
// the API pseudo-clients out of both, so that the count is the number of clients listed.
void topic_clients(const Backend& b, datastore::db::Connection& c, ordered_json& r,
                   const char* table, bool real_only, std::int64_t offset,
                   const std::vector<std::int64_t>& topic_ids, std::int64_t selector) {
    std::string in;
    datastore::db::Params ids;
    for (const auto id : topic_ids) {
        in += in.empty() ? "?" : ", ?";
        ids.emplace_back(id);
    }
    // The topics' distinct client numbers first (from the (topic_id, client_no) index alone),
    // then their clients: a topic of 500,000 messages has its clients found once each, not a
    // client row per message (seconds on MySQL).
    const std::string from = std::string(" FROM (SELECT DISTINCT m.client_no FROM ") + table +
                             " m WHERE m.topic_id IN (" + in +
                             ")) p JOIN customer_x_clients c ON p.client_no = c.client_no WHERE " +
                             selector_condition(selector) +
                             (real_only ? std::string(" AND ") + real_clients : std::string());
    r["count"] = c.query("SELECT COUNT(*)" + from, ids).rows.at(0).integer(0);
    const char* name = b.mysql_topic_page() ? "c.client_id" : "c.device_name";
    datastore::db::Params page = ids;
    page.emplace_back(std::max<std::int64_t>(offset, 0));
    const auto rows = c.query(b.page_rows(std::string("c.client_no, ") + name +
                                              ", c.ip, c.connect_status, c.timestamp" + from,
                                          "c.timestamp DESC, c.client_no"),
                              page)
                          .rows;
    for (const auto& row : rows)
        r["data"].push_back({{"id", row.text(1)},
                             {"ip", row.text(2)},
                             {"status", row.integer(3) == 2 ? "Active" : "Inactive"},
                             {"time", row.integer(4)}});
}

bool is_filter(std::string_view name) {
    return name.find_first_of("+#") != std::string_view::npos;
}

// Whether the subscription filter `filter` (a shared one as "$share/<group>/<filter>") gets the
// messages of the topic `name`. A filter that begins with a wildcard gets no "$" topic.
bool receives(std::string_view filter, std::string_view name) {
    if (filter.starts_with("$share/")) {
        const auto group_end = filter.find('/', 7);
        if (group_end == std::string_view::npos) return false;
        filter.remove_prefix(group_end + 1);
    }
    if (name.starts_with('$') && (filter.starts_with('+') || filter.starts_with('#'))) return false;
    return live::match_filter_topic(filter, name) == 1;
}

// The stored topics whose subscribers get the messages of topic `topic_id`: the topic itself
// and every subscribed filter that matches its name. A filter's own subscribers are those who
// subscribed with that very filter text.
std::vector<std::int64_t> receiving_topics(datastore::db::Connection& c, std::int64_t topic_id) {
    std::vector<std::int64_t> ids{topic_id};
    const auto named =
        c.query("SELECT topic_name FROM topic_details WHERE topic_id = ?", {topic_id}).rows;
    if (named.empty() || named[0].is_null(0) || is_filter(named[0].text(0))) return ids;
    const std::string name = named[0].text(0);
    for (const auto& row : c.query("SELECT DISTINCT t.topic_id, t.topic_name FROM "
                                   "active_subscriptions s JOIN topic_details t ON s.topic_id = "
                                   "t.topic_id")
                               .rows) {
        const std::int64_t id = row.integer(0);
        if (id != topic_id && !row.is_null(1) && is_filter(row.text(1)) &&
            receives(row.text(1), name))
            ids.push_back(id);
    }
    return ids;
}

// A topic-page answer: MySQL's has no `status` member and is nothing after a failure.
std::optional<std::string> topic_answer(const Backend& b, ordered_json r, bool ok) {
    if (b.mysql_topic_page()) {
        if (!ok) return std::nullopt;
        r.erase("status");
        return dump(r);
    }
    if (ok) r["status"] = "Success";
    return dump(r);
}

// The milliseconds `ms` as seconds, rounded up (towards +infinity for negative times too).
std::int64_t seconds_up(std::int64_t ms) {
    const std::int64_t s = ms / 1000;
    return s * 1000 < ms ? s + 1 : s;
}

std::int64_t count(datastore::db::Connection& c, const std::string& sql,
                   const datastore::db::Params& p = {}) {
    return c.query(sql, p).rows.at(0).integer(0);
}

}  // namespace

std::optional<std::string> Queries::getTopicList(std::int64_t offset, const std::string& pattern) {
    ordered_json r{{"status", "Failed"}, {"data", ordered_json::array()}, {"topicCount", 0}};
    const bool filtered = !pattern.empty() && !backend_->mysql_topic_page();
    const std::string where = filtered ? " WHERE topic_name LIKE ? ESCAPE '!'" : "";
    datastore::db::Params p;
    if (filtered) p.emplace_back(like_escaped(store_->dialect(), pattern));
    const bool ok = run(*backend_, *store_, Op::topic_page, [&](datastore::db::Connection& c) {
        r["topicCount"] =
            count(c, "SELECT COUNT(DISTINCT topic_name) FROM topic_details" + where, p);
        p.emplace_back(std::max<std::int64_t>(offset, 0));
        for (const auto& row :
             c.query(backend_->page_rows("topic_id, topic_name FROM topic_details" + where,
                                         "topic_id"),
                     p)
                 .rows)
            r["data"].push_back({{"id", row.integer(0)}, {"name", row.text(1)}});
    });
    return topic_answer(*backend_, std::move(r), ok);
}

std::optional<std::string> Queries::getTopicMessageCount(std::int64_t topic_id) {
    ordered_json r{{"status", "Failed"}, {"recvMsgCnt", 0}, {"recvHrMsgCnt", 0}};
    const std::int64_t threshold = (base::epoch_s() - 3600) * 1000;
    const bool ok = run(*backend_, *store_, Op::topic_page, [&](datastore::db::Connection& c) {
        r["recvMsgCnt"] =
            count(c, "SELECT COUNT(*) FROM received_messages WHERE topic_id = ?", {topic_id});
        r["recvHrMsgCnt"] =
            count(c, "SELECT COUNT(*) FROM received_messages WHERE topic_id = ? AND timestamp > ?",
                  {topic_id, threshold});
    });
    return topic_answer(*backend_, std::move(r), ok);
}

std::optional<std::string> Queries::getTopicPublisher(std::int64_t offset, std::int64_t topic_id,
                                                      std::int64_t selector) {
    ordered_json r{{"status", "Failed"}, {"data", ordered_json::array()}, {"count", 0}};
    const bool ok = run(*backend_, *store_, Op::topic_page, [&](datastore::db::Connection& c) {
        topic_clients(*backend_, c, r, "received_messages", !backend_->mysql_topic_page(), offset,
                      {topic_id}, selector);
    });
    return topic_answer(*backend_, std::move(r), ok);
}

std::string Queries::getTopicSubscriber(std::int64_t offset, std::int64_t topic_id,
                                        std::int64_t selector) {
    ordered_json r{{"data", ordered_json::array()}, {"count", 0}};
    const bool ok = run(*backend_, *store_, Op::topic_page, [&](datastore::db::Connection& c) {
        // Subscribers by filter match: a topic's subscribers are every client whose filter gets
        // its messages, as the engine delivers them.
        topic_clients(*backend_, c, r, "active_subscriptions", false, offset,
                      receiving_topics(c, topic_id), selector);
    });
    if (!ok && backend_->mysql_topic_page()) r = {{"data", ordered_json::array()}, {"count", 0}};
    return dump(r);
}

namespace {

// Message entries (device, topic, message, time) of received messages of real clients.
void message_entries(datastore::db::Connection& c, const Backend& b, ordered_json& list,
                     const std::string& extra, const datastore::db::Params& p) {
    // Every message has its device and its topic (both keys are required references), so the
    // newest five of real clients are the same before and after the joins.
    const std::string joins =
        " JOIN customer_x_clients c ON m.client_no = c.client_no"
        " JOIN topic_details t ON m.topic_id = t.topic_id";
    // Messages of one time stamp come newest id first on every back end.
    constexpr const char* newest = "m.timestamp DESC, m.msg_id DESC";
    const std::string sql =
        b.newest_messages_before_joins()
            ? "SELECT c.client_id, t.topic_name, m.message, m.timestamp FROM (" +
                  b.first_rows("m.msg_id, m.client_no, m.topic_id, m.message, m.timestamp FROM " +
                                   b.newest_messages_from("received_messages") + " WHERE " +
                                   real_senders + extra,
                               newest, 5) +
                  ") m" + joins + " ORDER BY " + newest
            : b.first_rows(
                  "c.client_id, t.topic_name, m.message, m.timestamp FROM received_messages m" +
                      joins + " WHERE " + real_clients + extra,
                  newest, 5);
    const auto rows = c.query(sql, p).rows;
    for (const auto& row : rows)
        list.push_back(object_of("device", row.text(0), "topic", row.text(1), "message",
                                 row.text(2), "time", row.integer(3)));
}

// Device entries (device, ip, time) of real clients in the state `state` ("= 2" or "< 2").
void device_entries(datastore::db::Connection& c, const Backend& b, ordered_json& list,
                    const char* state, const std::string& extra, const datastore::db::Params& p) {
    const auto rows =
        c.query(
             b.first_rows("c.client_id, c.ip, c.timestamp FROM customer_x_clients c WHERE " +
                              std::string(real_clients) + " AND c.connect_status " + state + extra,
                          "c.timestamp DESC", 5),
             p)
            .rows;
    for (const auto& row : rows)
        list.push_back(object_of("device", row.text(0), "ip", row.text(1), "time", row.integer(2)));
}

void error_entries(datastore::db::Connection& c, const Backend& b, ordered_json& list,
                   const std::string& where, const datastore::db::Params& p) {
    const auto rows =
        c.query(b.first_rows("client_id, ipaddress, details, timestamp FROM error_lists" + where,
                             "timestamp DESC", 5),
                p)
            .rows;
    for (const auto& row : rows)
        list.push_back(object_of("device", row.text(0), "ip", row.text(1), "detail", row.text(2),
                                 "time", row.integer(3)));
}

}  // namespace

std::string Queries::get_dashboard() {
    ordered_json r{{"status", "Failed"},
                   {"received_message_count", 0},
                   {"sent_message_count", 0},
                   {"connected_device_count", 0},
                   {"disconnected_device_count", 0},
                   {"total_device_count", 0},
                   {"received_messages", ordered_json::array()},
                   {"error_log", ordered_json::array()},
                   {"connected_devices", ordered_json::array()},
                   {"disconnected_devices", ordered_json::array()},
                   {"subscription_topics", ordered_json::array()},
                   {"published_topics", ordered_json::array()}};
    const std::string real = std::string(" WHERE ") + real_clients;
    const bool ok = run(*backend_, *store_, Op::dashboard, [&](datastore::db::Connection& c) {
        // Every message has its client (a required reference), so real clients' messages are
        // counted from the messages' indexes alone, without a client row per message.
        r["received_message_count"] = count(c, backend_->real_senders_count("received_messages"));
        r["sent_message_count"] = count(c, backend_->real_senders_count("sent_messages"));
        r["connected_device_count"] = count(
            c, "SELECT COUNT(*) FROM customer_x_clients c" + real + " AND c.connect_status = 2");
        r["total_device_count"] = count(c, "SELECT COUNT(*) FROM customer_x_clients c" + real);
        message_entries(c, *backend_, r["received_messages"], "", {});
        device_entries(c, *backend_, r["connected_devices"], "= 2", "", {});
        device_entries(c, *backend_, r["disconnected_devices"], "< 2", "", {});
        // Every active subscription (10^5 entries at scale).
        auto& subscriptions = r["subscription_topics"];
        for (const auto& row :
             c.query("SELECT c.client_id, t.topic_name, s.QoS FROM active_subscriptions s"
                     " JOIN customer_x_clients c ON s.client_no = c.client_no"
                     " JOIN topic_details t ON s.topic_id = t.topic_id")
                 .rows)
            subscriptions.push_back(
                object_of("device", row.text(0), "topic", row.text(1), "QoS", row.integer(2)));
        // The newest message of real clients on each topic they published on.
        std::set<std::string> seen;
        for (const auto& row : c.query("SELECT t.topic_name, c.client_id, m.message, m.timestamp" +
                                       backend_->published_topics_from() + real +
                                       std::string(backend_->published_topics_order()))
                                   .rows) {
            if (backend_->published_topics_one_per_topic() && !seen.insert(row.text(0)).second)
                continue;
            r["published_topics"].push_back(object_of("topic", row.text(0), "client", row.text(1),
                                                      "pub_message", row.text(2), "pub_time",
                                                      row.integer(3)));
        }
        error_entries(c, *backend_, r["error_log"], "", {});
    });
    if (ok) r["status"] = "Success";
    return dump(r);
}

std::string Queries::get_last_30_min_dashboard() {
    ordered_json r{{"status", "Failed"},
                   {"received_message_count", ordered_json::array()},
                   {"sent_message_count", ordered_json::array()},
                   {"connected_device_count", 0},
                   {"disconnected_device_count", 0},
                   {"total_device_count", 0},
                   {"received_messages", ordered_json::array()},
                   {"error_log", ordered_json::array()},
                   {"connected_devices", ordered_json::array()},
                   {"disconnected_devices", ordered_json::array()},
                   {"subscription_topics", ordered_json::array()},
                   {"published_topics", 0},
                   {"active_sub", 0},
                   {"topic_all", 0}};
    const std::int64_t now_ms = base::epoch_ms();
    const std::int64_t from_ms = now_ms - 1'800'000;
    const std::string real = std::string(" WHERE ") + real_clients;
    const std::string in_window = " AND m.timestamp >= ? AND m.timestamp < ?";
    const bool ok = run(*backend_, *store_, Op::dashboard_30, [&](datastore::db::Connection& c) {
        const std::int64_t first = from_ms / 1000;
        for (int i = 0; i < options_.range_time; ++i) {
            const std::int64_t start = first + 300 * i, end = start + 300;
            const datastore::db::Params p{start * 1000, end * 1000};
            ordered_json topics = ordered_json::array();
            for (const auto& row :
                 c.query("SELECT DISTINCT t.topic_name" + std::string(received_of_real) +
                             " JOIN topic_details t ON m.topic_id = t.topic_id" + real + in_window,
                         p)
                     .rows)
                topics.push_back(row.text(0));
            r["received_message_count"].push_back(
                {{"start", start},
                 {"end", end},
                 {"count",
                  count(c, "SELECT COUNT(*)" + std::string(received_of_real) + real + in_window,
                        p)},
                 {"topic", std::move(topics)}});
            r["sent_message_count"].push_back(
                {{"start", start},
                 {"end", end},
                 // The unary plus keeps the state out of index choice: SQLite otherwise
                 // walks every complete delivery through the state index for each window
                 // (130-166 ms a window at 10^6 rows) instead of the window's time range.
                 {"count", count(c,
                                 "SELECT COUNT(*) FROM sent_messages m JOIN customer_x_clients c "
                                 "ON m.client_no = c.client_no" +
                                     real + " AND +m.status = 2" + in_window,
                                 p)}});
        }
        r["active_sub"] = count(c, "SELECT COUNT(*) FROM active_subscriptions");
        r["topic_all"] = count(c, "SELECT COUNT(*) FROM topic_details");
        const datastore::db::Params window{from_ms, now_ms};
        const std::string devices_in_window = " AND c.timestamp >= ? AND c.timestamp < ?";
        r["connected_device_count"] =
            backend_->connected_count_in_window()
                ? count(c,
                        "SELECT COUNT(*) FROM customer_x_clients c" + real +
                            " AND c.connect_status = 2" + devices_in_window,
                        window)
                : count(c, "SELECT COUNT(*) FROM customer_x_clients c" + real +
                               " AND c.connect_status = 2");
        message_entries(c, *backend_, r["received_messages"], in_window, window);
        device_entries(c, *backend_, r["connected_devices"], "= 2", devices_in_window, window);
        device_entries(c, *backend_, r["disconnected_devices"], "< 2", devices_in_window, window);
        // Errors carry the engine's epoch seconds (whole seconds: the writer stores them as
        // integers). The window's bounds are turned into seconds rather than each row's time
        // into milliseconds, so that the time index finds the window: for a whole number of
        // seconds t, t * 1000 >= ms exactly when t >= ms / 1000 rounded up, and the same holds
        // for the upper bound. Where the window compares whole seconds, the bounds are rounded
        // down instead.
        const bool whole = backend_->error_window_whole_seconds();
        error_entries(c, *backend_, r["error_log"], " WHERE timestamp >= ? AND timestamp < ?",
                      {whole ? from_ms / 1000 : seconds_up(from_ms),
                       whole ? now_ms / 1000 : seconds_up(now_ms)});
    });
    if (ok) r["status"] = "Success";
    return dump(r);
}

std::string Queries::metric_dashboard() {
    ordered_json r{{"active_sub", 0}, {"topic_all", 0}, {"status", "Failed"}};
    const bool ok = run(*backend_, *store_, Op::metric, [&](datastore::db::Connection& c) {
        r["active_sub"] = count(c, "SELECT COUNT(*) FROM active_subscriptions");
        r["topic_all"] = count(c, "SELECT COUNT(*) FROM topic_details");
    });
    if (ok) r["status"] = "Success";
    return dump(r);
}

std::optional<std::vector<std::string>> Queries::disconnected_client_ids() {
    std::vector<std::string> ids;
    const bool ok = run(*backend_, *store_, Op::metric, [&](datastore::db::Connection& c) {
        for (const auto& row : c.query("SELECT c.client_id FROM customer_x_clients c WHERE " +
                                       std::string(real_clients) + " AND " + not_connected)
                                   .rows)
            ids.push_back(row.text(0));
    });
    if (!ok) return std::nullopt;
    return ids;
}

std::optional<std::string> Queries::getactivetopicscount() {
    std::optional<std::string> out;
    run(*backend_, *store_, Op::active_topics, [&](datastore::db::Connection& c) {
        const auto rows = c.query(
                               "SELECT COUNT(DISTINCT s.topic_id) FROM active_subscriptions s"
                               " JOIN customer_x_clients c ON s.client_no = c.client_no WHERE "
                               "c.connect_status = 2")
                              .rows;
        if (rows.empty()) {
            out = R"({"0":["0",0]})";
            return;
        }
        const std::int64_t n = rows[0].integer(0);
        out = dump(ordered_json{{std::to_string(n), {n, n}}});
    });
    return out;
}

}  // namespace console_queries

// The REST API's reads: client counts and ids, one client's connection, wills, subscriptions,
// and the newest messages from and to clients. Plain data maps; nothing when a read fails.
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.h"
#include "console_queries/backend.h"
#include "console_queries/json_text.h"
#include "console_queries/queries.h"
#include "console_queries/shared.h"

namespace console_queries {

namespace {

// Whether `text` may hold a JSON object: after a byte order mark and white space (both of
// which the reader skips) comes '{'. Most stored properties texts are "None"; telling them
// apart here spares the reader building its error for each.
bool may_be_object(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    const auto first = text.find_first_not_of(" \t\n\r");
    return first != std::string_view::npos && text[first] == '{';
}

// A stored properties text as its object (member order kept), or nullopt.
std::optional<ordered_json> properties_object(const datastore::db::Row& row, std::size_t i) {
    if (row.is_null(i)) return std::nullopt;
    const std::string text = row.text(i);
    if (!may_be_object(text)) return std::nullopt;
    ordered_json j = base::parse_json<ordered_json>(text, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
}

// The members that hold a number greater than 0, in the stored order.
void copy_positive(const datastore::db::Row& row, std::size_t i, ordered_json& into) {
    const auto props = properties_object(row, i);
    if (!props) return;
    ordered_json out = ordered_json::object();
    for (auto it = props->begin(); it != props->end(); ++it)
        if (it->is_number() && *it > 0) out[it.key()] = *it;
    if (!out.empty()) into["properties"] = std::move(out);
}

bool given(const std::optional<std::string>& s) {
    return s && !s->empty();
}

}  // namespace

std::optional<std::string> Queries::get_clients_count(const std::string& client_status) {
    ordered_json r = ordered_json::object();
    const bool active = client_status == "active" || client_status == "all";
    const bool inactive = client_status == "inactive" || client_status == "all";
    const bool ok = run(*backend_, *store_, Op::rest, [&](datastore::db::Connection& c) {
        auto count = [&](const char* state) {
            return c
                .query(std::string("SELECT COUNT(*) FROM customer_x_clients c WHERE ") +
                       real_clients + " AND c.connect_status " + state)
                .rows.at(0)
                .integer(0);
        };
        if (active) r["active"] = count("= 2");
        if (inactive) r["inactive"] = count("<> 2");
        if (active && inactive)
            r["all"] = r["active"].get<std::int64_t>() + r["inactive"].get<std::int64_t>();
    });
    if (!ok) return std::nullopt;
    return dump(r);
}

std::optional<std::string> Queries::get_clients(const std::string& client_status) {
    ordered_json r = ordered_json::object();
    const bool ok = run(*backend_, *store_, Op::rest, [&](datastore::db::Connection& c) {
        auto ids = [&](const char* state) {
            ordered_json out = ordered_json::array();
            for (const auto& row :
                 c.query(std::string("SELECT c.client_id FROM customer_x_clients c WHERE ") +
                         real_clients + " AND c.connect_status " + state + " ORDER BY c.client_no")
                     .rows)
                out.push_back(row.text(0));
            return out;
        };
        if (client_status == "active" || client_status == "all") r["active"] = ids("= 2");
        if (client_status == "inactive" || client_status == "all") r["inactive"] = ids("<> 2");
    });
    if (!ok) return std::nullopt;
    return dump(r);
}

std::optional<std::string> Queries::get_client_info(const std::string& clientid) {
    ordered_json r = ordered_json::object();
    const bool ok = run(*backend_, *store_, Op::rest, [&](datastore::db::Connection& c) {
        const auto rows = c.query(
                               "SELECT version, connect_status, timestamp, ip, keepalive,"
                               " clean_session, properties FROM customer_x_clients"
                               " WHERE client_id = ?",
                               {clientid})
                              .rows;
        if (rows.empty()) return;
        const auto& row = rows[0];
        const std::int64_t version = row.integer(0);
        r["clientid"] = clientid;
        r["mqtt_version"] = version;
        r["status"] = row.integer(1) == 2 ? "active" : "inactive";
        r["status_timestamp"] = row.integer(2);
        r["ip"] = row.text(3);
        r["keep_alive"] = row.integer(4);
        if (version == 5) {
            r["clear_start"] = row.integer(5);
            if (auto props = properties_object(row, 6);
                props && props->contains("session_expiry_interval"))
                r["session_expiry_interval"] = (*props)["session_expiry_interval"];
        } else {
            r["clean_session"] = row.integer(5);
        }
    });
    if (!ok) return std::nullopt;
    return dump(r);
}

std::optional<std::string> Queries::get_client_will(const std::optional<std::string>& clientid) {
    ordered_json r = ordered_json::object();
    ObjectBuilder clients(r);
    const bool ok = run(*backend_, *store_, Op::rest, [&](datastore::db::Connection& c) {
        datastore::db::Params p;
        if (given(clientid)) p.emplace_back(*clientid);
        const auto rows =
            c.query(std::string("SELECT c.client_id, t.topic_name, w.will_msg, w.will_QoS,"
                                " w.will_retain, w.properties FROM will_details w"
                                " JOIN customer_x_clients c ON w.client_no = c.client_no"
                                " JOIN topic_details t ON w.will_topic_id = t.topic_id") +
                        (given(clientid) ? " WHERE c.client_id = ?" : "") + " ORDER BY c.client_no",
                    p)
                .rows;
        for (const auto& row : rows) {
            ordered_json will{{"topic", row.text(1)},
                              {"message", row.text(2)},
                              {"qos", row.integer(3)},
                              {"retain", row.integer(4)}};
            copy_positive(row, 5, will);
            clients[row.text(0)] = {{"last_will", std::move(will)}};
        }
    });
    if (!ok) return std::nullopt;
    return dump(r);
}

namespace {

// Writes one stored subscription (a row of client_id, filter, QoS, properties) as the answer
// lists it: its filter, its QoS and the options it was given (only those a client chose).
void write_subscription(JsonAppender& json, const datastore::db::Row& row) {
    json.raw(R"({"filter":)");
    json.value(row.text(1));
    json.raw(R"(,"qos":)");
    json.value(row.integer(2));
    if (const auto props = properties_object(row, 3)) {
        ordered_json options = ordered_json::object();
        for (auto it = props->begin(); it != props->end(); ++it) {
            const std::string& k = it.key();
            if (k == "subscription_identifier") {
                if (it->is_number() && *it > 0) options[k] = *it;
            } else if (k == "user_property") {
                if (!it->is_null()) options[k] = *it;
            } else if (k == "no_local" || k == "retain_handling") {
                options[k] = *it;
            } else if (k == "rap") {
                options["retain_as_published"] = *it;
            }
        }
        if (!options.empty()) {
            json.raw(R"(,"subscription_options":)");
            json.value(options);
        }
    }
    json.raw("}");
}

// The answer {client: {"subscriptions": [...]}} for rows of (client_id, filter, QoS,
// properties) in which each client's rows come together (client ids are unique, and the rows
// come by client number), its subscriptions in the rows' order. Written row by row, without a
// value tree of the whole answer (10^5 entries and more).
std::string subscriptions_text(const std::vector<datastore::db::Row>& rows) {
    std::string out = "{";
    JsonAppender json(out);
    std::string current;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::string client = rows[i].text(0);
        if (i == 0 || client != current) {
            if (i > 0) json.raw("]},");
            json.value(client);
            json.raw(R"(:{"subscriptions":[)");
            current = std::move(client);
        } else {
            json.raw(",");
        }
        write_subscription(json, rows[i]);
    }
    if (!rows.empty()) json.raw("]}");
    json.raw("}");
    return out;
}

}  // namespace

std::optional<std::string> Queries::get_client_subscriptions(
    const std::optional<std::string>& clientid) {
    std::string answer;
    const bool ok = run(*backend_, *store_, Op::rest, [&](datastore::db::Connection& c) {
        datastore::db::Params p;
        if (given(clientid)) p.emplace_back(*clientid);
        // Every subscription in its own order; one client's found from the client.
        const std::string join(given(clientid) ? " JOIN " : backend_->join_in_order());
        const auto rows =
            c.query(
                 "SELECT c.client_id, t.topic_name, s.QoS, s.properties"
                 " FROM active_subscriptions s" +
                     join + "customer_x_clients c ON s.client_no = c.client_no" + join +
                     "topic_details t ON s.topic_id = t.topic_id" +
                     (given(clientid) ? " WHERE c.client_id = ?" : "") +
                     // The subscriptions' own key order: the same as by client and topic.
                     " ORDER BY s.client_no, s.topic_id",
                 p)
                .rows;
        answer = subscriptions_text(rows);
    });
    if (!ok) return std::nullopt;
    return answer;
}

namespace {

std::optional<std::string> recent_messages(const Backend& backend, datastore::Store& store,
                                           bool received,
                                           const std::optional<std::string>& clientid,
                                           const std::optional<std::string>& topic,
                                           std::int64_t limit) {
    const char* member = received ? "events" : "commands";
    ordered_json r{{member, ordered_json::array()}};
    const bool ok = run(backend, store, Op::rest, [&](datastore::db::Connection& c) {
        if (limit < 0) throw std::invalid_argument("Negative limit " + std::to_string(limit));
        if (limit == 0) return;
        std::string where = " WHERE 1 = 1";
        datastore::db::Params p;
        if (given(clientid)) {
            where += " AND c.client_id = ?";
            p.emplace_back(*clientid);
        }
        if (given(topic)) {
            where += " AND t.topic_name = ?";
            p.emplace_back(*topic);
        }
        p.emplace_back(limit);
        const std::string table = received ? "received_messages" : "sent_messages";
        const std::string joins =
            " JOIN customer_x_clients c ON m.client_no = c.client_no"
            " JOIN topic_details t ON m.topic_id = t.topic_id";
        // Messages of one time stamp come newest id first on every back end.
        constexpr const char* newest = "m.timestamp DESC, m.msg_id DESC";
        // Every message has its client and its topic (required references), so without a
        // client or a topic the newest rows can be taken before the joins, through the time
        // index: MySQL otherwise joins every message first (seconds at 10^6 messages).
        const std::string sql =
            backend.newest_messages_before_joins() && !given(clientid) && !given(topic)
                ? "SELECT c.client_id, t.topic_name, m.message, m.timestamp, m.properties FROM (" +
                      backend.bound_rows(
                          "m.msg_id, m.client_no, m.topic_id, m.message,"
                          " m.timestamp, m.properties FROM " +
                              backend.newest_messages_from(table),
                          newest) +
                      ") m" + joins + " ORDER BY " + newest
                : backend.bound_rows(
                      "c.client_id, t.topic_name, m.message, m.timestamp,"
                      " m.properties FROM " +
                          table + " m" + joins + where,
                      newest);
        const auto rows = c.query(sql, p).rows;
        for (const auto& row : rows) {
            ordered_json e{{"client", row.text(0)},
                           {"topic", row.text(1)},
                           {"event", row.text(2)},
                           {"timestamp", row.integer(3)}};
            copy_positive(row, 4, e);
            r[member].push_back(std::move(e));
        }
    });
    if (!ok) return std::nullopt;
    return dump(r);
}

}  // namespace

std::optional<std::string> Queries::get_recent_events(const std::optional<std::string>& clientid,
                                                      const std::optional<std::string>& topic,
                                                      std::int64_t limit) {
    return recent_messages(*backend_, *store_, true, clientid, topic, limit);
}

std::optional<std::string> Queries::get_recent_commands(const std::optional<std::string>& clientid,
                                                        const std::optional<std::string>& topic,
                                                        std::int64_t limit) {
    return recent_messages(*backend_, *store_, false, clientid, topic, limit);
}

}  // namespace console_queries

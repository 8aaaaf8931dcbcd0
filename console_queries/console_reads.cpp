// The console reads of devices, subscriptions and the error log.
#include <array>
#include <stdexcept>

#include "base/json_read.h"
#include "base/logging.h"
#include "console_queries/backend.h"
#include "console_queries/json_text.h"
#include "console_queries/queries.h"
#include "console_queries/shared.h"
#include "engine/include/mqttbroker_errors.hpp"
#include "mqtt/mqtt5_props.h"

namespace console_queries {

namespace {

// Control characters inside JSON strings escaped, so that a lenient reading accepts them.
std::string escape_raw_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // in_string flips at each unescaped quote; escaped is set by a backslash inside a string, so
    // that the next character is not taken as a closing quote.
    bool in_string = false, escaped = false;
    for (char ch : text) {
        const auto u = static_cast<unsigned char>(ch);
        if (in_string && !escaped && u < 0x20) {
            static const char hex[] = "0123456789abcdef";
            out += "\\u00";
            out += hex[u >> 4];
            out += hex[u & 0xf];
            continue;
        }
        // A backslash sets escaped only when it is not itself escaped. So in \\" the second
        // backslash clears the flag and the quote then closes the string.
        if (in_string && !escaped && ch == '\\')
            escaped = true;
        else
            escaped = false;
        if (ch == '"' && !escaped) in_string = !in_string;
        out += ch;
    }
    return out;
}

// Whether a stored properties column holds any properties ("None" is how a packet without
// properties is stored).
bool has_properties(const datastore::db::Row& row, std::size_t i) {
    // Null, empty and "None" all read as no properties, so callers skip decoding them.
    if (row.is_null(i)) return false;
    const std::string t = row.text(i);
    return !t.empty() && t != "None";
}

// A stored properties text as its object, the user-property bytes decoded. Throws for a text
// that is not a JSON object.
ordered_json decode_properties(const std::string& text, bool lenient = false) {
    // In this file only get_device_properties asks for lenient reading, which escapes raw control
    // characters before parsing.
    ordered_json j = base::parse_json<ordered_json>(lenient ? escape_raw_controls(text) : text);
    if (!j.is_object())
        throw std::invalid_argument("properties are not a JSON object: " + text.substr(0, 80));
    return mqtt::user_properties_utf8todct(std::move(j));
}

// A member holding a whole number (or its decimal text); nullopt for anything else.
std::optional<std::int64_t> integer_member(const ordered_json& j, const char* name) {
    auto it = j.find(name);
    if (it == j.end()) return std::nullopt;
    // Example: {"reason_code": 4} gives 4. A string member is handed to whole_number, and its
    // nullopt passes through. Floats, booleans and null give nullopt.
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_string()) return whole_number(it->get<std::string>());
    return std::nullopt;
}

// The client number an operation works on: the row of a given, known client id, else the
// given number (a whole number). Throws when neither gives one.
std::int64_t client_number(datastore::db::Connection& c,
                           const std::optional<std::string>& client_no,
                           const std::optional<std::string>& client_id) {
    // A non-empty client id wins when it names a row. An empty id counts as absent, and an unknown
    // id falls back to the given number instead of failing.
    if (client_id && !client_id->empty()) {
        auto r =
            c.query("SELECT client_no FROM customer_x_clients WHERE client_id = ?", {*client_id});
        if (!r.rows.empty()) return r.rows[0].integer(0);
    }
    if (client_no) {
        // A number text that whole_number rejects throws, quoted up to 40 characters.
        if (auto n = whole_number(*client_no)) return *n;
        throw std::invalid_argument("Client number is not a whole number: " +
                                    client_no->substr(0, 40));
    }
    // Reached when neither is given, or when only an unknown id was given.
    throw std::invalid_argument("No client given");
}

// The error log knows the first ten codes of the engine error table, and "OTHER".
constexpr std::size_t kErrorLogCodes = 10;

}  // namespace

DeviceList Queries::device_list(const std::string& status, const std::optional<std::string>& search,
                                std::int64_t offset) {
    DeviceList out;
    // real_clients is always the base condition. "act" adds connection state 2, "inact" adds
    // not_connected, and "all" adds nothing.
    std::string where = real_clients;
    if (status == "act")
        where += " AND c.connect_status = 2";
    else if (status == "inact")
        where += std::string(" AND ") + not_connected;
    else if (status != "all") {
        // Any other status is logged as a device_list failure and returns the empty list without
        // touching the store. out.status keeps its default.
        log_failure(*backend_, Op::device_list,
                    std::invalid_argument("Unknown device status: " + status.substr(0, 40)));
        return out;
    }
    datastore::db::Params params;
    // The search is escaped by like_escaped for the store's dialect, to go with the ESCAPE '!'
    // clause. It is wrapped in % so that it matches anywhere in the client id.
    if (search && !search->empty()) {
        where += " AND c.client_id LIKE ? ESCAPE '!'";
        params.emplace_back("%" + like_escaped(store_->dialect(), *search) + "%");
    }
    const bool ok = run(*backend_, *store_, Op::device_list, [&](datastore::db::Connection& c) {
        // The count uses the same condition and parameters as the page, so the page count and the
        // rows agree.
        out.page =
            pages_of(c.query("SELECT COUNT(*) FROM customer_x_clients c WHERE " + where, params)
                         .rows.at(0)
                         .integer(0));
        // The offset is appended to a copy of the parameters because page_rows binds it last. A
        // negative offset becomes 0.
        datastore::db::Params p = params;
        p.emplace_back(std::max<std::int64_t>(offset, 0));
        const auto rows =
            c.query(backend_->page_rows(
                        "c.device_name, c.connect_status, c.ip, c.timestamp, c.client_id, "
                        "c.clean_session, c.version, c.broker_ip FROM customer_x_clients c WHERE " +
                            where,
                        "c.timestamp DESC, c.connect_status DESC" +
                            std::string(backend_->device_list_tie())),
                    p)
                .rows;
        // The columns are read by position in the order of the SELECT above.
        for (const auto& r : rows)
            out.devices.push_back({r.text(0), r.integer(1), r.text(2), r.integer(3), r.text(4),
                                   r.integer(5), r.integer(6), r.text(7)});
    });
    // The status is set only when run succeeds. On failure, whatever page and devices were filled
    // before the throw stay in out.
    if (ok) out.status = "Success";
    return out;
}

std::string Queries::get_device_list(const std::string& status,
                                     const std::optional<std::string>& search,
                                     std::int64_t offset) {
    const DeviceList list = device_list(status, search, offset);
    ordered_json r{
        {"status", list.status}, {"page", list.page}, {"devices", ordered_json::array()}};
    // Each entry leaves out broker_ip, although device_list reads it.
    for (const auto& d : list.devices)
        r["devices"].push_back({{"device", d.device},
                                {"connect_status", d.connect_status},
                                {"ip", d.ip},
                                {"time", d.time},
                                {"client_id", d.client_id},
                                {"clean_session", d.clean_session},
                                {"version", d.version}});
    return dump(r);
}

std::string Queries::get_device_details(const std::optional<std::string>& client_no,
                                        const std::optional<std::string>& client_id) {
    // The answer starts as Failed with empty objects, so a failing run still returns the full
    // shape.
    ordered_json r{{"status", "Failed"},
                   {"device_details", ordered_json::object()},
                   {"will_details", ordered_json::object()}};
    const bool ok = run(*backend_, *store_, Op::device_details, [&](datastore::db::Connection& c) {
        // client_number throws for a missing or malformed client, which fails the whole run.
        const std::int64_t no = client_number(c, client_no, client_id);
        auto will = c.query(
            "SELECT t.topic_name, w.will_msg, w.will_QoS, w.will_retain FROM will_details w"
            " JOIN topic_details t ON w.will_topic_id = t.topic_id WHERE w.client_no = ?",
            {no});
        if (!will.rows.empty()) {
            const auto& w = will.rows[0];
            r["will_details"] = {{"will_topic", w.text(0)},
                                 {"will_message", w.text(1)},
                                 {"will_QoS", w.integer(2)},
                                 {"will_retain", w.integer(3)}};
        }
        auto rows = c.query(
            "SELECT client_id, device_name, connect_status, ip, timestamp, properties, version,"
            " clean_session FROM customer_x_clients WHERE client_no = ?",
            {no});
        // An unknown client number returns from the lambda without throwing. The status then
        // becomes Success with empty device_details.
        if (rows.rows.empty()) return;
        const auto& row = rows.rows[0];
        ordered_json d{{"device", row.text(0)},
                       {"device_name", row.text(1)},
                       {"connect_status", row.integer(2)},
                       {"ip", row.text(3)},
                       {"time", row.integer(4)}};
        // clean_session is placed after time and before version, and only for back ends that carry
        // it.
        if (backend_->details_have_clean_session()) d["clean_session"] = row.integer(7);
        d["version"] = row.integer(6);
        const std::int64_t state = row.integer(2);
        // Only a client outside state 2 (the device list's "act" state) gets disconnect members.
        // The code stays 0 when the properties are missing, unreadable or lack a whole
        // reason_code. Decoding errors are logged and do not fail the answer.
        if (state != 2) {
            std::int64_t code = 0;
            if (has_properties(row, 5)) {
                try {
                    if (auto rc = integer_member(decode_properties(row.text(5)), "reason_code"))
                        code = *rc;
                } catch (const std::exception& e) {
                    LOGP_ERROR("{}", e.what());
                }
            }
            const auto name = reason_name(code);
            // An unknown code, by contrast, throws and fails the whole details answer.
            if (!name)
                throw std::invalid_argument("Unknown disconnect reason code " +
                                            std::to_string(code));
            // States 0 and 3 count as server disconnects; every other state outside 2 counts as a
            // client disconnect.
            d["is_server_disconnect"] = state == 0 || state == 3 ? 1 : 0;
            d["disconnect_reason_code"] = *name;
        }
        r["device_details"] = std::move(d);
    });
    if (ok) r["status"] = "Success";
    return dump(r);
}

namespace {

// The received or sent page of one client (the sent one lists delivered messages only).
std::string message_page(const Backend& backend, datastore::Store& store, bool received,
                         const std::optional<std::string>& client_no,
                         const std::optional<std::string>& client_id, std::int64_t offset) {
    const char* list = received ? "received_messages" : "sent_messages";
    // "pages" starts at 1 for received and 0 for sent, and these are the values answered when the
    // run fails.
    ordered_json r{
        {"status", "Failed"}, {"pages", received ? 1 : 0}, {list, ordered_json::array()}};
    const std::string from = std::string(" FROM ") + list + " m";
    // The same condition serves the count and the page. Sent pages count and list only rows with
    // status 2.
    const std::string cond =
        received ? " WHERE m.client_no = ?" : " WHERE m.client_no = ? AND m.status = 2";
    const bool ok = run(backend, store, Op::device_messages, [&](datastore::db::Connection& c) {
        const std::int64_t no = client_number(c, client_no, client_id);
        r["pages"] = pages_of(c.query("SELECT COUNT(*)" + from + cond, {no}).rows.at(0).integer(0));
        // The parameters are the client number, then the offset, which page_rows binds last. Only
        // received pages add the back end's tie key.
        const auto rows =
            c.query(backend.page_rows(
                        "t.topic_name, m.qos, m.message, m.timestamp, m.properties" + from +
                            " JOIN topic_details t ON m.topic_id = t.topic_id" + cond,
                        "m.timestamp DESC" + std::string(received ? backend.received_tie() : "")),
                    {no, std::max<std::int64_t>(offset, 0)})
                .rows;
        for (const auto& row : rows) {
            ordered_json props = ordered_json::object();
            // Unreadable properties are logged, and the message is listed with an empty object, so
            // one bad row does not lose the page.
            if (has_properties(row, 4)) {
                try {
                    props = decode_properties(row.text(4));
                } catch (const std::exception& e) {
                    LOGP_ERROR("{}", e.what());
                }
            }
            r[list].push_back({{"topic", row.text(0)},
                               {"message", row.text(2)},
                               {"qos", row.integer(1)},
                               {"time", row.integer(3)},
                               {"properties", std::move(props)}});
        }
    });
    if (ok) r["status"] = "Success";
    return dump(r);
}

}  // namespace

std::string Queries::device_received_messages(const std::optional<std::string>& client_no,
                                              const std::optional<std::string>& client_id,
                                              std::int64_t offset) {
    return message_page(*backend_, *store_, true, client_no, client_id, offset);
}

std::string Queries::device_sent_messages(const std::optional<std::string>& client_no,
                                          const std::optional<std::string>& client_id,
                                          std::int64_t offset) {
    return message_page(*backend_, *store_, false, client_no, client_id, offset);
}

std::string Queries::get_device_properties(const std::optional<std::string>& client_id) {
    ordered_json r{{"status", "Failed"}, {"properties", ordered_json::object()}};
    // An absent or empty id answers Failed without any query.
    if (!client_id || client_id->empty()) return dump(r);
    bool found = false;
    ordered_json props = ordered_json::object();
    std::string reason;
    const bool ok =
        run(*backend_, *store_, Op::device_properties, [&](datastore::db::Connection& c) {
            auto rows = c.query("SELECT properties FROM customer_x_clients WHERE client_id = ?",
                                {*client_id});
            // An unknown id leaves found false, so the answer stays Failed even though run
            // succeeded.
            if (rows.rows.empty()) return;
            found = true;
            // A known client without properties answers Success with empty properties and an empty
            // reason.
            if (!has_properties(rows.rows[0], 0)) return;
            try {
                // On a decoding error props keeps its empty object and found stays true, so the
                // answer is Success with no properties.
                props = decode_properties(rows.rows[0].text(0), true);
            } catch (const std::exception& e) {
                LOGP_ERROR("{}", e.what());
                return;
            }
            // reason takes the name of the reason_code member when reason_name knows it. An
            // unknown code is only logged and leaves reason empty.
            if (auto code = integer_member(props, "reason_code")) {
                if (auto name = reason_name(*code))
                    reason = *name;
                else
                    LOGP_ERROR("Unknown disconnect reason code {}", *code);
            }
        });
    if (ok && found) {
        r["properties"] = std::move(props);
        r["reason"] = reason;
        r["status"] = "Success";
    }
    return dump(r);
}

std::string Queries::getActiveSubscribeTopic(const std::optional<std::string>& client_id) {
    ordered_json r{{"active_subscription", ordered_json::array()}, {"status", "Failed"}};
    // A non-empty id limits the rows to that client. Otherwise p stays empty and every
    // subscription is listed.
    const bool one = client_id && !client_id->empty();
    const bool ok =
        run(*backend_, *store_, Op::active_subscriptions, [&](datastore::db::Connection& c) {
            datastore::db::Params p;
            if (one) p.emplace_back(*client_id);
            const auto rows = c.query(
                                   "SELECT c.client_id, c.device_name, t.topic_name, s.QoS, "
                                   "s.properties, s.timestamp"
                                   " FROM active_subscriptions s"
                                   " JOIN customer_x_clients c ON s.client_no = c.client_no"
                                   " JOIN topic_details t ON s.topic_id = t.topic_id" +
                                       std::string(one ? " WHERE c.client_id = ?" : ""),
                                   p)
                                  .rows;
            for (const auto& row : rows) {
                // subscription_id is 0 when the properties are missing, unreadable or lack the
                // identifier.
                std::int64_t id = 0;
                if (has_properties(row, 4)) {
                    try {
                        id = integer_member(decode_properties(row.text(4)),
                                            "subscription_identifier")
                                 .value_or(0);
                    } catch (const std::exception& e) {
                        LOGP_ERROR("{}", e.what());
                    }
                }
                r["active_subscription"].push_back({{"device_id", row.text(0)},
                                                    {"device_name", row.text(1)},
                                                    {"topic", row.text(2)},
                                                    {"QoS", row.integer(3)},
                                                    {"subscription_id", id},
                                                    {"timestamp", row.integer(5)}});
            }
        });
    if (ok) r["status"] = "Success";
    return dump(r);
}

int Queries::getqos(const std::string& client_id, const std::string& topic) {
    std::int64_t qos = 0;
    // The result of run is ignored, so a failing read answers 0, just as a missing subscription
    // does.
    run(*backend_, *store_, Op::qos, [&](datastore::db::Connection& c) {
        auto r = c.query(
            "SELECT s.QoS FROM active_subscriptions s"
            " JOIN customer_x_clients c ON s.client_no = c.client_no"
            " JOIN topic_details t ON s.topic_id = t.topic_id"
            " WHERE c.client_id = ? AND t.topic_name = ?",
            {client_id, topic});
        if (!r.rows.empty()) qos = r.rows[0].integer(0);
    });
    // Stored values outside 0 to 2 also answer 0.
    return qos >= 0 && qos <= 2 ? static_cast<int>(qos) : 0;
}

std::string Queries::updatedevicename(const std::string& name, const std::string& client_id) {
    // The answer depends only on whether run succeeds; the number of changed rows is never looked
    // at.
    const bool ok = run(*backend_, *store_, Op::device_name, [&](datastore::db::Connection& c) {
        c.execute("UPDATE customer_x_clients SET device_name = ? WHERE client_id = ?",
                  {name, client_id});
    });
    return ok ? "Success" : "Failed";
}

std::string Queries::get_error_log(std::int64_t offset) {
    ordered_json r{{"errors", ordered_json::array()}, {"status", "Failed"}, {"page", 1}};
    const bool ok = run(*backend_, *store_, Op::error_log, [&](datastore::db::Connection& c) {
        // The page count covers every row of error_lists. The page itself comes from the back
        // end's error_log_page, with the offset as its only parameter.
        r["page"] = pages_of(c.query("SELECT COUNT(*) FROM error_lists").rows.at(0).integer(0));
        const auto rows = c.query(backend_->error_log_page(
                                      "e.strerr, e.details, e.client_id, e.ipaddress, e.timestamp"),
                                  {std::max<std::int64_t>(offset, 0)})
                              .rows;
        for (const auto& row : rows) {
            const std::string code = row.text(0);
            // NULL details read as empty, and then count as "Unknown Error" unless the table
            // supplies a text.
            const std::string stored = row.is_null(1) ? std::string() : row.text(1);
            // The error log code table's ten codes keep its texts; every other code the engine
            // reports (access-rule refusals, publish limits, malformed packets) is named as the
            // live feed names it, with the detail the engine stored for it.
            std::string error = "ERROR", details = stored.empty() ? "Unknown Error" : stored;
            const auto& rows_of_table = mqttbroker::errors::table;
            // The whole table is scanned and each match overwrites, so with duplicate codes the
            // last match wins. Example: a code at index 3 always takes the table's detail, while a
            // code at index 12 keeps the stored detail and falls back to the table's only when
            // none was stored. A code with no match stays "ERROR".
            for (std::size_t i = 0; i < std::size(rows_of_table); ++i) {
                const auto& e = rows_of_table[i];
                if (code != e.code) continue;
                error = e.error;
                if (i < kErrorLogCodes || stored.empty()) details = e.detail;
            }
            r["errors"].push_back({{"error", error},
                                   {"details", details},
                                   {"client_id", row.text(2)},
                                   {"ip", row.text(3)},
                                   {"time", row.integer(4)}});
        }
    });
    if (ok) r["status"] = "Success";
    return dump(r);
}

}  // namespace console_queries

// Dashboards, widgets and the values they show: the latest payloads of a device and topic,
// the lists of the widget form, and the export of a widget's values between two dates.
#include <stdexcept>
#include <tuple>

#include "base/clock.h"
#include "base/json_read.h"
#include "base/logging.h"
#include "console_queries/backend.h"
#include "console_queries/json_text.h"
#include "console_queries/payload_literal.h"
#include "console_queries/queries.h"
#include "console_queries/shared.h"

namespace console_queries {

namespace {

// A dashboard or widget id from the request's text.
std::int64_t id_of(const std::string& text) {
    // Same rule as whole_or_throw in the rule queries: a text that is not a whole number throws,
    // and run turns that into a Failed answer.
    if (auto n = whole_number(text)) return *n;
    throw std::invalid_argument("Not a whole number: " + text.substr(0, 40));
}

// The columns of `widget` whose names are keywords, quoted for the connection's dialect.
struct WidgetColumns {
    // The three names are quoted once per connection dialect and then spliced into the INSERT,
    // UPDATE and SELECT texts below.
    explicit WidgetColumns(datastore::db::Dialect d)
        : type(datastore::db::quote_identifier(d, "type")),
          key(datastore::db::quote_identifier(d, "key")),
          data(datastore::db::quote_identifier(d, "data")) {}
    std::string type, key, data;
    // type, name, device, topic, data, id, key
    std::string read_list() const {
        // The column positions are relied on by getEditWidget and widget_maps: 0 type, 1 name, 2
        // device, 3 topic, 4 data, 5 id, 6 key.
        return type + ", name, device, topic, " + data + ", id, " + key;
    }
};

// A NULL column becomes JSON null instead of text.
ordered_json text_or_null(const datastore::db::Row& row, std::size_t i) {
    if (row.is_null(i)) return nullptr;
    return row.text(i);
}

// The messages of a device on a topic (no client left out).
constexpr const char* device_messages =
    " FROM received_messages m JOIN customer_x_clients c ON m.client_no = c.client_no"
    " JOIN topic_details t ON m.topic_id = t.topic_id WHERE c.client_id = ? AND t.topic_name = ?";

// Logs an unreadable payload as a widget_data failure without failing the operation, quoting at
// most 80 characters of the payload.
void log_not_literal(const Backend& backend, const std::string& payload, const std::string& why) {
    log_failure(backend, Op::widget_data,
                std::invalid_argument("Payload not shown (" + why + "): " + payload.substr(0, 80)));
}

// A date written as year-month-day (four-digit year, one or two digits for month and day)
// that names a real calendar day.
std::tm calendar_date(const std::string& text) {
    // Every rejection throws invalid_argument quoting at most 40 characters of the input.
    auto bad = [&] { return std::invalid_argument("Not a date: " + text.substr(0, 40)); };
    auto digits = [&](std::size_t& at, std::size_t min, std::size_t max) {
        const std::size_t from = at;
        int v = 0;
        // Reading stops after `max` digits, so "20245-01-01" reads year 2024 and then fails on '5'
        // where the '-' is required.
        while (at < text.size() && at - from < max && text[at] >= '0' && text[at] <= '9')
            v = v * 10 + (text[at++] - '0');
        // Too few digits is rejected, so a two-digit year such as "24-1-1" throws.
        if (at - from < min) throw bad();
        return v;
    };
    std::size_t at = 0;
    const int year = digits(at, 4, 4);
    if (at >= text.size() || text[at++] != '-') throw bad();
    const int month = digits(at, 1, 2);
    if (at >= text.size() || text[at++] != '-') throw bad();
    const int day = digits(at, 1, 2);
    // Trailing text is rejected, and month is range-checked before it indexes days[month - 1].
    if (at != text.size() || year < 1 || month < 1 || month > 12 || day < 1) throw bad();
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Gregorian leap years: 2024-02-29 passes, while 2023-02-29 and 1900-02-29 (1900 is divisible
    // by 100 but not by 400) throw.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (day > days[month - 1] + (month == 2 && leap ? 1 : 0)) throw bad();
    // The tm is zeroed so that only the date fields carry values.
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    return tm;
}

// The local midnight that begins the day `later` days after `date`, in epoch milliseconds.
std::int64_t local_midnight_ms(std::tm date, int later) {
    // The day is added unnormalised, so for example 31 + 1 = 32 is left to from_local_tm to carry
    // into the next month.
    date.tm_mday += later;
    date.tm_hour = date.tm_min = date.tm_sec = 0;
    // -1 asks the conversion to decide whether daylight saving applies on that day, the meaning
    // tm_isdst = -1 has for mktime.
    date.tm_isdst = -1;
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               base::from_local_tm(date).time_since_epoch())
        .count();
}

// These are the names getKeys answers for a scalar payload; get_widget_data answers the raw
// payload for them instead of following paths.
bool is_value_kind(const std::string& key) {
    return key == "message-integer" || key == "message-float" || key == "message-string";
}

}  // namespace

// ---- dashboards ----

std::string Queries::create_dashboard(const std::string& name, const std::string& description) {
    ordered_json r{{"status", "Failed"}};
    bool clash = false;
    const bool ok = run(*backend_, *store_, Op::widgets, [&](datastore::db::Connection& c) {
        // The clash is found by reading every name and comparing exactly in C++, so a name
        // differing only in letter case is not a clash here.
        for (const auto& row : c.query("SELECT name FROM dashboard").rows)
            if (!row.is_null(0) && row.text(0) == name) clash = true;
        if (clash) {
            r["reason"] = "dashboard name already exists.";
            // Returning from the body leaves run's result true, so the clash flag keeps the status
            // Failed while the reason is set.
            return;
        }
        const std::int64_t id = insert_row(c, "dashboard", "name, description, timestamp", "id",
                                           {name, description, base::epoch_ms()});
        r["id"] = id;
        r["name"] = name;
        r["description"] = description;
        // This is a separate clock read scaled to milliseconds as a double, not the timestamp
        // stored in the row.
        r["time"] = base::epoch_seconds() * 1000.0;
    });
    if (ok && !clash) r["status"] = "Success";
    return dump(r);
}

std::string Queries::get_dashboard_list() {
    ordered_json r{{"status", "Failed"}, {"dashboards", ordered_json::array()}};
    const bool ok = run(*backend_, *store_, Op::widgets, [&](datastore::db::Connection& c) {
        // A NULL timestamp is answered as JSON null.
        for (const auto& row :
             c.query("SELECT id, name, timestamp, description FROM dashboard").rows)
            r["dashboards"].push_back(
                {{"id", row.integer(0)},
                 {"name", text_or_null(row, 1)},
                 {"time", row.is_null(2) ? ordered_json() : ordered_json(row.integer(2))},
                 {"description", text_or_null(row, 3)}});
    });
    if (ok) r["status"] = "Success";
    return dump(r);
}

std::string Queries::delete_dashboard(const std::string& id) {
    // The dashboard's widgets are deleted before the dashboard itself; if the first statement
    // throws, the second does not run and the answer is Failed.
    const bool ok = run(*backend_, *store_, Op::widgets, [&](datastore::db::Connection& c) {
        const std::int64_t n = id_of(id);
        c.execute("DELETE FROM widget WHERE dashboard_id = ?", {n});
        c.execute("DELETE FROM dashboard WHERE id = ?", {n});
    });
    return dump({{"status", ok ? "Success" : "Failed"}});
}

// ---- widgets ----

std::string Queries::create_widget(const std::string& type, const std::string& name,
                                   const std::string& device, const std::string& topic,
                                   const std::string& key, const std::string& data,
                                   const std::string& dashboard_id) {
    ordered_json r{{"status", "Failed"}};
    bool clash = false;
    const bool ok = run(*backend_, *store_, Op::widgets, [&](datastore::db::Connection& c) {
        // Title clashes are checked only within the target dashboard, with an exact C++
        // comparison.
        const std::int64_t dashboard = id_of(dashboard_id);
        for (const auto& row :
             c.query("SELECT name FROM widget WHERE dashboard_id = ?", {dashboard}).rows)
            if (!row.is_null(0) && row.text(0) == name) clash = true;
        if (clash) {
            r["reason"] = "Widget title already exists.";
            return;
        }
        const WidgetColumns col(c.dialect());
        // The columns listed and the values given follow the same order, with timestamp set to the
        // current epoch milliseconds.
        r["id"] =
            insert_row(c, "widget",
                       col.type + ", name, device, topic, " + col.data +
                           ", timestamp, dashboard_id, " + col.key,
                       "id", {type, name, device, topic, data, base::epoch_ms(), dashboard, key});
    });
    if (ok && !clash) r["status"] = "Success";
    return dump(r);
}

std::string Queries::update_widget(const std::string& type, const std::string& name,
                                   const std::string& device, const std::string& topic,
                                   const std::string& key, const std::string& data,
                                   const std::string& widget_id) {
    ordered_json r{{"status", "Failed"}};
    bool clash = false;
    std::int64_t id = 0;
    const bool ok = run(*backend_, *store_, Op::widgets, [&](datastore::db::Connection& c) {
        id = id_of(widget_id);
        // The back end's own equality decides here (its collation may ignore letter case).
        clash = !c.query(
                      "SELECT id FROM widget WHERE name = ? AND id <> ? AND dashboard_id IN"
                      " (SELECT dashboard_id FROM widget WHERE id = ?)",
                      {name, id, id})
                     .rows.empty();
        if (clash) {
            r["reason"] = "Widget title already exists.";
            return;
        }
        const WidgetColumns col(c.dialect());
        // The timestamp is refreshed on every update. An id that matches no row still answers
        // Success with that id.
        c.execute("UPDATE widget SET " + col.type + " = ?, name = ?, device = ?, topic = ?, " +
                      col.data + " = ?, timestamp = ?, " + col.key + " = ? WHERE id = ?",
                  {type, name, device, topic, data, base::epoch_ms(), key, id});
    });
    if (ok && !clash) {
        r["status"] = "Success";
        r["id"] = id;
    }
    return dump(r);
}

std::string Queries::delete_widget(const std::string& id) {
    const bool ok = run(*backend_, *store_, Op::widgets, [&](datastore::db::Connection& c) {
        // Nothing checks whether a row was deleted, so an unknown id still answers Success.
        c.execute("DELETE FROM widget WHERE id = ?", {id_of(id)});
    });
    return dump({{"status", ok ? "Success" : "Failed"}});
}

namespace {

// A widget's stored `data` parsed, or the stored text itself when it is not JSON or nests too
// deep (a row kept from before its data was checked; the edit form can then show it and store a
// mended one); `json` tells which.
struct StoredData {
    ordered_json value;
    bool json = true;
};
StoredData stored_data(const std::string& text) {
    // The false argument makes invalid text come back as a discarded value rather than a thrown
    // error, so one bad row cannot fail its whole listing.
    ordered_json j = base::parse_json<ordered_json>(text, false);
    if (j.is_discarded()) return {ordered_json(text), false};
    return {std::move(j), true};
}

}  // namespace

std::string Queries::getEditWidget(const std::string& id) {
    ordered_json r{{"status", "Failed"}, {"widget_data", ordered_json::object()}};
    const bool ok = run(*backend_, *store_, Op::widgets, [&](datastore::db::Connection& c) {
        const WidgetColumns col(c.dialect());
        const auto rows =
            c.query("SELECT " + col.read_list() + " FROM widget WHERE id = ?", {id_of(id)}).rows;
        // An unknown id answers Success with an empty widget_data object.
        if (rows.empty()) return;
        const auto& row = rows[0];
        ordered_json w{{"type", text_or_null(row, 0)},
                       {"name", text_or_null(row, 1)},
                       {"device", text_or_null(row, 2)},
                       {"topic", text_or_null(row, 3)},
                       {"data", stored_data(row.text(4)).value},
                       {"id", row.integer(5)},
                       {"key", text_or_null(row, 6)}};
        r["widget_data"] = std::move(w);
    });
    if (ok) r["status"] = "Success";
    return dump(r);
}

namespace {

// The latest-value entries of a device and topic on an open connection.
ordered_json latest_values(const Backend& backend, datastore::db::Connection& c,
                           const std::string& device, const std::string& topic) {
    // Reads up to backend.latest_values() payloads, newest first. A payload that is not a readable
    // literal is logged and skipped, so the array can be shorter than the limit.
    ordered_json out = ordered_json::array();
    const auto rows =
        c.query(backend.first_rows(std::string("m.message, m.timestamp") + device_messages,
                                   "m.timestamp DESC", backend.latest_values()),
                {device, topic})
            .rows;
    for (const auto& row : rows) {
        const std::string payload = row.text(0);
        std::string why;
        if (auto v = read_literal(payload, &why))
            out.push_back({{"message", literal_json(*v)}, {"time", row.integer(1)}});
        else
            log_not_literal(backend, payload, why);
    }
    return out;
}

// The widget maps of the rows `where` picks (bound to `id`).
std::string widget_maps(const Backend& backend, datastore::Store& store, const std::string& id,
                        const char* where) {
    // Builds six parallel answers, in which each widget is known by a label widget_0, widget_1,
    // ... given in id order.
    ordered_json init = ordered_json::array(), widget_id = ordered_json::object(),
                 widget_extra = ordered_json::object(), data = ordered_json::object(),
                 widgets = ordered_json::object(), widget_position = ordered_json::object();
    const bool ok = run(backend, store, Op::widgets, [&](datastore::db::Connection& c) {
        const WidgetColumns col(c.dialect());
        const auto rows =
            c.query("SELECT " + col.read_list() + " FROM widget WHERE " + where + " ORDER BY id",
                    {id_of(id)})
                .rows;
        std::size_t n = 0;
        for (const auto& row : rows) {
            const std::string label = "widget_" + std::to_string(n++);
            const std::string type = row.text(0), name = row.text(1), device = row.text(2),
                              topic = row.text(3), key = row.text(6);
            const std::int64_t wid = row.integer(5);
            init.push_back({{"type", type},
                            {"name", name},
                            {"device", device},
                            {"topic", topic},
                            {"id", wid},
                            {"key", key},
                            {"widget_id", label}});
            // Nested type -> device -> topic -> key -> labels. Two widgets with the same four
            // values share one list holding both labels.
            widget_id[type][device][topic][key].push_back(label);
            // A row stored before its data was checked and whose data is not JSON is listed
            // with its stored text and reads no values; the dashboard's other widgets are
            // answered as usual.
            StoredData extra = stored_data(row.text(4));
            widget_extra[label] = std::move(extra.value);
            if (extra.json) {
                // Values are read once per device and topic: two widgets on the same device and
                // topic cause one query, not two.
                ordered_json& values = data[device];
                if (!values.contains(topic))
                    values[topic] = latest_values(backend, c, device, topic);
            }
            widgets[type][device][topic].push_back(key);
            widget_position[label] = {{"id", wid}, {"name", name}};
        }
    });
    // Any failure discards every partly built map and answers Failed with an empty widgets array.
    if (!ok) return dump({{"status", "Failed"}, {"widgets", ordered_json::array()}});
    ordered_json r{{"status", "Success"},
                   {"widgets", std::move(widgets)},
                   {"widget_id", std::move(widget_id)},
                   {"widget_extra", std::move(widget_extra)},
                   {"widget_position", std::move(widget_position)},
                   {"data", std::move(data)},
                   {"init", std::move(init)}};
    return dump(r);
}

}  // namespace

std::string Queries::get_widget(const std::string& dashboard_id) {
    // Every widget of one dashboard.
    return widget_maps(*backend_, *store_, dashboard_id, "dashboard_id = ?");
}

std::string Queries::get_single_widget(const std::string& widget_id) {
    // One widget, answered in the same shape as a dashboard's.
    return widget_maps(*backend_, *store_, widget_id, "id = ?");
}

// ---- widget data ----

std::string Queries::get_data(const std::string& device, const std::string& topic) {
    ordered_json out = ordered_json::array();
    // Run's result is ignored, so a failure answers an empty array with no status, the same as no
    // messages.
    run(*backend_, *store_, Op::widget_data,
        [&](datastore::db::Connection& c) { out = latest_values(*backend_, c, device, topic); });
    return dump(out);
}

std::string Queries::getDevices() {
    ordered_json r{{"data", ordered_json::array()}, {"status", "Failed"}};
    const bool ok = run(*backend_, *store_, Op::widget_data, [&](datastore::db::Connection& c) {
        // Only real clients are listed, in client-number order.
        for (const auto& row : c.query(std::string("SELECT c.client_id FROM customer_x_clients c"
                                                   " WHERE ") +
                                       real_clients + " ORDER BY c.client_no")
                                   .rows)
            r["data"].push_back(row.text(0));
    });
    if (ok) r["status"] = "Success";
    return dump(r);
}

std::string Queries::getTopics(const std::string& device) {
    ordered_json r{{"data", ordered_json::array()}, {"status", "Failed"}};
    const bool ok = run(*backend_, *store_, Op::widget_data, [&](datastore::db::Connection& c) {
        // This topic list does not leave out pseudo-clients; it covers every client whose
        // client_id matches.
        for (const auto& row :
             c.query("SELECT DISTINCT t.topic_name FROM received_messages m"
                     " JOIN customer_x_clients c ON m.client_no = c.client_no"
                     " JOIN topic_details t ON m.topic_id = t.topic_id WHERE c.client_id = ?",
                     {device})
                 .rows)
            r["data"].push_back(row.text(0));
    });
    if (ok) r["status"] = "Success";
    return dump(r);
}

std::string Queries::getKeys(const std::string& device, const std::string& topic) {
    ordered_json r{{"data", ordered_json::array()}, {"status", "Failed"}};
    const bool ok = run(*backend_, *store_, Op::widget_data, [&](datastore::db::Connection& c) {
        // Only the newest payload decides the key choices offered.
        const auto rows = c.query(backend_->first_rows(std::string("m.message") + device_messages,
                                                       "m.timestamp DESC", 1),
                                  {device, topic})
                              .rows;
        // A device and topic without messages answers Success with an empty data array.
        if (rows.empty()) return;
        const std::string payload = rows[0].text(0);
        std::string why;
        const auto v = read_literal(payload, &why);
        // message-string is also the answer for an unreadable payload, for a literal of any other
        // kind, and for a map whose key paths cannot be listed.
        ordered_json data = ordered_json::array({"message-string"});
        if (!v) {
            log_not_literal(*backend_, payload, why);
        } else if (v->kind == Literal::Kind::integer) {
            data = {"message-integer"};
        } else if (v->kind == Literal::Kind::decimal) {
            data = {"message-float"};
        } else if (v->kind == Literal::Kind::map) {
            try {
                std::vector<std::string> paths;
                getJsonKeys(*v, "", paths);
                data = paths;
            } catch (const std::exception& e) {
                log_failure(*backend_, Op::widget_data, e);
            }
        }
        r["data"] = std::move(data);
    });
    if (ok) r["status"] = "Success";
    return dump(r);
}

std::string Queries::get_widget_data(const std::string& device, const std::string& topic,
                                     const std::string& key, const std::string& from,
                                     const std::string& to) {
    ordered_json r{{"data", ordered_json::array()}, {"status", "Failed"}};
    bool truncated = false;
    const bool ok = run(*backend_, *store_, Op::widget_data, [&](datastore::db::Connection& c) {
        // From the midnight that begins `from` to the one that ends `to`, whatever the length
        // of the days between (a day of a daylight-saving change has 23 or 25 hours).
        const std::tm first = calendar_date(from), last = calendar_date(to);
        // A range that ends before it begins holds nothing (not even the one midnight where
        // its bounds would meet).
        if (std::tie(first.tm_year, first.tm_mon, first.tm_mday) >
            std::tie(last.tm_year, last.tm_mon, last.tm_mday))
            return;
        const std::int64_t lower = local_midnight_ms(first, 0);
        // For from = 2024-03-01 and to = 2024-03-02, lower is local midnight on Mar 1 and upper is
        // local midnight on Mar 3. Because the query uses <=, a message exactly at that ending
        // midnight is included.
        const std::int64_t upper = local_midnight_ms(last, 1);
        // One row beyond the limit is requested only to detect overflow. With export_rows 1000,
        // 1001 rows are read; if all 1001 arrive, the newest 1000 are kept and the answer is
        // flagged as truncated.
        auto rows = c.query(backend_->first_rows(
                                std::string("m.message, m.timestamp") + device_messages +
                                    " AND m.timestamp >= ? AND m.timestamp <= ?",
                                "m.timestamp DESC", static_cast<int>(options_.export_rows + 1)),
                            {device, topic, lower, upper})
                        .rows;
        if (static_cast<std::int64_t>(rows.size()) > options_.export_rows) {
            rows.resize(options_.export_rows);
            truncated = true;
        }
        std::vector<std::string> paths;
        // The key is split on commas and empty items are dropped, so "a,,b" gives the paths a and
        // b. At the last item, substr with npos takes the rest of the text.
        if (!is_value_kind(key)) {
            std::size_t at = 0;
            for (;;) {
                const std::size_t comma = key.find(',', at);
                std::string item = key.substr(at, comma == std::string::npos ? comma : comma - at);
                if (!item.empty()) paths.push_back(std::move(item));
                if (comma == std::string::npos) break;
                at = comma + 1;
            }
        }
        ordered_json& data = r["data"];
        for (const auto& row : rows) {
            const std::string payload = row.text(0);
            const std::int64_t time = row.integer(1);
            // For a value kind, the raw payload text is answered without being parsed.
            if (is_value_kind(key)) {
                data.push_back({{"message", payload}, {"time", time}});
                continue;
            }
            std::string why;
            const auto v = read_literal(payload, &why);
            ordered_json out{{"time", time}};
            // Every path must resolve. Otherwise the row falls back to its raw payload and the
            // reason is logged; a literal with no paths gives only the time.
            bool whole = v.has_value();
            for (std::size_t i = 0; whole && i < paths.size(); ++i) {
                if (const Literal* found = follow_path(*v, paths[i]))
                    out[paths[i]] = literal_json(*found);
                else {
                    whole = false;
                    why = "no value at " + paths[i].substr(0, 80);
                }
            }
            if (!whole) {
                log_not_literal(*backend_, payload, why);
                out = {{"message", payload}, {"time", time}};
            }
            data.push_back(std::move(out));
        }
    });
    if (ok) {
        r["status"] = "Success";
        // The truncated flag appears only on a successful answer, and only when rows were cut.
        if (truncated) r["truncated"] = true;
    }
    return dump(r);
}

}  // namespace console_queries

#pragma once
// What one back end gives the console queries: the SQL pieces of its dialect and the
// behaviours that differ by back end (connections come from the datastore's Store, which lends
// them by each back end's rules). Internal to console_queries; one variant per back end
// (ui_*.cpp).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "datastore/db.h"

namespace console_queries {

// The operations whose failure line differs between back ends.
enum class Op {
    device_list,
    device_details,
    device_messages,
    device_properties,
    active_subscriptions,
    qos,
    device_name,
    error_log,
    login_read,
    login_change,
    conf_read,
    conf_write,
    topic_page,
    dashboard,
    dashboard_30,
    metric,
    active_topics,
    widgets,
    widget_data,
    credential_write,
    credentials,
    acl,
    acl_devices,
    rules,
    rest,
};

// How a failure is written: the failure's text alone; its kind, file and line, a line break
// and the text; the text, a colon and the line; or not at all.
enum class LogForm { plain, positioned, with_line, none };

class Backend {
public:
    virtual ~Backend() = default;
    virtual const char* module_name() const = 0;
    virtual LogForm log_form(Op) const { return LogForm::plain; }

    // ---- SQL pieces (defaults: LIMIT/OFFSET dialects) ----
    // "SELECT <rest> ORDER BY <order>", limited to `n` rows.
    virtual std::string first_rows(std::string_view rest, std::string_view order, int n) const;
    // The same, 10 rows from the offset bound as the statement's last parameter.
    virtual std::string page_rows(std::string_view rest, std::string_view order) const;
    // The same, as many rows as the statement's last parameter says.
    virtual std::string bound_rows(std::string_view rest, std::string_view order) const;

    // ---- behaviours that differ ----
    // Ties after `timestamp DESC, connect_status DESC` in the device list. Devices that came
    // and went within one millisecond share a time: without a last key the back end may order
    // them differently from one page's query to the next, so a device could show on two pages
    // and another on none. The newer client row first, as the times would have it.
    virtual std::string_view device_list_tie() const { return ", c.client_no DESC"; }
    // Ties after `timestamp DESC` in the received-message page and the error log.
    virtual std::string_view received_tie() const { return ""; }
    virtual std::string_view error_log_tie() const { return ""; }
    // Whether the device details carry `clean_session` (after `time`).
    virtual bool details_have_clean_session() const { return false; }
    // The topic page as MySQL answers it: no `status` members, the search pattern ignored,
    // publishers of every client number, client entries named by client id, and no answer at
    // all when a read fails.
    virtual bool mysql_topic_page() const { return false; }
    // The all-time dashboard's published topics: the ORDER BY tail ("" for none) and whether
    // a topic whose newest time two messages share gives one entry or one per message.
    virtual std::string_view published_topics_order() const = 0;
    virtual bool published_topics_one_per_topic() const = 0;
    // The FROM part of the published topics (aliases t, c, m; the real-clients condition
    // follows): each topic's newest time among real clients' messages, and those messages.
    // The default groups every message by topic first, then joins.
    virtual std::string published_topics_from() const;
    // Whether the dashboards' newest messages are taken from received_messages alone before
    // their device and topic are joined. MySQL otherwise starts from the devices and sorts
    // every message of real clients for the newest five (seconds at 10^6 messages).
    virtual bool newest_messages_before_joins() const { return false; }
    // The FROM part that such newest messages are read from: `table` (received_messages or
    // sent_messages) with the alias m.
    virtual std::string newest_messages_from(std::string_view table) const;
    // The statement that counts the messages of real clients in `table` (received_messages or
    // sent_messages). The default counts them through the client-number condition.
    virtual std::string real_senders_count(std::string_view table) const;
    // The join that keeps the written order of its tables (" JOIN " where the planner orders
    // them well by itself).
    virtual std::string_view join_in_order() const { return " JOIN "; }
    // The 30-minute dashboard: whether the connected count takes only clients whose last
    // state change lies in the window, and whether the error window compares whole seconds.
    virtual bool connected_count_in_window() const { return false; }
    virtual bool error_window_whole_seconds() const { return false; }
    // How many latest values of a device and topic a widget shows.
    virtual int latest_values() const { return 10; }
    // One page of the error log, newest first: `columns` (alias e of error_lists), 10 rows
    // from the offset bound as the statement's only parameter.
    virtual std::string error_log_page(std::string_view columns) const;
    // Whether the answer of a stored rule repeats its id at the top level.
    virtual bool rule_answer_has_id() const { return true; }
};

// The four variants. `dialect`: the SQL the SQL Server connection speaks (postgres when the
// ODBC path runs against PostgreSQL in tests).
std::unique_ptr<Backend> ui_sqlite();
std::unique_ptr<Backend> ui_mysql();
std::unique_ptr<Backend> ui_psql();
std::unique_ptr<Backend> ui_mssql(datastore::db::Dialect dialect);

// The SQL Server forms of the two row limits (TOP n; OFFSET ? ROWS FETCH NEXT 10 ROWS ONLY).
std::string mssql_first_rows(std::string_view rest, std::string_view order, int n);
std::string mssql_page_rows(std::string_view rest, std::string_view order);
std::string mssql_bound_rows(std::string_view rest, std::string_view order);

}  // namespace console_queries

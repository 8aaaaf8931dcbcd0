// The 19 tables of the system, in the dialect of each back end.
//
// Every table is the same in the four dialects where no other module can tell the
// difference; the differences that matter (types, defaults, uniqueness, collations, the
// order of columns, constraint names) are written out in schema.cpp.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "datastore/db.h"

namespace datastore::schema {

enum class Table {
    customer_details,
    login_details,
    broker_conf,
    brokers,
    customer_x_clients,
    topic_details,
    active_subscriptions,
    will_details,
    dashboard,
    widget,
    error_lists,
    last_retained_messages,
    sub_unsub_log,
    received_messages,
    sent_messages,
    connectors,
    authentication_details,
    topic_acl,
    rule_table,
};

inline constexpr std::size_t table_count = 19;

std::string_view table_name(Table t);
// All 19 tables in the order above.
const std::vector<Table>& all_tables();

// The CREATE TABLE statement of `t` in the dialect `d`, created only when the table does
// not exist: "CREATE TABLE IF NOT EXISTS" on SQLite, MySQL and PostgreSQL; on SQL Server
// the statement is guarded by a look-up of the table in the system catalogue.
std::string create_table(db::Dialect d, Table t);

// The indexes the event writer's acknowledgement look-ups need: received_messages,
// sent_messages and sub_unsub_log are searched by (client_no, pkt_id) on every batch, and
// without an index each batch scans the whole, ever-growing table; and the stored-message
// delivery selects received_messages and sent_messages by (status, send_or_recv,
// confirmation_type), where nearly every row is complete. Created only when absent.
// MySQL declares them inside its CREATE TABLE statements instead, so its list is empty.
std::vector<std::string> exchange_indexes(db::Dialect d);

// The indexes the console's reads need on the tables that grow with the traffic: without them
// the dashboards, the topic page and the last pages of the device list and the error log scan
// or sort whole tables (seconds at a million messages). received_messages by (topic_id,
// timestamp), (topic_id, client_no), timestamp and (timestamp, client_no, topic_id),
// sent_messages by timestamp and (timestamp, status, client_no), customer_x_clients and
// error_lists by timestamp, active_subscriptions by topic_id. Created only when absent, at every
// start, so existing databases get them too. MySQL declares them inside its CREATE TABLE statements
// instead (there its reference on received_messages.topic_id uses the (topic_id, timestamp) index),
// so its list is empty; a MySQL table made earlier gets them from
// missing_mysql_console_indexes.
std::vector<std::string> console_indexes(db::Dialect d);

// MySQL: the CREATE INDEX statements of the console indexes that a table made by an older
// version lacks. `present` holds "table.index" (lower case) of every index the database has.
std::vector<std::string> missing_mysql_console_indexes(const std::set<std::string>& present);

// The `properties` columns (customer_x_clients, active_subscriptions, will_details,
// received_messages, sent_messages) hold the JSON text of a packet's MQTT 5 properties, which
// can be as long as the packet itself (a user property alone may carry two strings of 64 KiB).
// CREATE TABLE declares them varchar(516), too short for that, and a text longer than its
// column would cost the whole row (and with the client row every later record of the client).
// At every start the server back ends widen any of them that is still a varchar to the
// dialect's long text (PostgreSQL text, up to 1 GB; MySQL mediumtext, up to 16 MiB - 1 bytes,
// the same bound as a stored payload; SQL Server varchar(max)). SQLite does not bound a
// varchar, so it needs nothing.
//
// The query that lists the names of the tables whose properties column is still bounded, one
// per row (empty for SQLite).
std::string narrow_properties_query(db::Dialect d);
// The statement that widens the properties column of table `table` (a name from the query).
std::string widen_properties(db::Dialect d, std::string_view table);

// Columns added since the first version, which CREATE TABLE declares and which a database
// made by an earlier version gets at every start (on every back end):
//   active_subscriptions.sub_options   the subscription's MQTT 5 options as the bits of its
//                                       SUBSCRIBE options byte without the QoS (4 No Local,
//                                       8 Retain As Published, 16 and 32 Retain Handling);
//                                       0 for MQTT 3.1.1 and for rows of earlier versions
//   last_retained_messages.QoS         the retained message's QoS
//   last_retained_messages.properties  its MQTT 5 properties (JSON text, as in the message
//                                       tables), null for MQTT 3.1.1
//   last_retained_messages.timestamp   when it was published (epoch milliseconds), from which
//                                       its message expiry counts
//   sent_messages.broker_ip            the node (its broker_node_ip) whose engine wrote the
//                                       exchange last: the one whose session holds it
// What the start-up load needs to restore subscriptions and retained messages. Rows of earlier
// versions have null in the last three: QoS 0, no properties, no expiry. Sent rows of earlier
// versions have no node: the stored-message delivery treats them as filed by another node.
//
// The query that lists (table, column) of the three tables' columns, and the ALTER TABLE
// statements for the added columns missing from `present` ("table.column" in lower case).
std::string present_columns_query(db::Dialect d);
std::vector<std::string> add_missing_columns(db::Dialect d, const std::set<std::string>& present);

// Tables 1 to 16 (customer_details ... connectors): what SQLite and MySQL create first.
const std::vector<Table>& base_tables();
// The tables that PostgreSQL creates in its first block, in its order (no topic_acl).
const std::vector<Table>& postgres_first_block();
// SQL Server's first block: tables created before the first rows (connectors follows them).
const std::vector<Table>& mssql_first_block();

}  // namespace datastore::schema

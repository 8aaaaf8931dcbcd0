/*
 * Builds, from one description of the datastore's 19 tables, the SQL text for the four dialects:
 * the statements that create the tables and indexes, and the statements that bring a database made
 * by an earlier version up to date. Text holds one string per dialect; Column, Ref and TableDef
 * describe each table in tables(), and body() turns a definition into a column list in which SQL
 * Server puts each reference on its column while MySQL also declares its indexes inside the table.
 * The index functions give the other dialects separate statements, each guarded so that it skips
 * an index that already exists. For upkeep, the query functions return catalog reads; the caller
 * feeds what they return back in, as a set for add_missing_columns and
 * missing_mysql_console_indexes or as table names for widen_properties. Every list is built on
 * first use, and the order of tables() and of table_name must match the Table values that index
 * them.
 */
#include "datastore/schema.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>

#include "base/text.h"

namespace datastore::schema {
namespace {

using db::Dialect;

// A text that may differ by dialect, indexed by db::Dialect (sqlite, mysql, postgres,
// mssql). An empty text leaves the column out in that dialect.
struct Text {
    std::array<std::string, 4> by;
    // Being implicit, this lets a plain literal such as "BIGINT" stand wherever a Text is
    // expected, giving the same type in all four dialects.
    Text(const char* same) : by{same, same, same, same} {}
    Text(const char* sqlite, const char* mysql, const char* postgres, const char* mssql)
        : by{sqlite, mysql, postgres, mssql} {}
    // Precondition: d is one of the four dialects, since the cast gives the array slot without a
    // check.
    const std::string& operator[](Dialect d) const { return by[static_cast<std::size_t>(d)]; }
    // Appends per dialect, but only where this text is non-empty, so a column left out of a
    // dialect stays left out. Example: counter + Text{" default 0", " default 0", "", " default
    // 0"} gives "int4" on PostgreSQL and "unsignedint default 0" on SQLite.
    Text operator+(const Text& tail) const {
        Text t = *this;
        for (std::size_t i = 0; i < 4; ++i)
            if (!t.by[i].empty()) t.by[i] += tail.by[i];
        return t;
    }
};

// `t` with the text of dialect `d` replaced.
Text with(Text t, Dialect d, std::string text) {
    // Takes t by value, so shared constants such as key are not changed. It either drops a column
    // in one dialect (empty text) or gives one dialect its own type, as for the dashboard id on
    // SQL Server.
    t.by[static_cast<std::size_t>(d)] = std::move(text);
    return t;
}

// The column types that differ by dialect.
const Text key{"INTEGER primary key autoincrement", "INTEGER primary key auto_increment",
               "SERIAL primary key", "INTEGER primary key identity"};
// Unsigned only on MySQL; the CHECK clauses appended to it bound the values in every dialect.
// SQLite accepts any type name, and "unsignedint" contains INT, so it gets integer affinity.
const Text counter{"unsignedint", "int unsigned", "int4", "int"};
const Text flag{"boolean", "boolean", "integer", "bit"};
// mediumtext on MySQL, where plain text holds at most 64 KiB.
const Text longtext{"text", "mediumtext", "text", "text"};
// A properties column declared long from the start (SQL Server's text type cannot be compared).
const Text longtext_or_max{"text", "mediumtext", "text", "varchar(max)"};

// Columns added to tables of earlier versions, at every start (added_columns).
struct AddedColumn {
    const char* table;
    const char* column;
    Text type;
};
// add_missing_columns turns each entry into one ALTER TABLE when its lower-cased "table.column" is
// missing from the present set. The three tables named here are the ones present_columns_query
// reads, so an entry on a further table needs that query widened too.
const std::vector<AddedColumn>& added_column_list() {
    static const std::vector<AddedColumn> v{
        {"active_subscriptions", "sub_options", "INTEGER default 0"},
        {"last_retained_messages", "QoS", "INTEGER default 0"},
        {"last_retained_messages", "properties", longtext_or_max},
        {"last_retained_messages", "timestamp", "BIGINT"},
        {"sent_messages", "broker_ip", "varchar(256)"},
    };
    return v;
}

// How a column name is written: as it is, in backquotes on SQLite and MySQL only, or quoted
// in every dialect (a reserved word everywhere).
enum class Quote { none, backquoted, everywhere };

// A reference. SQL Server declares it on the column without a name; the others as a table
// constraint named `name` (unnamed when empty).
struct Ref {
    const char* column;
    const char* target;  // "table(column)"
    bool cascade;
    // Per dialect, so a constraint can carry a name on one back end and none on another: widget's
    // reference is named only on PostgreSQL.
    Text name;
};

struct Column {
    const char* name;
    Text type;
    int ref = -1;  // index into the table's refs: declared on this column on SQL Server
    Quote quote = Quote::none;
};

struct TableDef {
    const char* name;
    std::vector<Column> columns{};
    std::vector<const char*> constraints{};  // before the references, in every dialect
    std::vector<Ref> refs{};
    // A referencing column that already leads another index of the table (MySQL needs no
    // second index for its reference, and a second one on the column alone only tempts the
    // optimizer away from the longer one).
    const char* led_elsewhere = "";
    const char* mysql_index = "";  // a MySQL index declared after the references
    bool innodb = false;           // MySQL: ENGINE=InnoDB
};

// Example: the client reference gives "REFERENCES customer_x_clients(client_no) ON DELETE
// CASCADE"; without cascade the clause ends at the target.
std::string ref_target(const Ref& r) {
    return fmt::format("REFERENCES {}{}", r.target, r.cascade ? " ON DELETE CASCADE" : "");
}

// Three cases. An unquoted name is returned as given. On SQLite and MySQL any quoted name goes in
// backquotes. Elsewhere a backquoted name is returned plain, and an everywhere name goes in double
// quotes (PostgreSQL) or brackets (SQL Server). Example: widget's key column becomes `key`, "key"
// and [key], while its row column is `row` on MySQL but row on PostgreSQL.
std::string column_name(Dialect d, const Column& c) {
    if (c.quote == Quote::none) return c.name;
    if (d == Dialect::sqlite || d == Dialect::mysql) return fmt::format("`{}`", c.name);
    if (c.quote == Quote::backquoted) return c.name;
    return d == Dialect::postgres ? fmt::format("\"{}\"", c.name) : fmt::format("[{}]", c.name);
}

// The 19 tables, in the order of Table.
const std::vector<TableDef>& tables() {
    // The lambda runs once, on the first call. body() indexes this vector by the Table value, so
    // an entry added or moved here must also match Table and the names in table_name.
    static const std::vector<TableDef> all = [] {
        // Gives, for example, "int unsigned default 0 not null CHECK (QoS <= 2)" on MySQL; the
        // CHECK names the column passed in, so the helper also fits will_QoS. Text's single-text
        // constructor copies the c_str() pointer into strings before the formatted temporary ends.
        const auto qos = [](const char* column) {
            return counter + fmt::format(" default 0 not null CHECK ({} <= 2)", column).c_str();
        };
        // A cascading, unnamed reference to a client. client_ref copies it and gives the
        // constraint one name for all dialects, since a char pointer converts to a Text.
        const Ref clients_ref{"client_no", "customer_x_clients(client_no)", true, ""};
        const auto client_ref = [&](const char* name) {
            Ref r = clients_ref;
            r.name = name;
            return r;
        };
        // Takes the column as an argument because will_details references topics through
        // will_topic_id rather than topic_id.
        const auto topic_ref = [](const char* column, Text name) {
            return Ref{column, "topic_details(topic_id)", true, std::move(name)};
        };
        // The shared layout of received_messages and sent_messages. Ref index 0 on client_no and 1
        // on topic_id point at the two refs in that order, so SQL Server declares each reference
        // on its column. led_elsewhere names client_no because mysql_index leads with it. On
        // MySQL, topic_id gets no index of its own in received_messages, whose console indexes
        // lead with it, but does get one in sent_messages, whose console indexes lead with
        // timestamp or status.
        const auto exchange = [&](const char* name, const char* client_fk, const char* topic_fk,
                                  std::vector<Column> more = {}) {
            TableDef def{
                .name = name,
                .columns = {{"msg_id", key},
                            {"pkt_id", "integer default 0"},
                            {"client_no", "INTEGER not null", 0},
                            {"topic_id", "INTEGER not null", 1},
                            {"message", longtext},
                            {"QoS", qos("QoS")},
                            {"retain", counter + " default 0 not null CHECK (retain <= 1)"},
                            {"confirmation_type",
                             counter + " not null CHECK (confirmation_type <= 5)"},
                            {"send_or_recv", flag},
                            {"status", counter + " not null CHECK (status <= 9)"},
                            {"timestamp", "BIGINT"},
                            {"properties", "varchar(516)"}},
                .refs = {client_ref(client_fk), topic_ref("topic_id", topic_fk)},
                .led_elsewhere = "client_no",
                .mysql_index = "INDEX (client_no, pkt_id)",
                .innodb = true};
            // The extra columns follow properties and become the last columns of the table.
            def.columns.insert(def.columns.end(), more.begin(), more.end());
            return def;
        };
        // Below, keepalive is split into two columns of the same name, and each dialect gives a
        // type to only one of them. As a result the column comes after timestamp only on SQL
        // Server.
        const Text keepalive = counter + " default 0 not null";
        // Every ref index used in a column must point at an existing entry of that table's refs.
        // On SQL Server a reference is written only through such a column, so a ref that no column
        // points at would be left out there.
        return std::vector<TableDef>{
            {.name = "customer_details",
             .columns = {{"customer_id", key},
                         {"customer_email", "varchar(256)"},
                         {"customer_username", "varchar(256)"}},
             .innodb = true},
            {.name = "login_details",
             .columns = {{"login_id", key},
                         {"login_username", "varchar(250) unique"},
                         {"login_password", "varchar(250)"}},
             .constraints = {"CONSTRAINT uniqfk UNIQUE (login_username)"},
             .innodb = true},
            {.name = "broker_conf",
             .columns = {{"id", key}, {"conf", "varchar(250) unique"}, {"value", "varchar(250)"}},
             .innodb = true},
            {.name = "brokers",
             .columns = {{"broker_ip", "varchar(256) primary key"},
                         {"status", "INTEGER"},
                         {"start_time", "BIGINT"},
                         {"last_active_time", "BIGINT"}},
             .innodb = true},
            {.name = "customer_x_clients",
             .columns = {{"client_no", key},
                         {"customer_id", "INTEGER", 0},
                         {"broker_ip", "varchar(256)", 1},
                         {"client_id",
                          {"varchar(256) unique not null", "varchar(256) BINARY unique not null",
                           "varchar(256) unique not null", "varchar(256) unique not null"}},
                         {"device_name",
                          {"varchar(256)", "varchar(256)", "varchar(255)",
                           "varchar(256) unique not null"}},
                         {"clean_session", counter +
                                               Text{" default 0", " default 0", "", " default 0"} +
                                               " not null CHECK (clean_session <= 1)"},
                         {"connect_status",
                          counter + " default 0 not null CHECK (connect_status <= 4)"},
                         {"ip", "varchar(20) not null"},
                         // SQL Server has the time stamp before the keep-alive.
                         {"keepalive", with(keepalive, Dialect::mssql, "")},
                         {"timestamp", "BIGINT"},
                         {"keepalive", with(Text(""), Dialect::mssql, keepalive[Dialect::mssql])},
                         {"version",
                          counter + Text{" default 4", " default 4", " default 0", " default 4"} +
                              " not null"},
                         {"properties", "varchar(516)"}},
             .constraints = {"CONSTRAINT fknew UNIQUE (customer_id, client_id)"},
             .refs = {{"customer_id", "customer_details(customer_id)", true, "fk"},
                      {"broker_ip", "brokers(broker_ip)", false, ""}},
             .innodb = true},
            {.name = "topic_details",
             .columns = {{"topic_id", key},
                         {"topic_name",
                          Text{"varchar(600)", "varchar(600) CHARACTER SET utf8 COLLATE utf8_bin",
                               "varchar(256)",
                               "varchar(600) COLLATE SQL_Latin1_General_Cp1_CS_AS"} +
                              " unique not null"}}},
            {.name = "active_subscriptions",
             .columns = {{"client_no", "INTEGER", 0},
                         {"topic_id", "INTEGER not null", 1},
                         {"QoS", qos("QoS")},
                         {"properties", "varchar(516)"},
                         {"timestamp", "BIGINT null"},
                         {"sub_options", "INTEGER default 0"}},
             .constraints = {"UNIQUE (client_no, topic_id)"},
             .refs = {client_ref("fk1"), topic_ref("topic_id", "fk2")},
             .innodb = true},
            {.name = "will_details",
             .columns = {{"client_no", "INTEGER unique not null", 0},
                         {"will_topic_id", "INTEGER not null", 1},
                         {"will_msg", "text"},
                         {"will_QoS", qos("will_QoS")},
                         {"will_retain", counter + " default 0 not null CHECK (will_retain <= 1)"},
                         {"properties", "varchar(516)"}},
             .refs = {client_ref("fk3"), topic_ref("will_topic_id", "fk4")},
             .innodb = true},
            {.name = "dashboard",
             .columns = {{"id", with(key, Dialect::mssql, "INT primary key identity")},
                         {"name", "VARCHAR(100) NULL"},
                         {"description", "TEXT NULL"},
                         {"timestamp", "BIGINT NULL"}}},
            {.name = "widget",
             .columns = {{"id", key},
                         {"name", "VARCHAR(100) NULL"},
                         {"type", "VARCHAR(52)", -1, Quote::backquoted},
                         {"description", "TEXT NULL", -1, Quote::backquoted},
                         {"device", "VARCHAR(45) NULL"},
                         {"topic", "VARCHAR(45) NULL"},
                         {"key", "VARCHAR(45) NULL", -1, Quote::everywhere},
                         {"data", "VARCHAR(2000) NULL", -1, Quote::backquoted},
                         {"row", "INT NULL", -1, Quote::backquoted},
                         {"col", "INT NULL", -1, Quote::backquoted},
                         {"dashboard_id", "INT NOT NULL", 0},
                         {"timestamp", "bigint"}},
             .refs = {{"dashboard_id", "dashboard(id)", false, {"", "", "fk1", ""}}}},
            {.name = "error_lists",
             .columns = {{"err_id", key},
                         {"strerr", "varchar(256)"},
                         {"client_id", "varchar(256)"},
                         {"timestamp", "BIGINT"},
                         {"ipaddress", "varchar(256)"},
                         {"details", "varchar(256)"}},
             .innodb = true},
            {.name = "last_retained_messages",
             .columns = {{"topic_id", "INTEGER unique not null", 0},
                         {"retained_msg", "text"},
                         {"QoS", "INTEGER default 0"},
                         {"properties", longtext_or_max},
                         {"timestamp", "BIGINT"}},
             .refs = {topic_ref("topic_id", {"fk11", "fk11", "fk1", "fk11"})},
             .innodb = true},
            {.name = "sub_unsub_log",
             .columns = {{"sub_id", key},
                         {"pkt_id", "integer default 0"},
                         {"client_no", "INTEGER not null", 0},
                         {"topic_id", "INTEGER not null", 1},
                         {"QoS", "INTEGER default 0 NULL CHECK (QoS <= 2)"},
                         {"pkt_type", flag},
                         {"confirmation_type", counter + " NULL"},
                         {"timestamp", "BIGINT"}},
             .refs = {client_ref("fk5"), topic_ref("topic_id", "fk6")},
             .led_elsewhere = "client_no",
             .mysql_index = "INDEX (client_no, pkt_id)",
             .innodb = true},
            exchange("received_messages", "fk7", "fk8"),
            // The node whose engine wrote the exchange last (sent_messages.broker_ip).
            exchange("sent_messages", "fk9", "fk10", {{"broker_ip", "varchar(256)"}}),
            {.name = "connectors",
             .columns = {{"id", key},
                         {"connector_type", "varchar(256)"},
                         {"configurations", "TEXT"},
                         {"created_time", "BIGINT"},
                         {"status", "INTEGER"},
                         {"status_time", "BIGINT"},
                         {"reason", "varchar(516)"}}},
            {.name = "authentication_details",
             .columns = {{"auth_id", key},
                         {"customer_username",
                          {"varchar(256) unique", "varchar(256) unique", "varchar(256)",
                           "varchar(256) unique"}},
                         {"customer_password", "varchar(256)"},
                         {"clients",
                          {"varchar(1000) not null", "varchar(1000)", "varchar(1000)",
                           "varchar(1000)"}}},
             .innodb = true},
            {.name = "topic_acl",
             .columns = {{"id", key},
                         {"client_no", "INTEGER", 0},
                         {"auth_id", "INTEGER", 1},
                         {"publish_access", flag},
                         {"publish_topics", "text"},
                         {"subscribe_access", flag},
                         {"subscribe_topics", "text"},
                         {"timestamp", "BIGINT"}},
             .refs = {client_ref("fkacl1"),
                      {"auth_id",
                       "authentication_details(auth_id)",
                       true,
                       {"fkacl2", "fkacl2", "fkaclw", "fkacl2"}}},
             .innodb = true},
            {.name = "rule_table",
             .columns = {{"rule_id",
                          {"integer primary key autoincrement",
                           "integer primary key auto_increment", "SERIAL primary key",
                           "integer primary key identity"}},
                         {"rcondition", "text"},
                         {"action", "text"},
                         {"rule_type", {"unsignedint", "int unsigned", "integer", "int"}}},
             .innodb = true},
        };
    }();
    return all;
}

// The indexes the console's reads and the stored-message delivery need (console_indexes):
// table, index name, columns.
struct ConsoleIndex {
    const char* table;
    const char* name;
    const char* columns;
};
// Three functions read this list: body() declares the entries inside MySQL tables,
// console_indexes() creates them in the other dialects, and missing_mysql_console_indexes() adds
// the ones an existing MySQL database lacks. console_index_leads() also reads it to spare MySQL
// reference indexes. SQL Server's guard looks up sys.indexes by name alone, so each name here must
// be unique across the database.
constexpr ConsoleIndex console_index_list[] = {
    // A topic's messages and its newest one (topic page counts and publishers, the
    // dashboard's published topics).
    {"received_messages", "ix_received_messages_topic_time", "topic_id, timestamp"},
    // A topic's distinct publishers, from the index alone (a topic may have 10^5 messages).
    {"received_messages", "ix_received_messages_topic_client", "topic_id, client_no"},
    // The newest messages and the dashboard's time windows.
    {"received_messages", "ix_received_messages_time", "timestamp"},
    {"sent_messages", "ix_sent_messages_time", "timestamp"},
    // The 30-minute dashboard's windows (counts, topics) from the index alone: reading each
    // message row of a window cost a page read per row when the table outgrew the cache.
    {"received_messages", "ix_received_messages_time_client", "timestamp, client_no, topic_id"},
    {"sent_messages", "ix_sent_messages_time_status", "timestamp, status, client_no"},
    // Device lists and the dashboards' device entries, newest first.
    {"customer_x_clients", "ix_customer_x_clients_time", "timestamp"},
    // The error log, newest first.
    {"error_lists", "ix_error_lists_time", "timestamp"},
    // A topic's subscribers (the unique key leads with the client).
    {"active_subscriptions", "ix_active_subscriptions_topic", "topic_id"},
    // The stored-message delivery selects the pending exchanges by their state codes.
    {"received_messages", "ix_received_messages_state", "status, send_or_recv, confirmation_type"},
    {"sent_messages", "ix_sent_messages_state", "status, send_or_recv, confirmation_type"},
};

// Whether a console index of `table` leads with `column` (MySQL then needs no index of its
// own for a reference on that column).
bool console_index_leads(std::string_view table, std::string_view column) {
    // The leading column is the text before the first comma, or the whole list when there is no
    // comma: find gives npos, and substr up to npos takes everything. Example: "topic_id,
    // client_no" leads with topic_id, and "timestamp" leads with timestamp. The match is exact, so
    // no space may stand before a comma in the lists.
    for (const auto& ix : console_index_list) {
        const std::string_view cols = ix.columns;
        // ix.table converts to a string_view, so this compares the text of the table names, not
        // the pointers.
        if (ix.table == table && cols.substr(0, cols.find(',')) == column) return true;
    }
    return false;
}

// The body "name (columns)" and trailing options of a table.
std::string body(Dialect d, Table t) {
    const TableDef& def = tables()[static_cast<std::size_t>(t)];
    std::vector<std::string> lines;
    // A column whose type is empty in d is left out, and on SQL Server its inline reference goes
    // with it.
    for (const Column& c : def.columns) {
        if (c.type[d].empty()) continue;
        std::string line = column_name(d, c) + " " + c.type[d];
        // Example: on SQL Server this gives "client_no INTEGER not null FOREIGN KEY REFERENCES
        // customer_x_clients(client_no) ON DELETE CASCADE".
        if (c.ref >= 0 && d == Dialect::mssql)
            line += " FOREIGN KEY " + ref_target(def.refs[static_cast<std::size_t>(c.ref)]);
        lines.push_back(std::move(line));
    }
    // Constraints come after every column, with the same text in all four dialects.
    for (const char* constraint : def.constraints) lines.push_back(constraint);
    // The other dialects write each reference as a table constraint, such as "CONSTRAINT fk1
    // FOREIGN KEY (client_no) REFERENCES ...", or without the CONSTRAINT part when that dialect's
    // name is empty.
    if (d != Dialect::mssql) {
        for (const Ref& r : def.refs) {
            const std::string& name = r.name[d];
            lines.push_back((name.empty() ? "" : "CONSTRAINT " + name + " ") +
                            fmt::format("FOREIGN KEY ({}) ", r.column) + ref_target(r));
        }
    }
    // A reference column gets its own INDEX (column) unless led_elsewhere names it or one of the
    // table's console indexes leads with it. Example: active_subscriptions gets INDEX (client_no)
    // but no INDEX (topic_id), because ix_active_subscriptions_topic leads with topic_id.
    if (d == Dialect::mysql) {  // the indexes its references need
        for (const Ref& r : def.refs)
            if (std::string_view(r.column) != def.led_elsewhere &&
                !console_index_leads(def.name, r.column))
                lines.push_back(fmt::format("INDEX ({})", r.column));
        // An empty mysql_index is the empty literal, whose first character is the terminator, so
        // nothing is added.
        if (*def.mysql_index) lines.push_back(def.mysql_index);
        // MySQL declares the console's indexes in the table too.
        for (const auto& ix : console_index_list)
            if (std::string_view(ix.table) == def.name)
                lines.push_back(fmt::format("INDEX {} ({})", ix.name, ix.columns));
    }
    // MySQL: the tables hold any text in utf8mb4 (the database this creates is utf8mb4 too),
    // also in a database made beforehand with another default, such as latin1, which would
    // refuse every payload beyond its characters.
    return fmt::format("{} (\n  {}\n){}{}", def.name, fmt::join(lines, ",\n  "),
                       def.innodb && d == Dialect::mysql ? " ENGINE=InnoDB" : "",
                       d == Dialect::mysql ? " DEFAULT CHARSET=utf8mb4" : "");
}

}  // namespace

// Indexed by the Table value, like tables(), so this order must match both Table and the
// definitions.
std::string_view table_name(Table t) {
    static constexpr std::string_view names[] = {"customer_details",
                                                 "login_details",
                                                 "broker_conf",
                                                 "brokers",
                                                 "customer_x_clients",
                                                 "topic_details",
                                                 "active_subscriptions",
                                                 "will_details",
                                                 "dashboard",
                                                 "widget",
                                                 "error_lists",
                                                 "last_retained_messages",
                                                 "sub_unsub_log",
                                                 "received_messages",
                                                 "sent_messages",
                                                 "connectors",
                                                 "authentication_details",
                                                 "topic_acl",
                                                 "rule_table"};
    return names[static_cast<std::size_t>(t)];
}

// Every Table value from 0 to table_count − 1, in the enum's order, built once.
const std::vector<Table>& all_tables() {
    static const std::vector<Table> all = [] {
        std::vector<Table> v;
        for (std::size_t i = 0; i < table_count; ++i) v.push_back(static_cast<Table>(i));
        return v;
    }();
    return all;
}

// Neither form touches an existing table: SQL Server looks for a user table (type 'U') named
// dbo.<table> with OBJECT_ID, and the other dialects use IF NOT EXISTS. The columns of an existing
// table are not compared; add_missing_columns and widen_properties change those.
std::string create_table(db::Dialect d, Table t) {
    if (d == db::Dialect::mssql)
        return fmt::format("IF OBJECT_ID(N'dbo.{}', N'U') IS NULL CREATE TABLE {}", table_name(t),
                           body(d, t));
    return "CREATE TABLE IF NOT EXISTS " + body(d, t);
}

// MySQL gets no statements, because body() already declares INDEX (client_no, pkt_id) inside these
// three tables through mysql_index. Each other dialect gets one index per table named
// ix_<table>_client_pkt, such as ix_sub_unsub_log_client_pkt. SQL Server finds an existing one by
// name in sys.indexes; the others rely on IF NOT EXISTS.
std::vector<std::string> exchange_indexes(db::Dialect d) {
    std::vector<std::string> out;
    if (d == db::Dialect::mysql) return out;
    for (const char* table : {"received_messages", "sent_messages", "sub_unsub_log"}) {
        const std::string name = fmt::format("ix_{}_client_pkt", table);
        if (d == db::Dialect::mssql)
            out.push_back(
                fmt::format("IF NOT EXISTS (SELECT 1 FROM sys.indexes WHERE name = N'{0}') "
                            "CREATE INDEX {0} ON dbo.{1} (client_no, pkt_id)",
                            name, table));
        else
            out.push_back(fmt::format("CREATE INDEX IF NOT EXISTS {} ON {} (client_no, pkt_id)",
                                      name, table));
    }
    return out;
}

// Empty on MySQL, whose tables declare these indexes in CREATE TABLE and whose older databases go
// through missing_mysql_console_indexes. Every other dialect gets one guarded CREATE INDEX per
// list entry, in list order.
std::vector<std::string> console_indexes(db::Dialect d) {
    std::vector<std::string> out;
    if (d == db::Dialect::mysql) return out;
    for (const auto& ix : console_index_list) {
        if (d == db::Dialect::mssql)
            out.push_back(
                fmt::format("IF NOT EXISTS (SELECT 1 FROM sys.indexes WHERE name = N'{0}') "
                            "CREATE INDEX {0} ON dbo.{1} ({2})",
                            ix.name, ix.table, ix.columns));
        else
            out.push_back(fmt::format("CREATE INDEX IF NOT EXISTS {} ON {} ({})", ix.name, ix.table,
                                      ix.columns));
    }
    return out;
}

// present holds "table.index" keys such as "received_messages.ix_received_messages_time", and the
// lookup is exact and case-sensitive. The statements have no existence guard, so an index that
// exists but is missing from present would make its statement fail.
std::vector<std::string> missing_mysql_console_indexes(const std::set<std::string>& present) {
    std::vector<std::string> out;
    for (const auto& ix : console_index_list)
        if (!present.count(fmt::format("{}.{}", ix.table, ix.name)))
            out.push_back(fmt::format("CREATE INDEX {} ON {} ({})", ix.name, ix.table, ix.columns));
    return out;
}

// Lists which of five tables still have a bounded properties column, one table name per row, for
// widen_properties. These are the tables whose properties column is declared varchar(516);
// last_retained_messages is declared long from the start and is not queried. SQLite gets an empty
// query because it does not enforce a varchar length. On SQL Server varchar(max) reports a maximum
// length of −1, so the > 0 test leaves out columns already widened; on MySQL and PostgreSQL the
// type name does the same.
std::string narrow_properties_query(db::Dialect d) {
    constexpr const char* tables =
        "('customer_x_clients', 'active_subscriptions', 'will_details', 'received_messages', "
        "'sent_messages')";
    switch (d) {
        case Dialect::sqlite:
            return {};
        case Dialect::mysql:
            return fmt::format(
                "SELECT table_name FROM information_schema.columns WHERE table_schema = DATABASE() "
                "AND column_name = 'properties' AND data_type = 'varchar' AND table_name IN {}",
                tables);
        case Dialect::postgres:
            return fmt::format(
                "SELECT table_name FROM information_schema.columns WHERE table_schema = "
                "current_schema() "
                "AND column_name = 'properties' AND data_type = 'character varying' "
                "AND table_name IN {}",
                tables);
        case Dialect::mssql:
            return fmt::format(
                "SELECT TABLE_NAME FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = 'dbo' "
                "AND COLUMN_NAME = 'properties' AND CHARACTER_MAXIMUM_LENGTH > 0 AND TABLE_NAME IN "
                "{}",
                tables);
    }
    // Reached only for a Dialect value outside the four cases.
    return {};
}

std::string present_columns_query(db::Dialect d) {
    constexpr const char* tables =
        "('active_subscriptions', 'last_retained_messages', 'sent_messages')";
    switch (d) {
        case Dialect::sqlite:
            return "SELECT 'active_subscriptions', name FROM "
                   "pragma_table_info('active_subscriptions') "
                   "UNION ALL SELECT 'last_retained_messages', name FROM "
                   "pragma_table_info('last_retained_messages') "
                   "UNION ALL SELECT 'sent_messages', name FROM pragma_table_info('sent_messages')";
        case Dialect::mysql:
            return fmt::format(
                "SELECT table_name, column_name FROM information_schema.columns WHERE table_schema "
                "= DATABASE() AND table_name IN {}",
                tables);
        case Dialect::postgres:
            return fmt::format(
                "SELECT table_name, column_name FROM information_schema.columns WHERE "
                "table_schema = current_schema() AND table_name IN {}",
                tables);
        case Dialect::mssql:
            return fmt::format(
                "SELECT TABLE_NAME, COLUMN_NAME FROM INFORMATION_SCHEMA.COLUMNS WHERE "
                "TABLE_SCHEMA = 'dbo' AND TABLE_NAME IN {}",
                tables);
    }
    return {};
}

// Example: if "sent_messages.broker_ip" is absent, MySQL gets "ALTER TABLE sent_messages ADD
// COLUMN broker_ip varchar(256)", and SQL Server gets the same without COLUMN, which its ADD does
// not take. An empty present set yields all five statements, in list order.
std::vector<std::string> add_missing_columns(db::Dialect d, const std::set<std::string>& present) {
    std::vector<std::string> out;
    for (const auto& c : added_column_list()) {
        const std::string key = base::lower(fmt::format("{}.{}", c.table, c.column));
        if (present.count(key)) continue;
        out.push_back(fmt::format("ALTER TABLE {} ADD {}{} {}", c.table,
                                  d == Dialect::mssql ? "" : "COLUMN ", c.column, c.type[d]));
    }
    return out;
}

// One statement for one table returned by narrow_properties_query: mediumtext on MySQL, text on
// PostgreSQL and varchar(max) on SQL Server, matching longtext_or_max; SQLite gets an empty
// statement. MySQL's MODIFY restates the whole column, so NULL is written to keep it nullable.
std::string widen_properties(db::Dialect d, std::string_view table) {
    switch (d) {
        case Dialect::sqlite:
            return {};
        case Dialect::mysql:
            return fmt::format("ALTER TABLE {} MODIFY properties mediumtext NULL", table);
        case Dialect::postgres:
            return fmt::format("ALTER TABLE {} ALTER COLUMN properties TYPE text", table);
        case Dialect::mssql:
            return fmt::format("ALTER TABLE dbo.{} ALTER COLUMN properties varchar(max) NULL",
                               table);
    }
    return {};
}

// The first sixteen Table values, customer_details through connectors, leaving out the last three:
// authentication_details, topic_acl and rule_table. This rests on Table keeping those three at the
// end.
const std::vector<Table>& base_tables() {
    static const std::vector<Table> v(all_tables().begin(), all_tables().begin() + 16);
    return v;
}

// Listed so that each referenced table comes before the tables that reference it, since on
// PostgreSQL a CREATE TABLE with REFERENCES needs its target to exist. Examples: dashboard comes
// before widget, customer_details and brokers before customer_x_clients, and topic_details before
// every table that points at it. topic_acl is the one table left out.
const std::vector<Table>& postgres_first_block() {
    using T = Table;
    static const std::vector<Table> v{T::dashboard,
                                      T::widget,
                                      T::authentication_details,
                                      T::login_details,
                                      T::broker_conf,
                                      T::customer_details,
                                      T::brokers,
                                      T::customer_x_clients,
                                      T::topic_details,
                                      T::active_subscriptions,
                                      T::will_details,
                                      T::error_lists,
                                      T::last_retained_messages,
                                      T::rule_table,
                                      T::sub_unsub_log,
                                      T::received_messages,
                                      T::sent_messages,
                                      T::connectors};
    return v;
}

// Fifteen tables under the same ordering rule, with brokers and customer_details ahead of
// customer_x_clients. connectors, which SQL Server makes after its first rows, is left out, as are
// authentication_details, topic_acl and rule_table.
const std::vector<Table>& mssql_first_block() {
    using T = Table;
    static const std::vector<Table> v{T::brokers,
                                      T::customer_details,
                                      T::login_details,
                                      T::broker_conf,
                                      T::dashboard,
                                      T::widget,
                                      T::customer_x_clients,
                                      T::topic_details,
                                      T::active_subscriptions,
                                      T::will_details,
                                      T::error_lists,
                                      T::last_retained_messages,
                                      T::sub_unsub_log,
                                      T::received_messages,
                                      T::sent_messages};
    return v;
}

}  // namespace datastore::schema

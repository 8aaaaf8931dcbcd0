#include "datastore/schema.h"

#include <fmt/format.h>

namespace schema {
namespace {

using db::Dialect;

// Column types and table options that differ by dialect.
struct Types {
    const char* key;  // auto-numbered key
    const char* counter;
    const char* flag;
    const char* longtext;
    const char* innodb;  // table option for the InnoDB tables
};

Types types_of(Dialect d) {
    switch (d) {
        case Dialect::sqlite:
            return {"INTEGER primary key autoincrement", "unsignedint", "boolean", "text", ""};
        case Dialect::mysql:
            return {"INTEGER primary key auto_increment", "int unsigned", "boolean", "mediumtext",
                    " ENGINE=InnoDB"};
        case Dialect::postgres:
            return {"SERIAL primary key", "int4", "integer", "text", ""};
        case Dialect::mssql:
            return {"INTEGER primary key identity", "int", "bit", "text", ""};
    }
    return {};
}

// A reference. SQL Server declares it on the column without a name; the others as a
// table constraint named `name` (unnamed when `name` is empty).
struct Ref {
    const char* column;
    const char* target;  // "table(column)"
    bool cascade;
    const char* name;
};

std::string ref_clause(const Ref& r) {
    return fmt::format("FOREIGN KEY ({}) REFERENCES {}{}", r.column, r.target,
                       r.cascade ? " ON DELETE CASCADE" : "");
}

std::string column_ref(Dialect d, const Ref& r) {
    if (d != Dialect::mssql) return "";
    return fmt::format(" FOREIGN KEY REFERENCES {}{}", r.target,
                       r.cascade ? " ON DELETE CASCADE" : "");
}

// `led_elsewhere`: a referencing column that already leads another index of the table
// (MySQL needs no second index for its reference, and a second one on the column alone
// only tempts the optimizer away from the longer one).
std::string table_refs(Dialect d, const std::vector<Ref>& refs,
                       std::string_view led_elsewhere = {}) {
    if (d == Dialect::mssql) return "";
    std::string out;
    for (const auto& r : refs) {
        out += ",\n  ";
        if (*r.name) out += fmt::format("CONSTRAINT {} ", r.name);
        out += ref_clause(r);
    }
    if (d == Dialect::mysql)  // MySQL: the indexes its references need
        for (const auto& r : refs)
            if (r.column != led_elsewhere) out += fmt::format(",\n  INDEX ({})", r.column);
    return out;
}

// Quoted column names of `widget`.
std::string q(Dialect d, const char* name, bool quoted_everywhere) {
    switch (d) {
        case Dialect::sqlite:
        case Dialect::mysql:
            return fmt::format("`{}`", name);
        case Dialect::postgres:
            return quoted_everywhere ? fmt::format("\"{}\"", name) : name;
        case Dialect::mssql:
            return quoted_everywhere ? fmt::format("[{}]", name) : name;
    }
    return name;
}

// The body "name (columns)" and trailing options of each table.
std::string body(Dialect d, Table t) {
    const Types ty = types_of(d);
    const bool pg = d == Dialect::postgres, ms = d == Dialect::mssql, my = d == Dialect::mysql;
    switch (t) {
        case Table::customer_details:
            return fmt::format(
                "customer_details (\n  customer_id {},\n  customer_email varchar(256),\n"
                "  customer_username varchar(256)\n){}",
                ty.key, ty.innodb);
        case Table::login_details:
            return fmt::format(
                "login_details (\n  login_id {},\n  login_username varchar(250) unique,\n"
                "  login_password varchar(250),\n  CONSTRAINT uniqfk UNIQUE (login_username)\n){}",
                ty.key, ty.innodb);
        case Table::broker_conf:
            return fmt::format(
                "broker_conf (\n  id {},\n  conf varchar(250) unique,\n  value varchar(250)\n){}",
                ty.key, ty.innodb);
        case Table::brokers:
            return fmt::format(
                "brokers (\n  broker_ip varchar(256) primary key,\n  status INTEGER,\n"
                "  start_time BIGINT,\n  last_active_time BIGINT\n){}",
                ty.innodb);
        case Table::customer_x_clients: {
            const Ref cust{"customer_id", "customer_details(customer_id)", true, "fk"};
            const Ref broker{"broker_ip", "brokers(broker_ip)", false, ""};
            const std::string client_id =
                my ? "varchar(256) BINARY unique not null" : "varchar(256) unique not null";
            const std::string device = pg   ? "varchar(255)"
                                       : ms ? "varchar(256) unique not null"
                                            : "varchar(256)";
            const std::string clean = fmt::format("{}{} not null CHECK (clean_session <= 1)",
                                                  ty.counter, pg ? "" : " default 0");
            const std::string keepalive =
                fmt::format("  keepalive {} default 0 not null,\n", ty.counter);
            const std::string timestamp = "  timestamp BIGINT,\n";
            return fmt::format(
                "customer_x_clients (\n  client_no {},\n  customer_id INTEGER{},\n  broker_ip "
                "varchar(256){},\n"
                "  client_id {},\n  device_name {},\n  clean_session {},\n"
                "  connect_status {} default 0 not null CHECK (connect_status <= 4),\n  ip "
                "varchar(20) not null,\n"
                "{}{}  version {} default {} not null,\n  properties varchar(516),\n"
                "  CONSTRAINT fknew UNIQUE (customer_id, client_id){}\n){}",
                ty.key, column_ref(d, cust), column_ref(d, broker), client_id, device, clean,
                ty.counter, ms ? timestamp : keepalive, ms ? keepalive : timestamp, ty.counter,
                pg ? 0 : 4, table_refs(d, {cust, broker}), ty.innodb);
        }
        case Table::topic_details: {
            const std::string name = my   ? "varchar(600) CHARACTER SET utf8 COLLATE utf8_bin"
                                     : pg ? "varchar(256)"
                                     : ms ? "varchar(600) COLLATE SQL_Latin1_General_Cp1_CS_AS"
                                          : "varchar(600)";
            return fmt::format(
                "topic_details (\n  topic_id {},\n  topic_name {} unique not null\n)", ty.key,
                name);
        }
        case Table::active_subscriptions: {
            const Ref client{"client_no", "customer_x_clients(client_no)", true, "fk1"};
            const Ref topic{"topic_id", "topic_details(topic_id)", true, "fk2"};
            return fmt::format(
                "active_subscriptions (\n  client_no INTEGER{},\n  topic_id INTEGER not null{},\n"
                "  QoS {} default 0 not null CHECK (QoS <= 2),\n  properties varchar(516),\n  "
                "timestamp BIGINT null,\n"
                "  UNIQUE (client_no, topic_id){}\n){}",
                column_ref(d, client), column_ref(d, topic), ty.counter,
                table_refs(d, {client, topic}), ty.innodb);
        }
        case Table::will_details: {
            const Ref client{"client_no", "customer_x_clients(client_no)", true, "fk3"};
            const Ref topic{"will_topic_id", "topic_details(topic_id)", true, "fk4"};
            return fmt::format(
                "will_details (\n  client_no INTEGER unique not null{},\n  will_topic_id INTEGER "
                "not null{},\n"
                "  will_msg text,\n  will_QoS {} default 0 not null CHECK (will_QoS <= 2),\n"
                "  will_retain {} default 0 not null CHECK (will_retain <= 1),\n  properties "
                "varchar(516){}\n){}",
                column_ref(d, client), column_ref(d, topic), ty.counter, ty.counter,
                table_refs(d, {client, topic}), ty.innodb);
        }
        case Table::dashboard:
            return fmt::format(
                "dashboard (\n  id {},\n  name VARCHAR(100) NULL,\n  description TEXT NULL,\n"
                "  timestamp BIGINT NULL\n)",
                ms ? "INT primary key identity" : ty.key);
        case Table::widget: {
            const Ref dash{"dashboard_id", "dashboard(id)", false, pg ? "fk1" : ""};
            return fmt::format(
                "widget (\n  id {},\n  name VARCHAR(100) NULL,\n  {} VARCHAR(52),\n  {} TEXT "
                "NULL,\n"
                "  device VARCHAR(45) NULL,\n  topic VARCHAR(45) NULL,\n  {} VARCHAR(45) NULL,\n"
                "  {} VARCHAR(2000) NULL,\n  {} INT NULL,\n  {} INT NULL,\n  dashboard_id INT NOT "
                "NULL{},\n"
                "  timestamp bigint{}\n)",
                ty.key, q(d, "type", false), q(d, "description", false), q(d, "key", true),
                q(d, "data", false), q(d, "row", false), q(d, "col", false), column_ref(d, dash),
                table_refs(d, {dash}));
        }
        case Table::error_lists:
            return fmt::format(
                "error_lists (\n  err_id {},\n  strerr varchar(256),\n  client_id varchar(256),\n"
                "  timestamp BIGINT,\n  ipaddress varchar(256),\n  details varchar(256)\n){}",
                ty.key, ty.innodb);
        case Table::last_retained_messages: {
            const Ref topic{"topic_id", "topic_details(topic_id)", true, pg ? "fk1" : "fk11"};
            return fmt::format(
                "last_retained_messages (\n  topic_id INTEGER unique not null{},\n  retained_msg "
                "text{}\n){}",
                column_ref(d, topic), table_refs(d, {topic}), ty.innodb);
        }
        case Table::sub_unsub_log: {
            const Ref client{"client_no", "customer_x_clients(client_no)", true, "fk5"};
            const Ref topic{"topic_id", "topic_details(topic_id)", true, "fk6"};
            return fmt::format(
                "sub_unsub_log (\n  sub_id {},\n  pkt_id integer default 0,\n  client_no INTEGER "
                "not null{},\n"
                "  topic_id INTEGER not null{},\n  QoS INTEGER default 0 NULL CHECK (QoS <= 2),\n  "
                "pkt_type {},\n"
                "  confirmation_type {} NULL,\n  timestamp BIGINT{}{}\n){}",
                ty.key, column_ref(d, client), column_ref(d, topic), ty.flag, ty.counter,
                table_refs(d, {client, topic}, "client_no"),
                my ? ",\n  INDEX (client_no, pkt_id)" : "", ty.innodb);
        }
        case Table::received_messages:
        case Table::sent_messages: {
            const bool recv = t == Table::received_messages;
            const Ref client{"client_no", "customer_x_clients(client_no)", true,
                             recv ? "fk7" : "fk9"};
            const Ref topic{"topic_id", "topic_details(topic_id)", true, recv ? "fk8" : "fk10"};
            return fmt::format(
                "{} (\n  msg_id {},\n  pkt_id integer default 0,\n  client_no INTEGER not null{},\n"
                "  topic_id INTEGER not null{},\n  message {},\n  QoS {} default 0 not null CHECK "
                "(QoS <= 2),\n"
                "  retain {} default 0 not null CHECK (retain <= 1),\n"
                "  confirmation_type {} not null CHECK (confirmation_type <= 5),\n  send_or_recv "
                "{},\n"
                "  status {} not null CHECK (status <= 9),\n  timestamp BIGINT,\n  properties "
                "varchar(516){}{}\n){}",
                recv ? "received_messages" : "sent_messages", ty.key, column_ref(d, client),
                column_ref(d, topic), ty.longtext, ty.counter, ty.counter, ty.counter, ty.flag,
                ty.counter, table_refs(d, {client, topic}, "client_no"),
                my ? ",\n  INDEX (client_no, pkt_id),\n  INDEX (status, send_or_recv, "
                     "confirmation_type)"
                   : "",
                ty.innodb);
        }
        case Table::connectors:
            return fmt::format(
                "connectors (\n  id {},\n  connector_type varchar(256),\n  configurations TEXT,\n"
                "  created_time BIGINT,\n  status INTEGER,\n  status_time BIGINT,\n  reason "
                "varchar(516)\n)",
                ty.key);
        case Table::authentication_details:
            return fmt::format(
                "authentication_details (\n  auth_id {},\n  customer_username varchar(256){},\n"
                "  customer_password varchar(256),\n  clients varchar(1000){}\n){}",
                ty.key, pg ? "" : " unique", d == Dialect::sqlite ? " not null" : "", ty.innodb);
        case Table::topic_acl: {
            const Ref client{"client_no", "customer_x_clients(client_no)", true, "fkacl1"};
            const Ref auth{"auth_id", "authentication_details(auth_id)", true,
                           pg ? "fkaclw" : "fkacl2"};
            return fmt::format(
                "topic_acl (\n  id {},\n  client_no INTEGER{},\n  auth_id INTEGER{},\n  "
                "publish_access {},\n"
                "  publish_topics text,\n  subscribe_access {},\n  subscribe_topics text,\n  "
                "timestamp BIGINT{}\n){}",
                ty.key, column_ref(d, client), column_ref(d, auth), ty.flag, ty.flag,
                table_refs(d, {client, auth}), ty.innodb);
        }
        case Table::rule_table: {
            const char* key = d == Dialect::sqlite ? "integer primary key autoincrement"
                              : my                 ? "integer primary key auto_increment"
                              : pg                 ? "SERIAL primary key"
                                                   : "integer primary key identity";
            return fmt::format(
                "rule_table (\n  rule_id {},\n  rcondition text,\n  action text,\n  rule_type "
                "{}\n){}",
                key, pg ? "integer" : ty.counter, ty.innodb);
        }
    }
    return {};
}

}  // namespace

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

const std::vector<Table>& all_tables() {
    static const std::vector<Table> all = [] {
        std::vector<Table> v;
        for (std::size_t i = 0; i < table_count; ++i) v.push_back(static_cast<Table>(i));
        return v;
    }();
    return all;
}

std::string create_table(db::Dialect d, Table t) {
    if (d == db::Dialect::mssql)
        return fmt::format("IF OBJECT_ID(N'dbo.{}', N'U') IS NULL CREATE TABLE {}", table_name(t),
                           body(d, t));
    return "CREATE TABLE IF NOT EXISTS " + body(d, t);
}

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
    // The stored-message delivery selects the exchanges by their state codes.
    for (const char* table : {"received_messages", "sent_messages"}) {
        const std::string name = fmt::format("ix_{}_state", table);
        if (d == db::Dialect::mssql)
            out.push_back(
                fmt::format("IF NOT EXISTS (SELECT 1 FROM sys.indexes WHERE name = N'{0}') "
                            "CREATE INDEX {0} ON dbo.{1} (status, send_or_recv, confirmation_type)",
                            name, table));
        else
            out.push_back(fmt::format(
                "CREATE INDEX IF NOT EXISTS {} ON {} (status, send_or_recv, confirmation_type)",
                name, table));
    }
    return out;
}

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
    return {};
}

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

const std::vector<Table>& base_tables() {
    static const std::vector<Table> v(all_tables().begin(), all_tables().begin() + 16);
    return v;
}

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

}  // namespace schema

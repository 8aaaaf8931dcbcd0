// Microsoft SQL Server set-up over ODBC: the one shared connection, the database, and two
// blocks of statements on it (autocommit), under the connection's lock.
//
// As on PostgreSQL, the first block runs whenever one of the tables is missing, also in a
// database created beforehand; each table is created only when the catalogue lacks it.
#include <algorithm>
#include <set>

#include "base/clock.h"
#include "base/console_out.h"
#include "base/logging.h"
#include "base/process_exit.h"
#include "base/settings.h"
#include "datastore/datastore.h"
#include "datastore/schema.h"
#include "datastore/schema_rows.h"
#include "datastore/stored_password.h"

namespace datastore::BrokerDBconfig::detail {
namespace {

constexpr char mssql_down[] = "QV-IOT 002: MSSQL Database cannot be connected";

std::set<std::string> user_tables(schema::Steps& s) {
    std::set<std::string> names;
    for (const auto& row : s.run("SELECT name FROM sys.tables").rows) names.insert(row.text(0));
    return names;
}

void credential_and_rule(schema::Steps& s) {
    const auto d = db::Dialect::mssql;
    s.run(schema::create_table(d, schema::Table::authentication_details));
    s.run(
        "INSERT INTO authentication_details (customer_username, customer_password, clients) VALUES "
        "(?, ?, ?)",
        {base::globalvar::settings().ibc_username, ibc_password, schema::inter_broker_clients});
    s.run(schema::create_table(d, schema::Table::topic_acl));
    s.run(
        "INSERT INTO topic_acl (client_no, auth_id, publish_access, publish_topics, "
        "subscribe_access, "
        "subscribe_topics, timestamp) SELECT TOP 1 NULL, auth_id, 1, ?, 1, ?, ? FROM "
        "authentication_details "
        "WHERE customer_username = ? ORDER BY auth_id",
        {"#", "#", base::epoch_s(), base::globalvar::settings().ibc_username});
}

void first_block(schema::Steps& s) {
    const auto d = db::Dialect::mssql;
    for (schema::Table t : schema::mssql_first_block()) s.run(schema::create_table(d, t));
    s.run(
        "IF NOT EXISTS (SELECT 1 FROM customer_details WHERE customer_id = 1) BEGIN "
        "SET IDENTITY_INSERT customer_details ON; "
        "INSERT INTO customer_details (customer_id, customer_email, customer_username) VALUES (1, "
        "?, ?); "
        "SET IDENTITY_INSERT customer_details OFF; END",
        {"", ""});
    const std::int64_t now = base::epoch_s() * 1000;
    for (std::string_view id : {schema::client_send_api, schema::sendall_api})
        s.run(
            "IF NOT EXISTS (SELECT 1 FROM customer_x_clients WHERE client_id = ?) "
            "INSERT INTO customer_x_clients (customer_id, client_id, device_name, ip, timestamp) "
            "VALUES (1, ?, ?, ?, ?)",
            {id, id, id, "localhost", now});
    s.run(schema::create_table(d, schema::Table::connectors));
}

void every_start_block(schema::Steps& s) {
    const auto d = db::Dialect::mssql;
    schema::create_indexes(s, d);
    const std::int64_t start = start_ms();
    schema::write_brokers_row(s, base::globalvar::settings().broker_node_ip, start);

    const std::string login_password =
        stored_password::make(base::globalvar::settings().ui_password);
    if (s.run("SELECT count(*) FROM login_details").rows.at(0).integer(0) > 0)
        s.run("UPDATE login_details SET login_username = ?, login_password = ?",
              {base::globalvar::settings().ui_username, login_password});
    else
        s.run("INSERT INTO login_details (login_username, login_password) VALUES (?, ?)",
              {base::globalvar::settings().ui_username, login_password});

    const auto tables = user_tables(s);
    if (!tables.count("authentication_details")) credential_and_rule(s);
    s.run(schema::refresh_inter_broker_password,
          {ibc_password, base::globalvar::settings().ibc_username});
    if (!tables.count("rule_table")) s.run(schema::create_table(d, schema::Table::rule_table));
    schema::widen_properties_columns(s, d);
    schema::add_missing_columns(s, d);

    s.run(schema::client_reset,
          {base::epoch_ms(), base::globalvar::settings().broker_node_ip, start});
    s.run(schema::drop_clean_subscriptions);
    const std::string mirror = schema::mirror_row_statement(db::Dialect::mssql);
    for (const auto& row : schema::mirror_rows(base::globalvar::settings_reader()))
        s.run(mirror, {row.conf, row.value});
}

// The ODBC connection string; every value braced as ODBC needs.
std::string connection_string() {
    const base::globalvar::Settings& conf = base::globalvar::settings();
    std::string driver = conf.mssql_driver;
    if (driver.size() >= 2 && driver.front() == '{' && driver.back() == '}')
        driver = driver.substr(1, driver.size() - 2);
    return "DRIVER=" + db::odbc_attribute(driver) +
           ";SERVER=" + db::odbc_attribute(conf.mssql_server) +
           ";PORT=" + std::to_string(conf.mssql_port) +
           ";UID=" + db::odbc_attribute(conf.mssql_user) +
           ";PWD=" + db::odbc_attribute(conf.mssql_password) +
           ";DATABASE=master;MARS_Connection=Yes";
}

}  // namespace

std::shared_ptr<datastore::Store> initialize_mssql() {
    dbname = base::globalvar::settings().mssql_db;
    std::shared_ptr<db::Connection> cnxn;
    try {
        cnxn =
            std::shared_ptr<db::Connection>(db::open_odbc(connection_string(), db::Dialect::mssql));
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
        LOGP_ERROR(mssql_down);
        base::print_plain(mssql_down);
        base::end_process(0);
    }
    // The set-up runs on the connection before the database is selected, under the lock every
    // later user takes through the Store.
    auto cnxn_lock = std::make_shared<std::mutex>();
    auto store = datastore::Store::mssql(cnxn, cnxn_lock, dbname);
    store->prepare_extension_handle();

    std::lock_guard guard(*cnxn_lock);
    const std::string name = db::quote_identifier(db::Dialect::mssql, dbname);
    bool new_database = false;
    try {
        cnxn->query("create database " + name + ";");
        new_database = true;
    } catch (const db::Error&) {
        base::logger_p->info("Using the existing database:{}", dbname);
    }
    cnxn->query("use " + name + ";");  // a failure escapes to the module's handler

    schema::Steps steps(*cnxn);
    try {
        const auto tables = user_tables(steps);
        const auto& first = schema::mssql_first_block();
        if (new_database || !tables.count("connectors") ||
            std::any_of(first.begin(), first.end(), [&](schema::Table t) {
                return !tables.count(std::string(schema::table_name(t)));
            }))
            first_block(steps);
    } catch (const schema::StepError& e) {
        LOGP_ERROR("Error initialising MSSQL database: {}:{}", e.what(), e.line);
    }
    try {
        every_start_block(steps);
    } catch (const schema::StepError& e) {
        LOGP_ERROR("Error initialising MSSQL database: {}:{}", e.what(), e.line);
    } catch (const std::exception& e) {
        LOGP_ERROR("Error initialising MSSQL database: {}:{}", e.what(), __LINE__);
    }
    return store;
}

}  // namespace datastore::BrokerDBconfig::detail

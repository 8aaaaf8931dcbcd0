// SQLite set-up: on the set-up worker, at every start.
//
// The worker drops a failing statement (and logs it), so every later step still runs;
// inserts of rows that may exist are "INSERT OR IGNORE", so a normal second start logs
// nothing.
#include <set>

#include "base/clock.h"
#include "base/console_out.h"
#include "base/ini_reader.h"
#include "base/logging.h"
#include "base/process_exit.h"
#include "base/settings.h"
#include "datastore/datastore.h"
#include "datastore/schema.h"
#include "datastore/schema_rows.h"
#include "datastore/stored_password.h"

namespace datastore::BrokerDBconfig::detail {
namespace {

constexpr char sqlite_down[] = "QV-IOT 002: SQLite Database cannot be connected";

std::set<std::string> table_list(MultiThread& w) {
    std::set<std::string> names;
    for (const auto& row : w.select("SELECT name FROM sqlite_master WHERE type = 'table'"))
        names.insert(row.text(0));
    return names;
}

void rows_and_upkeep(MultiThread& w) {
    using schema::Table;
    const auto d = db::Dialect::sqlite;
    w.execute("pragma foreign_keys=ON;");
    for (Table t : schema::base_tables()) w.execute(schema::create_table(d, t));
    for (const auto& ix : schema::exchange_indexes(d)) w.execute(ix);
    for (const auto& ix : schema::console_indexes(d)) w.execute(ix);
    {
        std::set<std::string> present;
        for (const auto& row : w.select(schema::present_columns_query(d)))
            present.insert(base::ini::lower(row.text(0)) + "." + base::ini::lower(row.text(1)));
        for (const auto& alter : schema::add_missing_columns(d, present)) w.execute(alter);
    }

    const auto tables = table_list(w);
    if (!tables.count("authentication_details")) {
        w.execute(schema::create_table(d, Table::authentication_details));
        w.commit();
        w.execute(
            "INSERT OR IGNORE INTO authentication_details (customer_username, customer_password, "
            "clients) "
            "VALUES (?, ?, ?)",
            {base::globalvar::settings().ibc_username, ibc_password, schema::inter_broker_clients});
        w.commit();
        w.execute(schema::create_table(d, Table::topic_acl));
        w.commit();
        w.execute(
            "INSERT OR IGNORE INTO topic_acl (client_no, auth_id, publish_access, publish_topics, "
            "subscribe_access, subscribe_topics, timestamp) "
            "SELECT NULL, auth_id, 1, ?, 1, ?, ? FROM authentication_details "
            "WHERE customer_username = ? ORDER BY auth_id LIMIT 1",
            {"#", "#", base::epoch_s(), base::globalvar::settings().ibc_username});
        w.commit();
    }
    w.execute(std::string(schema::refresh_inter_broker_password),
              {ibc_password, base::globalvar::settings().ibc_username});
    w.commit();
    if (!tables.count("rule_table")) w.execute(schema::create_table(d, Table::rule_table));

    // The console login; kept as it is when the user name exists.
    w.execute("INSERT OR IGNORE INTO login_details (login_username, login_password) VALUES (?, ?)",
              {base::globalvar::settings().ui_username,
               stored_password::make(base::globalvar::settings().ui_password)});
    w.commit();

    const std::int64_t start = start_ms();
    if (w.select("SELECT status FROM brokers WHERE broker_ip = ?",
                 {base::globalvar::settings().broker_node_ip})
            .next())
        w.execute(
            "UPDATE brokers SET status = 1, start_time = ?, last_active_time = ? WHERE broker_ip = "
            "?",
            {start, start, base::globalvar::settings().broker_node_ip});
    else
        w.execute(
            "INSERT INTO brokers (broker_ip, status, start_time, last_active_time) VALUES (?, 1, "
            "?, ?)",
            {base::globalvar::settings().broker_node_ip, start, start});
    w.commit();

    w.execute(std::string(schema::client_reset),
              {base::epoch_ms(), base::globalvar::settings().broker_node_ip, start});

    const std::int64_t now = base::epoch_s() * 1000;
    w.execute(
        "INSERT OR IGNORE INTO customer_details (customer_id, customer_email, customer_username) "
        "VALUES (1, ?, ?)",
        {"", ""});
    int client_no = 1;
    for (std::string_view id : {schema::client_send_api, schema::sendall_api})
        w.execute(
            "INSERT OR IGNORE INTO customer_x_clients (client_no, customer_id, client_id, "
            "device_name, ip, "
            "clean_session, connect_status, timestamp) VALUES (?, 1, ?, ?, ?, 0, 0, ?)",
            {client_no++, id, id, "0", now});

    w.execute(std::string(schema::drop_clean_subscriptions));
    w.commit();

    const std::string mirror = schema::mirror_row_statement(d);
    for (const auto& row : schema::mirror_rows(base::globalvar::settings_reader()))
        w.execute(mirror, {row.conf, row.value});
    w.commit();

    // Wait until the worker has run everything above, so the set-up ends with its rows in place.
    w.select("SELECT 1").all();
}

}  // namespace

std::shared_ptr<datastore::Store> initialize_sqlite() {
    dbname = base::globalvar::settings().sqlite_db;
    dbloc = "../data/" + dbname;
    auto worker = std::make_shared<MultiThread>(dbloc);
    const std::string failure = worker->wait_ready();
    if (!failure.empty()) {
        base::print_plain(sqlite_down);
        LOGP_ERROR("{}", failure);
        base::logger_p->info(sqlite_down);
        base::end_process(0);
    }
    worker->execute("PRAGMA journal_mode=WAL");

    auto store = datastore::Store::sqlite(dbloc, dbname);
    try {
        store->prepare_extension_handle();
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
    }

    try {
        rows_and_upkeep(*worker);
    } catch (const std::exception& e) {
        LOGP_ERROR("Error initialising SQLITE database: {}", e.what());
    }
    // The set-up worker lives on with the process, as every worker does.
    static std::shared_ptr<MultiThread> setup_worker;
    setup_worker = std::move(worker);
    return store;
}

}  // namespace datastore::BrokerDBconfig::detail

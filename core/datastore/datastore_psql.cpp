// PostgreSQL set-up: database, pool, and two blocks of statements.
//
// The first block (tables and first rows) runs whenever a table is missing: in a new
// database, and also in one that an administrator created beforehand. Each table is
// created only when absent, and each first row only together with its table (customer 1
// and the pseudo-clients only when absent), so existing data is never touched.
#include <algorithm>
#include <optional>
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

constexpr char psql_down_printed[] = "QV-IOT 003: POSTGRESQL Database Cannnot be Connected";
constexpr char psql_down_logged[] = "QV-IOT 003: POSTGRESQL Database cannot be connected";

[[noreturn]] void cannot_connect(const std::exception& e) {
    base::print_plain(e.what());
    base::print_plain(psql_down_printed);
    LOGP_ERROR("{}", e.what());
    base::logger_p->info(psql_down_logged);
    base::end_process(0);
}

std::set<std::string> existing_tables(db::Connection& c) {
    std::set<std::string> names;
    for (const auto& row : c.query("SELECT table_name FROM information_schema.tables "
                                   "WHERE table_schema = current_schema()")
                               .rows)
        names.insert(row.text(0));
    return names;
}

void first_block(schema::Steps& s, const std::set<std::string>& had) {
    using schema::Table;
    const auto d = db::Dialect::postgres;
    auto missing = [&](Table t) { return !had.count(std::string(schema::table_name(t))); };
    for (Table t : schema::postgres_first_block()) s.run(schema::create_table(d, t));

    if (missing(Table::authentication_details))
        s.run(
            "INSERT INTO authentication_details (customer_username, customer_password, clients) "
            "SELECT ?, ?, ? WHERE NOT EXISTS (SELECT 1 FROM authentication_details "
            "WHERE customer_username = ? AND customer_password = ?)",
            {base::globalvar::settings().ibc_username, ibc_password, schema::inter_broker_clients,
             base::globalvar::settings().ibc_username, ibc_password});
    s.run(schema::create_table(d, Table::topic_acl));
    if (missing(Table::topic_acl))
        s.run(
            "INSERT INTO topic_acl (client_no, auth_id, publish_access, publish_topics, "
            "subscribe_access, "
            "subscribe_topics, timestamp) SELECT NULL, auth_id, 1, ?, 1, ?, ? FROM "
            "authentication_details "
            "WHERE customer_username = ? ORDER BY auth_id LIMIT 1",
            {"#", "#", base::epoch_s(), base::globalvar::settings().ibc_username});
    if (missing(Table::login_details)) {
        try {
            s.connection().query(
                "INSERT INTO login_details (login_username, login_password) VALUES (?, ?) "
                "ON CONFLICT (login_username) DO UPDATE SET login_username = "
                "EXCLUDED.login_username, "
                "login_password = EXCLUDED.login_password",
                {base::globalvar::settings().ui_username,
                 stored_password::make(base::globalvar::settings().ui_password)});
        } catch (const db::Error&) {
        }
    }
    s.run(
        "INSERT INTO customer_details (customer_id, customer_email, customer_username) "
        "SELECT 1, ?, ? WHERE NOT EXISTS (SELECT 1 FROM customer_details WHERE customer_id = 1)",
        {"", ""});
    // customer 1 was numbered by hand: keep the sequence past it.
    s.run(
        "SELECT setval(pg_get_serial_sequence('customer_details', 'customer_id'), "
        "(SELECT max(customer_id) FROM customer_details))");
    const std::string now = to_timestamp();
    for (std::string_view id : {schema::client_send_api, schema::sendall_api})
        s.run(
            "INSERT INTO customer_x_clients (customer_id, client_id, ip, clean_session, timestamp) "
            "VALUES (1, ?, ?, 0, ?) ON CONFLICT (client_id) DO NOTHING",
            {id, "127.0.0.1", now});
}

void every_start_block(schema::Steps& s) {
    schema::create_indexes(s, db::Dialect::postgres);
    schema::widen_properties_columns(s, db::Dialect::postgres);
    schema::add_missing_columns(s, db::Dialect::postgres);
    const std::int64_t start = start_ms();
    schema::write_brokers_row(s, base::globalvar::settings().broker_node_ip, start);
    s.run(schema::refresh_inter_broker_password,
          {ibc_password, base::globalvar::settings().ibc_username});
    s.run(schema::client_reset,
          {base::epoch_ms(), base::globalvar::settings().broker_node_ip, start});
    s.run(schema::drop_clean_subscriptions);
    const std::string mirror = schema::mirror_row_statement(db::Dialect::postgres);
    for (const auto& row : schema::mirror_rows(base::globalvar::settings_reader()))
        s.run(mirror, {row.conf, row.value});
}

}  // namespace

std::shared_ptr<datastore::Store> initialize_psql() {
    const base::globalvar::Settings& conf = base::globalvar::settings();
    dbname = conf.psql_db;
    db::ServerLogin login{conf.psql_host,     conf.psql_port, conf.psql_user,
                          conf.psql_password, "postgres",     10};
    bool new_database = false;
    try {
        auto admin = db::open_postgres(login);
        try {
            admin->query("create database " + db::quote_identifier(db::Dialect::postgres, dbname));
            new_database = true;
        } catch (const db::Error& e) {
            LOGP_ERROR("{}", e.what());  // as a rule: it exists already
        }
    } catch (const db::Error& e) {
        cannot_connect(e);
    }

    login.database = dbname;
    std::shared_ptr<datastore::Store> store;
    std::optional<datastore::Lease> conn;
    try {
        store = datastore::Store::postgres(
            std::make_shared<db::Pool>(
                "dbpool", [login] { return db::open_postgres(login); }, 1, 100, false),
            dbname);
        conn.emplace(store->lease());
    } catch (const db::Error& e) {
        cannot_connect(e);
    }
    try {
        store->prepare_extension_handle();
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
    }

    schema::Steps steps(**conn);
    try {
        const auto had = existing_tables(**conn);
        if (new_database || std::any_of(schema::all_tables().begin(), schema::all_tables().end(),
                                        [&](schema::Table t) {
                                            return !had.count(std::string(schema::table_name(t)));
                                        }))
            first_block(steps, had);
    } catch (const std::exception& e) {
        LOGP_ERROR("Error initialising POSTGRESQL database: {}", e.what());
    }
    try {
        every_start_block(steps);
    } catch (const std::exception& e) {
        LOGP_ERROR("Error initialising POSTGRESQL database: {}", e.what());
    }
    conn.reset();  // given back: the pool closes it
    return store;
}

}  // namespace datastore::BrokerDBconfig::detail

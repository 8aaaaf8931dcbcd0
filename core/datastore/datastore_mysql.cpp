// MySQL set-up: pool, database, and one block of statements at every start.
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

constexpr char mysql_down[] = "QV-IOT 002: MySQL Database cannot be connected";

void block(schema::Steps& s) {
    using schema::Table;
    const auto d = db::Dialect::mysql;
    db::Connection& c = s.connection();
    c.set_autocommit(false);
    s.run("set foreign_key_checks=1;");
    for (Table t : schema::base_tables()) s.run(schema::create_table(d, t));

    std::set<std::string> tables;
    for (const auto& row : s.run("SHOW TABLES;").rows) tables.insert(row.text(0));
    if (!tables.count("authentication_details")) {
        s.run(schema::create_table(d, Table::authentication_details));
        c.commit();
        auto written = s.run(
            "INSERT IGNORE INTO authentication_details (customer_username, customer_password, "
            "clients) "
            "VALUES (?, ?, ?)",
            {base::globalvar::settings().ibc_username, ibc_password, schema::inter_broker_clients});
        c.commit();
        s.run(schema::create_table(d, Table::topic_acl));
        c.commit();
        std::int64_t auth_id = written.affected > 0 ? written.last_insert_id : 0;
        if (auth_id == 0) {
            auto found = s.run(
                "SELECT auth_id FROM authentication_details WHERE customer_username = ? "
                "ORDER BY auth_id LIMIT 1",
                {base::globalvar::settings().ibc_username});
            if (!found.rows.empty()) auth_id = found.rows[0].integer(0);
        }
        if (auth_id != 0)
            s.run(
                "INSERT IGNORE INTO topic_acl (client_no, auth_id, publish_access, publish_topics, "
                "subscribe_access, subscribe_topics, timestamp) VALUES (NULL, ?, 1, ?, 1, ?, ?)",
                {auth_id, "#", "#", base::epoch_s()});
        c.commit();
    }
    s.run(schema::refresh_inter_broker_password,
          {ibc_password, base::globalvar::settings().ibc_username});
    c.commit();
    if (!tables.count("rule_table")) s.run(schema::create_table(d, Table::rule_table));
    schema::widen_properties_columns(s, d);
    schema::add_missing_columns(s, d);
    schema::create_indexes(s, d);

    const std::int64_t start = start_ms();
    schema::write_brokers_row(s, base::globalvar::settings().broker_node_ip, start);
    c.commit();

    // The console login; when the user name exists the insert fails and the stored login stays.
    try {
        c.query("INSERT INTO login_details (login_username, login_password) VALUES (?, ?)",
                {base::globalvar::settings().ui_username,
                 stored_password::make(base::globalvar::settings().ui_password)});
        c.commit();
    } catch (const db::Error&) {
    }

    s.run(schema::client_reset,
          {base::epoch_ms(), base::globalvar::settings().broker_node_ip, start});

    const std::int64_t now = base::epoch_s() * 1000;
    s.run(
        "INSERT IGNORE INTO customer_details (customer_id, customer_email, customer_username) "
        "VALUES (1, ?, ?)",
        {"", ""});
    for (std::string_view id : {schema::client_send_api, schema::sendall_api})
        s.run(
            "INSERT IGNORE INTO customer_x_clients (customer_id, client_id, device_name, ip, "
            "timestamp) "
            "VALUES (1, ?, ?, ?, ?)",
            {id, id, "", now});

    s.run(schema::drop_clean_subscriptions);
    c.commit();

    const std::string mirror = schema::mirror_row_statement(db::Dialect::mysql);
    for (const auto& row : schema::mirror_rows(base::globalvar::settings_reader()))
        s.run(mirror, {row.conf, row.value});
    c.commit();
}

}  // namespace

std::shared_ptr<datastore::Store> initialize_mysql() {
    const base::globalvar::Settings& conf = base::globalvar::settings();
    dbname = conf.mysql_db;
    db::ServerLogin login{
        conf.mysql_host, conf.mysql_port, conf.mysql_user, conf.mysql_password, "", 10};
    std::shared_ptr<db::Pool> dbpool;
    try {
        dbpool = std::make_shared<db::Pool>(
            "dbpool", [login] { return db::open_mysql(login); }, 30, 30, false);
    } catch (const std::exception& e) {
        base::print_plain(mysql_down);
        base::logger_p->info("{}.{}", mysql_down, e.what());
        base::end_process(0);
    }

    auto store = datastore::Store::mysql(dbpool, dbname);
    try {
        store->prepare_extension_handle();
    } catch (const std::exception& e) {
        LOGP_ERROR("{}. Unable to set MySQL Connection Object in Custom Store", e.what());
    }

    db::Pool::Lease conn = dbpool->acquire();
    const std::string name = db::quote_identifier(db::Dialect::mysql, dbname);
    // These two escape to the module's handler: the start cannot go on without them.
    conn->query("create database if not exists " + name + " CHARACTER SET utf8mb4;");
    conn->query("use " + name + ";");
    schema::Steps steps(*conn);
    try {
        block(steps);
    } catch (const schema::StepError& e) {
        LOGP_ERROR("Error initialising MYSQL database: {}:{}", e.what(), e.line);
    } catch (const std::exception& e) {
        LOGP_ERROR("Error initialising MYSQL database: {}:{}", e.what(), __LINE__);
    }
    // The lease gives the connection back (rolled back past its last commit).
    return store;
}

}  // namespace datastore::BrokerDBconfig::detail

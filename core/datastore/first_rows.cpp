/*
 * Brings a broker database to its starting state on each of four SQL back ends: it creates the
 * tables, then writes the first rows, such as the inter-broker credential, the console login, this
 * node's brokers row, customer 1 with two API pseudo-clients, and the settings mirror. sequence()
 * gives each dialect two fixed lists of Step values, and run() walks one list, handing each step
 * to a helper that sends SQL through a Runner. Context carries the dialect and the table names
 * read by the table_list step, and the credential, rule_table and login helpers use those names to
 * tell whether a table existed. Steps adapts a Connection: any failure becomes a StepError
 * carrying the caller's line, commit does nothing in autocommit mode, and dropping_failure lets a
 * block fail without stopping the run.
 */
#include "datastore/first_rows.h"

#include "base/clock.h"
#include "base/ini_reader.h"
#include "base/logging.h"
#include "base/settings.h"
#include "datastore/datastore.h"
#include "datastore/schema.h"
#include "datastore/schema_rows.h"
#include "datastore/sql_text.h"
#include "datastore/stored_password.h"

namespace datastore::first_rows {
namespace {

using db::Dialect;
using schema::Table;
namespace config = BrokerDBconfig;

const base::globalvar::Settings& conf() {
    return base::globalvar::settings();
}

// Tests the set read by table_list; when that set is empty, every table counts as missing.
bool missing(const Context& c, Table t) {
    return !c.tables.count(std::string(schema::table_name(t)));
}

// The start of an insert that skips a row whose key or unique column exists already. On
// PostgreSQL and SQL Server each such insert carries its own condition instead, and an insert
// into a table just made needs none.
std::string insert_skipping_existing(Dialect d) {
    // PostgreSQL and SQL Server fall to the plain form, so their callers add their own existence
    // test or conflict clause.
    switch (d) {
        case Dialect::sqlite:
            return "INSERT OR IGNORE INTO ";
        case Dialect::mysql:
            return "INSERT IGNORE INTO ";
        default:
            return "INSERT INTO ";
    }
}

void foreign_keys(Runner& r, Dialect d) {
    if (d == Dialect::sqlite) r.execute("pragma foreign_keys=ON;");
    if (d == Dialect::mysql) r.execute("set foreign_key_checks=1;");
}

const std::vector<Table>& first_tables(Dialect d) {
    // PostgreSQL and SQL Server each create their own first block; SQLite and MySQL create the
    // base tables.
    if (d == Dialect::postgres) return schema::postgres_first_block();
    if (d == Dialect::mssql) return schema::mssql_first_block();
    return schema::base_tables();
}

// The access rule of the inter-broker credential, for the first credential row of its user
// name (MySQL writes it for the key of the row it has just written, credential()).
std::string insert_credential_rule(Dialect d) {
    const std::string into =
        insert_skipping_existing(d) +
        "topic_acl (client_no, auth_id, publish_access, publish_topics, subscribe_access, "
        "subscribe_topics, timestamp) ";
    // MySQL's placeholders run auth_id, publish topics, subscribe topics, timestamp. The other
    // forms take the topics and timestamp first and the user name last, matching
    // credential_rule_params().
    if (d == Dialect::mysql) return into + "VALUES (NULL, ?, 1, ?, 1, ?, ?)";
    if (d == Dialect::mssql)
        return into +
               "SELECT TOP 1 NULL, auth_id, 1, ?, 1, ?, ? FROM authentication_details WHERE "
               "customer_username = ? ORDER BY auth_id";
    return into +
           "SELECT NULL, auth_id, 1, ?, 1, ?, ? FROM authentication_details WHERE "
           "customer_username = ? ORDER BY auth_id LIMIT 1";
}

db::Params credential_rule_params() {
    // The order follows the non-MySQL placeholders: publish topics, subscribe topics, time in
    // seconds, then the user name.
    return {"#", "#", base::epoch_s(), conf().ibc_username};
}

// The inter-broker credential. PostgreSQL writes it only when no row has the same user name
// and stored password.
db::Result write_credential(Runner& r, Dialect d) {
    const std::string into = insert_skipping_existing(d) +
                             "authentication_details (customer_username, customer_password, "
                             "clients) ";
    // The user name and stored password appear twice, once as the new row and once in the NOT
    // EXISTS test, which is why there are five parameters.
    if (d == Dialect::postgres)
        return r.execute(into +
                             "SELECT ?, ?, ? WHERE NOT EXISTS (SELECT 1 FROM "
                             "authentication_details WHERE customer_username = ? AND "
                             "customer_password = ?)",
                         {conf().ibc_username, config::ibc_password, schema::inter_broker_clients,
                          conf().ibc_username, config::ibc_password});
    // On SQLite and MySQL a duplicate key is skipped without error; on SQL Server this is a plain
    // insert.
    return r.execute(into + "VALUES (?, ?, ?)",
                     {conf().ibc_username, config::ibc_password, schema::inter_broker_clients});
}

// The inter-broker credential with topic_acl and the credential's rule. PostgreSQL made
// authentication_details among its first tables: it writes the credential when that table
// was missing, then makes topic_acl and writes the rule when topic_acl was missing. The other
// back ends do it all when authentication_details is missing.
void credential(Runner& r, const Context& c) {
    const Dialect d = c.dialect;
    if (d == Dialect::postgres) {
        // On PostgreSQL the create of topic_acl runs each time, while the rows depend on what was
        // missing when the tables were listed.
        if (missing(c, Table::authentication_details)) write_credential(r, d);
        r.execute(schema::create_table(d, Table::topic_acl));
        if (missing(c, Table::topic_acl))
            r.execute(insert_credential_rule(d), credential_rule_params());
        return;
    }
    // On the other back ends everything below runs only when authentication_details was absent
    // when the table list was read.
    if (!missing(c, Table::authentication_details)) return;
    r.execute(schema::create_table(d, Table::authentication_details));
    // Each commit keeps the work done so far if a later statement fails; in autocommit mode the
    // commits do nothing.
    r.commit();
    const db::Result written = write_credential(r, d);
    r.commit();
    r.execute(schema::create_table(d, Table::topic_acl));
    r.commit();
    if (d == Dialect::mysql) {
        // A written row yields its key through last_insert_id. When IGNORE skipped a duplicate,
        // `affected` is 0, and the key is looked up by user name instead; if neither gives a key,
        // no rule is written.
        std::int64_t auth_id = written.affected > 0 ? written.last_insert_id : 0;
        if (auth_id == 0) {
            const auto found = r.read(
                "SELECT auth_id FROM authentication_details WHERE customer_username = ? "
                "ORDER BY auth_id LIMIT 1",
                {conf().ibc_username});
            if (!found.empty()) auth_id = found[0].integer(0);
        }
        if (auth_id != 0)
            r.execute(insert_credential_rule(d), {auth_id, "#", "#", base::epoch_s()});
    } else {
        // Here the insert finds auth_id itself by user name, so no key is passed.
        r.execute(insert_credential_rule(d), credential_rule_params());
    }
    r.commit();
}

// Every start: the inter-broker credential takes the stored form of the password in the
// settings, so a changed INTER_BROKER_PASSWORD replaces the old one instead of leaving it valid.
void refresh_credential(Runner& r) {
    // The stored password comes first and the user name second, in the order the schema statement
    // expects.
    r.execute(schema::refresh_inter_broker_password, {config::ibc_password, conf().ibc_username});
    r.commit();
}

void rule_table(Runner& r, const Context& c) {
    // Created only when absent from the table list; nothing is written into it here.
    if (missing(c, Table::rule_table))
        r.execute(schema::create_table(c.dialect, Table::rule_table));
}

db::Params login_params() {
    // The console password is stored through stored_password::make rather than as given in the
    // settings.
    return {conf().ui_username, stored_password::make(conf().ui_password)};
}

// The console login. SQLite and MySQL keep a stored login of the same user name (with any
// password changed through the console); PostgreSQL writes it with its table only, replacing a
// login of that name; SQL Server gives every stored login the settings' name and password.
void login(Runner& r, const Context& c) {
    const std::string_view insert =
        "INTO login_details (login_username, login_password) VALUES (?, ?)";
    switch (c.dialect) {
        case Dialect::sqlite:
            r.execute("INSERT OR IGNORE " + std::string(insert), login_params());
            r.commit();
            return;
        case Dialect::mysql:
            // When the user name exists the insert fails, and the stored login stays.
            r.dropping_failure([&] {
                r.execute("INSERT " + std::string(insert), login_params());
                r.commit();
            });
            return;
        case Dialect::postgres:
            // Runs only when login_details was absent from the table list. The upsert on
            // login_username then writes, or overwrites, that single login.
            if (!missing(c, Table::login_details)) return;
            r.dropping_failure([&] {
                r.execute(
                    db::upsert(Dialect::postgres, {.table = "login_details",
                                                   .cols = {"login_username", "login_password"},
                                                   .keys = {"login_username"},
                                                   .updates = {"login_username", "login_password"},
                                                   .fixed = {}}),
                    login_params());
            });
            return;
        case Dialect::mssql: {
            const db::Params params = login_params();
            // The UPDATE has no WHERE clause, so every existing row takes the settings' values; an
            // empty table gets one insert instead. Nothing is committed here.
            if (r.read("SELECT count(*) FROM login_details").at(0).integer(0) > 0)
                r.execute("UPDATE login_details SET login_username = ?, login_password = ?",
                          params);
            else
                r.execute("INSERT " + std::string(insert), params);
            return;
        }
    }
}

// This node's brokers row: status 1 and the start time, updated when the row exists and
// inserted otherwise.
void brokers_row(Runner& r) {
    const std::string& ip = conf().broker_node_ip;
    // One start time fills both start_time and last_active_time, whether the row is updated or
    // inserted.
    const std::int64_t start = config::detail::start_ms();
    if (!r.read("SELECT status FROM brokers WHERE broker_ip = ?", {ip}).empty())
        r.execute(
            "UPDATE brokers SET status = 1, start_time = ?, last_active_time = ? WHERE broker_ip = "
            "?",
            {start, start, ip});
    else
        r.execute(
            "INSERT INTO brokers (broker_ip, status, start_time, last_active_time) VALUES (?, 1, "
            "?, ?)",
            {ip, start, start});
    r.commit();
}

void client_reset(Runner& r) {
    // Parameters, in order: the current time in milliseconds, this node's IP, and the node's start
    // time.
    r.execute(schema::client_reset,
              {base::epoch_ms(), conf().broker_node_ip, config::detail::start_ms()});
}

// Customer 1 and the two API pseudo-clients, each skipped when present. The pseudo-clients'
// columns differ by back end; SQLite numbers them 1 and 2 itself, the others take the next
// free number (1 and 2 in a new database).
void customer_and_pseudo_clients(Runner& r, Dialect d) {
    const std::string customer =
        "customer_details (customer_id, customer_email, customer_username) ";
    // Milliseconds at whole-second precision; for example, epoch_s() = 5 gives 5000.
    const std::int64_t now = base::epoch_s() * 1000;
    switch (d) {
        case Dialect::sqlite:
        case Dialect::mysql:
            // Customer 1 is written with an empty email and user name; IGNORE skips it when key 1
            // exists.
            r.execute(insert_skipping_existing(d) + customer + "VALUES (1, ?, ?)", {"", ""});
            break;
        case Dialect::postgres:
            r.execute("INSERT INTO " + customer +
                          "SELECT 1, ?, ? WHERE NOT EXISTS (SELECT 1 FROM customer_details WHERE "
                          "customer_id = 1)",
                      {"", ""});
            // customer 1 was numbered by hand: keep the sequence past it.
            r.execute(
                "SELECT setval(pg_get_serial_sequence('customer_details', 'customer_id'), "
                "(SELECT max(customer_id) FROM customer_details))");
            break;
        case Dialect::mssql:
            // SQL Server refuses an explicit identity value unless IDENTITY_INSERT is on, and
            // turns it off again after the insert.
            r.execute(
                "IF NOT EXISTS (SELECT 1 FROM customer_details WHERE customer_id = 1) BEGIN "
                "SET IDENTITY_INSERT customer_details ON; "
                "INSERT INTO " +
                    customer +
                    "VALUES (1, ?, ?); "
                    "SET IDENTITY_INSERT customer_details OFF; END",
                {"", ""});
            break;
    }
    // Only PostgreSQL uses the timestamp text; the other back ends store `now` in milliseconds.
    const std::string pg_now = d == Dialect::postgres ? config::to_timestamp() : std::string();
    // Only the SQLite branch passes client_no, which takes 1 for the first id and 2 for the
    // second.
    std::int64_t client_no = 1;
    for (std::string_view id : {schema::client_send_api, schema::sendall_api}) {
        switch (d) {
            case Dialect::sqlite:
                r.execute(
                    "INSERT OR IGNORE INTO customer_x_clients (client_no, customer_id, client_id, "
                    "device_name, ip, clean_session, connect_status, timestamp) VALUES (?, 1, ?, "
                    "?, ?, 0, 0, ?)",
                    {client_no++, id, id, "0", now});
                break;
            case Dialect::mysql:
                r.execute(
                    "INSERT IGNORE INTO customer_x_clients (customer_id, client_id, device_name, "
                    "ip, timestamp) VALUES (1, ?, ?, ?, ?)",
                    {id, id, "", now});
                break;
            case Dialect::postgres:
                // ON CONFLICT on client_id skips a pseudo-client that is already present.
                r.execute(
                    "INSERT INTO customer_x_clients (customer_id, client_id, ip, clean_session, "
                    "timestamp) VALUES (1, ?, ?, 0, ?) ON CONFLICT (client_id) DO NOTHING",
                    {id, "127.0.0.1", pg_now});
                break;
            case Dialect::mssql:
                r.execute(
                    "IF NOT EXISTS (SELECT 1 FROM customer_x_clients WHERE client_id = ?) INSERT "
                    "INTO customer_x_clients (customer_id, client_id, device_name, ip, timestamp) "
                    "VALUES (1, ?, ?, ?, ?)",
                    {id, id, id, "localhost", now});
                break;
        }
    }
}

void drop_clean_subscriptions(Runner& r) {
    // Runs the schema statement and commits it at once.
    r.execute(schema::drop_clean_subscriptions);
    r.commit();
}

// One row per mirrored key, in the reader's order; one commit after the last.
void mirror(Runner& r, Dialect d) {
    // Built once for the dialect and bound again for each row with that row's key and value.
    const std::string statement = schema::mirror_row_statement(d);
    for (const auto& row : schema::mirror_rows(base::globalvar::settings_reader()))
        r.execute(statement, {row.conf, row.value});
    r.commit();
}

}  // namespace

db::Result Steps::execute(std::string_view sql, const db::Params& params, std::source_location at) {
    try {
        // Any std::exception from the connection becomes a StepError carrying the line of the step
        // that called, taken from the default source_location argument.
        return conn_.query(sql, params);
    } catch (const std::exception& e) {
        throw StepError(e.what(), at.line());
    }
}

std::vector<db::Row> Steps::read(std::string_view sql, const db::Params& params,
                                 std::source_location at) {
    // Runs through execute(), so failures carry the line too; the column names and counts are
    // dropped.
    return execute(sql, params, at).rows;
}

void Steps::commit(std::source_location at) {
    // In autocommit mode each statement has already been committed, so there is nothing left to
    // commit.
    if (conn_.autocommit()) return;
    try {
        conn_.commit();
    } catch (const std::exception& e) {
        throw StepError(e.what(), at.line());
    }
}

// Swallows only StepError; any other exception still propagates, ending the run.
void Steps::dropping_failure(const std::function<void()>& statements) {
    try {
        statements();
    } catch (const StepError&) {
    }
}

const Sequence& sequence(Dialect d) {
    using enum Step;
    // Order matters inside each list: a table must exist before its indexes and added columns, and
    // table_list must come before the steps that test for missing tables. The lists are built
    // once, on the first call.
    static const Sequence sqlite{
        {},
        {foreign_keys, tables, indexes, add_columns, table_list, credential, refresh_credential,
         rule_table, login, brokers_row, client_reset, customer_and_pseudo_clients,
         drop_clean_subscriptions, mirror}};
    static const Sequence mysql{
        {},
        {foreign_keys, tables, table_list, credential, refresh_credential, rule_table,
         widen_properties, add_columns, indexes, brokers_row, login, client_reset,
         customer_and_pseudo_clients, drop_clean_subscriptions, mirror}};
    static const Sequence postgres{
        {tables, credential, login, customer_and_pseudo_clients},
        {indexes, widen_properties, add_columns, brokers_row, refresh_credential, client_reset,
         drop_clean_subscriptions, mirror}};
    static const Sequence mssql{
        {tables, customer_and_pseudo_clients, connectors},
        {indexes, brokers_row, login, table_list, credential, refresh_credential, rule_table,
         widen_properties, add_columns, client_reset, drop_clean_subscriptions, mirror}};
    switch (d) {
        case Dialect::sqlite:
            return sqlite;
        case Dialect::mysql:
            return mysql;
        case Dialect::postgres:
            return postgres;
        case Dialect::mssql:
            return mssql;
    }
    // Reached only by a Dialect value outside the four listed, which falls back to the SQLite
    // sequence.
    return sqlite;
}

std::set<std::string> table_list(Runner& r, Dialect d) {
    const char* sql = nullptr;
    switch (d) {
        case Dialect::sqlite:
            // Each query yields one table name in its first column. MySQL's SHOW TABLES covers the
            // current database and PostgreSQL's query the current schema.
            sql = "SELECT name FROM sqlite_master WHERE type = 'table'";
            break;
        case Dialect::mysql:
            sql = "SHOW TABLES;";
            break;
        case Dialect::postgres:
            sql =
                "SELECT table_name FROM information_schema.tables WHERE table_schema = "
                "current_schema()";
            break;
        case Dialect::mssql:
            sql = "SELECT name FROM sys.tables";
            break;
    }
    std::set<std::string> names;
    // The set removes duplicates and sorts the names, and missing() looks names up in it.
    for (const auto& row : r.read(sql)) names.insert(row.text(0));
    return names;
}

// Runs the steps in list order; the first failing step ends the run with its exception. A
// table_list step replaces c.tables, which later steps in the same run then read.
void run(Runner& r, Context& c, const std::vector<Step>& steps) {
    const Dialect d = c.dialect;
    for (Step step : steps) {
        switch (step) {
            case Step::foreign_keys:
                foreign_keys(r, d);
                break;
            case Step::tables:
                // Creates each first-block table in block order, one statement per table.
                for (Table t : first_tables(d)) r.execute(schema::create_table(d, t));
                break;
            case Step::indexes:
                schema::create_indexes(r, d);
                break;
            case Step::widen_properties:
                schema::widen_properties_columns(r, d);
                break;
            case Step::add_columns:
                schema::add_missing_columns(r, d);
                break;
            case Step::table_list:
                c.tables = table_list(r, d);
                break;
            case Step::credential:
                credential(r, c);
                break;
            case Step::refresh_credential:
                refresh_credential(r);
                break;
            case Step::rule_table:
                rule_table(r, c);
                break;
            case Step::login:
                login(r, c);
                break;
            case Step::brokers_row:
                brokers_row(r);
                break;
            case Step::client_reset:
                client_reset(r);
                break;
            case Step::customer_and_pseudo_clients:
                customer_and_pseudo_clients(r, d);
                break;
            case Step::connectors:
                // Appears only in SQL Server's first list.
                r.execute(schema::create_table(d, Table::connectors));
                break;
            case Step::drop_clean_subscriptions:
                drop_clean_subscriptions(r);
                break;
            case Step::mirror:
                mirror(r, d);
                break;
        }
    }
}

}  // namespace datastore::first_rows

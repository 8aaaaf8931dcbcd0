// Microsoft SQL Server set-up over ODBC: the one shared connection, the database, and two
// blocks of statements on it (autocommit), under the connection's lock (the statements and
// their order: first_rows.h).
//
// As on PostgreSQL, the first block runs whenever one of the tables is missing, also in a
// database created beforehand; each table is created only when the catalogue lacks it.
#include <algorithm>

#include "base/console_out.h"
#include "base/logging.h"
#include "base/process_exit.h"
#include "base/settings.h"
#include "datastore/datastore.h"
#include "datastore/first_rows.h"
#include "datastore/schema.h"
#include "datastore/schema_rows.h"

namespace datastore::BrokerDBconfig::detail {
namespace {

constexpr char mssql_down[] = "QV-IOT 002: MSSQL Database cannot be connected";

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

    first_rows::Steps steps(*cnxn);
    first_rows::Context context{db::Dialect::mssql, {}};
    const first_rows::Sequence& sequence = first_rows::sequence(db::Dialect::mssql);
    try {
        context.tables = first_rows::table_list(steps, db::Dialect::mssql);
        const auto& first = schema::mssql_first_block();
        if (new_database || !context.tables.count("connectors") ||
            std::any_of(first.begin(), first.end(), [&](schema::Table t) {
                return !context.tables.count(std::string(schema::table_name(t)));
            }))
            first_rows::run(steps, context, sequence.first_block);
    } catch (const first_rows::StepError& e) {
        LOGP_ERROR("Error initialising MSSQL database: {}:{}", e.what(), e.line);
    }
    try {
        first_rows::run(steps, context, sequence.every_start);
    } catch (const first_rows::StepError& e) {
        LOGP_ERROR("Error initialising MSSQL database: {}:{}", e.what(), e.line);
    } catch (const std::exception& e) {
        LOGP_ERROR("Error initialising MSSQL database: {}:{}", e.what(), __LINE__);
    }
    return store;
}

}  // namespace datastore::BrokerDBconfig::detail

// The datastore module: handles, module load and the choice of back end.
#include "datastore/datastore.h"

#include "base/clock.h"
#include "base/console_out.h"
#include "base/logging.h"
#include "base/process_exit.h"
#include "datastore/schema_rows.h"
#include "base/settings.h"
#include "datastore/stored_password.h"

namespace BrokerDBconfig {

std::string dbserver{SQLITE};
std::string dbloc = "../data/quarnvale";
std::string dbname = "quarnvale";
std::shared_ptr<db::Pool> dbpool;
std::shared_ptr<db::Connection> cnxn;
std::shared_ptr<std::mutex> cnxn_lock;
std::string broker_ip;
int monitor_acceptable_delay = 0;
std::string ibc_username;
std::string ibc_plain_password;
std::string ibc_password;
double start_time = 0;
ExtensionHandle extension_db;

namespace detail {
std::int64_t start_ms() { return static_cast<std::int64_t>(start_time); }
}  // namespace detail

std::string to_timestamp() { return std::to_string(lumora::epoch_s() * 1000); }

std::string quoted_dbname() {
    db::Dialect d = db::Dialect::sqlite;
    if (dbserver == MYSQL) d = db::Dialect::mysql;
    else if (dbserver == POSTGRES) d = db::Dialect::postgres;
    else if (dbserver == MSSQL) d = db::Dialect::mssql;
    return db::quote_identifier(d, dbname);
}

db::Pool::Lease mysql_connection() {
    if (!dbpool) throw db::Error("no MySQL pool");
    db::Pool::Lease lease = dbpool->acquire();
    lease->query("use " + db::quote_identifier(db::Dialect::mysql, dbname));
    return lease;
}

db::Pool::Lease psql_connection() {
    if (!dbpool) throw db::Error("no PostgreSQL pool");
    return dbpool->acquire();
}

void initialize_database() {
    start_time = lumora::epoch_seconds() * 1000.0;
    dbserver = globalvar::db_server;
    if (dbserver == SQLITE) detail::initialize_sqlite();
    else if (dbserver == MYSQL) detail::initialize_mysql();
    else if (dbserver == POSTGRES) detail::initialize_psql();
    else if (dbserver == MSSQL) detail::initialize_mssql();
    else LOGP_ERROR("Unknown Database selected. Check your datastore configuration");
}

void setup() {
    dbserver = SQLITE;
    dbloc = "../data/quarnvale";
    dbname = "quarnvale";
    ibc_username = globalvar::ibc_username;
    ibc_plain_password = globalvar::ibc_plain_password;
    try {
        ibc_password = stored_password::make_for_mqtt(ibc_plain_password, globalvar::is_password_hashed);
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
        ibc_password = ibc_plain_password;
    }
    broker_ip = globalvar::broker_node_ip;
    monitor_acceptable_delay = globalvar::monitoring_interval;
    if (!globalvar::persistence_enabled) return;
    try {
        initialize_database();
    } catch (const std::exception& e) {
        LOGP_ERROR("Unable to configure Database. {}", e.what());
        print_plain(e.what());
        end_process(0);
    }
}

}  // namespace BrokerDBconfig

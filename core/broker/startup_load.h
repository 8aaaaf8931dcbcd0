#pragma once
// The start-up load: while the engine starts (Get_Broker_Id), the MQTT credentials of
// `authentication_details` are read into the broker object's credentials_list (pushed into the
// engine by connect() afterwards) and the stored topic access rules of `topic_acl` are pushed
// into the engine with updateACL, not passed on to peers.
//
// One variant per back end; what differs is only how the connection is reached and whether
// the 13 $SYS topic names are written into `topic_details`:
//   sqlite_init  a new SQLite worker on the database file (kept open); no $SYS names. With
//                persistence off the file is read only when it exists, read-only, and never
//                created; when no device credential is found in default device
//                authentication, "No MQTT credentials found in <file>: every device will be
//                refused" is printed with the console time prefix and logged at WARNING.
//   mysql_init   a pooled connection, the configured database selected; $SYS names inserted
//                unless present, then commit
//   psql_init    a pooled connection, given back closed; no $SYS names
//   mssql_init   the one shared connection under its lock, the database selected; $SYS names
//                inserted unless present
// A credential row whose client-id list does not parse is logged and skipped on every back
// end; the other rows and the access rules still load. Any other failure ends the load at that
// point, logged at ERROR. Each variant returns 1.
//
// Runs on the engine's starting thread, inside start_broker(); the main thread waits for it.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "broker/broker_object.h"
#include "datastore/db.h"

namespace datastore {
class MultiThread;
}

namespace bridge {

// Statements of the load for one dialect; systopic_insert is empty where the names are not
// written (its parameters: the name, and for SQL Server the name twice).
struct StartupLoadSql {
    std::string select_database;  // "" when the connection already has it
    std::string credentials;
    std::string client_rules;
    std::string user_rules;
    std::string systopic_insert;
};
StartupLoadSql startup_load_sql(db::Dialect dialect, const std::string& database = {});

// The steps shared by the four variants, over a way to read rows and to run a statement.
struct LoadSteps {
    std::function<std::vector<db::Row>(const std::string& sql)> select;
    std::function<void(const std::string& sql, const db::Params& params)> execute;
    std::function<void()> commit;
};
void run_startup_load(MQTTbroker& broker, const StartupLoadSql& sql, const LoadSteps& steps);

int sqlite_init(MQTTbroker& broker, const std::string& dbloc);
int mysql_init(MQTTbroker& broker, db::Pool& pool, const std::string& mysql_db);
int psql_init(MQTTbroker& broker, db::Pool& pool);
int mssql_init(MQTTbroker& broker, db::Connection& cnxn, std::mutex& cnxn_lock,
               const std::string& mssql_db);

// The handles of the configured back end, as the datastore set-up made them.
struct DatastoreHandles {
    std::string dbloc;                     // SQLite file
    std::shared_ptr<db::Pool> dbpool;      // MySQL or PostgreSQL pool
    std::string database;                  // mysql_db / mssql_db
    std::shared_ptr<db::Connection> cnxn;  // SQL Server
    std::shared_ptr<std::mutex> cnxn_lock;
};
// The load Get_Broker_Id runs for `dbserver` ("SQLITE", "MYSQL", "POSTGRES", "MSSQL"; any
// other text loads nothing).
StartupLoad startup_load_for(const std::string& dbserver, DatastoreHandles handles);

}  // namespace bridge

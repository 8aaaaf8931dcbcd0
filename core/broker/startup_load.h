#pragma once
// The start-up load: while the engine starts (Get_Broker_Id), the MQTT credentials of
// `authentication_details` are read into the broker object's credentials_list (pushed into the
// engine by connect() afterwards) and the stored topic access rules of `topic_acl` are pushed
// into the engine with updateACL, not passed on to peers.
//
// The connection comes from the datastore's Store, as its back end lends it (store.h); what
// differs between the back ends is only whether the 13 $SYS topic names are written into
// `topic_details`:
//   SQLite      a new SQLite worker of the Store (kept open); no $SYS names. With persistence
//               off the file is read only when it exists, read-only, and never created; when
//               no device credential is found in default device authentication, "No MQTT
//               credentials found in <file>: every device will be refused" is printed with the
//               console time prefix and logged at WARNING.
//   MySQL       a lease (pool connection, the configured database selected); $SYS names
//               inserted unless present, then commit
//   PostgreSQL  a lease (pool connection, its session reset); no $SYS names
//   SQL Server  a lease (the one shared connection under its lock, the database selected);
//               $SYS names inserted unless present
// A credential row whose client-id list does not parse is logged and skipped on every back
// end; the other rows and the access rules still load. Any other failure ends the load at that
// point, logged at ERROR.
//
// Runs on the engine's starting thread, inside start_broker(); the main thread waits for it.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "broker/broker_object.h"
#include "datastore/db.h"
#include "datastore/store.h"

namespace broker {

// Statements of the load for one dialect; systopic_insert is empty where the names are not
// written (its parameters: the name, and for SQL Server the name twice).
struct StartupLoadSql {
    std::string credentials;
    std::string client_rules;
    std::string user_rules;
    std::string systopic_insert;
};
StartupLoadSql startup_load_sql(datastore::db::Dialect dialect);

// The steps shared by the four variants, over a way to read rows and to run a statement.
struct LoadSteps {
    std::function<std::vector<datastore::db::Row>(const std::string& sql)> select;
    std::function<void(const std::string& sql, const datastore::db::Params& params)> execute;
    std::function<void()> commit;
};
void run_startup_load(MQTTbroker& broker, const StartupLoadSql& sql, const LoadSteps& steps);

// The load on `store`'s back end (see the top of this file). Returns 1.
int load_from_store(MQTTbroker& broker, datastore::Store& store);

// The load Get_Broker_Id runs: load_from_store on `store`; nothing without a store (DB_SERVER
// named no back end).
StartupLoad startup_load_for(std::shared_ptr<datastore::Store> store);

}  // namespace broker

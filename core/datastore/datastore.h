// The datastore module: which SQL back end the process uses, its connections, and the
// handles through which every other module reaches the database.
//
// Start-up calls BrokerDBconfig::setup() once, on the main thread, at its datastore step,
// after the settings are read and before any module that uses the handles. setup() makes
// the stored inter-broker password and sets the handles; with relational persistence on it
// runs initialize_database(): connect (ending the process with the numbered connection
// lines when the back end cannot be reached), create the missing tables, write the first
// rows, do the every-start upkeep and mirror the settings into broker_conf.
//
// The handles are set once inside setup() and only read afterwards (no lock needed).
//
// How each back end is used by the other modules:
//   SQLite    every owner creates its own MultiThread worker(s) on `dbloc` and queues
//             "PRAGMA journal_mode=WAL" and "pragma foreign_keys=ON;" first; a "commit" follows
//             its writes.
//   MySQL     auto c = BrokerDBconfig::mysql_connection();  // pool lease, `dbname` selected
//             ...statements...; c->commit() after writes; the lease gives it back.
//   Postgres  auto c = BrokerDBconfig::psql_connection();   // pool lease on `dbname`
//             ...statements...; c->commit() after writes (it comes in autocommit, so only
//             when set_autocommit(false) was used); the lease closes it when it ends.
//   MSSQL     std::lock_guard g(*BrokerDBconfig::cnxn_lock); then use *BrokerDBconfig::cnxn
//             (autocommit) and read all rows before letting go of the lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "datastore/db.h"
#include "datastore/sqlite_worker.h"

namespace BrokerDBconfig {

// Back-end kinds.
inline constexpr std::string_view SQLITE = "SQLITE";
inline constexpr std::string_view MYSQL = "MYSQL";
inline constexpr std::string_view POSTGRES = "POSTGRES";
inline constexpr std::string_view MSSQL = "MSSQL";

using datastore::MultiThread;

// The chosen back-end kind: "SQLITE" until the set-up runs, then DB_SERVER exactly as read
// (also a text that is none of the four kinds).
extern std::string dbserver;
// Path of the SQLite file: "../data/" + SQLITE_DB when SQLite is chosen, else "../data/quarnvale".
extern std::string dbloc;
// Name of the database of the chosen back end, else "quarnvale".
extern std::string dbname;
// MySQL: the pool "dbpool" of 30 connections without a database selected (acquire beyond 30
// fails at once). PostgreSQL: 1 to 100 connections on `dbname`, each closed when given back.
// Empty otherwise.
extern std::shared_ptr<db::Pool> dbpool;
// SQL Server: the one connection of the process (autocommit, on `dbname`) and its lock,
// which every user holds from its first statement until its rows are read. Empty otherwise.
extern std::shared_ptr<db::Connection> cnxn;
extern std::shared_ptr<std::mutex> cnxn_lock;
// This node's address (BROKER_NODE_IP).
extern std::string broker_ip;
// Seconds after which a silent peer broker counts as down (MONITOR_INTERVAL).
extern int monitor_acceptable_delay;
// Whether console listings show the API pseudo-clients and the inter-broker credential.
inline constexpr bool listapiclients = false;
// The inter-broker account: user name, clear password (for the cluster links) and its
// stored form (stored-password form when secure MQTT passwords are on, else clear).
extern std::string ibc_username;
extern std::string ibc_plain_password;
extern std::string ibc_password;
// Epoch time in milliseconds (with fraction) taken when initialize_database began.
extern double start_time;

// The database handle prepared for the extensions (hand it to the extension host's
// set_db_connection): SQLite a worker of its own (WAL, foreign keys on); MySQL one pool
// connection taken for good, no database selected; PostgreSQL one pool connection taken for
// good; SQL Server the shared connection with its lock. Empty when persistence is off or
// the hand-over failed (the failure was logged).
struct ExtensionHandle {
    std::shared_ptr<MultiThread> worker;
    std::shared_ptr<db::Connection> connection;
    std::shared_ptr<std::mutex> lock;
};
extern ExtensionHandle extension_db;

// The module load (see the top of this file). Ends the process with status 0 on the
// failures that the start cannot go past; returns otherwise.
void setup();

// The datastore set-up; called by setup() when persistence is on.
void initialize_database();

// Current epoch time in whole seconds times 1000, as decimal text.
std::string to_timestamp();

// A MySQL pool connection with `dbname` selected. Throws db::Error when the pool is
// exhausted or the selection fails.
db::Pool::Lease mysql_connection();
// A PostgreSQL pool connection on `dbname`. Throws db::Error when the pool is exhausted.
db::Pool::Lease psql_connection();

// The database name quoted for the chosen back end.
std::string quoted_dbname();

}  // namespace BrokerDBconfig

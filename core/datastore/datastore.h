// The datastore module: which SQL back end the process uses, and the Store through which
// every other module reaches the database.
//
// Start-up calls BrokerDBconfig::setup() once, on the main thread, at its datastore step,
// after the settings are read and before any module that uses the database. setup() makes
// the stored inter-broker password, parses DB_SERVER once into a back-end kind and builds the
// process's Store (datastore/store.h). With relational persistence on it runs
// initialize_database(): connect (ending the process with the numbered connection lines when
// the back end cannot be reached), create the missing tables, write the first rows, do the
// every-start upkeep and mirror the settings into broker_conf.
//
// The values below are set once inside setup() and only read afterwards (no lock needed).
// Connections are had only through the Store, which holds the back end's handles (the pool
// `dbpool` of MySQL and PostgreSQL; the one SQL Server connection `cnxn` and its lock; the
// SQLite file `dbloc`): store.lease() for one operation (see store.h for each back end's
// rules), store.sqlite_worker() for the SQLite modules that queue on a worker of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "datastore/db.h"
#include "datastore/sqlite_worker.h"
#include "datastore/store.h"

namespace datastore::BrokerDBconfig {

using datastore::MultiThread;

// The chosen back-end kind as text: "SQLITE" until the set-up runs, then DB_SERVER exactly
// as read (also a text that is none of the four kinds). Choose by the Store's kind(), never
// by this text.
extern std::string dbserver;
// Path of the SQLite file: "../data/" + SQLITE_DB when SQLite is chosen, else "../data/quarnvale".
extern std::string dbloc;
// Name of the database of the chosen back end, else "quarnvale".
extern std::string dbname;
// Whether console listings show the API pseudo-clients and the inter-broker credential.
inline constexpr bool listapiclients = false;
// The stored form of the inter-broker account's password (stored-password form when secure MQTT
// passwords are on, else clear). The account itself, this node's address (broker_node_ip) and
// the peer monitor interval (monitoring_interval) are read from globalvar::settings().
extern std::string ibc_password;
// Epoch time in milliseconds (with fraction) taken when initialize_database began.
extern double start_time;

// The module load (see the top of this file). Returns the process's Store: with persistence
// off an SQLite Store on `dbloc` that has opened nothing; null when DB_SERVER names no back end
// (logged; nothing is set up then). Its extension_handle() is the handle for the extensions,
// empty when persistence is off or the hand-over failed (the failure was logged). Ends the
// process with status 0 on the failures that the start cannot go past.
std::shared_ptr<datastore::Store> setup();

// The datastore set-up of the back end named by DB_SERVER; called by setup() when
// persistence is on. Null when DB_SERVER names no back end (logged).
std::shared_ptr<datastore::Store> initialize_database();

// Current epoch time in whole seconds times 1000, as decimal text.
std::string to_timestamp();

}  // namespace datastore::BrokerDBconfig

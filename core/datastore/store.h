// The one way to reach the database: the back-end kind, parsed once from the setting text,
// and the Store, the one object that hands out connections the way that back end requires.
//
// The datastore set-up builds the process's Store once (BrokerDBconfig::setup()); everything
// that runs statements afterwards (the event writer, the start-up load, the extensions, and
// the console queries, rules, stored-message delivery and cluster heartbeat) asks it for a
// connection instead of reaching for pools, locks or files of its own.
//
// Use:
//   {
//       datastore::Lease c = store.lease();   // ready for statements, database selected
//       c->query("...", {...});
//       c->commit();                           // after writes with autocommit turned off
//   }                                          // given back here, also when a statement threw
//
// How each back end lends a connection (connection rules, one file each):
//   sqlite    store_sqlite.cpp: the Store's own connection on the file, opened at the first
//             lease (WAL, foreign keys on) and lent under the Store's lock, so leases never
//             interleave; console_lease() lends a second one under a lock of its own. The
//             modules that queue on a worker instead take sqlite_worker().
//   mysql     store_mysql.cpp: a pool connection, then `use <db>`. The pool's connections have
//             no database selected, so every lease selects the configured one.
//   postgres  store_psql.cpp: a pool connection already on the configured database; given
//             back, it is rolled back and its session reset (DISCARD ALL), so each lease
//             starts as a new session.
//   mssql     store_mssql.cpp: the process's one connection, under its lock from the lease's
//             start to its end, then `use <db>` (when a database is configured). Read every row
//             before giving it back.
// A connection comes out in autocommit and goes back rolled back past its last commit (pool
// connections), or as it was left (the shared SQLite and SQL Server connections: leave
// autocommit as you found it).
//
// Threads: lease() may be called from any thread at the same time; a Lease is used by one
// thread at a time. A Store is built at start and lives as long as the process.
#pragma once

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "datastore/db.h"
#include "datastore/sqlite_worker.h"

namespace datastore {

// The four back ends.
enum class Kind { sqlite, mysql, postgres, mssql };

// A setting text that names none of the four back ends.
class UnknownKind : public std::invalid_argument {
public:
    explicit UnknownKind(std::string_view text);
};

// The kind named by the setting text "SQLITE", "MYSQL", "POSTGRES" or "MSSQL" (exactly so:
// the comparison is case-sensitive, as the setting has always been read). Throws UnknownKind
// for any other text.
Kind parse_kind(std::string_view text);
// The setting text of a kind ("SQLITE", ...).
std::string_view kind_name(Kind kind);
// The SQL dialect a kind's connections speak.
db::Dialect dialect_of(Kind kind);

// A connection lent for one operation. Given back when the Lease ends, on every path
// (exceptions included): a pool connection to its pool, a shared connection by letting go of
// its lock. Move-only.
class Lease {
public:
    // A pool connection.
    explicit Lease(db::Pool::Lease pooled);
    // A shared connection, used for as long as `held` is held (an empty lock: not guarded).
    Lease(db::Connection& shared, std::unique_lock<std::mutex> held);
    // A moved-from Lease holds nothing.
    Lease(Lease&& o) noexcept;
    Lease& operator=(Lease&& o) noexcept;
    ~Lease() = default;

    db::Connection& operator*() const { return *conn_; }
    db::Connection* operator->() const { return conn_; }

private:
    // Members end in reverse order: the lock of a shared connection is let go last.
    std::unique_lock<std::mutex> held_;
    db::Pool::Lease pooled_;
    db::Connection* conn_ = nullptr;
};

// The database handle prepared for the extensions: SQLite a worker of its own (WAL, foreign
// keys on); MySQL one pool connection taken for good, no database selected; PostgreSQL one
// pool connection taken for good; SQL Server the shared connection with its lock.
struct ExtensionHandle {
    std::shared_ptr<MultiThread> worker;
    std::shared_ptr<db::Connection> connection;
    std::shared_ptr<std::mutex> lock;
};

// How one back end lends its connections; one implementation per back end (store_*.cpp).
// Implement it for another way of reaching a back end of a known kind (a proxy, a test double).
class ConnectionRules {
public:
    virtual ~ConnectionRules() = default;
    // A connection ready for one operation. Throws db::Error when none can be had (pool
    // exhausted, connection lost, database not selectable); nothing stays held then.
    virtual Lease lease() = 0;
    // A connection for the console's operations. By default lease(); SQLite lends a
    // connection of its own under a lock of its own, so a long console read never holds up the
    // event writer (the write-ahead journal lets it read while the writer writes).
    virtual Lease console_lease() { return lease(); }
    // A new SQLite worker on the file, WAL and foreign keys queued first, kept as long as the
    // rules live. Throws std::logic_error on the server back ends.
    virtual std::shared_ptr<MultiThread> sqlite_worker();
    // See ExtensionHandle. Throws db::Error when the handle cannot be made.
    virtual ExtensionHandle extension_handle() = 0;
};

class Store {
public:
    // The rules of the four back ends, as the datastore set-up builds them. A missing pool or
    // connection is refused (std::invalid_argument).
    // SQLite on the file `path`; `database` is the configured name (SQLITE_DB).
    static std::shared_ptr<Store> sqlite(std::string path, std::string database);
    // MySQL: `pool` lends connections without a database selected.
    static std::shared_ptr<Store> mysql(std::shared_ptr<db::Pool> pool, std::string database);
    // PostgreSQL: `pool` lends connections on `database` and closes them when given back.
    static std::shared_ptr<Store> postgres(std::shared_ptr<db::Pool> pool, std::string database);
    // SQL Server: the one connection of the process and the lock that every user of it holds.
    // `dialect` is the SQL the connection speaks (mssql; postgres when the ODBC path is driven
    // against PostgreSQL); an empty `database` is not selected.
    static std::shared_ptr<Store> mssql(std::shared_ptr<db::Connection> connection,
                                        std::shared_ptr<std::mutex> lock, std::string database,
                                        db::Dialect dialect = db::Dialect::mssql);

    Store(Kind kind, db::Dialect dialect, std::string database, std::string sqlite_path,
          std::unique_ptr<ConnectionRules> rules);
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    Kind kind() const { return kind_; }
    db::Dialect dialect() const { return dialect_; }
    // The configured database name (MySQL, PostgreSQL, SQL Server database; SQLite SQLITE_DB).
    const std::string& database() const { return database_; }
    // The SQLite file ("" on the server back ends).
    const std::string& sqlite_path() const { return sqlite_path_; }

    // A connection for one operation (see the top of this file).
    Lease lease() { return rules_->lease(); }
    // A connection for one console operation (reads and edits of the console, the REST API and
    // the timer rules): see ConnectionRules::console_lease.
    Lease console_lease() { return rules_->console_lease(); }
    // SQLite only: a worker of its own for a module that queues its statements (see
    // ConnectionRules::sqlite_worker).
    std::shared_ptr<MultiThread> sqlite_worker() { return rules_->sqlite_worker(); }

    // Makes the extensions' handle (see ExtensionHandle) once; throws db::Error when it cannot
    // be made, and extension_handle() stays empty then.
    void prepare_extension_handle();
    const ExtensionHandle& extension_handle() const { return extension_; }

private:
    Kind kind_;
    db::Dialect dialect_;
    std::string database_;
    std::string sqlite_path_;
    std::unique_ptr<ConnectionRules> rules_;
    ExtensionHandle extension_;
};

namespace detail {
// The connection rules of each back end (store_sqlite.cpp, store_mysql.cpp, store_psql.cpp,
// store_mssql.cpp).
std::unique_ptr<ConnectionRules> sqlite_rules(std::string path);
std::unique_ptr<ConnectionRules> mysql_rules(std::shared_ptr<db::Pool> pool, std::string database);
std::unique_ptr<ConnectionRules> psql_rules(std::shared_ptr<db::Pool> pool);
std::unique_ptr<ConnectionRules> mssql_rules(std::shared_ptr<db::Connection> connection,
                                             std::shared_ptr<std::mutex> lock, std::string database,
                                             db::Dialect dialect);
}  // namespace detail

}  // namespace datastore

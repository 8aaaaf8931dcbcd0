#pragma once
// The writer module `dbupdate`: the operations that file a batch into the configured back
// end, and the console's clearing of an offline client's pending messages.
//
// One implementation (Writer) serves all four back ends; a Backend gives it the SQL dialect
// and the connection discipline of its back end (dbupdate_sqlite.cpp, dbupdate_mysql.cpp,
// dbupdate_psql.cpp, dbupdate_mssql.cpp).
//
// Transactions and failures
//   - Each operation runs in one transaction on one connection. When it fails as a whole for
//     a passing reason (pool exhausted, connection lost, database locked or busy, deadlock),
//     its transaction is rolled back and it answers StepResult::retry: nothing of it was
//     written, and the caller keeps the entries for a later flush.
//   - An entry that the database refuses for good (a constraint, a value it cannot take,
//     a client id or topic that has no row) is logged at ERROR with its content and dropped
//     alone; the other entries of the operation are written.
//
// Threads: the event writer operations are called from the event writer thread only, one at
// a time. cleanmsgqueue may be called from any thread at the same time.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "batch.h"
#include "datastore/db.h"

namespace persistence {

// done: written (refused entries dropped alone); retry: failed for a passing reason, nothing
// written, keep the entries; dropped: failed for good as a whole, logged with its entries.
enum class StepResult { done, retry, dropped };

// Where a writer gets its connection for one operation. The connection is ready for the
// operation's statements (database selected); it is given back when the Hold ends.
class Backend {
public:
    class Hold {
    public:
        virtual ~Hold() = default;
        virtual db::Connection& conn() = 0;
    };
    virtual ~Backend() = default;
    virtual const char* module_name() const = 0;
    // Throws db::Error when no connection can be had.
    virtual std::unique_ptr<Hold> hold() = 0;
    // True when a failed statement spoils the whole open transaction (PostgreSQL through
    // libpq), so that refusing one entry needs a savepoint around it. The other back ends
    // undo the failed statement alone (the PostgreSQL ODBC driver does that by itself).
    virtual bool failed_statement_spoils_transaction() const { return false; }

protected:
    // A pooled connection, given back to its pool when the hold ends (MySQL, PostgreSQL).
    struct LeaseHold final : Hold {
        explicit LeaseHold(db::Pool::Lease l) : lease(std::move(l)) {}
        db::Connection& conn() override { return *lease; }
        db::Pool::Lease lease;
    };
    // One shared connection, used under its lock for as long as the hold lasts (SQLite's own
    // connection, the one SQL Server connection).
    struct LockedHold final : Hold {
        LockedHold(std::unique_lock<std::mutex> l, db::Connection& c) : lock(std::move(l)), conn_ref(c) {}
        db::Connection& conn() override { return conn_ref; }
        std::unique_lock<std::mutex> lock;
        db::Connection& conn_ref;
    };
};

class Writer {
public:
    // `dialect`: the SQL dialect the back end's connections speak.
    Writer(std::unique_ptr<Backend> backend, db::Dialect dialect, bool payload_to_db,
           std::string broker_ip);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    const char* name() const;
    db::Dialect dialect() const { return dialect_; }

    // Steps of a batch, in the order the event writer calls them.
    StepResult clean_session_from_db(const std::vector<SessionEntry>& entries);
    StepResult setconnclientmap(const std::vector<ClientEntry>& entries);
    StepResult setwillmap(const std::vector<ClientEntry>& clients, const std::vector<WillEntry>& wills);
    StepResult setsubmap(const std::vector<SubscriptionEntry>& subs, const std::vector<SubUnsubLogEntry>& log);
    StepResult setrecvmap(const std::vector<MessageEntry>& entries);
    // Retained wills the engine published: each becomes its topic's retained message.
    StepResult setretainedwill(const std::vector<RetainedWillEntry>& entries);
    StepResult setsentmap(const std::vector<MessageEntry>& entries);
    StepResult setupdaterecv(const std::vector<MessageAckEntry>& entries);
    StepResult setupdatesend(const std::vector<MessageAckEntry>& entries);
    StepResult setupdatesubunsublog(const std::vector<SubUnsubAckEntry>& entries);
    StepResult setdisconnclientmap(const std::vector<SessionEntry>& entries);
    StepResult setdisconn_cleanmap(const std::vector<SessionEntry>& entries);
    StepResult setdisconnclientv5map(const std::vector<DisconnectV5Entry>& entries);
    StepResult setcleansessionv5map(const std::vector<DisconnectV5Entry>& entries);
    StepResult setqverrzt(const std::vector<ErrorEntry>& entries);

    // The console's queue clearing for a client that is not connected and has clean session
    // 0: every pending row of that client (status other than 2), received and sent, whatever
    // its QoS and step, is set aside with status 9; complete rows stay as they are. True only
    // when the client qualified and the changes were committed.
    bool cleanmsgqueue(const std::string& client_id);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    db::Dialect dialect_;
};

// The four writer modules.
// SQLite: a connection of its own on the file `dbloc` (opened at first use, with WAL and
// foreign keys on), shared under a lock by the event writer and the queue clearing.
std::unique_ptr<Writer> dbupdate_sqlite(const std::string& dbloc, bool payload_to_db,
                                        const std::string& broker_ip);
// MySQL: one pool connection per operation, after "use" of the database `dbname`.
std::unique_ptr<Writer> dbupdate_mysql(std::shared_ptr<db::Pool> pool, const std::string& dbname,
                                       bool payload_to_db, const std::string& broker_ip);
// PostgreSQL: one pool connection per operation (the pool gives it back closed).
std::unique_ptr<Writer> dbupdate_psql(std::shared_ptr<db::Pool> pool, bool payload_to_db,
                                      const std::string& broker_ip);
// SQL Server: the one shared connection under its lock, after "use" of `dbname` when it is
// not empty. `dialect` is the SQL the connection speaks (mssql; postgres when the ODBC path
// is exercised against PostgreSQL in tests).
std::unique_ptr<Writer> dbupdate_mssql(db::Connection* cnxn, std::mutex* cnxn_lock,
                                       const std::string& dbname, bool payload_to_db,
                                       const std::string& broker_ip,
                                       db::Dialect dialect = db::Dialect::mssql);

// The process-wide binding. bind_dbupdate() binds `dbupdate` once to the writer module of
// the back-end kind `dbserver` ("SQLITE", "MYSQL", "POSTGRES", "MSSQL") from the datastore
// handles; any other kind binds nothing (every flush then logs and drops its batch).
void set_dbupdate(std::unique_ptr<Writer> writer);
Writer* dbupdate();

// True when the failure is a passing one (worth trying again later).
bool is_transient(const db::Error& e);

}  // namespace persistence

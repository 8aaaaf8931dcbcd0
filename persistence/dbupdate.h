#pragma once
// The writer module `dbupdate`: the operations that file a batch into the configured back
// end, and the console's clearing of an offline client's pending messages.
//
// One implementation (Writer) serves all four back ends. It takes every operation's connection
// from the datastore's Store (which lends it the way the back end requires) and speaks the
// Store's dialect; a Backend adds what differs in writing (dbupdate_sqlite.cpp,
// dbupdate_mysql.cpp, dbupdate_psql.cpp, dbupdate_mssql.cpp).
//
// Transactions and failures
//   - Each operation runs in one transaction on one connection (within write_batch, under a
//     savepoint in the batch's transaction). When it fails as a whole for
//     a passing reason (pool exhausted, connection lost, database locked or busy, deadlock,
//     disk full), its transaction is rolled back and it answers StepResult::retry: nothing of
//     it was written, and the caller keeps the entries for a later flush. Such failures are
//     logged at ERROR once a minute while they last (with the number of failed attempts since
//     the last line), not at every retry, and once a step is written again an INFO line says
//     so.
//   - An entry that the database refuses for good (a constraint, a value it cannot take,
//     a client id or topic that has no row) is logged at ERROR with its content and dropped
//     alone; the other entries of the operation are written.
//
// Threads: the event writer operations are called from the event writer thread, one at a
// time, or from the threads of write_batches, one batch on each (an operation runs in the batch
// open on its own thread). cleanmsgqueue may be called from any thread at the same time.
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "datastore/db.h"
#include "datastore/store.h"
#include "persistence/batch.h"

namespace persistence {

// done: written (refused entries dropped alone); retry: failed for a passing reason, nothing
// written, keep the entries; dropped: failed for good as a whole, logged with its entries.
enum class StepResult { done, retry, dropped };

// What differs in writing between the back ends.
class Backend {
public:
    virtual ~Backend() = default;
    virtual const char* module_name() const = 0;
    // True when a failed statement spoils the whole open transaction (PostgreSQL through
    // libpq), so that refusing one entry needs a savepoint around it. The other back ends
    // undo the failed statement alone (the PostgreSQL ODBC driver does that by itself).
    virtual bool failed_statement_spoils_transaction() const { return false; }
    // True when the operations add new topic names on a connection of their own, each
    // committed at once, rather than in the operation's (or the batch's) transaction: with
    // row locks, a name inserted and not committed makes every other writer that adds it
    // wait until the batch commits. Not where the store lends one connection (SQLite, SQL
    // Server), which the batch holds.
    virtual bool commits_new_topics_at_once() const { return false; }
    // How many connections the slices of one batch may be written on at once
    // (Writer::write_batches): 1 where the store lends one connection, or where the server
    // gains nothing from more.
    virtual std::size_t batch_connections() const { return 1; }

    // The cluster heartbeat's update of the clients of brokers found down: every
    // customer_x_clients row in connect state 2 whose broker_ip is not this broker's (the one
    // parameter) and names a brokers row with status 0 gets connect state 0. A multi-table
    // update; this form (UPDATE ... FROM) serves SQLite and PostgreSQL.
    virtual std::string clients_of_down_brokers_sql() const;
    // Whether the heartbeat logs the numbers of brokers set down and clients updated at INFO.
    virtual bool logs_heartbeat_counts() const { return false; }
    // Whether a failed heartbeat is logged with its kind, file and line before its text
    // ("{}:{}:{}\n{}") rather than as its text alone.
    virtual bool heartbeat_failure_with_place() const { return false; }
};

class Writer {
public:
    // Each operation leases its connection from `store` and writes in the store's dialect.
    Writer(std::unique_ptr<Backend> backend, std::shared_ptr<datastore::Store> store,
           bool payload_to_db, std::string broker_ip);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    const char* name() const;
    // Whether payloads are stored: without, an acknowledgement that completes an exchange
    // deletes its rows.
    bool payload_to_db() const;
    datastore::db::Dialect dialect() const { return dialect_; }

    // Writes one batch: `steps` runs the batch's steps in their order and answers false once
    // one of them answered retry. They run in one transaction on one connection, each step
    // under a savepoint of its own, so that a step that fails for good is undone alone (as in
    // a transaction of its own) while the batch is written with one commit; `steps` is given
    // true then. done: committed; retry: a passing failure, rolled back, nothing of the batch
    // written. When the transaction is lost on the way (its commit refused for good, a
    // savepoint gone with a transaction that the back end ended), it is rolled back and
    // `steps` runs again, given false, with each step in a transaction of its own as the
    // operations below run when no batch is open: a step's entries are then written once it
    // answers done or dropped, whatever the steps after it do.
    StepResult write_batch(const std::function<bool(bool one_transaction)>& steps);

    // Writes several batches at once, each as write_batch writes one (its steps in one
    // transaction, each under a savepoint; the same failure rules), on connections of their
    // own: at most batch_connections() of them, each on a thread of its own, batch i on
    // connection i modulo their number (when the store lends fewer, the others wait their
    // turn). Answers each batch's result in its place. The batches' steps run at the same time,
    // so they must touch rows apart, and they are committed apart: a batch that answers retry
    // wrote nothing (or, its transaction lost, only the steps that answered done or dropped),
    // whatever the others did. One connection: the batches one after another.
    //
    // With `meanwhile`, when the batches are written on several connections, each connection's
    // share is written on a thread of its own and the calling thread runs `meanwhile` at the
    // same time, given a test that answers true once every batch is written (write_batches
    // waits for the rest when it returns). It must not call this writer's operations: the event
    // writer sorts the next records meanwhile.
    using WhileWriting = std::function<void(const std::function<bool()>& written)>;
    std::vector<StepResult> write_batches(
        const std::vector<std::function<bool(bool one_transaction)>>& batches,
        const WhileWriting& meanwhile = {});
    std::size_t batch_connections() const;

    // Steps of a batch, in the order the event writer calls them.
    StepResult clean_session_from_db(const std::vector<SessionEntry>& entries);
    StepResult setconnclientmap(const std::vector<ClientEntry>& entries);
    StepResult setwillmap(const std::vector<ClientEntry>& clients,
                          const std::vector<WillEntry>& wills);
    StepResult setsubmap(const std::vector<SubscriptionEntry>& subs,
                         const std::vector<SubUnsubLogEntry>& log);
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

    // The cluster heartbeat on this writer's store and broker address (below).
    std::set<std::string> monitor_broker_status(int monitor_acceptable_delay,
                                                bool* failed = nullptr, bool* was_down = nullptr);
    // restore_connected_clients (below) on this writer's store and broker address.
    std::int64_t restore_connected_clients(const std::vector<std::string>& client_ids);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    datastore::db::Dialect dialect_;
};

// The writer module of the store's back end: dbupdate_sqlite, dbupdate_mysql, dbupdate_psql
// or dbupdate_mssql, each on the connections the store lends (store.h: SQLite the store's own
// connection under its lock, shared by the event writer and the queue clearing; MySQL a pool
// connection with the database selected; PostgreSQL a pool connection per operation, its session
// reset; SQL Server the one connection under its lock).
std::unique_ptr<Writer> make_dbupdate(std::shared_ptr<datastore::Store> store, bool payload_to_db,
                                      const std::string& broker_ip);
// The variants of each back end (dbupdate_<backend>.cpp).
std::unique_ptr<Backend> dbupdate_sqlite();
std::unique_ptr<Backend> dbupdate_mysql();
std::unique_ptr<Backend> dbupdate_psql();
std::unique_ptr<Backend> dbupdate_mssql();

// The process-wide binding. bind_dbupdate() binds `dbupdate` once to the writer module of
// the process's Store; without a Store (DB_SERVER names no back end) it binds nothing (every
// flush then logs and drops its batch).
void set_dbupdate(std::unique_ptr<Writer> writer);
Writer* dbupdate();

// The cluster heartbeat, one pass (the cluster monitor runs it every 10 to 15 seconds):
//   1. this broker's brokers row gets last_active_time now (epoch ms, from the process clock)
//      and status 1, committed (a missing row is written again);
//   2. every other broker whose last_active_time is older than now minus
//      `monitor_acceptable_delay` seconds, and whose status is not 0, gets status 0, committed;
//   3. the clients still connected at a broker that is down are set disconnected, committed;
//   4. the addresses of the other brokers with status 1 are returned.
// A broker never sets its own row down. A failure ends the pass, is logged at ERROR, and the
// empty set is returned; `failed`, when given, tells it apart from a pass that found no peer
// (true after a failure, false otherwise); `was_down`, when given, is set true when step 1 found
// this broker's own row at status 0 (a peer had set it down, and its clients with it). The peers'
// times are their own clocks' (written in step
// 1 by each broker), so the brokers' clocks must agree to well within `monitor_acceptable_delay`.
// Threads: any thread; the connection is leased from `store` for the pass.
std::set<std::string> monitor_broker_status(datastore::Store& store, const Backend& variant,
                                            const std::string& broker_ip,
                                            int monitor_acceptable_delay, bool* failed = nullptr,
                                            bool* was_down = nullptr);

// After this broker was set down by a peer and is back: the rows of `client_ids` (the clients
// its engine holds connected) at this broker that were set disconnected get connect_status 2
// again, in one transaction; rows of other brokers and rows of other states are left alone.
// Returns the number of rows restored; a failure throws db::Error.
std::int64_t restore_connected_clients(datastore::Store& store, const std::string& broker_ip,
                                       const std::vector<std::string>& client_ids);

// True when the database refused a write for want of room (a full disk or file system, a
// table or file at its size limit): told by the back end's native code (SQLite SQLITE_FULL,
// MySQL 1021 and 1114, SQL Server 1101, 1105 and 9002) or SQLSTATE (PostgreSQL 53100).
bool is_storage_full(const datastore::db::Error& e);

// True when the failure is a passing one (worth trying again later): a lost or refused
// connection, a lock, a deadlock, an exhausted pool, a full disk (once space is freed, the
// same write succeeds).
bool is_transient(const datastore::db::Error& e);

}  // namespace persistence

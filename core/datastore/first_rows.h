#pragma once
// The datastore set-up's first rows and every-start upkeep, written once for the four back
// ends: which statements run and in which order, the dialect deciding each statement's form
// (an insert that skips an existing row, an upsert, a look-up of the tables). How the
// statements run is each back end's own and stays in datastore_<backend>.cpp, behind a Runner:
//   - SQLite queues them on its set-up worker, which drops a failing statement (logging it)
//     and runs the next, so every later step still runs;
//   - MySQL, PostgreSQL and SQL Server run them on one connection through Steps: the first
//     failing statement ends its block with a StepError, which the back end logs in its own
//     words.
// The order of the steps differs by back end (sequence() lists the four side by side); a
// step reads the same settings and writes the same rows on all of them.
//
// Internal to the datastore module: the set-up runs on the main thread, once, at start.
#include <cstdint>
#include <functional>
#include <set>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "datastore/db.h"

namespace datastore::first_rows {

// One back end's way of running the statements of its set-up.
class Runner {
public:
    virtual ~Runner() = default;
    // Runs (or queues) a statement whose rows are not read; its result where the back end
    // has one at once (an empty one on the SQLite worker).
    virtual db::Result execute(std::string_view sql, const db::Params& params = {},
                               std::source_location at = std::source_location::current()) = 0;
    // Runs a statement and returns its rows, once it has run.
    virtual std::vector<db::Row> read(
        std::string_view sql, const db::Params& params = {},
        std::source_location at = std::source_location::current()) = 0;
    // Commits what the statements since the last commit wrote; nothing where every statement
    // commits itself (autocommit).
    virtual void commit(std::source_location at = std::source_location::current()) = 0;
    // Runs `statements`; a failing statement ends them and the failure is dropped, so the
    // sequence goes on after them.
    virtual void dropping_failure(const std::function<void()>& statements) = 0;
    // Whether a statement has run by the time execute() returns, so that a step may report
    // what it changed. Not on the SQLite worker, which only queues it.
    virtual bool runs_at_once() const = 0;
};

// A failed statement with the source line of the step that ran it.
struct StepError : std::runtime_error {
    StepError(const std::string& text, unsigned line) : std::runtime_error(text), line(line) {}
    unsigned line;
};

// The server back ends' runner: every statement at once on one connection; a failure becomes
// a StepError carrying the line of the call. Commits only with autocommit off (MySQL).
class Steps final : public Runner {
public:
    explicit Steps(db::Connection& conn) : conn_(conn) {}
    db::Result execute(std::string_view sql, const db::Params& params = {},
                       std::source_location at = std::source_location::current()) override;
    std::vector<db::Row> read(std::string_view sql, const db::Params& params = {},
                              std::source_location at = std::source_location::current()) override;
    void commit(std::source_location at = std::source_location::current()) override;
    void dropping_failure(const std::function<void()>& statements) override;
    bool runs_at_once() const override { return true; }
    db::Connection& connection() { return conn_; }

private:
    db::Connection& conn_;
};

// The steps of the set-up, each written once in first_rows.cpp.
enum class Step {
    foreign_keys,                 // foreign keys on (SQLite and MySQL)
    tables,                       // the back end's first tables (first_tables)
    indexes,                      // the exchange and console indexes that are missing
    widen_properties,             // the properties columns still bounded
    add_columns,                  // the columns of later versions that the tables lack
    table_list,                   // which tables exist now (into Context::tables)
    credential,                   // the inter-broker credential, topic_acl and its rule
    refresh_credential,           // the credential's password from the settings
    rule_table,                   // rule_table, when it was missing
    login,                        // the console login
    brokers_row,                  // this node's brokers row
    client_reset,                 // this node's clients disconnected
    customer_and_pseudo_clients,  // customer 1, client_send_api, sendall_api
    connectors,                   // connectors (SQL Server makes it after its first rows)
    drop_clean_subscriptions,     // the subscriptions of clean sessions not connected
    mirror,                       // the settings mirror
};

// A back end's sequence. The first block runs when the back end finds it needed (PostgreSQL
// and SQL Server: a new database, or a table missing); SQLite and MySQL have none and make
// every first row at every start, each only when absent. The every-start block runs at every
// start, also after a failure of the first block.
struct Sequence {
    std::vector<Step> first_block;
    std::vector<Step> every_start;
};
const Sequence& sequence(db::Dialect d);

// What the steps know besides the settings and the datastore handles.
struct Context {
    db::Dialect dialect;
    // The tables there were at the last table list: read by the step table_list, or by the
    // back end before its first block.
    std::set<std::string> tables;
};

// Runs `steps` in order on `r`. A failure escapes as the runner's (StepError on a server
// back end); the back end logs it and decides what runs next.
void run(Runner& r, Context& c, const std::vector<Step>& steps);

// The names of the tables of the database.
std::set<std::string> table_list(Runner& r, db::Dialect d);

}  // namespace datastore::first_rows

// The SQLite worker: one background thread that owns one connection to one SQLite
// file and runs the statements queued on it strictly one after another, in queue
// order.
//
// Transactions: a statement that changes rows (it begins with INSERT, UPDATE, DELETE
// or REPLACE) opens a transaction when none is open; it stays open, holding the file's
// write lock, until the statement "commit" is queued and runs. Pragmas, schema
// statements and reads run outside a transaction when none is open. The connection
// waits up to 5 seconds for a lock another connection holds.
//
// Failures: a statement that fails is dropped and never reported to its caller; it is
// logged at ERROR with the statement text and the failure text (never the parameter
// values, which may hold passwords). A failed select yields no rows.
//
// When the file cannot be opened, every entry is dropped (one ERROR line) and every
// select ends at once; the owner can learn of it through wait_ready().
//
// Threads: any thread may queue on any worker. execute, executemany and commit never
// block; reading a Selection blocks until the next row or the end of the rows. A worker
// lives as long as the process; there is no close. Destroying a worker (tests) runs
// what is queued, then stops its thread.
#pragma once

#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/fifo_queue.h"
#include "datastore/db.h"

namespace datastore {

struct WorkerState;

class MultiThread {
public:
    // One entry of a result queue: a row, or std::nullopt, the end-of-rows marker
    // (the worker's "--no more--") that follows the last row.
    using ResultItem = std::optional<db::Row>;
    // Thread-safe unbounded FIFO of result items.
    using ResultQueue = base::FifoQueue<ResultItem>;

    // Starts the worker thread on the file at `path` and returns at once.
    explicit MultiThread(std::string path);
    ~MultiThread();
    MultiThread(const MultiThread&) = delete;
    MultiThread& operator=(const MultiThread&) = delete;

    // Queues one statement. With `results`, the worker puts the rows on it and then
    // the end-of-rows marker (only the marker when the statement fails).
    void execute(std::string sql, db::Params params = {},
                 std::shared_ptr<ResultQueue> results = nullptr);
    // For each parameter row in order: queues the statement with that row, then "commit".
    void executemany(std::string sql, std::vector<db::Params> rows);
    // Queues "commit".
    void commit();

    // The rows of a query, produced lazily: the statement is queued at the first read
    // (begin() or next()), so an unread Selection queues nothing.
    class Selection {
    public:
        // The next row, or std::nullopt after the last one.
        std::optional<db::Row> next();
        // All remaining rows.
        std::vector<db::Row> all();

        class iterator {
        public:
            using value_type = db::Row;
            using difference_type = std::ptrdiff_t;
            iterator() = default;
            const db::Row& operator*() const { return *row_; }
            const db::Row* operator->() const { return &*row_; }
            iterator& operator++() {
                row_ = sel_->next();
                return *this;
            }
            void operator++(int) { ++*this; }
            bool operator==(std::default_sentinel_t) const { return !row_.has_value(); }

        private:
            friend class Selection;
            explicit iterator(Selection* s) : sel_(s), row_(s->next()) {}
            Selection* sel_ = nullptr;
            std::optional<db::Row> row_;
        };
        iterator begin() { return iterator(this); }
        std::default_sentinel_t end() { return {}; }

    private:
        friend class MultiThread;
        Selection(std::shared_ptr<WorkerState> w, std::string sql, db::Params params);
        std::shared_ptr<WorkerState> worker_;
        std::string sql_;
        db::Params params_;
        std::shared_ptr<ResultQueue> results_;
        bool done_ = false;
    };
    Selection select(std::string sql, db::Params params = {});

    // Blocks until the worker has tried to open its file; returns "" when it is open,
    // otherwise the failure text.
    std::string wait_ready();

    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::shared_ptr<WorkerState> state_;
};

}  // namespace datastore

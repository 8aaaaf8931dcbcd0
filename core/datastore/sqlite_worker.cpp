// The SQLite worker thread.
#include "datastore/sqlite_worker.h"

#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/logging.h"

namespace datastore {
namespace {

// One queued statement; when results is set, it receives the statement's rows followed by an empty
// item that marks the end.
struct Entry {
    std::string sql;
    db::Params params;
    std::shared_ptr<MultiThread::ResultQueue> results;
};

// The first word of a statement, upper-cased (leading blanks, "--" and "/* */" comments
// skipped).
std::string first_word(std::string_view sql) {
    std::size_t i = 0;
    for (;;) {
        while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
        if (sql.substr(i, 2) == "--") {
            i = sql.find('\n', i);
            if (i == std::string_view::npos) return {};
        } else if (sql.substr(i, 2) == "/*") {
            i = sql.find("*/", i);
            if (i == std::string_view::npos) return {};
            i += 2;
        } else {
            break;
        }
    }
    std::string word;
    // Only letters are taken, so "update;" or "INSERT(" still yield "UPDATE" and "INSERT".
    while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i])))
        word += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i++])));
    return word;
}

bool changes_rows(const std::string& word) {
    // A statement starting with one of these words opens a transaction in run_one, so writes stay
    // grouped until the worker's commit entry.
    return word == "INSERT" || word == "UPDATE" || word == "DELETE" || word == "REPLACE";
}

// "commit", "commit;", "COMMIT TRANSACTION", "end" ...: the worker's commit.
bool is_commit(std::string_view sql, const std::string& word) {
    if (word != "COMMIT" && word != "END") return false;
    // The text may hold only letters, blanks and semicolons; anything with digits, other
    // punctuation or a comment is run as an ordinary statement instead.
    for (char c : sql)
        if (!std::isalpha(static_cast<unsigned char>(c)) &&
            !std::isspace(static_cast<unsigned char>(c)) && c != ';')
            return false;
    return true;
}

}  // namespace

struct WorkerState {
    std::string path;
    // The statements in queue order; the empty entry the destructor queues ends the thread
    // after everything queued before it.
    base::FifoQueue<std::optional<Entry>> queue;
    std::mutex mutex;  // guards the open state
    std::condition_variable wake;
    // opened and open_error are written once by run under mutex; wait_ready waits on wake until
    // opened is true.
    bool opened = false;     // an open was tried
    std::string open_error;  // "" when the connection is open
    bool open_failure_logged = false;
    std::thread thread;

    void push(Entry e) { queue.push(std::move(e)); }

    void run() {
        std::unique_ptr<db::Connection> conn;
        std::string error;
        try {
            // The connection is opened on the worker thread itself and used only there.
            conn = db::open_sqlite(path, 5000);
        } catch (const std::exception& e) {
            error = e.what();
        }
        {
            std::lock_guard lock(mutex);
            opened = true;
            open_error = error;
        }
        wake.notify_all();

        for (;;) {
            std::optional<Entry> e = queue.pop();
            // The destructor's empty entry ends the loop only after every entry queued before it
            // has run.
            if (!e) return;  // stopping, nothing left
            if (conn) {
                run_one(*conn, *e);
            } else {
                if (!open_failure_logged) {
                    LOGP_ERROR("SQLite worker cannot open {}: {}; its statements are dropped", path,
                               error);
                    open_failure_logged = true;
                }
                // Without a connection every statement is dropped and the error is logged once,
                // but a waiting reader still gets its end marker, so next() returns.
                if (e->results) e->results->push(std::nullopt);
            }
        }
    }

    void run_one(db::Connection& conn, Entry& e) {
        try {
            const std::string word = first_word(e.sql);
            if (is_commit(e.sql, word)) {
                conn.commit();
            } else {
                // A write with no open transaction starts one, so successive writes are kept until
                // a commit entry arrives; reads run inside whatever transaction is open.
                if (changes_rows(word) && !conn.in_transaction()) conn.query("BEGIN");
                db::Result r = conn.query(e.sql, e.params);
                if (e.results)
                    for (auto& row : r.rows) e.results->push(std::move(row));
            }
        } catch (const std::exception& ex) {
            // The caller is never told; the log keeps the trace (values are left out: they may
            // hold passwords).
            LOGP_ERROR("SQLite statement failed on {}: {}: {}", path, e.sql, ex.what());
        }
        // The end marker is pushed on success and on failure alike, so a failed select looks like
        // an empty result to its reader.
        if (e.results) e.results->push(std::nullopt);
    }
};

MultiThread::MultiThread(std::string path)
    : path_(std::move(path)), state_(std::make_shared<WorkerState>()) {
    state_->path = path_;
    // The thread holds its own shared_ptr to the state, so the state lives as long as run does.
    state_->thread = std::thread([s = state_] { s->run(); });
}

MultiThread::~MultiThread() {
    // Queued behind everything else, so pending statements run before the thread stops, and the
    // join waits for them.
    state_->queue.push(std::nullopt);
    if (state_->thread.joinable()) state_->thread.join();
}

void MultiThread::execute(std::string sql, db::Params params,
                          std::shared_ptr<ResultQueue> results) {
    state_->push(Entry{std::move(sql), std::move(params), std::move(results)});
}

void MultiThread::executemany(std::string sql, std::vector<db::Params> rows) {
    for (auto& row : rows) {
        // Each row gets its own commit, so every row is its own transaction.
        execute(sql, std::move(row));
        commit();
    }
}

void MultiThread::commit() {
    // Queued like any statement: it commits what was queued before it and nothing queued after.
    execute("commit");
}

MultiThread::Selection MultiThread::select(std::string sql, db::Params params) {
    return Selection(state_, std::move(sql), std::move(params));
}

std::string MultiThread::wait_ready() {
    std::unique_lock lock(state_->mutex);
    // Blocks until run has tried the open; returns an empty string when the connection is open,
    // the error text otherwise.
    state_->wake.wait(lock, [this] { return state_->opened; });
    return state_->open_error;
}

MultiThread::Selection::Selection(std::shared_ptr<WorkerState> w, std::string sql,
                                  db::Params params)
    : worker_(std::move(w)), sql_(std::move(sql)), params_(std::move(params)) {}

std::optional<db::Row> MultiThread::Selection::next() {
    if (done_) return std::nullopt;
    // The statement is queued on the first next() call, not when the Selection is made, so a
    // Selection that is never read runs nothing; sql_ and params_ are moved out at that point.
    if (!results_) {
        results_ = std::make_shared<ResultQueue>();
        worker_->push(Entry{std::move(sql_), std::move(params_), results_});
    }
    ResultItem item = results_->pop();
    // After the end marker, done_ makes later calls return nothing without reading the queue
    // again.
    if (!item) done_ = true;
    return item;
}

std::vector<db::Row> MultiThread::Selection::all() {
    std::vector<db::Row> rows;
    while (auto row = next()) rows.push_back(std::move(*row));
    return rows;
}

}  // namespace datastore

// SQLite back end of the thin database interface.
#include <sqlite3.h>

#include <cctype>

#include <fmt/format.h>

#include "datastore/db.h"
#include "datastore/statement_cache.h"

namespace datastore::db {
namespace {

// Prepared statements kept per connection.
constexpr std::size_t kept_statements = 128;

// A failure with SQLite's primary result code (SQLITE_FULL, SQLITE_BUSY, ...).
Error failure(const std::string& text, int rc) {
    // `rc & 0xff` keeps only the low byte, which is SQLite's primary code; for example
    // SQLITE_BUSY_SNAPSHOT (517) becomes 5, SQLITE_BUSY, so callers compare against primary codes
    // only.
    return Error(text, {}, Dialect::sqlite, rc & 0xff);
}

// True when the text after the first statement holds nothing but whitespace and semicolons; a null
// pointer counts as blank. For example, a tail of ";  " passes, while "; DELETE FROM t" fails.
bool only_blank(const char* p) {
    for (; p && *p; ++p)
        if (!std::isspace(static_cast<unsigned char>(*p)) && *p != ';') return false;
    return true;
}

// Owns one sqlite3 handle and keeps up to kept_statements prepared statements keyed by their SQL
// text. Manual-commit mode is emulated: with autocommit off, the next query opens a transaction
// with BEGIN.
class SqliteConnection final : public Connection {
public:
    // Takes ownership of `h`, which the destructor closes; the cache finalizes each statement it
    // drops.
    explicit SqliteConnection(sqlite3* h)
        : db_(h), statements_(kept_statements, [](sqlite3_stmt*& s) { sqlite3_finalize(s); }) {}
    ~SqliteConnection() override {
        // Statements are finalized before the close; sqlite3_close_v2 would otherwise leave the
        // handle open as a zombie until every statement is finalized.
        statements_.clear();
        sqlite3_close_v2(db_);
    }

    Dialect dialect() const override { return Dialect::sqlite; }

    Result query(std::string_view sql, const Params& params) override {
        // With autocommit off and no transaction open in SQLite, BEGIN runs first. Each query
        // after a commit or rollback therefore starts a new transaction on its own.
        if (!autocommit_ && sqlite3_get_autocommit(db_)) run_plain("BEGIN");
        sqlite3_stmt* st = statement(sql);
        // Text with no statement, such as "" or only a comment, runs nothing and yields an empty
        // Result.
        if (!st) return {};  // empty statement text
        // A kept statement is reset after every use, so it holds no lock and no rows.
        struct Reset {
            sqlite3_stmt* s;
            // Runs on every exit, including a throw from bind or step, so a failed run leaves the
            // kept statement reusable.
            ~Reset() {
                sqlite3_reset(s);
                sqlite3_clear_bindings(s);
            }
        } reset{st};
        // The number of values must equal the number of placeholders. For example, "a = ? AND b =
        // ?" given three values throws "statement takes 2 parameters, 3 given".
        const int expected = sqlite3_bind_parameter_count(st);
        if (expected != static_cast<int>(params.size()))
            throw Error(
                fmt::format("statement takes {} parameters, {} given", expected, params.size()));
        // SQLite numbers parameters from 1, so the i-th value binds at position i + 1.
        for (int i = 0; i < expected; ++i) bind(st, i + 1, params[static_cast<std::size_t>(i)]);

        Result r;
        const int ncol = sqlite3_column_count(st);
        // Column names come from the prepared statement, so a query that returns no rows still
        // reports its columns.
        for (int c = 0; c < ncol; ++c) r.columns.emplace_back(sqlite3_column_name(st, c));
        for (;;) {
            int rc = sqlite3_step(st);
            if (rc == SQLITE_DONE) break;
            // Any code other than ROW or DONE throws through fail(). Rows read before the failure
            // are discarded.
            if (rc != SQLITE_ROW) fail();
            std::vector<Value> row;
            row.reserve(static_cast<std::size_t>(ncol));
            for (int c = 0; c < ncol; ++c) row.push_back(column(st, c));
            r.rows.emplace_back(std::move(row));
        }
        // sqlite3_changes keeps the count from the connection's last write, so a read-only
        // statement would report a stale number; it reports 0 instead.
        r.affected = sqlite3_stmt_readonly(st) ? 0 : sqlite3_changes(db_);
        // The rowid of the connection's most recent successful insert, which need not come from
        // this statement.
        r.last_insert_id = sqlite3_last_insert_rowid(db_);
        return r;
    }

    void set_autocommit(bool on) override {
        // Switching autocommit on commits any open transaction first. Switching it off begins
        // nothing until the next query.
        if (on && !sqlite3_get_autocommit(db_)) commit();
        autocommit_ = on;
    }
    bool autocommit() const override { return autocommit_; }
    void commit() override {
        // Does nothing when no transaction is open, so a commit or rollback without an earlier
        // query is harmless.
        if (!sqlite3_get_autocommit(db_)) run_plain("COMMIT");
    }
    void rollback() override {
        if (!sqlite3_get_autocommit(db_)) run_plain("ROLLBACK");
    }
    bool in_transaction() const override { return !sqlite3_get_autocommit(db_); }

private:
    // Takes both the message and the code from the handle, so it must be called right after the
    // failing call, before anything else can change them.
    [[noreturn]] void fail() const { throw failure(sqlite3_errmsg(db_), sqlite3_errcode(db_)); }

    // The prepared statement of `sql`, kept from an earlier run or prepared now and kept;
    // nullptr for a text without a statement.
    sqlite3_stmt* statement(std::string_view sql) {
        // A cache hit needs no preparing. The key is the exact text, so the same query with
        // different spacing is prepared and kept separately.
        if (sqlite3_stmt** kept = statements_.find(sql)) return *kept;
        sqlite3_stmt* st = nullptr;
        const char* tail = nullptr;
        if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                               SQLITE_PREPARE_PERSISTENT, &st, &tail) != SQLITE_OK)
            fail();
        // SQLITE_OK with a null statement means the text held no statement.
        if (!st) return nullptr;
        // `tail` points just past the first statement; anything other than blanks or semicolons
        // after it means a second statement.
        if (tail && tail < sql.data() + sql.size() &&
            !only_blank(std::string(tail, sql.data() + sql.size()).c_str())) {
            // The statement is not in the cache yet, so it is finalized here before the throw.
            sqlite3_finalize(st);
            throw Error("only one statement may be run at a time");
        }
        return statements_.insert(std::string(sql), st);
    }

    // BEGIN, COMMIT, ROLLBACK: a statement without parameters or rows.
    void run_plain(const char* sql) {
        // Goes through the cache, so BEGIN, COMMIT and ROLLBACK are each prepared once per
        // connection.
        sqlite3_stmt* st = statement(sql);
        const int rc = sqlite3_step(st);
        if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
            // The message is copied before the reset, and the step's own code is used, because
            // resetting may replace the handle's error state.
            const std::string text = sqlite3_errmsg(db_);
            sqlite3_reset(st);
            throw failure(text, rc);
        }
        sqlite3_reset(st);
    }

    // Binds `v` at 1-based position `i`; any bind failure throws through fail().
    void bind(sqlite3_stmt* st, int i, const Value& v) {
        int rc = SQLITE_OK;
        switch (v.kind()) {
            case Value::Kind::null:
                rc = sqlite3_bind_null(st, i);
                break;
            case Value::Kind::integer:
                rc = sqlite3_bind_int64(st, i, v.as_integer());
                break;
            case Value::Kind::real:
                rc = sqlite3_bind_double(st, i, v.as_real());
                break;
            // Bound in place: the parameters outlive the statement's run, after which the
            // statement is reset and its bindings cleared (query).
            case Value::Kind::text: {
                const std::string& s = *v.text_if();
                rc = sqlite3_bind_text64(st, i, s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
                break;
            }
            case Value::Kind::blob: {
                const Blob& b = *v.blob_if();
                rc = sqlite3_bind_blob64(st, i, b.data(), b.size(), SQLITE_STATIC);
                break;
            }
        }
        if (rc != SQLITE_OK) fail();
    }

    // Picks the Value kind from each cell's storage class; NULL, and any class not listed, becomes
    // an empty Value().
    static Value column(sqlite3_stmt* st, int c) {
        switch (sqlite3_column_type(st, c)) {
            case SQLITE_INTEGER:
                return Value(static_cast<long long>(sqlite3_column_int64(st, c)));
            case SQLITE_FLOAT:
                return Value(sqlite3_column_double(st, c));
            case SQLITE_TEXT: {
                auto p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
                // The byte length is read after the text pointer, as SQLite requires, and copying
                // that many bytes keeps any embedded zero bytes.
                return Value(std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, c))));
            }
            case SQLITE_BLOB: {
                auto p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, c));
                return Value(Blob(p, p + sqlite3_column_bytes(st, c)));
            }
            default:
                return Value();
        }
    }

    sqlite3* db_;
    detail::StatementCache<sqlite3_stmt*> statements_;
    // The mode the caller asked for. This is distinct from SQLite's own state, which
    // sqlite3_get_autocommit reports.
    bool autocommit_ = true;
};

}  // namespace

namespace {

std::unique_ptr<Connection> open_sqlite_with(const std::string& path, int flags,
                                             int busy_timeout_ms) {
    sqlite3* h = nullptr;
    // NOMUTEX turns off SQLite's locking for this connection, so the connection must be used from
    // one thread at a time.
    int rc = sqlite3_open_v2(path.c_str(), &h, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open can still allocate a handle carrying a message; without one, the message
        // comes from the result code alone. The handle is closed either way.
        std::string text = h ? sqlite3_errmsg(h) : sqlite3_errstr(rc);
        sqlite3_close_v2(h);
        throw failure(text, rc);
    }
    // While the database is locked, statements retry for up to busy_timeout_ms before failing with
    // SQLITE_BUSY.
    sqlite3_busy_timeout(h, busy_timeout_ms);
    // Extended codes are off, so sqlite3_errcode returns primary codes, matching failure().
    sqlite3_extended_result_codes(h, 0);
    std::unique_ptr<Connection> conn = std::make_unique<SqliteConnection>(h);
    // Opening is lazy in SQLite: read the schema once so a file that is not a
    // database fails here.
    conn->query("SELECT count(*) FROM sqlite_master");
    return conn;
}

}  // namespace

// Opens for reading and writing, creating the file if it is missing.
std::unique_ptr<Connection> open_sqlite(const std::string& path, int busy_timeout_ms) {
    return open_sqlite_with(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, busy_timeout_ms);
}

// Opens without creating a file; any write through this connection fails.
std::unique_ptr<Connection> open_sqlite_read_only(const std::string& path, int busy_timeout_ms) {
    return open_sqlite_with(path, SQLITE_OPEN_READONLY, busy_timeout_ms);
}

}  // namespace datastore::db

// The project's one thin database interface.
//
// Every module that touches the database goes through this header; nothing else
// includes sqlite3.h, libpq-fe.h, mysql.h or sql.h. It offers exactly what the
// modules need: open a connection to one of the four back ends, run a statement
// with bound parameters, read its rows, and control transactions.
//
// Statements and parameters
//   - Values are always bound, never written into statement text. Write the
//     placeholder `?` in every dialect; the PostgreSQL connection renumbers them to
//     $1, $2, ... (a `?` inside a quoted literal or identifier is left alone). A
//     PostgreSQL statement may also use $n itself; it is then passed as written.
//   - The only identifier that may be written into statement text is the database
//     name from the settings, and only through quote_identifier().
//
// Failures
//   - Every failure of the back end (connect, prepare, bind, execute, fetch,
//     commit) throws db::Error, whose what() is the back end's own failure text.
//     Nothing in this interface logs; the caller decides. Passwords given to the
//     open functions never appear in an Error text.
//
// Threads
//   - A Connection has no lock of its own: use it from one thread at a time
//     (handing it between threads is fine). Distinct connections are independent.
//   - Pool may be used from any thread. A Lease is used by one thread at a time.
//   - Result and Row are plain values, safe to move anywhere.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace datastore::db {

enum class Dialect { sqlite, mysql, postgres, mssql };

// "SQLITE", "MYSQL", "POSTGRES", "MSSQL".
std::string_view dialect_name(Dialect d);

// An identifier quoted for its dialect: "name" (SQLite, PostgreSQL), `name` (MySQL),
// [name] (SQL Server); the closing quote character inside the name is doubled.
std::string quote_identifier(Dialect d, std::string_view name);

// A back-end failure; what() is the back end's failure text.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& text, std::string sqlstate = {},
                   std::optional<Dialect> origin = std::nullopt, long native_code = 0)
        : std::runtime_error(text),
          sqlstate_(std::move(sqlstate)),
          origin_(origin),
          native_code_(native_code) {}
    // The five-character SQLSTATE when the back end gives one (PostgreSQL, MySQL, ODBC).
    const std::string& sqlstate() const { return sqlstate_; }
    // The back end the failure came from, which says what native_code() means; none for a
    // failure of this interface itself (a pool exhausted, a value that does not convert).
    // An ODBC connection gives the dialect it speaks.
    const std::optional<Dialect>& origin() const { return origin_; }
    // The back end's own error number, where its SQLSTATE is too coarse to tell failures
    // apart (MySQL gives HY000 for most): SQLite's primary result code, MySQL's error
    // number, the ODBC driver's native error (SQL Server's error number); 0 when there is
    // none (PostgreSQL gives its SQLSTATE only).
    long native_code() const { return native_code_; }

private:
    std::string sqlstate_;
    std::optional<Dialect> origin_;
    long native_code_ = 0;
};

using Blob = std::vector<std::uint8_t>;

// One value: NULL, integer, double, text or blob.
class Value {
public:
    enum class Kind { null, integer, real, text, blob };

    Value() = default;  // NULL
    Value(std::nullptr_t) {}
    Value(int v) : v_(std::int64_t{v}) {}
    Value(long v) : v_(std::int64_t{v}) {}
    Value(long long v) : v_(std::int64_t{v}) {}
    Value(unsigned v) : v_(std::int64_t{v}) {}
    Value(bool v) : v_(std::int64_t{v ? 1 : 0}) {}
    Value(double v) : v_(v) {}
    Value(std::string v) : v_(std::move(v)) {}
    Value(std::string_view v) : v_(std::string(v)) {}
    Value(const char* v) : v_(std::string(v)) {}
    Value(Blob v) : v_(std::move(v)) {}

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool is_null() const { return kind() == Kind::null; }
    // The value's own text or bytes, without a copy; nullptr when it is of another kind.
    const std::string* text_if() const { return std::get_if<std::string>(&v_); }
    const Blob* blob_if() const { return std::get_if<Blob>(&v_); }

    // Conversions; each throws db::Error when the value cannot be given as asked.
    // as_text: integers and doubles as decimal text, a blob as its bytes, NULL as "".
    std::string as_text() const;
    // as_integer: integers; doubles truncated; text parsed as a whole decimal number.
    std::int64_t as_integer() const;
    // as_real: integers and doubles; text parsed as a number.
    double as_real() const;
    // as_blob: a blob, or the bytes of a text.
    Blob as_blob() const;

    bool operator==(const Value&) const = default;

private:
    std::variant<std::monostate, std::int64_t, double, std::string, Blob> v_;
};

using Params = std::vector<Value>;

// One result row: the column values in the statement's column order.
class Row {
public:
    Row() = default;
    explicit Row(std::vector<Value> values) : values_(std::move(values)) {}

    std::size_t size() const { return values_.size(); }
    // These throw db::Error for a column index out of range or a value that does
    // not convert (see Value). A NULL gives "" / 0 / 0.0 / empty blob.
    bool is_null(std::size_t i) const { return at(i).is_null(); }
    std::string text(std::size_t i) const { return at(i).as_text(); }
    std::int64_t integer(std::size_t i) const { return at(i).as_integer(); }
    double real(std::size_t i) const { return at(i).as_real(); }
    Blob blob(std::size_t i) const { return at(i).as_blob(); }
    const Value& value(std::size_t i) const { return at(i); }
    const std::vector<Value>& values() const { return values_; }

    bool operator==(const Row&) const = default;

private:
    const Value& at(std::size_t i) const;
    std::vector<Value> values_;
};

// What a statement gave back.
struct Result {
    std::vector<std::string> columns;  // column names (empty for statements without rows)
    std::vector<Row> rows;
    std::int64_t affected = 0;        // rows changed; -1 when the back end cannot tell
    std::int64_t last_insert_id = 0;  // SQLite and MySQL; 0 elsewhere (use RETURNING / OUTPUT)
};

// One connection to one database.
class Connection {
public:
    virtual ~Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    virtual Dialect dialect() const = 0;

    // Runs one statement with its parameters bound and returns its rows.
    virtual Result query(std::string_view sql, const Params& params = {}) = 0;
    // Runs one statement and returns the number of rows it changed.
    std::int64_t execute(std::string_view sql, const Params& params = {}) {
        return query(sql, params).affected;
    }

    // Whether copy_rows loads rows in bulk on this connection (PostgreSQL through libpq).
    virtual bool copies_rows() const { return false; }
    // Appends rows to `table` in one bulk load (PostgreSQL: COPY ... FROM STDIN, text form,
    // with the server's foreign-key checks of the rows kept to one plan each for the load):
    // `values` holds columns.size() values per row, row after row. Each value is stored as the
    // INSERT of it as a bound parameter stores it: a text as libpq passes a text parameter
    // (up to its first NUL byte), integers and doubles as their decimal text, NULL as NULL, a
    // blob as its bytes. The rows are added in their order (a serial key numbers them so).
    // Like one multi-row INSERT, a row the database refuses fails the whole load, and spoils
    // an open transaction as any failed statement does. Returns the number of rows added.
    // Throws db::Error; where copies_rows() is false, at once, with the connection untouched.
    // `table` and `columns` are written into the statement text as they are given.
    virtual std::int64_t copy_rows(std::string_view table, const std::vector<std::string>& columns,
                                   const Params& values);

    // Autocommit (the state right after open) runs each statement in a transaction of
    // its own. With autocommit off, statements accumulate in one transaction until
    // commit() or rollback(); a new transaction begins with the next statement.
    virtual void set_autocommit(bool on) = 0;
    virtual bool autocommit() const = 0;
    // Make the open transaction permanent / undo it. Without an open transaction both
    // do nothing.
    virtual void commit() = 0;
    virtual void rollback() = 0;
    // Whether a transaction is open now (begun and neither committed nor rolled back).
    virtual bool in_transaction() const = 0;
    // Undoes what a user left in the session beyond its transaction (settings, prepared
    // statements, temporary tables), before a pool lends the connection again; throws when
    // the connection cannot be reset (it is then closed). By default nothing is left.
    virtual void reset_session() {}
    // True once the link to the server is lost (it went away, or was cut): the connection is
    // of no further use, and a pool closes it rather than keep it.
    virtual bool broken() const { return false; }

protected:
    Connection() = default;
};

// Opening. Every open function throws db::Error when the connection cannot be made.

// SQLite file at `path` (created when missing; its folder must exist), with a busy
// wait of `busy_timeout_ms` for a lock held by another connection. The file is checked
// to be a database before this returns.
std::unique_ptr<Connection> open_sqlite(const std::string& path, int busy_timeout_ms = 5000);
// An existing SQLite file at `path`, read-only: nothing is created when it is missing (that
// fails), and nothing is written to it.
std::unique_ptr<Connection> open_sqlite_read_only(const std::string& path,
                                                  int busy_timeout_ms = 5000);

struct ServerLogin {
    std::string host;
    int port = 0;
    std::string user;
    std::string password;
    std::string database;  // empty: none selected (MySQL); PostgreSQL then uses the user's
    int connect_timeout_s = 10;
};

// PostgreSQL through libpq. Server notices are discarded, not printed.
std::unique_ptr<Connection> open_postgres(const ServerLogin& login);
// MySQL / MariaDB through Connector/C, character set utf8mb4.
std::unique_ptr<Connection> open_mysql(const ServerLogin& login);
// Any ODBC data source through unixODBC, given a full connection string
// ("DRIVER={...};SERVER=...;..."). `dialect` tells which SQL the source speaks
// (mssql for SQL Server; postgres when the PostgreSQL ODBC driver is used in tests).
std::unique_ptr<Connection> open_odbc(const std::string& connection_string,
                                      Dialect dialect = Dialect::mssql);
// One ODBC connection-string attribute value, braced when it holds ; { } or spaces.
std::string odbc_attribute(std::string_view value);

struct PoolState;

// A pool of connections of one back end.
//
// `opener` makes a new connection. `initial` connections are opened by the
// constructor (it throws the opener's db::Error when one fails). At most `limit`
// connections are out at a time: acquire() beyond that throws db::Error at once,
// without waiting. A connection given back is rolled back, put in autocommit and reset
// (Connection::reset_session), or closed when one of these fails. With `close_on_return`,
// a connection given back is closed rather than kept, and the next acquire() opens a new
// one.
class Pool {
public:
    using Opener = std::function<std::unique_ptr<Connection>()>;

    // A connection taken from the pool; given back when the Lease ends, also after an
    // exception. A connection comes out of the pool in autocommit; one given back is
    // rolled back and put in autocommit again (or closed, when that fails or when it is
    // broken: the next lease then opens a fresh one).
    class Lease {
    public:
        Lease() = default;
        Lease(Lease&&) noexcept;
        Lease& operator=(Lease&&) noexcept;
        ~Lease();

        Connection& operator*() const { return *conn_; }
        Connection* operator->() const { return conn_.get(); }
        explicit operator bool() const { return conn_ != nullptr; }

        // Closes the connection now instead of keeping it in the pool.
        void close();
        // Takes the connection out of the pool for good: it stays counted as out.
        std::unique_ptr<Connection> keep();

    private:
        friend class Pool;
        Lease(std::shared_ptr<PoolState> pool, std::unique_ptr<Connection> conn);
        void give_back(bool close);
        std::shared_ptr<PoolState> pool_;
        std::unique_ptr<Connection> conn_;
    };

    Pool(std::string name, Opener opener, std::size_t initial, std::size_t limit,
         bool close_on_return);
    ~Pool();

    Lease acquire();
    const std::string& name() const;
    std::size_t in_use() const;

private:
    std::shared_ptr<PoolState> state_;
};

// Runs `body`'s statements on `c` in one transaction, committed at its end. A failure rolls it
// back (a failure of the rollback itself is dropped) and is passed on. `c` is left in the
// autocommit state it was found in.
template <class Body>
void run_in_transaction(Connection& c, Body&& body) {
    const bool was_autocommit = c.autocommit();
    if (was_autocommit) c.set_autocommit(false);
    try {
        body();
        c.commit();
    } catch (...) {
        try {
            c.rollback();
            if (was_autocommit) c.set_autocommit(true);
        } catch (const std::exception&) {
        }
        throw;
    }
    if (was_autocommit) c.set_autocommit(true);
}

}  // namespace datastore::db

// Values, rows, identifier quoting and the connection pool of the thin database
// interface; the back ends live in db_sqlite.cpp, db_postgres.cpp, db_mysql.cpp and
// db_odbc.cpp.
#include "datastore/db.h"

#include <charconv>
#include <cstdlib>
#include <deque>

#include <fmt/format.h>

namespace datastore::db {

// Base behaviour for back ends without a bulk load: it throws before touching the connection,
// which matches copies_rows() returning false.
std::int64_t Connection::copy_rows(std::string_view, const std::vector<std::string>&,
                                   const Params&) {
    throw Error("this connection has no bulk load of rows");
}

std::string_view dialect_name(Dialect d) {
    switch (d) {
        case Dialect::sqlite:
            return "SQLITE";
        case Dialect::mysql:
            return "MYSQL";
        case Dialect::postgres:
            return "POSTGRES";
        case Dialect::mssql:
            return "MSSQL";
    }
    // Reached only for a Dialect value outside the four enumerators, which gets an empty name.
    return "";
}

// Only the closing quote character is doubled, so an embedded opening bracket passes unchanged:
// for SQL Server, x]y gives [x]]y], and for MySQL, a`b gives `a``b`. A NUL byte is refused
// outright instead of being quoted.
std::string quote_identifier(Dialect d, std::string_view name) {
    char open = '"', close = '"';
    if (d == Dialect::mysql) open = close = '`';
    if (d == Dialect::mssql) {
        open = '[';
        close = ']';
    }
    std::string out;
    out.reserve(name.size() + 2);
    out += open;
    for (char c : name) {
        if (c == '\0') throw Error("identifier contains a NUL character");
        out += c;
        if (c == close) out += close;
    }
    out += close;
    return out;
}

std::string Value::as_text() const {
    switch (kind()) {
        case Kind::null:
            return {};
        case Kind::integer:
            return std::to_string(std::get<std::int64_t>(v_));
        case Kind::real:
            // fmt's default "{}" gives the shortest text that reads back as the same double, so
            // 0.1 becomes "0.1", not "0.100000".
            return fmt::format("{}", std::get<double>(v_));
        case Kind::text:
            return std::get<std::string>(v_);
        case Kind::blob: {
            const auto& b = std::get<Blob>(v_);
            // The bytes are copied unchanged, so the text may hold NUL bytes or invalid UTF-8.
            return std::string(b.begin(), b.end());
        }
    }
    return {};
}

std::int64_t Value::as_integer() const {
    switch (kind()) {
        case Kind::null:
            return 0;
        case Kind::integer:
            return std::get<std::int64_t>(v_);
        case Kind::real:
            // The cast truncates toward zero: 2.9 gives 2 and -2.9 gives -2.
            return static_cast<std::int64_t>(std::get<double>(v_));
        case Kind::text: {
            const auto& s = std::get<std::string>(v_);
            std::int64_t out = 0;
            auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
            // from_chars takes no leading spaces or plus sign and must consume every byte. "12x",
            // " 12", "+12" and "" all throw, as does a number beyond the int64 range, which sets
            // ec.
            if (ec != std::errc() || end != s.data() + s.size() || s.empty())
                throw Error(fmt::format("value '{}' is not an integer", s));
            return out;
        }
        case Kind::blob:
            break;
    }
    throw Error("a blob value is not an integer");
}

double Value::as_real() const {
    switch (kind()) {
        case Kind::null:
            return 0.0;
        case Kind::integer:
            return static_cast<double>(std::get<std::int64_t>(v_));
        case Kind::real:
            return std::get<double>(v_);
        case Kind::text: {
            const auto& s = std::get<std::string>(v_);
            char* end = nullptr;
            double out = std::strtod(s.c_str(), &end);
            // The empty check is needed because strtod on "" leaves end at the start, which equals
            // the string's end. strtod skips leading whitespace but not trailing, so " 1.5" is
            // accepted and "1.5 " throws.
            if (s.empty() || end != s.c_str() + s.size())
                throw Error(fmt::format("value '{}' is not a number", s));
            return out;
        }
        case Kind::blob:
            break;
    }
    throw Error("a blob value is not a number");
}

Blob Value::as_blob() const {
    if (kind() == Kind::blob) return std::get<Blob>(v_);
    // A non-blob goes through as_text, so the integer 42 gives the two bytes "42" and NULL gives
    // an empty blob.
    std::string s = as_text();
    return Blob(s.begin(), s.end());
}

const Value& Row::at(std::size_t i) const {
    if (i >= values_.size())
        throw Error(fmt::format("column {} out of range (row has {})", i, values_.size()));
    return values_[i];
}

// ---------------------------------------------------------------------------------
// Pool

struct PoolState {
    // The state is shared by the Pool and every Lease, so a Lease that outlives its Pool can still
    // give its connection back.
    std::string name;
    Pool::Opener opener;
    std::size_t limit = 0;
    bool close_on_return = false;
    std::mutex mutex;
    std::deque<std::unique_ptr<Connection>> idle;
    // The count of leased connections, including those taken for good by keep(); it is checked
    // against limit and changed only under mutex.
    std::size_t out = 0;
};

Pool::Pool(std::string name, Opener opener, std::size_t initial, std::size_t limit,
           bool close_on_return)
    : state_(std::make_shared<PoolState>()) {
    state_->name = std::move(name);
    state_->opener = std::move(opener);
    state_->limit = limit;
    state_->close_on_return = close_on_return;
    // An opener failure here propagates out of the constructor, and the connections opened so far
    // are destroyed with the state.
    for (std::size_t i = 0; i < initial; ++i) state_->idle.push_back(state_->opener());
}

Pool::~Pool() = default;

Pool::Lease Pool::acquire() {
    std::unique_ptr<Connection> conn;
    {
        std::lock_guard lock(state_->mutex);
        // The slot is counted before the connection is opened. Concurrent acquires therefore
        // cannot pass the limit while opening happens outside the lock. With limit 2 and two
        // leases out, a third call throws at once, and limit 0 makes every call throw.
        if (state_->out >= state_->limit)
            throw Error(fmt::format("connection pool {} exhausted", state_->name));
        ++state_->out;
        if (!state_->idle.empty()) {
            conn = std::move(state_->idle.front());
            state_->idle.pop_front();
        }
    }
    // A new connection is opened outside the mutex, so a slow connect does not block other
    // threads.
    if (!conn) {
        try {
            conn = state_->opener();
        } catch (...) {
            std::lock_guard lock(state_->mutex);
            // The reserved slot is released when opening fails, otherwise each failed open would
            // shrink the pool for good.
            --state_->out;
            throw;
        }
    }
    return Lease(state_, std::move(conn));
}

const std::string& Pool::name() const {
    return state_->name;
}

std::size_t Pool::in_use() const {
    std::lock_guard lock(state_->mutex);
    return state_->out;
}

Pool::Lease::Lease(std::shared_ptr<PoolState> pool, std::unique_ptr<Connection> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

// The moved-from Lease is left with no pool, so its destructor gives nothing back.
Pool::Lease::Lease(Lease&& o) noexcept : pool_(std::move(o.pool_)), conn_(std::move(o.conn_)) {}

Pool::Lease& Pool::Lease::operator=(Lease&& o) noexcept {
    if (this != &o) {
        // The connection this Lease held goes back first, before it takes over the other one.
        give_back(false);
        pool_ = std::move(o.pool_);
        conn_ = std::move(o.conn_);
    }
    return *this;
}

Pool::Lease::~Lease() {
    give_back(false);
}

void Pool::Lease::close() {
    give_back(true);
}

std::unique_ptr<Connection> Pool::Lease::keep() {
    // With pool_ cleared, give_back returns early and never decrements out, so a kept connection
    // counts against the limit permanently.
    pool_.reset();
    return std::move(conn_);
}

void Pool::Lease::give_back(bool close) {
    if (!pool_) return;
    auto pool = std::move(pool_);
    // pool_ is emptied first, so a later call (the destructor after close()) returns at once.
    pool_.reset();
    std::unique_ptr<Connection> conn = std::move(conn_);
    // A lost server link (a restart, a network failure) has most likely taken the idle
    // connections with it: they are closed too, so that the next leases open fresh ones
    // instead of failing once each.
    const bool lost = conn && conn->broken();
    if (conn && !close && !pool->close_on_return && !lost) {
        try {
            // The order matters: rollback first, then autocommit on, then the session reset. Any
            // throw sends the connection to be closed instead of kept.
            if (conn->in_transaction()) conn->rollback();
            if (!conn->autocommit()) conn->set_autocommit(true);
            conn->reset_session();
        } catch (...) {
            close = true;  // a connection that cannot be reset is not kept
        }
    } else {
        close = true;
    }
    // The connection is destroyed before the mutex is taken, so closing it never holds up other
    // threads.
    if (close) conn.reset();
    // stale is declared before the lock, so it is destroyed after the lock is released. The idle
    // connections are therefore closed outside the mutex.
    std::deque<std::unique_ptr<Connection>> stale;
    std::lock_guard lock(pool->mutex);
    --pool->out;
    if (lost) stale.swap(pool->idle);
    // conn is non-null here only when it passed every reset step, so only those connections reach
    // the idle queue.
    if (conn) pool->idle.push_back(std::move(conn));
}

}  // namespace datastore::db

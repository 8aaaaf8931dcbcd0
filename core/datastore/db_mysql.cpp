// MySQL / MariaDB back end of the thin database interface (MariaDB Connector/C).
//
// Statements without parameters go through the text protocol (so that statements
// the server cannot prepare, such as USE, work); statements with parameters are
// prepared once per connection and their values bound.
#include <errmsg.h>
#include <mysql.h>

#include <cstring>

#include <fmt/format.h>

#include "datastore/db.h"
#include "datastore/statement_cache.h"

namespace datastore::db {
namespace {

// Prepared statements kept per connection (the server's max_prepared_stmt_count bounds all
// connections' together: 16,382 by default).
constexpr std::size_t kept_statements = 64;

// YEAR counts as an integer. DECIMAL, BIT and date types are not listed, so they come back as text
// or bytes.
bool is_integer_type(enum_field_types t) {
    switch (t) {
        case MYSQL_TYPE_TINY:
        case MYSQL_TYPE_SHORT:
        case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_LONGLONG:
        case MYSQL_TYPE_INT24:
        case MYSQL_TYPE_YEAR:
            return true;
        default:
            return false;
    }
}

// DECIMAL is left out, so it comes back as its exact decimal text instead of a rounded double.
bool is_real_type(enum_field_types t) {
    return t == MYSQL_TYPE_FLOAT || t == MYSQL_TYPE_DOUBLE;
}

// Bytes rather than text: blob and string columns of the binary character set.
bool is_binary(const MYSQL_FIELD& f) {
    switch (f.type) {
        case MYSQL_TYPE_TINY_BLOB:
        case MYSQL_TYPE_MEDIUM_BLOB:
        case MYSQL_TYPE_LONG_BLOB:
        case MYSQL_TYPE_BLOB:
        case MYSQL_TYPE_STRING:
        case MYSQL_TYPE_VAR_STRING:
        case MYSQL_TYPE_VARCHAR:
        case MYSQL_TYPE_BIT:
            // String and blob types count as bytes only with the binary character set; other types
            // always come back as text.
            return f.charsetnr == 63;
        default:
            return false;
    }
}

// A text-protocol cell turned into a typed value by its field type.
Value typed(const MYSQL_FIELD& f, const char* p, unsigned long len) {
    // In the text protocol a SQL NULL arrives as a null pointer, unlike an empty string, which has
    // a pointer and length 0.
    if (!p) return Value();
    std::string s(p, len);
    if (is_integer_type(f.type)) {
        if (f.flags & UNSIGNED_FLAG)
            return Value(static_cast<long long>(std::strtoull(s.c_str(), nullptr, 10)));
        return Value(std::atoll(s.c_str()));
    }
    if (is_real_type(f.type)) return Value(std::strtod(s.c_str(), nullptr));
    if (is_binary(f)) return Value(Blob(s.begin(), s.end()));
    return Value(std::move(s));
}

class MyConnection final : public Connection {
public:
    explicit MyConnection(MYSQL* m) : m_(m) {}
    ~MyConnection() override {
        // Prepared statements are closed while the MYSQL handle they belong to is still open.
        statements_.clear();
        mysql_close(m_);
    }

    Dialect dialect() const override { return Dialect::mysql; }

    Result query(std::string_view sql, const Params& params) override {
        // A statement without parameters goes through the text protocol even when it returns rows;
        // one with parameters goes through a cached prepared statement.
        return params.empty() ? plain(sql) : prepared(sql, params);
    }

    void set_autocommit(bool on) override {
        if (mysql_autocommit(m_, on ? 1 : 0)) fail();
        // The flag changes only after the server has accepted the change, since fail() throws.
        autocommit_ = on;
    }
    bool autocommit() const override { return autocommit_; }
    void commit() override {
        if (mysql_commit(m_)) fail();
    }
    void rollback() override {
        if (mysql_rollback(m_)) fail();
    }
    bool broken() const override { return lost_; }
    bool in_transaction() const override {
        unsigned int status = 0;
        // When the server status cannot be read, the answer is inferred from the autocommit
        // setting.
        if (mariadb_get_infov(m_, MARIADB_CONNECTION_SERVER_STATUS, &status)) return !autocommit_;
        return (status & SERVER_STATUS_IN_TRANS) != 0;
    }

private:
    [[noreturn]] void fail() const {
        // The lost-link flag is set before the throw, so broken() is already true when a pool gets
        // the connection back.
        note_lost(mysql_errno(m_));
        throw Error(mysql_error(m_), mysql_sqlstate(m_), Dialect::mysql, mysql_errno(m_));
    }
    [[noreturn]] void fail(MYSQL_STMT* st) const {
        note_lost(mysql_stmt_errno(st));
        throw Error(mysql_stmt_error(st), mysql_stmt_sqlstate(st), Dialect::mysql,
                    mysql_stmt_errno(st));
    }
    // The client library's codes of a lost server link (the server went away, the link was cut
    // or could not be made again).
    void note_lost(unsigned int code) const {
        if (code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST || code == CR_CONNECTION_ERROR ||
            code == CR_CONN_HOST_ERROR || code == CR_SERVER_LOST_EXTENDED)
            lost_ = true;
    }

    Result plain(std::string_view sql) {
        if (mysql_real_query(m_, sql.data(), sql.size())) fail();
        Result r;
        MYSQL_RES* res = mysql_store_result(m_);
        if (!res) {
            // No result set with a field count of zero means a statement without rows; with a
            // non-zero count the rows could not be stored, which is a failure.
            if (mysql_field_count(m_) != 0) fail();
            r.affected = static_cast<std::int64_t>(mysql_affected_rows(m_));
            r.last_insert_id = static_cast<std::int64_t>(mysql_insert_id(m_));
            drain();
            return r;
        }
        const unsigned ncol = mysql_num_fields(res);
        MYSQL_FIELD* fields = mysql_fetch_fields(res);
        for (unsigned c = 0; c < ncol; ++c) r.columns.emplace_back(fields[c].name);
        while (MYSQL_ROW row = mysql_fetch_row(res)) {
            unsigned long* lens = mysql_fetch_lengths(res);
            std::vector<Value> values;
            values.reserve(ncol);
            for (unsigned c = 0; c < ncol; ++c) values.push_back(typed(fields[c], row[c], lens[c]));
            r.rows.emplace_back(std::move(values));
        }
        mysql_free_result(res);
        // For a statement with rows, affected is the number of rows read.
        r.affected = static_cast<std::int64_t>(r.rows.size());
        // Extra results are consumed, otherwise the next statement on this connection would fail
        // as out of sync.
        drain();
        return r;
    }

    // Leaves no further result of a multi-result reply pending.
    void drain() {
        while (mysql_more_results(m_)) {
            // mysql_next_result gives 0 when another result follows, -1 when none does, and a
            // positive value on error.
            if (mysql_next_result(m_) > 0) fail();
            if (MYSQL_RES* extra = mysql_store_result(m_)) mysql_free_result(extra);
        }
    }

    // The prepared statement of `sql`: kept from an earlier run, or prepared now and kept.
    MYSQL_STMT* statement(std::string_view sql) {
        if (MYSQL_STMT** kept = statements_.find(sql)) return *kept;
        MYSQL_STMT* st = mysql_stmt_init(m_);
        if (!st) fail();
        if (mysql_stmt_prepare(st, sql.data(), sql.size())) {
            // st is not yet in the cache, so this guard closes it when fail() throws.
            struct Close {
                MYSQL_STMT* s;
                ~Close() { mysql_stmt_close(s); }
            } close{st};
            fail(st);
        }
        return statements_.insert(std::string(sql), st);
    }

    Result prepared(std::string_view sql, const Params& params) {
        MYSQL_STMT* st = statement(sql);
        // A statement that failed is prepared afresh next time (its state is not to be
        // trusted); one that ran is kept with its results freed.
        struct AfterUse {
            MyConnection& c;
            MYSQL_STMT* s;
            std::string_view sql;
            bool ok = false;
            // The destructor runs on every exit, including a throw. ok is set only on the two
            // success paths, so any failure drops the statement from the cache.
            ~AfterUse() {
                if (ok)
                    mysql_stmt_free_result(s);
                else
                    c.statements_.erase(sql);
            }
        } after{*this, st, sql};
        // The count is checked before binding: a statement with two ? and one parameter throws,
        // with no origin, since the failure is this interface's own.
        if (mysql_stmt_param_count(st) != params.size())
            throw Error(fmt::format("statement takes {} parameters, {} given",
                                    mysql_stmt_param_count(st), params.size()));

        // These vectors are sized before the loop and never resized, because each MYSQL_BIND
        // points into them and must stay valid until execute returns.
        std::vector<MYSQL_BIND> binds(params.size());
        std::vector<std::string> texts(params.size());
        std::vector<long long> ints(params.size());
        std::vector<double> reals(params.size());
        std::vector<unsigned long> lengths(params.size());
        std::vector<my_bool> nulls(params.size(), 0);
        for (std::size_t i = 0; i < params.size(); ++i) {
            MYSQL_BIND& b = binds[i];
            std::memset(&b, 0, sizeof b);
            const Value& v = params[i];
            switch (v.kind()) {
                case Value::Kind::null:
                    b.buffer_type = MYSQL_TYPE_NULL;
                    nulls[i] = 1;
                    b.is_null = &nulls[i];
                    break;
                case Value::Kind::integer:
                    ints[i] = v.as_integer();
                    b.buffer_type = MYSQL_TYPE_LONGLONG;
                    b.buffer = &ints[i];
                    break;
                case Value::Kind::real:
                    reals[i] = v.as_real();
                    b.buffer_type = MYSQL_TYPE_DOUBLE;
                    b.buffer = &reals[i];
                    break;
                case Value::Kind::text:
                case Value::Kind::blob:
                    // A blob's bytes are copied through as_text, which keeps any NUL bytes because
                    // the length is passed explicitly.
                    texts[i] = v.as_text();
                    lengths[i] = texts[i].size();
                    b.buffer_type =
                        v.kind() == Value::Kind::text ? MYSQL_TYPE_STRING : MYSQL_TYPE_BLOB;
                    b.buffer = texts[i].data();
                    b.buffer_length = lengths[i];
                    b.length = &lengths[i];
                    break;
            }
        }
        if (!binds.empty() && mysql_stmt_bind_param(st, binds.data())) fail(st);
        if (mysql_stmt_execute(st)) fail(st);

        Result r;
        // No result metadata means the statement returns no rows, so only the affected count and
        // insert id are read.
        MYSQL_RES* meta = mysql_stmt_result_metadata(st);
        if (!meta) {
            r.affected = static_cast<std::int64_t>(mysql_stmt_affected_rows(st));
            r.last_insert_id = static_cast<std::int64_t>(mysql_stmt_insert_id(st));
            after.ok = true;
            return r;
        }
        struct FreeMeta {
            MYSQL_RES* m;
            ~FreeMeta() { mysql_free_result(m); }
        } free_meta{meta};
        my_bool update_max = 1;
        mysql_stmt_attr_set(st, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
        if (mysql_stmt_store_result(st)) fail(st);

        const unsigned ncol = mysql_num_fields(meta);
        MYSQL_FIELD* fields = mysql_fetch_fields(meta);
        std::vector<MYSQL_BIND> out(ncol);
        std::vector<std::vector<char>> bufs(ncol);
        std::vector<long long> out_ints(ncol);
        std::vector<double> out_reals(ncol);
        std::vector<unsigned long> out_lens(ncol);
        std::vector<my_bool> out_nulls(ncol), out_errs(ncol);
        for (unsigned c = 0; c < ncol; ++c) {
            r.columns.emplace_back(fields[c].name);
            MYSQL_BIND& b = out[c];
            std::memset(&b, 0, sizeof b);
            b.is_null = &out_nulls[c];
            b.length = &out_lens[c];
            b.error = &out_errs[c];
            if (is_integer_type(fields[c].type)) {
                b.buffer_type = MYSQL_TYPE_LONGLONG;
                b.buffer = &out_ints[c];
                b.is_unsigned = (fields[c].flags & UNSIGNED_FLAG) ? 1 : 0;
            } else if (is_real_type(fields[c].type)) {
                b.buffer_type = MYSQL_TYPE_DOUBLE;
                b.buffer = &out_reals[c];
            } else {
                // One byte more than the longest value, so a column whose longest value is 10
                // bytes gets an 11-byte buffer and nothing is cut.
                bufs[c].resize(fields[c].max_length + 1);
                b.buffer_type = is_binary(fields[c]) ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
                b.buffer = bufs[c].data();
                b.buffer_length = bufs[c].size();
            }
        }
        if (mysql_stmt_bind_result(st, out.data())) fail(st);
        for (;;) {
            int rc = mysql_stmt_fetch(st);
            if (rc == MYSQL_NO_DATA) break;
            // Only 1 is treated as an error. A truncation report is not treated as one, and the
            // copy below is capped at the buffer size.
            if (rc == 1) fail(st);
            std::vector<Value> values;
            values.reserve(ncol);
            for (unsigned c = 0; c < ncol; ++c) {
                if (out_nulls[c]) {
                    values.emplace_back();
                } else if (out[c].buffer_type == MYSQL_TYPE_LONGLONG) {
                    values.emplace_back(out_ints[c]);
                } else if (out[c].buffer_type == MYSQL_TYPE_DOUBLE) {
                    values.emplace_back(out_reals[c]);
                } else {
                    std::string s(bufs[c].data(),
                                  std::min<std::size_t>(out_lens[c], bufs[c].size()));
                    if (out[c].buffer_type == MYSQL_TYPE_BLOB)
                        values.emplace_back(Blob(s.begin(), s.end()));
                    else
                        values.emplace_back(std::move(s));
                }
            }
            r.rows.emplace_back(std::move(values));
        }
        r.affected = static_cast<std::int64_t>(r.rows.size());
        after.ok = true;
        return r;
    }

    MYSQL* m_;
    bool autocommit_ = true;
    // Mutable because fail() and note_lost() are const, yet they must record a lost link.
    mutable bool lost_ = false;
    // The cache holds at most kept_statements statements and closes them through this closer; the
    // destructor clears it before mysql_close.
    detail::StatementCache<MYSQL_STMT*> statements_{kept_statements,
                                                    [](MYSQL_STMT*& s) { mysql_stmt_close(s); }};
};

}  // namespace

std::unique_ptr<Connection> open_mysql(const ServerLogin& login) {
    MYSQL* m = mysql_init(nullptr);
    if (!m) throw Error("out of memory while connecting to MySQL");
    // The connect timeout is given in whole seconds straight from the login settings.
    unsigned int timeout = static_cast<unsigned int>(login.connect_timeout_s);
    mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    // The character set is requested before connecting and set again afterwards, so text on this
    // connection is exchanged as utf8mb4.
    mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (!mysql_real_connect(m, login.host.c_str(), login.user.c_str(), login.password.c_str(),
                            login.database.empty() ? nullptr : login.database.c_str(),
                            static_cast<unsigned int>(login.port), nullptr, 0)) {
        // The error text, SQLSTATE and code are copied before mysql_close frees the handle they
        // live in.
        std::string text = mysql_error(m);
        std::string state = mysql_sqlstate(m);
        const unsigned int code = mysql_errno(m);
        mysql_close(m);
        throw Error(text, state, Dialect::mysql, code);
    }
    mysql_set_character_set(m, "utf8mb4");
    // Autocommit is switched on explicitly to match autocommit_, which starts as true.
    mysql_autocommit(m, 1);
    return std::make_unique<MyConnection>(m);
}

}  // namespace datastore::db

// ODBC back end of the thin database interface (unixODBC), used for Microsoft SQL
// Server. Texts travel as UTF-16 (SQL_C_WCHAR) both ways, so any Unicode text
// survives whatever the driver's narrow character set is.
#include <sql.h>
#include <sqlext.h>

#include <cstring>

#include <fmt/format.h>

#include "base/utf8.h"
#include "datastore/db.h"
#include "datastore/statement_cache.h"

namespace datastore::db {
namespace {

// Prepared statements kept per connection.
constexpr std::size_t kept_statements = 64;

// Decodes UTF-8 by its lead byte into a code point and writes that as one UTF-16 unit, or as a
// surrogate pair from U+10000 up. A byte that starts no sequence, or a lead byte whose sequence
// would run past the end, becomes U+FFFD, and only that one byte is consumed.
std::u16string utf8_to_utf16(std::string_view s) {
    std::u16string out;
    // Each UTF-8 sequence yields no more UTF-16 units than it has bytes (four bytes give two
    // units), so the input size is an upper bound.
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        char32_t cp = 0xFFFD;
        std::size_t n = 1;
        if (c < 0x80)
            cp = c;
        else if ((c >> 5) == 6 && i + 1 < s.size()) {
            // Example: "é" is C3 A9, giving (0x03 << 6) | 0x29 = 0xE9.
            cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
            n = 2;
        } else if ((c >> 4) == 14 && i + 2 < s.size()) {
            cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
            n = 3;
        } else if ((c >> 3) == 30 && i + 3 < s.size()) {
            cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) |
                 (s[i + 3] & 0x3F);
            n = 4;
        }
        i += n;
        // Example: U+1F600 less 0x10000 is 0xF600; its top ten bits, 0x3D, give D83D and its low
        // ten bits, 0x200, give DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

// Joins a high surrogate with a following low surrogate into one code point; any other unit, a
// lone surrogate included, is handed to base::append_utf8 as it is. n counts UTF-16 units, not
// bytes.
std::string utf16_to_utf8(const char16_t* p, std::size_t n) {
    std::string out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        char32_t cp = p[i];
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < n && p[i + 1] >= 0xDC00 && p[i + 1] < 0xE000) {
            // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; the low unit is
            // consumed here.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (p[i + 1] - 0xDC00);
            ++i;
        }
        base::append_utf8(out, cp);
    }
    return out;
}

// The diagnostic records of a handle as one text: "[SQLSTATE] message; ...", with the first
// record's SQLSTATE and native error (for `dialect`, the SQL the source speaks).
Error diagnostics(SQLSMALLINT type, SQLHANDLE h, const char* fallback, Dialect dialect) {
    std::string text, first_state;
    long first_native = 0;
    // Records are numbered from 1; the loop stops at the first index for which SQLGetDiagRec does
    // not succeed, which is past the last record.
    for (SQLSMALLINT i = 1;; ++i) {
        // Five SQLSTATE characters plus the terminator; a message longer than the buffer arrives
        // cut short.
        SQLCHAR state[6] = {0}, msg[1024] = {0};
        SQLINTEGER native = 0;
        SQLSMALLINT len = 0;
        SQLRETURN rc = SQLGetDiagRec(type, h, i, state, &native, msg, sizeof msg, &len);
        if (!SQL_SUCCEEDED(rc)) break;
        if (!text.empty()) text += "; ";
        text +=
            fmt::format("[{}] {}", reinterpret_cast<char*>(state), reinterpret_cast<char*>(msg));
        if (first_state.empty()) {
            first_state = reinterpret_cast<char*>(state);
            first_native = native;
        }
    }
    // A handle with no records still yields an error, carrying the caller's text and an empty
    // SQLSTATE.
    if (text.empty()) text = fallback;
    return Error(text, first_state, dialect, first_native);
}

// Owns one environment handle and one connection handle, plus a cache of prepared statements keyed
// by SQL text. autocommit_ and open_ track the transaction on the client side: only a query run
// with autocommit off sets open_, and only end clears it.
class OdbcConnection final : public Connection {
public:
    // Asks the driver once, at construction, whether prepared statements survive the end of a
    // transaction.
    OdbcConnection(SQLHENV env, SQLHDBC dbc, Dialect d)
        : env_(env), dbc_(dbc), dialect_(d), keep_statements_(statements_survive()) {}
    ~OdbcConnection() override {
        // Statement handles are freed first, while the connection they belong to still exists;
        // then come the disconnect and the connection and environment handles, the reverse of
        // their allocation.
        statements_.clear();
        SQLDisconnect(dbc_);
        SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
        SQLFreeHandle(SQL_HANDLE_ENV, env_);
    }

    Dialect dialect() const override { return dialect_; }

    Result query(std::string_view sql, const Params& params) override {
        // A cached handle is reused, so its earlier cursor must have been closed and its
        // parameters unbound, which AfterUse does.
        SQLHSTMT st = statement(sql);
        // A statement that failed is prepared afresh next time; one that ran is kept with its
        // cursor closed and its parameters unbound.
        struct AfterUse {
            OdbcConnection& c;
            SQLHSTMT s;
            std::string_view sql;
            bool ok = false;
            // Runs on every exit, exceptions included. ok is set only after all results are read,
            // so a throw from binding, executing or fetching drops the handle from the cache; with
            // keep_statements_ false, every handle is dropped after its run.
            ~AfterUse() {
                if (ok && c.keep_statements_ && SQL_SUCCEEDED(SQLFreeStmt(s, SQL_CLOSE)) &&
                    SQL_SUCCEEDED(SQLFreeStmt(s, SQL_RESET_PARAMS)))
                    return;
                c.statements_.erase(sql);
            }
        } after{*this, st, sql};
        auto check = [&](SQLRETURN rc, const char* what) {
            if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA)
                throw diagnostics(SQL_HANDLE_STMT, st, what, dialect_);
        };

        const std::size_t n = params.size();
        // One buffer per parameter, sized once and never resized, so each address given to
        // SQLBindParameter stays put until SQLExecute reads it. The SQL_RESET_PARAMS in AfterUse
        // keeps a kept handle from pointing at these locals later.
        std::vector<std::u16string> texts(n);
        std::vector<Blob> blobs(n);
        std::vector<long long> ints(n);
        std::vector<double> reals(n);
        std::vector<SQLLEN> inds(n);
        for (std::size_t i = 0; i < n; ++i) {
            const Value& v = params[i];
            // ODBC numbers parameters from 1.
            const auto no = static_cast<SQLUSMALLINT>(i + 1);
            SQLRETURN rc = SQL_SUCCESS;
            switch (v.kind()) {
                case Value::Kind::null:
                    inds[i] = SQL_NULL_DATA;
                    texts[i].assign(1, u' ');  // some drivers want a buffer even for NULL
                    rc = SQLBindParameter(st, no, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, 1, 0,
                                          texts[i].data(), 0, &inds[i]);
                    break;
                case Value::Kind::integer:
                    ints[i] = v.as_integer();
                    inds[i] = 0;
                    rc = SQLBindParameter(st, no, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0,
                                          &ints[i], 0, &inds[i]);
                    break;
                case Value::Kind::real:
                    reals[i] = v.as_real();
                    inds[i] = 0;
                    rc = SQLBindParameter(st, no, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0,
                                          &reals[i], 0, &inds[i]);
                    break;
                case Value::Kind::text: {
                    texts[i] = utf8_to_utf16(v.as_text());
                    // The indicator is a length in bytes: "héllo" is 5 UTF-16 units, so 10. The
                    // column size passed is in characters, and at least 1, so an empty text still
                    // has a size.
                    inds[i] = static_cast<SQLLEN>(texts[i].size() * sizeof(char16_t));
                    const SQLULEN chars = std::max<SQLULEN>(texts[i].size(), 1);
                    // Above 4000 units the text is bound as a long type, since 4000 is the longest
                    // length an nvarchar can declare in SQL Server.
                    rc = SQLBindParameter(st, no, SQL_PARAM_INPUT, SQL_C_WCHAR,
                                          chars > 4000 ? SQL_WLONGVARCHAR : SQL_WVARCHAR, chars, 0,
                                          texts[i].data(), inds[i], &inds[i]);
                    break;
                }
                case Value::Kind::blob: {
                    blobs[i] = v.as_blob();
                    inds[i] = static_cast<SQLLEN>(blobs[i].size());
                    if (blobs[i].empty()) blobs[i].reserve(1);  // a buffer even for no bytes
                    const SQLULEN size = std::max<SQLULEN>(blobs[i].size(), 1);
                    // In the same way, blobs above 8000 bytes, varbinary's longest declared
                    // length, go as a long binary type. An empty blob keeps indicator 0, so no
                    // bytes are sent.
                    rc = SQLBindParameter(st, no, SQL_PARAM_INPUT, SQL_C_BINARY,
                                          size > 8000 ? SQL_LONGVARBINARY : SQL_VARBINARY, size, 0,
                                          blobs[i].data(), inds[i], &inds[i]);
                    break;
                }
            }
            check(rc, "binding a parameter failed");
        }
        // check lets SQL_NO_DATA through, so an UPDATE or DELETE that touched no rows is not an
        // error.
        check(SQLExecute(st), "execute failed");
        // Only a statement run with autocommit off marks the transaction open, which is what
        // commit and rollback test.
        if (!autocommit_) open_ = true;

        Result r;
        SQLLEN count = 0;
        // Statements of a batch that give no rows come first (SQL Server); take the
        // first result that has columns, or the count of the last one.
        for (;;) {
            SQLSMALLINT ncol = 0;
            // Example: for the batch "INSERT ...; SELECT ..." the INSERT comes first with no
            // columns, so its count is taken; SQLMoreResults then moves on to the SELECT, whose
            // rows are fetched. A batch with no rowset leaves affected at the count last read.
            check(SQLNumResultCols(st, &ncol), "reading the result failed");
            if (ncol > 0) {
                fetch(st, ncol, r);
                break;
            }
            if (SQL_SUCCEEDED(SQLRowCount(st, &count))) r.affected = count;
            SQLRETURN more = SQLMoreResults(st);
            if (more == SQL_NO_DATA) break;
            check(more, "reading the next result failed");
        }
        // After a rowset, every further result is walked and a failing one throws; when no rowset
        // was found, the first loop already ran to the end and this one stops without checking.
        while (true) {  // the rest of a batch, so that its errors are seen
            SQLRETURN more = SQLMoreResults(st);
            if (more == SQL_NO_DATA || r.columns.empty()) break;
            check(more, "reading the next result failed");
        }
        // Reached only when every result was read without error, which is what lets AfterUse keep
        // the handle.
        after.ok = true;
        return r;
    }

    void set_autocommit(bool on) override {
        // Switching autocommit on first commits a transaction left open; autocommit_ changes only
        // once the driver has accepted the switch.
        if (on && open_) commit();
        SQLRETURN rc = SQLSetConnectAttr(
            dbc_, SQL_ATTR_AUTOCOMMIT,
            reinterpret_cast<SQLPOINTER>(on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF),
            SQL_IS_UINTEGER);
        if (!SQL_SUCCEEDED(rc))
            throw diagnostics(SQL_HANDLE_DBC, dbc_, "cannot set autocommit", dialect_);
        autocommit_ = on;
    }
    bool autocommit() const override { return autocommit_; }
    void commit() override { end(SQL_COMMIT); }
    void rollback() override { end(SQL_ROLLBACK); }
    bool in_transaction() const override { return open_; }

private:
    // The prepared statement of `sql`: kept from an earlier run, or prepared now and kept.
    SQLHSTMT statement(std::string_view sql) {
        // A hit returns the cached handle; a miss allocates a handle, prepares it and caches it.
        if (SQLHSTMT* kept = statements_.find(sql)) return *kept;
        SQLHSTMT st = SQL_NULL_HSTMT;
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &st)))
            throw diagnostics(SQL_HANDLE_DBC, dbc_, "cannot allocate an ODBC statement", dialect_);
        std::u16string wsql = utf8_to_utf16(sql);
        // The length is given in UTF-16 units, so the text needs no terminator.
        const SQLRETURN rc = SQLPrepareW(st, reinterpret_cast<SQLWCHAR*>(wsql.data()),
                                         static_cast<SQLINTEGER>(wsql.size()));
        if (!SQL_SUCCEEDED(rc)) {
            // The diagnostics are read before the handle is freed, because the records live on
            // that handle.
            Error e = diagnostics(SQL_HANDLE_STMT, st, "prepare failed", dialect_);
            SQLFreeHandle(SQL_HANDLE_STMT, st);
            throw e;
        }
        // The key is a copy of the text, since the caller's view does not outlive the call.
        return statements_.insert(std::string(sql), st);
    }

    void end(SQLSMALLINT how) {
        // If no statement has run since the last end, there is nothing to end and the driver is
        // not called.
        if (!open_) return;
        // Cleared before SQLEndTran, so a failed end still leaves the connection marked as not in
        // a transaction.
        open_ = false;
        if (!SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, dbc_, how)))
            throw diagnostics(SQL_HANDLE_DBC, dbc_, "ending the transaction failed", dialect_);
    }

    // Whether prepared statements outlive the end of a transaction (also the one of each
    // statement in autocommit): not with a driver that deletes them then.
    bool statements_survive() const {
        // Both the commit behaviour and the rollback behaviour must keep prepared statements. A
        // driver that reports SQL_CB_DELETE for either, or that cannot answer, turns the cache
        // into one that holds each statement for a single run.
        for (SQLUSMALLINT info : {SQL_CURSOR_COMMIT_BEHAVIOR, SQL_CURSOR_ROLLBACK_BEHAVIOR}) {
            SQLUSMALLINT behaviour = SQL_CB_DELETE;
            if (!SQL_SUCCEEDED(SQLGetInfo(dbc_, info, &behaviour, sizeof behaviour, nullptr)) ||
                behaviour == SQL_CB_DELETE)
                return false;
        }
        return true;
    }

    void fetch(SQLHSTMT st, SQLSMALLINT ncol, Result& r) {
        std::vector<SQLSMALLINT> types(static_cast<std::size_t>(ncol));
        for (SQLSMALLINT c = 1; c <= ncol; ++c) {
            SQLWCHAR name[256] = {0};
            SQLSMALLINT name_len = 0, type = 0, digits = 0, nullable = 0;
            SQLULEN size = 0;
            // The name buffer holds 256 units and 255 is passed as its length. The reported length
            // is that of the full name, which can exceed the buffer, hence the clamp below.
            if (!SQL_SUCCEEDED(SQLDescribeColW(st, static_cast<SQLUSMALLINT>(c), name, 255,
                                               &name_len, &type, &size, &digits, &nullable)))
                throw diagnostics(SQL_HANDLE_STMT, st, "describing a column failed", dialect_);
            r.columns.push_back(
                utf16_to_utf8(reinterpret_cast<const char16_t*>(name),
                              std::min<std::size_t>(static_cast<std::size_t>(name_len), 255)));
            // Only each column's SQL type is kept; it decides how cell reads that column's values.
            types[static_cast<std::size_t>(c - 1)] = type;
        }
        for (;;) {
            SQLRETURN rc = SQLFetch(st);
            if (rc == SQL_NO_DATA) break;
            if (!SQL_SUCCEEDED(rc))
                throw diagnostics(SQL_HANDLE_STMT, st, "fetch failed", dialect_);
            std::vector<Value> values;
            values.reserve(types.size());
            // SQLGetData is called column by column in ascending order, each column read once per
            // row.
            for (SQLSMALLINT c = 1; c <= ncol; ++c)
                values.push_back(
                    cell(st, static_cast<SQLUSMALLINT>(c), types[static_cast<std::size_t>(c - 1)]));
            r.rows.emplace_back(std::move(values));
        }
        // For a rowset, affected is the number of rows fetched, not the driver's row count.
        r.affected = static_cast<std::int64_t>(r.rows.size());
    }

    Value cell(SQLHSTMT st, SQLUSMALLINT c, SQLSMALLINT type) const {
        SQLLEN ind = 0;
        switch (type) {
            // BIT and every integer width are read as a 64-bit signed integer, so a bit becomes
            // integer 0 or 1.
            case SQL_BIT:
            case SQL_TINYINT:
            case SQL_SMALLINT:
            case SQL_INTEGER:
            case SQL_BIGINT: {
                long long v = 0;
                if (!SQL_SUCCEEDED(SQLGetData(st, c, SQL_C_SBIGINT, &v, sizeof v, &ind)))
                    throw diagnostics(SQL_HANDLE_STMT, st, "reading a column failed", dialect_);
                return ind == SQL_NULL_DATA ? Value() : Value(v);
            }
            case SQL_REAL:
            case SQL_FLOAT:
            case SQL_DOUBLE: {
                double v = 0;
                if (!SQL_SUCCEEDED(SQLGetData(st, c, SQL_C_DOUBLE, &v, sizeof v, &ind)))
                    throw diagnostics(SQL_HANDLE_STMT, st, "reading a column failed", dialect_);
                return ind == SQL_NULL_DATA ? Value() : Value(v);
            }
            case SQL_BINARY:
            case SQL_VARBINARY:
            case SQL_LONGVARBINARY: {
                Blob out;
                if (!read_chunks(st, c, SQL_C_BINARY, out, 0)) return Value();
                return Value(std::move(out));
            }
            // Every other type, decimals and dates among them, is read as wide text and converted
            // to UTF-8.
            default: {
                Blob raw;
                if (!read_chunks(st, c, SQL_C_WCHAR, raw, sizeof(char16_t))) return Value();
                // Two bytes make one unit; an odd trailing byte is dropped.
                std::u16string w(raw.size() / 2, u'\0');
                // An empty text reads as an empty Blob, whose data() may be null: no copy.
                if (!w.empty()) std::memcpy(w.data(), raw.data(), w.size() * 2);
                return Value(utf16_to_utf8(w.data(), w.size()));
            }
        }
    }

    // Reads a long column in pieces; false for NULL. `terminator` is the size of the
    // terminating character that the driver adds to character data.
    bool read_chunks(SQLHSTMT st, SQLUSMALLINT c, SQLSMALLINT ctype, Blob& out,
                     std::size_t terminator) const {
        // Fixed piece size: a longer value is read over several calls, each one appending to out.
        std::vector<std::uint8_t> buf(4096);
        for (;;) {
            SQLLEN ind = 0;
            SQLRETURN rc =
                SQLGetData(st, c, ctype, buf.data(), static_cast<SQLLEN>(buf.size()), &ind);
            if (rc == SQL_NO_DATA) break;
            if (!SQL_SUCCEEDED(rc))
                throw diagnostics(SQL_HANDLE_STMT, st, "reading a column failed", dialect_);
            if (ind == SQL_NULL_DATA) return false;
            // Character data loses the room of its terminator, so a full piece holds 4094 bytes
            // with SQL_C_WCHAR and 4096 with binary. Example: a 5000-byte text first gives ind
            // 5000 > 4094, so 4094 bytes are taken under SQL_SUCCESS_WITH_INFO; the next call
            // reports the remaining 906, which fit, and returns SQL_SUCCESS.
            std::size_t room = buf.size() - terminator;
            std::size_t got = (ind == SQL_NO_TOTAL || static_cast<std::size_t>(ind) > room)
                                  ? room
                                  : static_cast<std::size_t>(ind);
            out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got));
            // An empty value reports 0 with SQL_SUCCESS on the first call, so it reads as an empty
            // result, not as NULL.
            if (rc == SQL_SUCCESS) break;  // SQL_SUCCESS_WITH_INFO: more to come
        }
        return true;
    }

    SQLHENV env_;
    SQLHDBC dbc_;
    Dialect dialect_;
    bool autocommit_ = true;
    bool open_ = false;
    bool keep_statements_;
    // The deleter frees each statement handle that the cache lets go of.
    detail::StatementCache<SQLHSTMT> statements_{
        kept_statements, [](SQLHSTMT& s) { SQLFreeHandle(SQL_HANDLE_STMT, s); }};
};

}  // namespace

// Makes a value fit for a connection string. A value with none of ";{} " is used bare; any other,
// the empty value included, is wrapped in braces with each '}' doubled, so "pa}s;" becomes
// "{pa}}s;}" and "" becomes "{}".
std::string odbc_attribute(std::string_view value) {
    if (value.find_first_of(";{} ") == std::string_view::npos && !value.empty())
        return std::string(value);
    std::string out = "{";
    for (char ch : value) {
        out += ch;
        if (ch == '}') out += '}';
    }
    out += '}';
    return out;
}

std::unique_ptr<Connection> open_odbc(const std::string& connection_string, Dialect dialect) {
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env)))
        throw Error("cannot allocate an ODBC environment");
    // The ODBC 3 behaviour must be declared on the environment before a connection handle is
    // allocated from it.
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) {
        Error e = diagnostics(SQL_HANDLE_ENV, env, "cannot allocate an ODBC connection", dialect);
        SQLFreeHandle(SQL_HANDLE_ENV, env);
        throw e;
    }
    // A login timeout of 10 seconds, set before connecting, which is when it applies.
    SQLSetConnectAttr(dbc, SQL_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(10), 0);
    std::u16string wide = utf8_to_utf16(connection_string);
    // The length is given in UTF-16 units. With SQL_DRIVER_NOPROMPT and no window handle, a
    // connection string that lacks a needed value fails instead of prompting.
    SQLRETURN rc = SQLDriverConnectW(dbc, nullptr, reinterpret_cast<SQLWCHAR*>(wide.data()),
                                     static_cast<SQLSMALLINT>(wide.size()), nullptr, 0, nullptr,
                                     SQL_DRIVER_NOPROMPT);
    if (!SQL_SUCCEEDED(rc)) {
        Error e = diagnostics(SQL_HANDLE_DBC, dbc, "cannot connect through ODBC", dialect);
        // Freed in the reverse order of allocation, after the diagnostics have been read from the
        // connection handle.
        SQLFreeHandle(SQL_HANDLE_DBC, dbc);
        SQLFreeHandle(SQL_HANDLE_ENV, env);
        throw e;
    }
    // From here on the connection owns both handles and frees them in its destructor.
    return std::make_unique<OdbcConnection>(env, dbc, dialect);
}

}  // namespace datastore::db

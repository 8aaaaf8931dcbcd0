// PostgreSQL back end of the thin database interface (libpq).
#include <libpq-fe.h>

#include <cctype>
#include <cstring>
#include <unordered_set>

#include <fmt/format.h>

#include "datastore/db.h"
#include "datastore/statement_cache.h"

namespace datastore::db {
namespace {

// Prepared statements kept per connection.
constexpr std::size_t kept_statements = 128;

std::string trimmed(const char* text) {
    std::string s = text ? text : "";
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    return s;
}

// Renumbers `?` placeholders to $1, $2, ...; quoted literals, quoted identifiers,
// dollar-quoted strings and comments are copied unchanged. A text that already uses
// $n placeholders is returned as it is.
std::string renumber_placeholders(std::string_view sql) {
    std::string out;
    out.reserve(sql.size() + 8);
    int n = 0;
    std::size_t i = 0;
    auto copy_until = [&](std::string_view close) {
        std::size_t end = sql.find(close, i);
        end = end == std::string_view::npos ? sql.size() : end + close.size();
        out.append(sql.substr(i, end - i));
        i = end;
    };
    while (i < sql.size()) {
        char c = sql[i];
        if (c == '\'' || c == '"') {
            // A doubled quote inside is two adjacent quoted runs: copying run by run works.
            out += c;
            ++i;
            copy_until(std::string_view(&c, 1));
        } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
            copy_until("\n");
        } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
            copy_until("*/");
        } else if (c == '$') {
            std::size_t j = i + 1;
            if (j < sql.size() && std::isdigit(static_cast<unsigned char>(sql[j])))
                return std::string(sql);  // already numbered
            while (j < sql.size() &&
                   (std::isalnum(static_cast<unsigned char>(sql[j])) || sql[j] == '_'))
                ++j;
            if (j < sql.size() && sql[j] == '$') {
                std::string tag(sql.substr(i, j - i + 1));
                out += tag;
                i = j + 1;
                copy_until(tag);
            } else {
                out += c;
                ++i;
            }
        } else if (c == '?') {
            out += fmt::format("${}", ++n);
            ++i;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

// One value in COPY's text form (PgConnection::copy_rows).
void append_copy_value(std::string& out, const Value& v) {
    switch (v.kind()) {
        case Value::Kind::null:
            out += "\\N";
            return;
        case Value::Kind::blob: {
            // bytea's hex input, its backslash escaped as every backslash of the data is
            static const char digits[] = "0123456789abcdef";
            out += "\\\\x";
            for (const std::uint8_t b : *v.blob_if()) {
                out += digits[b >> 4];
                out += digits[b & 15];
            }
            return;
        }
        case Value::Kind::text:
            break;
        default:
            out += v.as_text();
            return;
    }
    std::string_view text = *v.text_if();
    // libpq passes a text parameter up to its first NUL byte; a load stores the same.
    text = text.substr(0, text.find('\0'));
    for (std::size_t from = 0; from < text.size();) {
        const std::size_t at = text.find_first_of("\\\t\n\r", from);
        out.append(text.substr(from, at == std::string_view::npos ? at : at - from));
        if (at == std::string_view::npos) break;
        const char c = text[at];
        out += '\\';
        out += c == '\t' ? 't' : c == '\n' ? 'n' : c == '\r' ? 'r' : '\\';
        from = at + 1;
    }
}

class PgConnection final : public Connection {
public:
    explicit PgConnection(PGconn* c) : conn_(c) {}
    ~PgConnection() override { PQfinish(conn_); }

    Dialect dialect() const override { return Dialect::postgres; }

    Result query(std::string_view sql, const Params& params) override {
        if (!autocommit_ && PQtransactionStatus(conn_) == PQTRANS_IDLE) simple("BEGIN");
        std::vector<std::string> holders(params.size());
        std::vector<const char*> values(params.size(), nullptr);
        std::vector<int> lengths(params.size(), 0), formats(params.size(), 0);
        std::vector<Oid> types(params.size(), 0);
        bool blobs = false;
        for (std::size_t i = 0; i < params.size(); ++i) {
            const Value& v = params[i];
            if (v.is_null()) continue;
            if (v.kind() == Value::Kind::blob) {
                Blob b = v.as_blob();
                holders[i].assign(b.begin(), b.end());
                formats[i] = 1;
                types[i] = 17;  // bytea
                blobs = true;
            } else {
                holders[i] = v.as_text();
            }
            values[i] = holders[i].data();
            lengths[i] = static_cast<int>(holders[i].size());
        }
        if (params.empty()) {
            Result r = take(PQexecParams(conn_, std::string(sql).c_str(), 0, nullptr, nullptr,
                                         nullptr, nullptr, 0));
            if (drops_prepared(sql)) forget_prepared();
            return r;
        }
        // A statement's parameter types are fixed when it is prepared: bytea where a blob is
        // bound, else left to the server. A text with blobs is kept under its types too.
        std::string key(sql);
        if (blobs) {
            key += '\0';
            for (Oid t : types) key += t == 17 ? 'b' : '-';
        }
        const int n = static_cast<int>(params.size());
        if (const std::string* name = statement(key, sql, n, types.data()))
            return take(PQexecPrepared(conn_, name->c_str(), n, values.data(), lengths.data(),
                                       formats.data(), 0));
        const std::string text = renumber_placeholders(sql);
        return take(PQexecParams(conn_, text.c_str(), n, types.data(), values.data(),
                                 lengths.data(), formats.data(), 0));
    }

    bool copies_rows() const override { return true; }

    // COPY in its text form: one line per row, values apart by tabs, NULL as \N; a backslash,
    // tab, newline and carriage return inside a value are written as their escapes, so the
    // server reads back the very bytes of the value (and a value can never end the data early).
    // The server checks every text as it checks a bound parameter (its encoding, the column's
    // type and constraints), and numbers the rows' serial key in their order.
    std::int64_t copy_rows(std::string_view table, const std::vector<std::string>& columns,
                           const Params& values) override {
        if (columns.empty() || values.size() % columns.size() != 0)
            throw Error("a bulk load's values do not fill whole rows");
        if (values.empty()) return 0;
        if (!autocommit_ && PQtransactionStatus(conn_) == PQTRANS_IDLE) simple("BEGIN");
        // The server checks each row's foreign keys with statements of its own, one run a row,
        // cached like prepared statements; planned for their values at every run (the
        // connection's plan_cache_mode) they cost more than the rows themselves. For the load
        // they keep one plan (a look-up by key, right whatever the statistics say); the setting
        // is back once the load is done, or undone with a failed load's transaction or savepoint.
        const bool own_transaction = PQtransactionStatus(conn_) == PQTRANS_IDLE;
        if (own_transaction) simple("BEGIN");
        try {
            simple("SET LOCAL plan_cache_mode = auto");
            const std::int64_t rows = load(table, columns, values);
            if (own_transaction)
                simple("COMMIT");
            else
                simple("SET LOCAL plan_cache_mode TO DEFAULT");
            return rows;
        } catch (...) {
            if (own_transaction && PQtransactionStatus(conn_) != PQTRANS_IDLE) {
                try {
                    simple("ROLLBACK");
                } catch (const Error&) {
                }
            }
            throw;
        }
    }

    void set_autocommit(bool on) override {
        if (on && in_transaction()) commit();
        autocommit_ = on;
    }
    bool autocommit() const override { return autocommit_; }

private:
    // COPY ... FROM STDIN of the rows in the open transaction (copy_rows).
    std::int64_t load(std::string_view table, const std::vector<std::string>& columns,
                      const Params& values) {
        std::string statement = fmt::format("COPY {} (", table);
        for (std::size_t i = 0; i < columns.size(); ++i) {
            if (i) statement += ", ";
            statement += columns[i];
        }
        statement += ") FROM STDIN";
        PGresult* started = PQexec(conn_, statement.c_str());
        if (!started || PQresultStatus(started) != PGRES_COPY_IN) {
            take(started);
            throw Error("the server did not take the rows of " + std::string(table));
        }
        PQclear(started);

        // Sent in pieces of about this size, so that the text of a large batch is never held
        // whole.
        constexpr std::size_t piece = 256 * 1024;
        std::string data;
        data.reserve(piece + 4096);
        std::string failed;  // libpq's text when the data could not be sent
        const auto send = [&] {
            if (failed.empty() &&
                PQputCopyData(conn_, data.data(), static_cast<int>(data.size())) != 1)
                failed = trimmed(PQerrorMessage(conn_));
            data.clear();
        };
        const std::size_t width = columns.size();
        for (std::size_t i = 0; i < values.size(); ++i) {
            append_copy_value(data, values[i]);
            data += (i + 1) % width == 0 ? '\n' : '\t';
            if (data.size() >= piece) send();
        }
        if (!data.empty()) send();
        if (PQputCopyEnd(conn_, failed.empty() ? nullptr : "the data could not be sent") != 1 &&
            failed.empty())
            failed = trimmed(PQerrorMessage(conn_));
        // Every result of the COPY is read, so that the connection takes statements again.
        PGresult* done = PQgetResult(conn_);
        while (PGresult* more = PQgetResult(conn_)) PQclear(more);
        if (!failed.empty() && (!done || PQresultStatus(done) == PGRES_COMMAND_OK)) {
            PQclear(done);
            throw Error(failed, PQstatus(conn_) == CONNECTION_BAD ? "08006" : "",
                        Dialect::postgres);
        }
        return take(done).affected;
    }

public:
    void commit() override {
        if (in_transaction()) simple("COMMIT");
    }
    void rollback() override {
        if (in_transaction()) simple("ROLLBACK");
    }
    bool in_transaction() const override {
        auto s = PQtransactionStatus(conn_);
        return s == PQTRANS_INTRANS || s == PQTRANS_INERROR;
    }
    // A session lent again is as a new one: what DISCARD ALL drops (settings, cursors,
    // prepared statements, temporary tables, LISTENs, advisory locks), but for the statements
    // this connection keeps for itself, which a user never sees. A connection the server has
    // dropped fails here and is closed by the pool.
    void reset_session() override {
        if (PQstatus(conn_) != CONNECTION_OK || PQtransactionStatus(conn_) != PQTRANS_IDLE)
            throw Error("the PostgreSQL connection cannot be reset");
        simple(
            "CLOSE ALL; SET SESSION AUTHORIZATION DEFAULT; RESET ALL; UNLISTEN *; "
            "SELECT pg_advisory_unlock_all(); DISCARD TEMP; DISCARD SEQUENCES");
        // Statements a user prepared with PREPARE.
        Result named =
            take(PQexec(conn_, "SELECT name FROM pg_prepared_statements WHERE from_sql"));
        for (const Row& row : named.rows)
            simple(("DEALLOCATE " + quote_identifier(Dialect::postgres, row.text(0))).c_str());
    }
    bool broken() const override { return PQstatus(conn_) == CONNECTION_BAD; }

private:
    void simple(const char* sql) { take(PQexec(conn_, sql)); }

    // The name of the prepared statement for `key`: kept, or prepared now once the text is
    // seen the second time (a text run once costs one round trip, as without preparing);
    // nullptr while it is not (the caller runs it unprepared).
    const std::string* statement(const std::string& key, std::string_view sql, int n,
                                 const Oid* types) {
        if (std::string* kept = statements_.find(key)) return kept;
        if (seen_once_.insert(key).second) {
            if (seen_once_.size() > 4 * kept_statements) seen_once_ = {key};
            return nullptr;
        }
        seen_once_.erase(key);
        deallocate_dropped();
        std::string name = fmt::format("lumora_{}", ++prepared_);
        take(PQprepare(conn_, name.c_str(), renumber_placeholders(sql).c_str(), n, types));
        return &statements_.insert(key, std::move(name));
    }

    // Statements that made room for others: deallocated before the next one is prepared, when
    // the transaction (if one is open) can still take statements.
    void deallocate_dropped() {
        if (dropped_.empty() || PQtransactionStatus(conn_) == PQTRANS_INERROR) return;
        std::vector<std::string> names;
        names.swap(dropped_);
        for (const auto& name : names) simple(("DEALLOCATE " + name).c_str());
    }

    // A user's DISCARD ALL or DEALLOCATE [PREPARE] ALL takes the kept statements with it.
    static bool drops_prepared(std::string_view sql) {
        std::string head;
        for (char c : sql.substr(0, 40))
            if (!std::isspace(static_cast<unsigned char>(c)))
                head += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return head.rfind("DISCARDALL", 0) == 0 || head.rfind("DEALLOCATEALL", 0) == 0 ||
               head.rfind("DEALLOCATEPREPAREALL", 0) == 0;
    }
    void forget_prepared() {
        statements_.clear();
        dropped_.clear();  // gone on the server already
    }

    Result take(PGresult* res) {
        struct Clear {
            PGresult* r;
            ~Clear() { PQclear(r); }
        } clear{res};
        if (!res) throw Error(trimmed(PQerrorMessage(conn_)));
        auto status = PQresultStatus(res);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK &&
            status != PGRES_EMPTY_QUERY) {
            const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
            throw Error(trimmed(PQresultErrorMessage(res)), state ? state : "", Dialect::postgres);
        }
        Result r;
        const int ncol = PQnfields(res), nrow = PQntuples(res);
        for (int c = 0; c < ncol; ++c) r.columns.emplace_back(PQfname(res, c));
        r.rows.reserve(static_cast<std::size_t>(nrow));
        for (int row = 0; row < nrow; ++row) {
            std::vector<Value> values;
            values.reserve(static_cast<std::size_t>(ncol));
            for (int c = 0; c < ncol; ++c) values.push_back(cell(res, row, c));
            r.rows.emplace_back(std::move(values));
        }
        const char* tuples = PQcmdTuples(res);
        r.affected = tuples && *tuples ? std::atoll(tuples) : 0;
        return r;
    }

    static Value cell(PGresult* res, int row, int c) {
        if (PQgetisnull(res, row, c)) return Value();
        const char* v = PQgetvalue(res, row, c);
        const std::size_t len = static_cast<std::size_t>(PQgetlength(res, row, c));
        switch (PQftype(res, c)) {
            case 16:
                return Value(v[0] == 't');  // bool
            case 20:
            case 21:
            case 23:
            case 26:
                return Value(std::atoll(v));  // int8/2/4, oid
            case 700:
            case 701:
                return Value(std::strtod(v, nullptr));  // float4/8
            case 17: {                                  // bytea (text form)
                std::size_t n = 0;
                unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(v), &n);
                if (!raw) throw Error("cannot decode a bytea value");
                Blob b(raw, raw + n);
                PQfreemem(raw);
                return Value(std::move(b));
            }
            default:
                return Value(std::string(v, len));
        }
    }

    PGconn* conn_;
    bool autocommit_ = true;
    std::vector<std::string> dropped_;  // names of statements to deallocate
    detail::StatementCache<std::string> statements_{
        kept_statements, [this](std::string& name) { dropped_.push_back(std::move(name)); }};
    std::unordered_set<std::string> seen_once_;  // keys run once, unprepared
    std::uint64_t prepared_ = 0;
};

void ignore_notice(void*, const char*) {}

}  // namespace

std::unique_ptr<Connection> open_postgres(const ServerLogin& login) {
    const std::string port = std::to_string(login.port);
    const std::string timeout = std::to_string(login.connect_timeout_s);
    // Kept statements are planned for their values at every run, as unprepared ones are: a
    // generic plan, made once from statistics that can be older than the rows, could compare
    // every row of a message table with every acknowledgement of a batch.
    std::vector<const char*> keys{
        "host", "port", "user", "password", "connect_timeout", "client_encoding", "options"};
    std::vector<const char*> values{login.host.c_str(),
                                    port.c_str(),
                                    login.user.c_str(),
                                    login.password.c_str(),
                                    timeout.c_str(),
                                    "UTF8",
                                    "-c plan_cache_mode=force_custom_plan"};
    if (!login.database.empty()) {
        keys.push_back("dbname");
        values.push_back(login.database.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    PGconn* c = PQconnectdbParams(keys.data(), values.data(), 0);
    if (!c) throw Error("out of memory while connecting to PostgreSQL");
    if (PQstatus(c) != CONNECTION_OK) {
        std::string text = trimmed(PQerrorMessage(c));
        PQfinish(c);
        throw Error(text);
    }
    PQsetNoticeProcessor(c, ignore_notice, nullptr);
    return std::make_unique<PgConnection>(c);
}

}  // namespace datastore::db

// PostgreSQL back end of the thin database interface (libpq).
#include <libpq-fe.h>

#include <cctype>
#include <cstring>

#include <fmt/format.h>

#include "datastore/db.h"

namespace db {
namespace {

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

class PgConnection final : public Connection {
public:
    explicit PgConnection(PGconn* c) : conn_(c) {}
    ~PgConnection() override { PQfinish(conn_); }

    Dialect dialect() const override { return Dialect::postgres; }

    Result query(std::string_view sql, const Params& params) override {
        if (!autocommit_ && PQtransactionStatus(conn_) == PQTRANS_IDLE) simple("BEGIN");
        const std::string text = params.empty() ? std::string(sql) : renumber_placeholders(sql);
        std::vector<std::string> holders(params.size());
        std::vector<const char*> values(params.size(), nullptr);
        std::vector<int> lengths(params.size(), 0), formats(params.size(), 0);
        std::vector<Oid> types(params.size(), 0);
        for (std::size_t i = 0; i < params.size(); ++i) {
            const Value& v = params[i];
            if (v.is_null()) continue;
            if (v.kind() == Value::Kind::blob) {
                Blob b = v.as_blob();
                holders[i].assign(b.begin(), b.end());
                formats[i] = 1;
                types[i] = 17;  // bytea
            } else {
                holders[i] = v.as_text();
            }
            values[i] = holders[i].data();
            lengths[i] = static_cast<int>(holders[i].size());
        }
        PGresult* res =
            params.empty()
                ? PQexecParams(conn_, text.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0)
                : PQexecParams(conn_, text.c_str(), static_cast<int>(params.size()), types.data(),
                               values.data(), lengths.data(), formats.data(), 0);
        return take(res);
    }

    void set_autocommit(bool on) override {
        if (on && in_transaction()) commit();
        autocommit_ = on;
    }
    bool autocommit() const override { return autocommit_; }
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
    // A session lent again is as a new one: DISCARD ALL drops its settings, prepared
    // statements, temporary tables and LISTENs. A connection the server has dropped fails here
    // and is closed by the pool.
    void reset_session() override {
        if (PQstatus(conn_) != CONNECTION_OK || PQtransactionStatus(conn_) != PQTRANS_IDLE)
            throw Error("the PostgreSQL connection cannot be reset");
        query("DISCARD ALL", {});
    }
    bool broken() const override { return PQstatus(conn_) == CONNECTION_BAD; }

private:
    void simple(const char* sql) { take(PQexec(conn_, sql)); }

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
};

void ignore_notice(void*, const char*) {}

}  // namespace

std::unique_ptr<Connection> open_postgres(const ServerLogin& login) {
    const std::string port = std::to_string(login.port);
    const std::string timeout = std::to_string(login.connect_timeout_s);
    std::vector<const char*> keys{"host",           "port", "user", "password", "connect_timeout",
                                  "client_encoding"};
    std::vector<const char*> values{login.host.c_str(),     port.c_str(),    login.user.c_str(),
                                    login.password.c_str(), timeout.c_str(), "UTF8"};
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

}  // namespace db

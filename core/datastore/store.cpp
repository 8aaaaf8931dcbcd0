// The back-end kind and the Store: what is the same for every back end. The connection rules
// of each back end live in store_sqlite.cpp, store_mysql.cpp, store_psql.cpp, store_mssql.cpp.
#include "datastore/store.h"

#include <fmt/format.h>

#include <utility>

namespace datastore {

// Deriving from std::invalid_argument lets callers that catch invalid_argument handle a bad
// setting too; the message quotes the rejected text.
UnknownKind::UnknownKind(std::string_view text)
    : std::invalid_argument(fmt::format(
          "unknown database back end '{}' (expected SQLITE, MYSQL, POSTGRES or MSSQL)", text)) {}

Kind parse_kind(std::string_view text) {
    // Each kind is tried against its kind_name, so the accepted texts are exactly those names. A
    // text matching none of the four falls through to the throw.
    for (Kind k : {Kind::sqlite, Kind::mysql, Kind::postgres, Kind::mssql})
        if (text == kind_name(k)) return k;
    throw UnknownKind(text);
}

// The setting texts are the dialects' names.
std::string_view kind_name(Kind kind) {
    // Because the name comes through dialect_of, changing a dialect's name also changes the
    // setting text that parse_kind accepts.
    return db::dialect_name(dialect_of(kind));
}

db::Dialect dialect_of(Kind kind) {
    switch (kind) {
        case Kind::sqlite:
            return db::Dialect::sqlite;
        case Kind::mysql:
            return db::Dialect::mysql;
        case Kind::postgres:
            return db::Dialect::postgres;
        case Kind::mssql:
            return db::Dialect::mssql;
    }
    // Reached only for a value cast into Kind outside the four enumerators, which is mapped to
    // sqlite rather than leaving the function without a return.
    return db::Dialect::sqlite;
}

// pooled_ is declared before conn_, so it is already initialised when conn_ takes the address of
// its connection.
Lease::Lease(db::Pool::Lease pooled) : pooled_(std::move(pooled)), conn_(&*pooled_) {}

// pooled_ stays empty, and the shared connection must outlive the Lease.
Lease::Lease(db::Connection& shared, std::unique_lock<std::mutex> held)
    : held_(std::move(held)), conn_(&shared) {}

// exchange nulls o.conn_, so the moved-from lease points at nothing.
Lease::Lease(Lease&& o) noexcept
    : held_(std::move(o.held_)),
      pooled_(std::move(o.pooled_)),
      conn_(std::exchange(o.conn_, nullptr)) {}

Lease& Lease::operator=(Lease&& o) noexcept {
    // Without this guard a self-move would give back its own connection and lock and then take
    // over the emptied members.
    if (this != &o) {
        // What this lease held goes back first: the connection, then its lock.
        pooled_ = db::Pool::Lease();
        conn_ = nullptr;
        held_ = std::unique_lock<std::mutex>();
        held_ = std::move(o.held_);
        pooled_ = std::move(o.pooled_);
        conn_ = std::exchange(o.conn_, nullptr);
    }
    return *this;
}

// Only SqliteRules overrides this; the server rules shown inherit the throw.
std::shared_ptr<MultiThread> ConnectionRules::sqlite_worker() {
    throw std::logic_error("a SQLite worker exists only on the SQLite back end");
}

Store::Store(Kind kind, db::Dialect dialect, std::string database, std::string sqlite_path,
             std::unique_ptr<ConnectionRules> rules)
    : kind_(kind),
      dialect_(dialect),
      database_(std::move(database)),
      sqlite_path_(std::move(sqlite_path)),
      rules_(std::move(rules)) {
    // A null rules object would make every lease dereference null, so it is refused at
    // construction.
    if (!rules_) throw std::invalid_argument("a Store needs its connection rules");
}

std::shared_ptr<Store> Store::sqlite(std::string path, std::string database) {
    // sqlite_rules takes its own copy of path before path is moved into the Store.
    auto rules = detail::sqlite_rules(path);
    return std::make_shared<Store>(Kind::sqlite, db::Dialect::sqlite, std::move(database),
                                   std::move(path), std::move(rules));
}

std::shared_ptr<Store> Store::mysql(std::shared_ptr<db::Pool> pool, std::string database) {
    if (!pool) throw std::invalid_argument("a MySQL store needs its pool");
    // database is copied into the rules here, before it is moved into the Store.
    auto rules = detail::mysql_rules(std::move(pool), database);
    return std::make_shared<Store>(Kind::mysql, db::Dialect::mysql, std::move(database), "",
                                   std::move(rules));
}

std::shared_ptr<Store> Store::postgres(std::shared_ptr<db::Pool> pool, std::string database) {
    if (!pool) throw std::invalid_argument("a PostgreSQL store needs its pool");
    // The rules get no database because these pool connections already sit on it.
    return std::make_shared<Store>(Kind::postgres, db::Dialect::postgres, std::move(database), "",
                                   detail::psql_rules(std::move(pool)));
}

std::shared_ptr<Store> Store::mssql(std::shared_ptr<db::Connection> connection,
                                    std::shared_ptr<std::mutex> lock, std::string database,
                                    db::Dialect dialect) {
    if (!connection) throw std::invalid_argument("a SQL Server store needs its connection");
    // A null lock is allowed: MssqlRules then makes a mutex of its own. The Store keeps the given
    // dialect, which may differ from dialect_of(Kind::mssql).
    auto rules = detail::mssql_rules(std::move(connection), std::move(lock), database, dialect);
    return std::make_shared<Store>(Kind::mssql, dialect, std::move(database), "", std::move(rules));
}

void Store::prepare_extension_handle() {
    // extension_ is replaced only after the rules return, so a throw leaves it unchanged. Each
    // call makes a new handle; on SQLite that is another worker, which the rules keep.
    extension_ = rules_->extension_handle();
}

}  // namespace datastore

#pragma once
// A fresh database with the system's schema on one back end, for the writer suites and the
// persistence benchmark: SQLite in a temporary file, PostgreSQL and MariaDB on the test
// servers (a database of its own, dropped at the end), and the ODBC path through the
// PostgreSQL ODBC driver. Server back ends read LUMORA_TEST_* from the environment; when
// they are absent, `skip_reason` says so.
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <random>
#include <string>

#include "datastore/db.h"
#include "datastore/schema.h"
#include "datastore/store.h"
#include "persistence/dbupdate.h"

namespace persistence::testing {

enum class Kind { sqlite, postgres, mariadb, odbc };

inline const char* kind_name(Kind k) {
    switch (k) {
        case Kind::sqlite:
            return "SQLite";
        case Kind::postgres:
            return "PostgreSQL";
        case Kind::mariadb:
            return "MariaDB";
        case Kind::odbc:
            return "ODBC";
    }
    return "?";
}

// How GoogleTest shows a back-end parameter (test listings and failures).
inline void PrintTo(Kind k, std::ostream* os) {
    *os << kind_name(k);
}

inline std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

inline constexpr const char* test_broker_ip = "10.1.2.3";

class TestDatabase {
public:
    explicit TestDatabase(Kind kind, bool payload_to_db = true)
        : kind_(kind), payload_(payload_to_db) {
        std::random_device rd;
        name_ = fmt::format("lumora_t_{:08x}{:04x}", rd(), getpid() & 0xffff);
        switch (kind) {
            case Kind::sqlite: {
                dir_ = std::filesystem::temp_directory_path() / name_;
                std::filesystem::create_directories(dir_);
                path_ = (dir_ / "test.db").string();
                admin_ = datastore::db::open_sqlite(path_);
                admin_->execute("PRAGMA journal_mode=WAL");
                admin_->execute("pragma foreign_keys=ON;");
                break;
            }
            case Kind::postgres:
            case Kind::odbc: {
                if (env("LUMORA_TEST_PG_HOST").empty()) {
                    skip_reason_ = "LUMORA_TEST_PG_HOST is not set (no PostgreSQL test server)";
                    return;
                }
                if (kind == Kind::odbc && env("LUMORA_TEST_ODBCSYSINI").empty()) {
                    skip_reason_ = "LUMORA_TEST_ODBCSYSINI is not set (no ODBC driver list)";
                    return;
                }
                auto super = pg_login(env("LUMORA_TEST_PG_DB"));
                super.user = env("LUMORA_TEST_PG_SUPERUSER");
                super.password = env("LUMORA_TEST_PG_SUPERPASSWORD");
                auto c = datastore::db::open_postgres(super);
                c->execute(
                    fmt::format("CREATE DATABASE {} OWNER {}", name_, env("LUMORA_TEST_PG_USER")));
                created_ = true;
                admin_ = datastore::db::open_postgres(pg_login(name_));
                break;
            }
            case Kind::mariadb: {
                if (env("LUMORA_TEST_MY_HOST").empty()) {
                    skip_reason_ = "LUMORA_TEST_MY_HOST is not set (no MariaDB test server)";
                    return;
                }
                admin_ = datastore::db::open_mysql(my_login());
                admin_->execute("CREATE DATABASE " + name_);
                created_ = true;
                admin_->execute("use " + name_);
                break;
            }
        }
        const datastore::db::Dialect d = dialect();
        for (auto t : datastore::schema::all_tables())
            admin_->execute(datastore::schema::create_table(d, t));
        for (const auto& ix : datastore::schema::exchange_indexes(d)) admin_->execute(ix);
        for (const auto& ix : datastore::schema::console_indexes(d)) admin_->execute(ix);
        admin_->execute(
            "INSERT INTO customer_details (customer_email, customer_username) VALUES (?, ?)",
            {"admin@example.com", "admin"});
        admin_->execute(
            "INSERT INTO brokers (broker_ip, status, start_time, last_active_time) VALUES (?, 1, "
            "0, 0)",
            {test_broker_ip});
    }

    // A database an earlier run kept (its name, or the SQLite file's path), used as it is and
    // kept again at the end.
    TestDatabase(Kind kind, const std::string& kept) : kind_(kind), payload_(true), kept_(true) {
        name_ = kept;
        switch (kind) {
            case Kind::sqlite:
                path_ = kept;
                admin_ = datastore::db::open_sqlite(path_);
                break;
            case Kind::postgres:
            case Kind::odbc:
                admin_ = datastore::db::open_postgres(pg_login(name_));
                break;
            case Kind::mariadb:
                admin_ = datastore::db::open_mysql(my_login());
                admin_->execute("use " + name_);
                break;
        }
    }

    ~TestDatabase() {
        writer_.reset();
        store_.reset();
        pool_.reset();
        if (kept_) return;
        try {
            if (kind_ == Kind::sqlite) {
                admin_.reset();
                std::error_code ec;
                std::filesystem::remove_all(dir_, ec);
            } else if (created_ && (kind_ == Kind::postgres || kind_ == Kind::odbc)) {
                admin_.reset();
                auto super = pg_login(env("LUMORA_TEST_PG_DB"));
                super.user = env("LUMORA_TEST_PG_SUPERUSER");
                super.password = env("LUMORA_TEST_PG_SUPERPASSWORD");
                datastore::db::open_postgres(super)->execute(
                    fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", name_));
            } else if (created_) {
                admin_->execute("DROP DATABASE IF EXISTS " + name_);
            }
        } catch (const std::exception&) {
        }
    }

    const std::string& skip_reason() const { return skip_reason_; }
    // Leaves the database (or the SQLite file) in place at the end, for a look at its plans.
    void keep() { kept_ = true; }
    Kind kind() const { return kind_; }
    datastore::db::Dialect dialect() const {
        switch (kind_) {
            case Kind::sqlite:
                return datastore::db::Dialect::sqlite;
            case Kind::mariadb:
                return datastore::db::Dialect::mysql;
            default:
                return datastore::db::Dialect::postgres;
        }
    }
    // A connection of the test's own, for checks and set-up rows.
    datastore::db::Connection& admin() { return *admin_; }
    // The SQLite file (SQLite only) and the database's name on the server back ends.
    const std::string& path() const { return path_; }
    const std::string& name() const { return name_; }

    // The writer module of this back end, made at first use. `pool_limit` bounds the pool
    // of the server back ends.
    Writer& writer(std::size_t pool_limit = 30) {
        if (!writer_) writer_ = make_writer(pool_limit);
        return *writer_;
    }
    std::shared_ptr<datastore::db::Pool> pool() const { return pool_; }
    // The store the writer leases its connections from (made with the writer).
    std::shared_ptr<datastore::Store> store() const { return store_; }

    // A fresh connection of the kind the writer uses (for fault-injecting back ends).
    std::unique_ptr<datastore::db::Connection> open() {
        switch (kind_) {
            case Kind::sqlite:
                return datastore::db::open_sqlite(path_);
            case Kind::postgres:
                return datastore::db::open_postgres(pg_login(name_));
            case Kind::mariadb: {
                auto c = datastore::db::open_mysql(my_login());
                c->execute("use " + name_);
                return c;
            }
            case Kind::odbc:
                return open_odbc_connection();
        }
        return nullptr;
    }

    // Rows of a query on the test's own connection.
    std::vector<datastore::db::Row> rows(const std::string& sql,
                                         const datastore::db::Params& params = {}) {
        return admin_->query(sql, params).rows;
    }
    std::int64_t count(const std::string& sql, const datastore::db::Params& params = {}) {
        return rows(sql, params).at(0).integer(0);
    }

private:
    datastore::db::ServerLogin pg_login(const std::string& database) const {
        datastore::db::ServerLogin l;
        l.host = env("LUMORA_TEST_PG_HOST");
        l.port = std::atoi(env("LUMORA_TEST_PG_PORT").c_str());
        l.user = env("LUMORA_TEST_PG_USER");
        l.password = env("LUMORA_TEST_PG_PASSWORD");
        l.database = database;
        return l;
    }
    datastore::db::ServerLogin my_login() const {
        datastore::db::ServerLogin l;
        l.host = env("LUMORA_TEST_MY_HOST");
        l.port = std::atoi(env("LUMORA_TEST_MY_PORT").c_str());
        l.user = env("LUMORA_TEST_MY_USER");
        l.password = env("LUMORA_TEST_MY_PASSWORD");
        return l;
    }
    std::unique_ptr<datastore::db::Connection> open_odbc_connection() {
        setenv("ODBCSYSINI", env("LUMORA_TEST_ODBCSYSINI").c_str(), 1);
        auto l = pg_login(name_);
        return datastore::db::open_odbc(
            fmt::format("DRIVER={{PostgreSQL Unicode}};SERVER={};PORT={};DATABASE={};UID={};PWD={}",
                        l.host, l.port, l.database, datastore::db::odbc_attribute(l.user),
                        datastore::db::odbc_attribute(l.password)),
            datastore::db::Dialect::postgres);
    }

    std::unique_ptr<Writer> make_writer(std::size_t limit) {
        switch (kind_) {
            case Kind::sqlite:
                store_ = datastore::Store::sqlite(path_, "test.db");
                break;
            case Kind::postgres: {
                auto login = pg_login(name_);
                pool_ = std::make_shared<datastore::db::Pool>(
                    "test", [login] { return datastore::db::open_postgres(login); }, 1, limit,
                    false);
                store_ = datastore::Store::postgres(pool_, name_);
                break;
            }
            case Kind::mariadb: {
                auto login = my_login();
                pool_ = std::make_shared<datastore::db::Pool>(
                    "dbpool", [login] { return datastore::db::open_mysql(login); }, 1, limit,
                    false);
                store_ = datastore::Store::mysql(pool_, name_);
                break;
            }
            case Kind::odbc: {
                // The SQL Server path (one connection under its lock, no database selected)
                // through the PostgreSQL ODBC driver.
                store_ = datastore::Store::mssql(open_odbc_connection(), nullptr, "",
                                                 datastore::db::Dialect::postgres);
                break;
            }
        }
        return make_dbupdate(store_, payload_, test_broker_ip);
    }

    Kind kind_;
    bool payload_;
    std::string name_;
    std::string skip_reason_;
    bool created_ = false;
    bool kept_ = false;
    std::filesystem::path dir_;
    std::string path_;
    std::unique_ptr<datastore::db::Connection> admin_;
    std::shared_ptr<datastore::db::Pool> pool_;
    std::shared_ptr<datastore::Store> store_;
    std::unique_ptr<Writer> writer_;
};

}  // namespace persistence::testing

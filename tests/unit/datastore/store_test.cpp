// The Store, the one way to the database: the back-end kind parsed from the setting text, and
// each back end's lease (SQLite on a temporary file, the MariaDB and PostgreSQL test servers,
// the SQL Server rules over a connection that records what it is asked).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "datastore/store.h"
#include "test_env.h"

namespace {

using datastore::Kind;
using datastore::Lease;
using datastore::Store;

// An operation that fails half-way, after its lease was taken.
struct OperationFailed : std::runtime_error {
    OperationFailed() : std::runtime_error("operation failed") {}
};

// True when `lock` can be taken from another thread within a generous time: the lease that
// held it has let go.
bool free_from_another_thread(std::mutex& lock) {
    auto f = std::async(std::launch::async, [&] {
        for (int i = 0; i < 2000; ++i) {
            if (lock.try_lock()) {
                lock.unlock();
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    });
    return f.get();
}

bool held_against_another_thread(std::mutex& lock) {
    return std::async(std::launch::async,
                      [&] {
                          if (!lock.try_lock()) return true;
                          lock.unlock();
                          return false;
                      })
        .get();
}

TEST(BackEndKind, ParsedFromTheSettingTextOnly) {
    const struct {
        const char* text;
        Kind kind;
        datastore::db::Dialect dialect;
    } known[] = {{"SQLITE", Kind::sqlite, datastore::db::Dialect::sqlite},
                 {"MYSQL", Kind::mysql, datastore::db::Dialect::mysql},
                 {"POSTGRES", Kind::postgres, datastore::db::Dialect::postgres},
                 {"MSSQL", Kind::mssql, datastore::db::Dialect::mssql}};
    for (const auto& k : known) {
        EXPECT_EQ(datastore::parse_kind(k.text), k.kind) << k.text;
        EXPECT_EQ(datastore::kind_name(k.kind), k.text);
        EXPECT_EQ(datastore::dialect_of(k.kind), k.dialect) << k.text;
    }
    // The setting is compared exactly: another case, blanks or another product are no kind.
    for (const char* text :
         {"", "sqlite", "Postgres", " MYSQL", "MSSQL ", "ORACLE", "POSTGRESQL"}) {
        try {
            datastore::parse_kind(text);
            ADD_FAILURE() << "'" << text << "' was taken as a back end";
        } catch (const datastore::UnknownKind& e) {
            EXPECT_NE(std::string(e.what()).find("'" + std::string(text) + "'"), std::string::npos)
                << e.what();
        }
    }
}

// ---- SQLite ---------------------------------------------------------------------------------

class SqliteStore : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / test_env::unique_name("lumora_store_");
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string path() const { return (dir_ / "s.db").string(); }
    std::filesystem::path dir_;
};

TEST_F(SqliteStore, LeasesOneConnectionInTurnAndGivesItBackWhenTheOperationThrows) {
    auto store = Store::sqlite(path(), "s.db");
    EXPECT_EQ(store->kind(), Kind::sqlite);
    EXPECT_EQ(store->sqlite_path(), path());
    EXPECT_FALSE(std::filesystem::exists(path()));  // nothing is opened before the first lease
    datastore::db::Connection* first = nullptr;
    try {
        Lease c = store->lease();
        first = &*c;
        EXPECT_EQ(c->query("PRAGMA journal_mode").rows.at(0).text(0), "wal");
        EXPECT_EQ(c->query("PRAGMA foreign_keys").rows.at(0).integer(0), 1);
        c->execute("CREATE TABLE t (v INTEGER)");
        throw OperationFailed();
    } catch (const OperationFailed&) {
    }
    // Another thread gets the connection: the failed operation let go of it.
    auto other = std::async(std::launch::async, [&] {
        Lease c = store->lease();
        c->execute("INSERT INTO t VALUES (1)");
        return &*c;
    });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(other.get(), first);  // the same connection, kept open

    // While one lease is out, a second waits for it.
    std::promise<void> taken, release;
    auto holder = std::async(std::launch::async, [&] {
        Lease c = store->lease();
        taken.set_value();
        release.get_future().wait();
        c->execute("INSERT INTO t VALUES (2)");
    });
    taken.get_future().wait();
    auto waiter = std::async(std::launch::async, [&] {
        Lease c = store->lease();
        return c->query("SELECT COUNT(*) FROM t").rows.at(0).integer(0);
    });
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    release.set_value();
    holder.get();
    EXPECT_EQ(waiter.get(), 2);
}

TEST_F(SqliteStore, AFileThatCannotBeOpenedFailsEveryLeaseWithoutHoldingOn) {
    auto store = Store::sqlite((dir_ / "missing" / "s.db").string(), "s.db");
    for (int i = 0; i < 2; ++i) {
        auto f = std::async(std::launch::async, [&] { store->lease(); });
        ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_THROW(f.get(), datastore::db::Error);
    }
}

TEST_F(SqliteStore, WorkersAreOnTheSameFileWithForeignKeysOn) {
    auto store = Store::sqlite(path(), "s.db");
    {
        Lease c = store->lease();
        c->execute("CREATE TABLE t (v INTEGER)");
        c->execute("INSERT INTO t VALUES (7)");
    }
    auto worker = store->sqlite_worker();
    ASSERT_EQ(worker->wait_ready(), "");
    EXPECT_EQ(worker->select("PRAGMA foreign_keys").next()->integer(0), 1);
    EXPECT_EQ(worker->select("SELECT v FROM t").next()->integer(0), 7);
    store->prepare_extension_handle();
    ASSERT_TRUE(store->extension_handle().worker);
    EXPECT_NE(store->extension_handle().worker, worker);  // a worker of its own
    EXPECT_FALSE(store->extension_handle().connection);
}

// ---- SQL Server rules, over a connection that records its statements ------------------------

class RecordingConnection final : public datastore::db::Connection {
public:
    explicit RecordingConnection(std::mutex& lock) : lock_(lock) {}
    datastore::db::Dialect dialect() const override { return datastore::db::Dialect::mssql; }
    datastore::db::Result query(std::string_view sql, const datastore::db::Params&) override {
        // Every statement must run while the connection's lock is held by its user.
        held_each_time = held_each_time && held_against_another_thread(lock_);
        statements.emplace_back(sql);
        if (fail_use && sql.starts_with("use "))
            throw datastore::db::Error("database not found", "08004");
        return {};
    }
    void set_autocommit(bool) override {}
    bool autocommit() const override { return true; }
    void commit() override {}
    void rollback() override {}
    bool in_transaction() const override { return false; }

    std::vector<std::string> statements;
    bool fail_use = false;
    bool held_each_time = true;

private:
    std::mutex& lock_;
};

TEST(SqlServerStore, EveryLeaseHoldsTheLockAndSelectsTheDatabaseAndLetsGoOnEveryPath) {
    auto lock = std::make_shared<std::mutex>();
    auto conn = std::make_shared<RecordingConnection>(*lock);
    auto store = Store::mssql(conn, lock, "lum]db");
    EXPECT_EQ(store->kind(), Kind::mssql);
    EXPECT_EQ(store->dialect(), datastore::db::Dialect::mssql);
    {
        Lease c = store->lease();
        EXPECT_EQ(&*c, conn.get());
        EXPECT_TRUE(held_against_another_thread(*lock));
        c->query("SELECT 1");
    }
    EXPECT_TRUE(free_from_another_thread(*lock));
    try {
        Lease c = store->lease();
        c->query("SELECT 2");
        throw OperationFailed();
    } catch (const OperationFailed&) {
    }
    EXPECT_TRUE(free_from_another_thread(*lock));
    // A selection that fails: the lease is refused and the lock let go.
    conn->fail_use = true;
    EXPECT_THROW(store->lease(), datastore::db::Error);
    EXPECT_TRUE(free_from_another_thread(*lock));
    EXPECT_TRUE(conn->held_each_time);
    const std::vector<std::string> expected{"use [lum]]db]", "SELECT 1", "use [lum]]db]",
                                            "SELECT 2", "use [lum]]db]"};
    EXPECT_EQ(conn->statements, expected);

    // A lease handed on keeps the lock until the last holder ends.
    conn->fail_use = false;
    {
        std::optional<Lease> outer;
        {
            Lease inner = store->lease();
            outer.emplace(std::move(inner));
        }
        EXPECT_TRUE(held_against_another_thread(*lock));
        EXPECT_EQ(&**outer, conn.get());
    }
    EXPECT_TRUE(free_from_another_thread(*lock));

    // The extensions share the connection and its lock.
    store->prepare_extension_handle();
    EXPECT_EQ(store->extension_handle().connection, conn);
    EXPECT_EQ(store->extension_handle().lock, lock);
    EXPECT_THROW(store->sqlite_worker(), std::logic_error);
}

// ---- MariaDB --------------------------------------------------------------------------------

TEST(MysqlStore, EveryLeaseSelectsTheDatabaseAndGoesBackToThePoolOnEveryPath) {
    auto login = test_env::login("MY");
    if (!login) GTEST_SKIP() << "LUMORA_TEST_MY_* not set: no MariaDB test server";
    login->database.clear();  // the pool's connections have none selected
    const std::string name = test_env::unique_name() + "`q";
    const std::string quoted = datastore::db::quote_identifier(datastore::db::Dialect::mysql, name);
    auto admin = datastore::db::open_mysql(*login);
    admin->execute("CREATE DATABASE " + quoted);
    auto pool = std::make_shared<datastore::db::Pool>(
        "dbpool", [l = *login] { return datastore::db::open_mysql(l); }, 1, 2, false);
    {
        auto store = Store::mysql(pool, name);
        EXPECT_EQ(store->kind(), Kind::mysql);
        // As the set-up does first: the extensions keep one connection for good, as it came
        // from the pool (none selected).
        store->prepare_extension_handle();
        ASSERT_TRUE(store->extension_handle().connection);
        EXPECT_TRUE(
            store->extension_handle().connection->query("SELECT DATABASE()").rows.at(0).is_null(0));
        EXPECT_EQ(pool->in_use(), 1u);

        datastore::db::Connection* first = nullptr;
        try {
            Lease c = store->lease();
            first = &*c;
            EXPECT_EQ(c->query("SELECT DATABASE()").rows.at(0).text(0), name);
            EXPECT_EQ(pool->in_use(), 2u);
            c->execute("use mysql");  // the operation selects another database, then fails
            throw OperationFailed();
        } catch (const OperationFailed&) {
        }
        EXPECT_EQ(pool->in_use(), 1u);
        {
            // The same pooled connection, selected again.
            Lease c = store->lease();
            EXPECT_EQ(&*c, first);
            EXPECT_EQ(c->query("SELECT DATABASE()").rows.at(0).text(0), name);
        }
        EXPECT_EQ(pool->in_use(), 1u);
    }
    // A database that cannot be selected refuses the lease, and the connection goes back.
    auto missing = Store::mysql(pool, name + "_gone");
    EXPECT_THROW(missing->lease(), datastore::db::Error);
    EXPECT_EQ(pool->in_use(), 1u);  // only the extensions' connection
    admin->execute("DROP DATABASE " + quoted);
}

// ---- PostgreSQL -----------------------------------------------------------------------------

TEST(PostgresStore, LeasesAreResetSessionsAndADroppedConnectionIsNotLentAgain) {
    auto login = test_env::login("PG");
    if (!login) GTEST_SKIP() << "LUMORA_TEST_PG_* not set: no PostgreSQL test server";
    auto pool = std::make_shared<datastore::db::Pool>(
        "dbpool", [l = *login] { return datastore::db::open_postgres(l); }, 1, 1, false);
    auto store = Store::postgres(pool, login->database);
    EXPECT_EQ(store->kind(), Kind::postgres);
    std::int64_t first_pid = 0;
    try {
        Lease c = store->lease();
        first_pid = c->query("SELECT pg_backend_pid()").rows.at(0).integer(0);
        EXPECT_EQ(c->query("SELECT current_database()").rows.at(0).text(0), login->database);
        c->execute("SET application_name = 'left_behind'");
        c->execute("CREATE TEMPORARY TABLE left_behind (i INTEGER)");
        c->set_autocommit(false);
        c->execute("INSERT INTO left_behind VALUES (1)");
        throw OperationFailed();
    } catch (const OperationFailed&) {
    }
    EXPECT_EQ(pool->in_use(), 0u);
    std::int64_t pid = 0;
    {
        // A pool of one: the next lease is only possible because the failed one went back. It
        // is the same server session, without anything the last operation left in it.
        Lease c = store->lease();
        pid = c->query("SELECT pg_backend_pid()").rows.at(0).integer(0);
        EXPECT_EQ(pid, first_pid);
        EXPECT_TRUE(c->autocommit());
        EXPECT_NE(c->query("SHOW application_name").rows.at(0).text(0), "left_behind");
        EXPECT_TRUE(
            c->query("SELECT 1 FROM pg_tables WHERE tablename = 'left_behind'").rows.empty());
    }
    // The server drops the session while it sits in the pool: the lease that finds it dead
    // fails, and the one after it gets a new session.
    datastore::db::open_postgres(*login)->execute("SELECT pg_terminate_backend(?)", {pid});
    try {
        Lease c = store->lease();
        c->query("SELECT 1");
    } catch (const datastore::db::Error&) {
    }
    EXPECT_EQ(pool->in_use(), 0u);
    Lease c = store->lease();
    EXPECT_NE(c->query("SELECT pg_backend_pid()").rows.at(0).integer(0), pid);
}

}  // namespace

// The SQLite worker: queue order, lazy select, transactions held until "commit",
// executemany's commits, and failed statements logged but not reported.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/log_capture.h"
#include "datastore/sqlite_worker.h"
#include "test_env.h"

using datastore::MultiThread;

namespace {

// Each test gets its own directory and database file. The worker sets WAL mode and foreign keys
// and creates table t before the test body runs.
class WorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() / test_env::unique_name("lumora_worker_");
        std::filesystem::create_directories(dir);
        path = (dir / "w.db").string();
        worker = std::make_unique<MultiThread>(path);
        // WAL lets committed_count read from a second connection while the worker holds an open
        // transaction, and that reader sees only committed rows.
        worker->execute("PRAGMA journal_mode=WAL");
        worker->execute("pragma foreign_keys=ON;");
        worker->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
    }
    void TearDown() override {
        // The worker is destroyed first so its queue finishes and the file is closed before the
        // directory is removed.
        worker.reset();
        std::filesystem::remove_all(dir);
    }
    // Count seen from another connection: only committed rows.
    std::int64_t committed_count() {
        auto other = datastore::db::open_sqlite(path, 100);
        return other->query("SELECT count(*) FROM t").rows.at(0).integer(0);
    }

    std::filesystem::path dir;
    std::string path;
    std::unique_ptr<MultiThread> worker;
};

TEST_F(WorkerTest, RunsInQueueOrderAndSelectSeesEarlierWrites) {
    // 200 inserts, then id 7 is renamed and ids 100 and above are deleted. The select, queued
    // last, must see 100 rows with ids 0 to 99.
    for (int i = 0; i < 200; ++i)
        worker->execute("INSERT INTO t (id, v) VALUES (?, ?)",
                        {i, std::string("v").append(std::to_string(i))});
    worker->execute("UPDATE t SET v = ? WHERE id = ?", {"changed", 7});
    worker->execute("DELETE FROM t WHERE id >= ?", {100});
    auto rows = worker->select("SELECT id, v FROM t ORDER BY id").all();
    ASSERT_EQ(rows.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(rows[static_cast<std::size_t>(i)].integer(0), i);
    EXPECT_EQ(rows[7].text(1), "changed");
}

TEST_F(WorkerTest, SelectIsQueuedAtItsFirstRead) {
    auto sel = worker->select("SELECT count(*) FROM t");
    worker->execute("INSERT INTO t (v) VALUES (?)", {"a"});
    worker->execute("INSERT INTO t (v) VALUES (?)", {"b"});
    // Read after the inserts were queued: the select runs after them.
    auto first = sel.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->integer(0), 2);
    EXPECT_FALSE(sel.next());  // the end-of-rows marker ends it
    EXPECT_FALSE(sel.next());  // and it stays ended
}

TEST_F(WorkerTest, RowsComeOneByOneThroughRangeFor) {
    worker->executemany("INSERT INTO t (id, v) VALUES (?, ?)",
                        {{1, "x"}, {2, datastore::db::Value()}, {3, "z"}});
    std::vector<std::string> seen;
    for (const auto& row : worker->select("SELECT v FROM t WHERE id > ? ORDER BY id", {0}))
        seen.push_back(row.is_null(0) ? "NULL" : row.text(0));
    EXPECT_EQ(seen, (std::vector<std::string>{"x", "NULL", "z"}));
}

TEST_F(WorkerTest, WritesStayInOneTransactionUntilCommit) {
    // Both inserts run but are not committed. Draining a select proves they have run, yet the
    // other connection still counts 0.
    worker->execute("INSERT INTO t (v) VALUES (?)", {"a"});
    worker->execute("INSERT INTO t (v) VALUES (?)", {"b"});
    worker->select("SELECT 1").all();  // both have run
    EXPECT_EQ(committed_count(), 0);
    // Another connection's write waits for the lock and then fails.
    {
        auto other = datastore::db::open_sqlite(path, 100);
        EXPECT_THROW(other->execute("INSERT INTO t (v) VALUES ('c')"), datastore::db::Error);
    }
    worker->commit();
    worker->select("SELECT 1").all();
    EXPECT_EQ(committed_count(), 2);
}

TEST_F(WorkerTest, ExecutemanyCommitsAfterEveryRow) {
    // The duplicate id 1 fails on its own. Rows 1 and 3 each commit as they run, giving a count of
    // 2, and no write lock is left open.
    worker->executemany("INSERT INTO t (id, v) VALUES (?, ?)", {{1, "a"}, {1, "dup"}, {3, "c"}});
    worker->select("SELECT 1").all();
    // The duplicate failed alone; the rows around it are committed.
    EXPECT_EQ(committed_count(), 2);
    auto other = datastore::db::open_sqlite(path, 100);
    EXPECT_NO_THROW(other->execute("INSERT INTO t (id, v) VALUES (9, 'free')"));  // no lock left
}

TEST_F(WorkerTest, DestroyingRunsWhatIsQueuedFirst) {
    // Nothing waits for these statements: only the worker's end can have run them.
    for (int i = 0; i < 500; ++i) worker->execute("INSERT INTO t (id, v) VALUES (?, ?)", {i, "q"});
    worker->commit();
    worker.reset();
    EXPECT_EQ(committed_count(), 500);
}

TEST_F(WorkerTest, FailedStatementIsLoggedWithItsTextButNotReported) {
    // The bad insert and the misspelled select are each logged with their SQL text and the
    // database's message, but the bound value never appears. The failing select yields no rows
    // instead of throwing, and the worker goes on to answer 41 + 1 = 42.
    LogCapture log{spdlog::level::trace};
    worker->execute("INSERT INTO no_such_table (v) VALUES (?)", {"secret-value-123"});
    auto rows = worker->select("SELEC broken syntax").all();
    EXPECT_TRUE(rows.empty());
    auto fine = worker->select("SELECT 41 + 1").all();
    ASSERT_EQ(fine.size(), 1u);
    EXPECT_EQ(fine[0].integer(0), 42);

    const std::string text = log.text();
    EXPECT_NE(text.find("error"), std::string::npos) << text;
    EXPECT_NE(text.find("INSERT INTO no_such_table (v) VALUES (?)"), std::string::npos) << text;
    EXPECT_NE(text.find("no such table: no_such_table"), std::string::npos) << text;
    EXPECT_NE(text.find("SELEC broken syntax"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret-value-123"), std::string::npos)
        << "parameter values must not be logged";
}

TEST_F(WorkerTest, RedundantCommitLogsNothing) {
    LogCapture log{spdlog::level::trace};
    // Commits with no open transaction must not log an error.
    worker->commit();
    worker->commit();
    worker->select("SELECT 1").all();
    EXPECT_EQ(log.text().find("error"), std::string::npos) << log.text();
}

TEST_F(WorkerTest, AnyThreadMayQueue) {
    std::vector<std::thread> threads;
    // Four threads each queue 50 inserts, so after commit the count is 4 × 50 = 200.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i)
                worker->execute("INSERT INTO t (v) VALUES (?)", {std::to_string(t)});
        });
    for (auto& th : threads) th.join();
    worker->commit();
    EXPECT_EQ(worker->select("SELECT count(*) FROM t").all().at(0).integer(0), 200);
}

TEST(WorkerOpen, UnopenableFileEndsSelectsAndTellsTheOwner) {
    LogCapture log{spdlog::level::trace};
    // With a path that cannot be opened, wait_ready returns non-empty error text. Later statements
    // are accepted without throwing, a select ends empty at once, and the log names the path.
    MultiThread w("/nonexistent-folder-lumora/x.db");
    EXPECT_FALSE(w.wait_ready().empty());
    w.execute("CREATE TABLE a (v INTEGER)");
    EXPECT_TRUE(w.select("SELECT 1").all().empty());  // ends at once, never waits for ever
    EXPECT_NE(log.text().find("/nonexistent-folder-lumora/x.db"), std::string::npos);
}

TEST(WorkerOpen, GoodFileIsReady) {
    const auto dir =
        std::filesystem::temp_directory_path() / test_env::unique_name("lumora_worker_ok_");
    std::filesystem::create_directories(dir);
    {
        MultiThread w((dir / "ok.db").string());
        // An empty string from wait_ready means the file opened, and the file still exists after
        // the worker is gone.
        EXPECT_EQ(w.wait_ready(), "");
    }
    EXPECT_TRUE(std::filesystem::exists(dir / "ok.db"));
    std::filesystem::remove_all(dir);
}

}  // namespace

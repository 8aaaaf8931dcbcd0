// A database with no room to write: the back ends' own failures are told apart from refusals
// for good, and the event writer keeps what it could not write, logs it once a minute and
// writes it once when there is room again.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "common/log_capture.h"
#include "persistence/consumer.h"
#include "persistence/exchange_codes.h"
#include "test_database.h"

namespace persistence {
namespace {

using testing::Kind;
using testing::TestDatabase;

// The failure `fn` throws (none: it did not fail).
template <class Fn>
std::optional<datastore::db::Error> failure_of(Fn&& fn) {
    // Any other exception type passes through; only a datastore::db::Error is caught and returned,
    // so an empty result means fn ran to its end.
    try {
        fn();
    } catch (const datastore::db::Error& e) {
        return e;
    }
    return std::nullopt;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    // The search resumes one character after each match, so overlapping matches count: "aa" occurs
    // twice in "aaa".
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Real failures of the drivers: a file at its size limit (SQLite's page limit, a MariaDB
// MEMORY table at its bound) is passing, a constraint is not.
TEST(StorageFull, FullDatabasesArePassingFailuresConstraintsAreNot) {
    const std::string payload(4000, 'x');
    {
        TestDatabase db(Kind::sqlite);
        datastore::db::Connection& c = db.admin();
        c.execute("CREATE TABLE filled (id INTEGER PRIMARY KEY, v TEXT)");
        const auto pages = c.query("PRAGMA page_count").rows.at(0).integer(0);
        // The file may grow by two pages only, so the 4000-byte rows run out of room long before
        // the loop's 100 inserts end.
        c.execute(fmt::format("PRAGMA max_page_count = {}", pages + 2));
        auto full = failure_of([&] {
            for (int i = 0; i < 100; ++i) c.execute("INSERT INTO filled (v) VALUES (?)", {payload});
        });
        ASSERT_TRUE(full);
        EXPECT_EQ(full->origin(), datastore::db::Dialect::sqlite);
        EXPECT_TRUE(is_storage_full(*full)) << full->what();
        EXPECT_TRUE(is_transient(*full)) << full->what();
        // Row id 1 already exists from the loop's first insert, so this fails on the primary key,
        // a refusal that is neither full nor passing.
        auto refused =
            failure_of([&] { c.execute("INSERT INTO filled (id, v) VALUES (1, 'again')"); });
        ASSERT_TRUE(refused);
        EXPECT_FALSE(is_storage_full(*refused)) << refused->what();
        EXPECT_FALSE(is_transient(*refused)) << refused->what();
    }
    TestDatabase db(Kind::mariadb);
    // The SQLite checks above have already run when no MariaDB server can be reached and the rest
    // is skipped.
    if (!db.skip_reason().empty()) GTEST_SKIP() << db.skip_reason();
    datastore::db::Connection& c = db.admin();
    // A 64 KiB bound on MEMORY tables: 1000 rows of 4000 bytes would need about 4 MB, so an insert
    // fails within the loop.
    c.execute("SET SESSION max_heap_table_size = 65536");
    c.execute(
        "CREATE TABLE filled (id INT PRIMARY KEY AUTO_INCREMENT, v VARCHAR(4000)) ENGINE=MEMORY");
    auto full = failure_of([&] {
        for (int i = 0; i < 1000; ++i) c.execute("INSERT INTO filled (v) VALUES (?)", {payload});
    });
    ASSERT_TRUE(full);
    EXPECT_EQ(full->origin(), datastore::db::Dialect::mysql);
    EXPECT_EQ(full->sqlstate(), "HY000");  // too coarse to tell a full table by
    EXPECT_TRUE(is_storage_full(*full)) << full->what();
    EXPECT_TRUE(is_transient(*full)) << full->what();
    c.execute("CREATE TABLE keyed (id INT PRIMARY KEY)");
    c.execute("INSERT INTO keyed (id) VALUES (1)");
    auto refused = failure_of([&] { c.execute("INSERT INTO keyed (id) VALUES (1)"); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->origin(), datastore::db::Dialect::mysql);
    EXPECT_FALSE(is_storage_full(*refused)) << refused->what();
    EXPECT_FALSE(is_transient(*refused)) << refused->what();
}

TEST(StorageFull, KeptLoggedOnceAMinuteAndWrittenOnceThereIsRoom) {
    TestDatabase db(Kind::sqlite);
    LogCapture log;
    auto clock = std::make_shared<base::ManualClock>();
    base::set_clock(clock);
    // Resets the process clock on every way out of the test, including an ASSERT's early return.
    struct RestoreClock {
        ~RestoreClock() { base::set_clock(nullptr); }
    } restore;
    Writer& writer = db.writer();
    // The client's row is written while the file can still grow.
    ASSERT_EQ(writer.setconnclientmap({{"dev-full", 0, 2, 1000, "127.0.0.1", 60, 4, "None"}}),
              StepResult::done);
    // The writer's own connection may grow the file no further.
    const auto limit = [&](std::int64_t extra) {
        // Caps the writer's store's own connection at its current page count plus extra; limit(0)
        // allows no growth at all.
        datastore::Lease lease = db.store()->lease();
        const auto pages = (*lease).query("PRAGMA page_count").rows.at(0).integer(0);
        (*lease).execute(fmt::format("PRAGMA max_page_count = {}", pages + extra));
    };
    limit(0);

    EventWriter ew(&writer);
    const auto codes = *received_insert_codes(1);
    // Rows go into the batch directly, each with its own pkt_id i, so the distinct count below
    // shows whether each was written once.
    for (int i = 1; i <= 50; ++i)
        ew.batch().recvlog.push_back(
            {i, "dev-full", "full/t", fmt::format("{}:{}", i, std::string(4000, 'x')), 1, 0,
             codes.confirmation_type, codes.status, 2000, codes.send_or_recv, "None"});
    const std::string line = "nothing written, kept for the next flush";
    const auto retry = [&] {
        // Sleeping past retry_in, with a 20 ms margin, makes each flush attempt the write instead
        // of waiting out the retry delay.
        std::this_thread::sleep_for(ew.retry_in() + std::chrono::milliseconds(20));
        ew.flush();
    };
    ew.flush();
    ASSERT_TRUE(ew.kept());
    EXPECT_EQ(count_of(log.text(), line), 1u);
    EXPECT_NE(log.text().find("database or disk is full"), std::string::npos) << log.text();
    retry();
    retry();
    EXPECT_TRUE(ew.kept());
    // The two attempts in the same minute fail quietly; the manual clock has not moved.
    EXPECT_EQ(count_of(log.text(), line), 1u) << "logged at every attempt";
    // Past the minute, the next failure logs again and reports the two quiet attempts since the
    // first line.
    clock->advance(std::chrono::seconds(61));
    retry();
    EXPECT_TRUE(ew.kept());
    EXPECT_EQ(count_of(log.text(), line), 2u);
    EXPECT_NE(log.text().find("(2 more failed attempts since the last line)"), std::string::npos)
        << log.text();
    // A failed flush leaves none of the 50 rows behind and drops nothing.
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM received_messages"), 0);
    EXPECT_EQ(count_of(log.text(), "dropped"), 0u) << log.text();

    limit(1000000);
    // With room again, one flush writes the kept batch: 50 rows, none twice.
    retry();
    EXPECT_FALSE(ew.kept());
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM received_messages"), 50);
    EXPECT_EQ(db.count("SELECT COUNT(DISTINCT pkt_id) FROM received_messages"), 50);
    EXPECT_NE(log.text().find("written again after a passing failure"), std::string::npos)
        << log.text();
    // The ring buffer keeps the last 200 lines; they are shown only when a check failed.
    if (HasFailure()) std::cerr << "log:\n" << log.text();
}

}  // namespace
}  // namespace persistence

// The cluster heartbeat on the shared database, on every back end the tests can reach: peers
// that fall silent are set down once MONITOR_INTERVAL has passed on the (driven) clock, the
// clients still connected at them are disconnected, and this broker keeps itself active.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <thread>

#include "base/clock.h"
#include "base/logging.h"
#include "common/log_capture.h"
#include "test_database.h"

namespace persistence {
namespace {

using namespace std::chrono_literals;
using testing::Kind;
using testing::test_broker_ip;
using testing::TestDatabase;

constexpr int interval_s = 30;  // MONITOR_INTERVAL of the tests

class HeartbeatTest : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        base::set_clock(clock_);
        db_ = std::make_unique<TestDatabase>(GetParam());
        if (!db_->skip_reason().empty()) GTEST_SKIP() << db_->skip_reason();
        db_->writer();  // makes the store
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << "log:\n" << log_.text();
        base::set_clock(nullptr);
    }

    std::int64_t now_ms() const { return base::epoch_ms(); }
    // A peer's row as its own heartbeat leaves it, `age` ago.
    void peer(const std::string& ip, std::chrono::milliseconds age, int status = 1) {
        db_->admin().execute(
            "INSERT INTO brokers (broker_ip, status, start_time, last_active_time) VALUES (?, ?, "
            "?, ?)",
            {ip, status, now_ms() - age.count(), now_ms() - age.count()});
    }
    void client(const std::string& id, const std::string& broker_ip, int connect_status) {
        db_->admin().execute(
            "INSERT INTO customer_x_clients (customer_id, broker_ip, client_id, device_name, "
            "clean_session, connect_status, ip, version) VALUES (1, ?, ?, ?, 0, ?, '127.0.0.1', "
            "4)",
            {broker_ip, id, id, connect_status});
    }
    std::int64_t status_of(const std::string& ip) {
        return db_->count("SELECT status FROM brokers WHERE broker_ip = ?", {ip});
    }
    std::int64_t connect_status_of(const std::string& id) {
        return db_->count("SELECT connect_status FROM customer_x_clients WHERE client_id = ?",
                          {id});
    }
    std::set<std::string> pass() { return db_->writer().monitor_broker_status(interval_s); }

    std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>(
        base::Clock::time_point{std::chrono::seconds{1'900'000'000}});
    LogCapture log_;
    std::unique_ptr<TestDatabase> db_;
};

TEST_P(HeartbeatTest, SilentPeerIsSetDownWithItsConnectedClientsOnlyAfterTheInterval) {
    peer("10.0.0.2", 0ms);
    peer("10.0.0.3", 0ms);
    client("at-2-connected", "10.0.0.2", 2);
    client("at-2-pending", "10.0.0.2", 1);
    client("at-3-connected", "10.0.0.3", 2);
    client("ours-connected", test_broker_ip, 2);

    EXPECT_EQ(pass(), (std::set<std::string>{"10.0.0.2", "10.0.0.3"}));
    EXPECT_EQ(
        db_->count("SELECT last_active_time FROM brokers WHERE broker_ip = ?", {test_broker_ip}),
        now_ms());

    // 10.0.0.3 goes on beating; 10.0.0.2 falls silent. At exactly the interval it still counts.
    clock_->advance(std::chrono::seconds{interval_s});
    db_->admin().execute("UPDATE brokers SET last_active_time = ? WHERE broker_ip = ?",
                         {now_ms(), "10.0.0.3"});
    EXPECT_EQ(pass(), (std::set<std::string>{"10.0.0.2", "10.0.0.3"}));
    EXPECT_EQ(status_of("10.0.0.2"), 1);
    EXPECT_EQ(connect_status_of("at-2-connected"), 2);

    clock_->advance(1ms);
    EXPECT_EQ(pass(), (std::set<std::string>{"10.0.0.3"}));
    EXPECT_EQ(status_of("10.0.0.2"), 0);
    EXPECT_EQ(status_of("10.0.0.3"), 1);
    EXPECT_EQ(connect_status_of("at-2-connected"), 0);
    EXPECT_EQ(connect_status_of("at-2-pending"), 1);  // only connect state 2 is changed
    EXPECT_EQ(connect_status_of("at-3-connected"), 2);
    EXPECT_EQ(connect_status_of("ours-connected"), 2);
    EXPECT_EQ(status_of(test_broker_ip), 1);

    // The peer's own heartbeat brings it back at the next pass.
    db_->admin().execute("UPDATE brokers SET status = 1, last_active_time = ? WHERE broker_ip = ?",
                         {now_ms(), "10.0.0.2"});
    EXPECT_EQ(pass(), (std::set<std::string>{"10.0.0.2", "10.0.0.3"}));
}

TEST_P(HeartbeatTest, OwnRowIsNeverSetDownAndIsWrittenAgainWhenMissing) {
    db_->admin().execute("UPDATE brokers SET status = 0, last_active_time = 0");
    client("ours", test_broker_ip, 2);
    EXPECT_TRUE(pass().empty());
    EXPECT_EQ(status_of(test_broker_ip), 1);
    EXPECT_EQ(connect_status_of("ours"), 2);

    // Passes without the clock moving change nothing and fail nothing.
    EXPECT_TRUE(pass().empty());
    EXPECT_EQ(log_.text().find("ERROR"), std::string::npos) << log_.text();

    db_->admin().execute("DELETE FROM customer_x_clients");
    db_->admin().execute("DELETE FROM brokers");
    peer("10.0.0.9", 0ms);
    EXPECT_EQ(pass(), (std::set<std::string>{"10.0.0.9"}));
    EXPECT_EQ(status_of(test_broker_ip), 1);
    EXPECT_EQ(
        db_->count("SELECT last_active_time FROM brokers WHERE broker_ip = ?", {test_broker_ip}),
        now_ms());
}

TEST_P(HeartbeatTest, ABrokerSetDownByAPeerSeesItAndRestoresOnlyItsOwnDisconnectedRows) {
    bool failed = false, was_down = true;
    db_->writer().monitor_broker_status(interval_s, &failed, &was_down);
    EXPECT_FALSE(was_down);

    // A peer found this broker silent: its row is down and its connected clients with it.
    db_->admin().execute("UPDATE brokers SET status = 0 WHERE broker_ip = ?", {test_broker_ip});
    peer("10.0.0.2", 0ms);
    client("still-here", test_broker_ip, 0);
    client("pending-here", test_broker_ip, 1);
    client("moved-away", "10.0.0.2", 2);
    client("gone-here", test_broker_ip, 0);
    db_->writer().monitor_broker_status(interval_s, &failed, &was_down);
    EXPECT_TRUE(was_down);
    EXPECT_FALSE(failed);
    EXPECT_EQ(status_of(test_broker_ip), 1);
    db_->writer().monitor_broker_status(interval_s, &failed, &was_down);
    EXPECT_FALSE(was_down);  // told once, by the pass that set it active again

    // Only the rows at this broker that were set disconnected come back; "gone-here" is not
    // connected at the engine, so it is not named.
    EXPECT_EQ(db_->writer().restore_connected_clients(
                  {"still-here", "pending-here", "moved-away", "unknown"}),
              1);
    EXPECT_EQ(connect_status_of("still-here"), 2);
    EXPECT_EQ(connect_status_of("pending-here"), 1);
    EXPECT_EQ(connect_status_of("moved-away"), 2);
    EXPECT_EQ(connect_status_of("gone-here"), 0);
    EXPECT_EQ(db_->writer().restore_connected_clients({}), 0);
}

// A peer sets this broker down while this broker's beat is under way: the beat has read its
// row active, and the peer's update commits before the beat writes. The set-down is seen (by
// that beat, or where the back end's update skips a row it read otherwise, by the next one)
// and the clients restored; never written over with "active" unseen.
TEST_P(HeartbeatTest, ASetDownThatCommitsDuringTheBeatIsSeen) {
    // PostgreSQL shows a statement waiting for a row lock reliably (pg_stat_activity); SQLite
    // has one writer at a time.
    if (GetParam() != Kind::postgres) GTEST_SKIP() << "needs PostgreSQL's view of lock waits";
    // The peer's update, left open so that it holds the row.
    auto peer_side = db_->open();
    peer_side->set_autocommit(false);
    peer_side->execute("UPDATE brokers SET status = 0 WHERE broker_ip = ?", {test_broker_ip});
    bool failed = false, was_down = false;
    std::thread beat([&] { db_->writer().monitor_broker_status(interval_s, &failed, &was_down); });
    // The beat's write waits for the row: the peer commits then.
    const std::string waiting =
        "SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND query LIKE "
        "'UPDATE brokers%'";
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (db_->count(waiting) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    const bool blocked = db_->count(waiting) > 0;
    peer_side->commit();
    beat.join();
    ASSERT_TRUE(blocked) << "the beat never waited for the peer's update";
    EXPECT_FALSE(failed);
    bool seen_next = false;
    db_->writer().monitor_broker_status(interval_s, &failed, &seen_next);
    EXPECT_NE(was_down, seen_next) << "seen once, by one of the two beats";
    EXPECT_EQ(status_of(test_broker_ip), 1);
}

TEST_P(HeartbeatTest, PeersDownAlreadyAreNotCountedAgainAndAFailureGivesTheEmptySet) {
    peer("10.0.0.4", std::chrono::seconds{interval_s * 10}, 0);
    peer("10.0.0.5", std::chrono::seconds{interval_s * 10}, 1);
    EXPECT_TRUE(pass().empty());
    EXPECT_EQ(status_of("10.0.0.5"), 0);

    bool failed = true;
    EXPECT_TRUE(db_->writer().monitor_broker_status(interval_s, &failed).empty());
    EXPECT_FALSE(failed);  // no peer is no failure

    // A broken table: the pass fails, is logged, and gives no peers, told as a failure.
    db_->admin().execute("ALTER TABLE brokers RENAME TO brokers_gone");
    EXPECT_TRUE(db_->writer().monitor_broker_status(interval_s, &failed).empty());
    EXPECT_TRUE(failed);
    EXPECT_NE(log_.text().find("brokers"), std::string::npos) << log_.text();
}

INSTANTIATE_TEST_SUITE_P(Backends, HeartbeatTest,
                         ::testing::Values(Kind::sqlite, Kind::postgres, Kind::mariadb),
                         [](const auto& info) {
                             return std::string(testing::kind_name(info.param));
                         });

}  // namespace
}  // namespace persistence

// The stored-message delivery against real databases, one suite on every back end. Rows are
// filed through the writer as the event writer files them; the broker object is a recorder
// whose answers the test sets; the process clock is a ManualClock, so a pass sees the time the
// test gives it and the 90-second interval is never waited for.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <condition_variable>
#include <iostream>
#include <set>
#include <thread>

#include "base/clock.h"
#include "base/logging.h"
#include "common/log_capture.h"
#include "persistence/exchange_codes.h"
#include "persistence/message_delivery.h"
#include "test_database.h"

namespace persistence {
namespace {

using testing::Kind;
using testing::TestDatabase;
using enum mqtt::PacketType;

// The number of a packet type, as the recorder keeps the commands' kinds.
std::string kind_of(mqtt::PacketType type) {
    return std::to_string(static_cast<int>(type));
}

constexpr std::int64_t t0 = 1'750'000'000'000;  // when the process under test started
constexpr std::int64_t interval_ms = delivery_interval.count();

struct Call {
    std::string kind;  // "publish" or the ack type's number
    std::string client;
    std::string topic, message;
    int qos = 0, packet_id = 0, dup = 0;
    std::optional<std::string> properties;
};

// The broker object: records every command; answers 1 unless told otherwise for a client.
class Recorder final : public commands::ResendCommands {
public:
    std::optional<int> private_publish(const std::string&, const std::string& clientid,
                                       const std::string& topic, const std::string& message,
                                       int qos, int, int packetid, int dup,
                                       const std::optional<std::string>& properties) override {
        return record({"publish", clientid, topic, message, qos, packetid, dup, properties});
    }
    std::optional<int> private_ack(const std::string&, const std::string& clientid, int pktid,
                                   mqtt::PacketType acktype) override {
        return record({kind_of(acktype), clientid, "", "", 0, pktid, 0, std::nullopt});
    }
    // The engine's session holds the exchanges of the packet ids given to held(); nullopt for
    // a client whose engine cannot tell (held() never called for it).
    std::optional<int> holds_in_flight(const std::string& clientid, const std::string&,
                                       const std::string&, int pktid, bool) override {
        std::lock_guard lk(mutex_);
        auto it = held_.find(clientid);
        if (it == held_.end()) return std::nullopt;
        return it->second.count(pktid) ? 1 : 0;
    }
    void held(const std::string& client, std::set<int> pktids) {
        std::lock_guard lk(mutex_);
        held_[client] = std::move(pktids);
    }
    std::optional<int> stored_messages_sent(const std::string& clientid) override {
        std::lock_guard lk(mutex_);
        handed_over_.emplace_back(clientid, calls_.size());
        return 1;
    }
    // stored_messages_sent calls: the client, and how many commands had come before it.
    std::vector<std::pair<std::string, std::size_t>> handed_over() {
        std::lock_guard lk(mutex_);
        return handed_over_;
    }
    void answer(const std::string& client, std::optional<int> a) {
        std::lock_guard lk(mutex_);
        answers_[client] = a;
    }
    std::vector<Call> take() {
        std::lock_guard lk(mutex_);
        return std::exchange(calls_, {});
    }
    bool wait_for_calls(std::size_t n) {
        std::unique_lock lk(mutex_);
        return cv_.wait_for(lk, std::chrono::seconds(60), [&] { return calls_.size() >= n; });
    }

private:
    std::optional<int> record(Call c) {
        std::lock_guard lk(mutex_);
        auto it = answers_.find(c.client);
        calls_.push_back(std::move(c));
        cv_.notify_all();
        return it == answers_.end() ? std::optional<int>(1) : it->second;
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Call> calls_;
    std::vector<std::pair<std::string, std::size_t>> handed_over_;
    std::map<std::string, std::optional<int>> answers_;
    std::map<std::string, std::set<int>> held_;
};

MessageEntry sent_entry(const std::string& client, int qos, int pkt, bool written,
                        std::int64_t time, const std::string& msg = "m",
                        std::optional<std::string> props = "None") {
    auto c = *sent_insert_codes(qos, written ? 1 : 0);
    return MessageEntry{pkt,      client, "dev/t",        msg,  qos, 0, c.confirmation_type,
                        c.status, time,   c.send_or_recv, props};
}

MessageEntry received_entry(const std::string& client, int qos, int pkt, std::int64_t time) {
    auto c = *received_insert_codes(qos);
    return MessageEntry{pkt,      client, "dev/in",       "r",   qos, 0, c.confirmation_type,
                        c.status, time,   c.send_or_recv, "None"};
}

MessageAckEntry ack_entry(const std::string& client, int pkt, mqtt::PacketType type, int direction,
                          int success, std::int64_t time) {
    auto t = *map_ack(type, static_cast<mqtt::AckDirection>(direction),
                      success == 1 ? mqtt::AckStatus::done : mqtt::AckStatus::failed);
    return MessageAckEntry{t.codes.confirmation_type, t.codes.status, time,
                           t.codes.send_or_recv,      client,         pkt};
}

class DeliveryTest : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        db_ = std::make_unique<TestDatabase>(GetParam());
        if (!db_->skip_reason().empty()) GTEST_SKIP() << db_->skip_reason();
        clock_ = std::make_shared<base::ManualClock>(at(t0 + 1000));
        base::set_clock(clock_);
        db_->writer();  // makes the store
        kind_ = datastore::Kind::sqlite;
        switch (GetParam()) {
            case Kind::sqlite:
                kind_ = datastore::Kind::sqlite;
                break;
            case Kind::postgres:
                kind_ = datastore::Kind::postgres;
                break;
            case Kind::mariadb:
                kind_ = datastore::Kind::mysql;
                break;
            case Kind::odbc:
                kind_ = datastore::Kind::mssql;
                break;
        }
        delivery_ = std::make_unique<MessageDelivery>(db_->store(), message_delivery_for(kind_), t0,
                                                      testing::test_broker_ip);
        setbrokerobject(&broker_);
    }
    void TearDown() override {
        setbrokerobject(nullptr);
        base::set_clock(nullptr);
        if (HasFailure()) std::cerr << "log:\n" << log_.text();
    }
    static base::Clock::time_point at(std::int64_t ms) {
        return base::Clock::time_point(std::chrono::milliseconds(ms));
    }
    void now(std::int64_t ms) { clock_->set(at(ms)); }

    Writer& w() { return db_->writer(); }
    void connect(const std::string& id, int clean = 0, int version = 4, int state = 2) {
        ASSERT_EQ(w().setconnclientmap(
                      {ClientEntry{id, clean, state, t0, "127.0.0.1", 60, version, "{}"}}),
                  StepResult::done);
    }
    void file_sent(const std::vector<MessageEntry>& e) {
        ASSERT_EQ(w().setsentmap(e), StepResult::done);
    }
    std::int64_t last_id(const std::string& table) {
        return db_->count("SELECT MAX(msg_id) FROM " + table);
    }
    struct State {
        Codes codes;
        std::int64_t timestamp, pkt_id;
        bool operator==(const State&) const = default;
    };
    State state(const std::string& table, std::int64_t msg_id) {
        auto r =
            db_->rows("SELECT confirmation_type, status, send_or_recv, timestamp, pkt_id FROM " +
                          table + " WHERE msg_id = ?",
                      {msg_id});
        if (r.size() != 1) return {{-1, -1, -1}, -1, -1};
        return {
            {r[0].integer(0), r[0].integer(1), r[0].integer(2)}, r[0].integer(3), r[0].integer(4)};
    }
    Codes codes(const std::string& table, std::int64_t msg_id) {
        return state(table, msg_id).codes;
    }
    std::int64_t rows_of(const std::string& table) {
        return db_->count("SELECT COUNT(*) FROM " + table);
    }

    // Another node of the cluster on the same database, with its own event writer.
    static constexpr const char* other_ip = "10.9.8.7";
    void other_node() {
        db_->admin().execute(
            "INSERT INTO brokers (broker_ip, status, start_time, last_active_time) VALUES (?, 1, "
            "0, 0)",
            {other_ip});
        other_ = make_dbupdate(db_->store(), true, other_ip);
    }
    Writer& elsewhere() { return *other_; }
    void file_elsewhere(const std::vector<MessageEntry>& e) {
        ASSERT_EQ(elsewhere().setsentmap(e), StepResult::done);
    }
    void connect_elsewhere(const std::string& id) {
        ASSERT_EQ(
            elsewhere().setconnclientmap({ClientEntry{id, 0, 2, t0, "127.0.0.1", 60, 4, "{}"}}),
            StepResult::done);
    }
    std::string node_of(std::int64_t msg_id) {
        auto r = db_->rows("SELECT broker_ip FROM sent_messages WHERE msg_id = ?", {msg_id});
        return r.size() == 1 && !r[0].is_null(0) ? r[0].text(0) : "";
    }

    LogCapture log_;
    std::unique_ptr<TestDatabase> db_;
    std::shared_ptr<base::ManualClock> clock_;
    datastore::Kind kind_{};
    Recorder broker_;
    std::unique_ptr<MessageDelivery> delivery_;
    std::unique_ptr<Writer> other_;
};

// Deliveries the engine could not write to an offline persistent session go out once the
// client is back: in order, with their stored packet ids, as first deliveries (dup 0); the
// engine's report of the write and the client's acknowledgement complete the same row.
TEST_P(DeliveryTest, FailedDeliveriesGoOutWhenThePersistentClientIsBack) {
    connect("dev-a", 0, 4, 0);  // known, offline
    connect("dev-clean", 1, 4, 2);
    file_sent({sent_entry("dev-a", 1, 7, false, t0 + 10, "first"),
               sent_entry("dev-a", 2, 8, false, t0 + 20, "second"),
               sent_entry("dev-a", 0, 0, false, t0 + 30, "qos0"),
               sent_entry("dev-clean", 1, 3, false, t0 + 40, "clean")});
    const std::int64_t first = last_id("sent_messages") - 3;

    EXPECT_EQ(delivery_->send_pass().selected, 0u) << "offline: nothing is due";
    EXPECT_TRUE(broker_.take().empty());

    connect("dev-a");
    now(t0 + 5000);
    auto counts = delivery_->send_pass();
    EXPECT_FALSE(counts.failed);
    auto calls = broker_.take();
    ASSERT_EQ(calls.size(), 2u) << "QoS 0 and clean-session rows are never taken up";
    EXPECT_EQ(calls[0].kind, "publish");
    EXPECT_EQ(calls[0].message, "first");
    EXPECT_EQ(calls[0].packet_id, 7);
    EXPECT_EQ(calls[0].qos, 1);
    EXPECT_EQ(calls[0].dup, 0);
    EXPECT_EQ(calls[1].message, "second");
    EXPECT_EQ(calls[1].packet_id, 8);
    EXPECT_EQ(calls[1].qos, 2);
    EXPECT_EQ(state("sent_messages", first), (State{{1, 1, 0}, t0 + 5000, 7}));
    EXPECT_EQ(codes("sent_messages", first + 1), (Codes{2, 1, 0}));
    EXPECT_EQ(codes("sent_messages", first + 2), (Codes{5, 0, 1}));
    EXPECT_EQ(codes("sent_messages", first + 3), (Codes{1, 0, 1}));

    // The engine reports the writes like any delivery: they file into the same rows.
    const std::int64_t rows = rows_of("sent_messages");
    file_sent({sent_entry("dev-a", 1, 7, true, t0 + 5001, "first"),
               sent_entry("dev-a", 2, 8, true, t0 + 5002, "second")});
    EXPECT_EQ(rows_of("sent_messages"), rows) << "a resend files no row";
    EXPECT_EQ(state("sent_messages", first), (State{{5, 1, 0}, t0 + 5001, 7}));
    ASSERT_EQ(w().setupdatesend({ack_entry("dev-a", 7, puback, 0, 1, t0 + 5003)}),
              StepResult::done);
    EXPECT_EQ(codes("sent_messages", first), (Codes{1, 2, 0}));

    EXPECT_EQ(delivery_->send_pass().selected, 0u);
    EXPECT_TRUE(broker_.take().empty());
}

// A command that does not answer 1 leaves the row as it was, for the next pass; a pass with
// no broker object yet ends at the first row with "{}-{}" and leaves every row.
TEST_P(DeliveryTest, UnansweredResendsAndAMissingBrokerObjectLeaveTheRows) {
    connect("dev-a");
    file_sent({sent_entry("dev-a", 1, 7, false, t0 + 10)});
    const std::int64_t id = last_id("sent_messages");
    const State before = state("sent_messages", id);
    for (std::optional<int> answer : {std::optional<int>(0), std::optional<int>()}) {
        broker_.answer("dev-a", answer);
        auto counts = delivery_->send_pass();
        EXPECT_EQ(counts.not_sent, 1u);
        EXPECT_EQ(state("sent_messages", id), before);
    }
    broker_.take();

    setbrokerobject(nullptr);
    auto counts = delivery_->send_pass();
    EXPECT_TRUE(counts.failed);
    EXPECT_NE(log_.text().find("no broker object to send through yet-"), std::string::npos);
    EXPECT_EQ(state("sent_messages", id), before);

    setbrokerobject(&broker_);
    broker_.answer("dev-a", 1);
    EXPECT_EQ(delivery_->send_pass().sent, 1u);
    EXPECT_EQ(codes("sent_messages", id), (Codes{1, 1, 0}));
}

// The sent tracking resends a PUBLISH or PUBREL only once it has been in flight for a whole
// interval, only to connected MQTT 3.1.1 clients (MQTT 5 allows it only after a reconnect),
// and never files a second row; a resend that fails leaves the row to the engine's session.
TEST_P(DeliveryTest, TrackingResendsOldInFlightRowsToMqtt311ClientsOnly) {
    connect("dev-4", 0, 4);
    connect("dev-5", 0, 5);
    file_sent({sent_entry("dev-4", 1, 11, true, t0 + 1000, "p4"),
               sent_entry("dev-5", 1, 12, true, t0 + 1000, "p5"),
               sent_entry("dev-4", 2, 13, true, t0 + 1000, "rel")});
    const std::int64_t p4 = last_id("sent_messages") - 2, rel = p4 + 2;
    ASSERT_EQ(w().setupdatesend({ack_entry("dev-4", 13, pubrec, 0, 1, t0 + 1100),
                                 ack_entry("dev-4", 13, pubrel, 1, 1, t0 + 1200)}),
              StepResult::done);
    ASSERT_EQ(codes("sent_messages", rel), (Codes{4, 1, 0}));

    now(t0 + 1000 + interval_ms / 2);
    EXPECT_EQ(delivery_->sent_tracking_pass().selected, 0u) << "too young to be resent";

    now(t0 + 1200 + interval_ms + 1);
    auto counts = delivery_->sent_tracking_pass();
    EXPECT_EQ(counts.sent, 2u);
    auto calls = broker_.take();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].kind, "publish");
    EXPECT_EQ(calls[0].client, "dev-4");
    EXPECT_EQ(calls[0].packet_id, 11);
    EXPECT_EQ(calls[0].dup, 1);
    EXPECT_EQ(calls[1].kind, kind_of(pubrel));
    EXPECT_EQ(calls[1].packet_id, 13);
    const std::int64_t rows = rows_of("sent_messages");
    file_sent({sent_entry("dev-4", 1, 11, true, t0 + 1200 + interval_ms + 2, "p4")});
    EXPECT_EQ(rows_of("sent_messages"), rows);
    EXPECT_EQ(codes("sent_messages", p4), (Codes{5, 1, 0}));

    // The client went away: the engine keeps the exchange for its reconnect.
    now(t0 + 1200 + 3 * interval_ms);
    broker_.answer("dev-4", 0);
    const State kept = state("sent_messages", p4);
    EXPECT_EQ(delivery_->sent_tracking_pass().not_sent, 2u);
    EXPECT_EQ(state("sent_messages", p4), kept);
    EXPECT_EQ(codes("sent_messages", rel), (Codes{4, 1, 0}));
}

// Exchanges left in flight by an earlier run (the engine holds nothing of them) are the send
// loop's: PUBLISH again with dup 1, PUBREL again; a PUBREL that failed to go out likewise.
TEST_P(DeliveryTest, ExchangesOfAnEarlierRunAreTakenUpAtTheReconnect) {
    connect("dev-a", 0, 5);
    file_sent({sent_entry("dev-a", 1, 21, true, t0 - 5000, "old"),
               sent_entry("dev-a", 2, 22, true, t0 - 4000, "rel"),
               sent_entry("dev-a", 2, 23, true, t0 - 3000, "relfail"),
               sent_entry("dev-a", 2, 25, true, t0 - 2000, "recd"),
               sent_entry("dev-a", 1, 24, true, t0 + 500, "this run")});
    const std::int64_t old = last_id("sent_messages") - 4;
    ASSERT_EQ(w().setupdatesend({ack_entry("dev-a", 22, pubrec, 0, 1, t0 - 3900),
                                 ack_entry("dev-a", 22, pubrel, 1, 1, t0 - 3800),
                                 ack_entry("dev-a", 23, pubrec, 0, 1, t0 - 2900),
                                 ack_entry("dev-a", 23, pubrel, 1, 0, t0 - 2800),
                                 ack_entry("dev-a", 25, pubrec, 0, 1, t0 - 1900)}),
              StepResult::done);
    ASSERT_EQ(codes("sent_messages", old + 2), (Codes{3, 0, 1}));
    ASSERT_EQ(codes("sent_messages", old + 3), (Codes{3, 1, 1}));

    now(t0 + 2000);
    delivery_->send_pass("dev-a");
    auto calls = broker_.take();
    ASSERT_EQ(calls.size(), 4u) << "the row of this run is the engine's";
    EXPECT_EQ(calls[0].kind, "publish");
    EXPECT_EQ(calls[0].packet_id, 21);
    EXPECT_EQ(calls[0].dup, 1);
    EXPECT_EQ(calls[1].kind, kind_of(pubrel));
    EXPECT_EQ(calls[1].packet_id, 22);
    EXPECT_EQ(calls[2].kind, kind_of(pubrel));
    EXPECT_EQ(calls[2].packet_id, 23);
    EXPECT_EQ(calls[3].kind, kind_of(pubrel));
    EXPECT_EQ(calls[3].packet_id, 25);
    EXPECT_EQ(state("sent_messages", old), (State{{1, 1, 0}, t0 + 2000, 21}));
    EXPECT_EQ(codes("sent_messages", old + 2), (Codes{4, 1, 0}));
    EXPECT_EQ(delivery_->send_pass("dev-a").selected, 0u) << "now in this run's flight";
}

// A client that connects here after it left exchanges in flight at another node of the
// cluster: the pass for it sends at once what that node filed and the engine's session does not
// hold (the PUBLISH with dup 1, the PUBREL), and files those rows as this node's. This node's
// own rows of this run are its engine's: never taken up, also once the engine holds them no
// more (the client acknowledged, the writer has not stored it yet), so a second pass sends
// nothing again, and the acknowledgements complete the rows as usual.
TEST_P(DeliveryTest, AClientFromAnotherNodeGetsItsExchangesInFlightAtOnce) {
    other_node();
    connect("dev-m", 0, 5);
    file_sent({sent_entry("dev-m", 1, 7, true, t0 + 100, "filed here")});
    const std::int64_t here = last_id("sent_messages");
    file_elsewhere({sent_entry("dev-m", 1, 8, true, t0 + 200, "left at the other node"),
                    sent_entry("dev-m", 2, 9, true, t0 + 300, "released there"),
                    sent_entry("dev-m", 1, 10, true, t0 + 400, "held here too")});
    const std::int64_t left = last_id("sent_messages") - 2;
    ASSERT_EQ(elsewhere().setupdatesend({ack_entry("dev-m", 9, pubrec, 0, 1, t0 + 400),
                                         ack_entry("dev-m", 9, pubrel, 1, 1, t0 + 500)}),
              StepResult::done);
    broker_.held("dev-m", {10});
    const State filed_here = state("sent_messages", here);
    now(t0 + 2000);
    EXPECT_EQ(delivery_->send_pass("dev-m").sent, 2u);
    auto calls = broker_.take();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].kind, "publish");
    EXPECT_EQ(calls[0].packet_id, 8);
    EXPECT_EQ(calls[0].dup, 1);
    EXPECT_EQ(calls[0].message, "left at the other node");
    EXPECT_EQ(calls[1].kind, kind_of(pubrel));
    EXPECT_EQ(calls[1].packet_id, 9);
    EXPECT_EQ(state("sent_messages", here), filed_here);
    EXPECT_EQ(state("sent_messages", left), (State{{1, 1, 0}, t0 + 2000, 8}));
    EXPECT_EQ(node_of(left), testing::test_broker_ip);
    EXPECT_EQ(node_of(left + 1), testing::test_broker_ip);
    EXPECT_EQ(node_of(left + 2), other_ip) << "held by the session: the engine's to resend";

    // The client acknowledged 7, 8 and 9: the engine holds them no more, the writer lags.
    now(t0 + 3000);
    EXPECT_EQ(delivery_->send_pass("dev-m").selected, 0u);
    EXPECT_EQ(delivery_->send_pass().selected, 0u);
    EXPECT_TRUE(broker_.take().empty());
    file_sent({sent_entry("dev-m", 1, 8, true, t0 + 3050, "left at the other node")});
    ASSERT_EQ(w().setupdatesend({ack_entry("dev-m", 7, puback, 0, 1, t0 + 3100),
                                 ack_entry("dev-m", 8, puback, 0, 1, t0 + 3100)}),
              StepResult::done);
    EXPECT_EQ(codes("sent_messages", here), (Codes{1, 2, 0}));
    EXPECT_EQ(codes("sent_messages", left), (Codes{1, 2, 0}));
}

// What the other node files only after the client's connect here (its writer lags) is taken up
// by the next pass over every client, MQTT 5 too; a resend that is not sent leaves the row
// filed where it was. Clients connected to the other node are never served from here.
TEST_P(DeliveryTest, ExchangesFiledElsewhereAfterTheConnectGoAtTheNextPass) {
    other_node();
    connect("dev-m", 0, 5);
    connect_elsewhere("dev-there");
    broker_.held("dev-m", {});
    broker_.held("dev-there", {});
    now(t0 + 2000);
    EXPECT_EQ(delivery_->send_pass("dev-m").selected, 0u);
    file_elsewhere({sent_entry("dev-m", 1, 4, true, t0 + 1900, "late"),
                    sent_entry("dev-there", 1, 5, true, t0 + 1900, "theirs"),
                    sent_entry("dev-there", 1, 6, false, t0 + 1900, "theirs to write")});
    const std::int64_t late = last_id("sent_messages") - 2;

    broker_.answer("dev-m", 0);
    now(t0 + 3000);
    EXPECT_EQ(delivery_->send_pass().not_sent, 1u);
    EXPECT_EQ(node_of(late), other_ip);
    EXPECT_EQ(codes("sent_messages", late), (Codes{5, 1, 0}));

    broker_.answer("dev-m", 1);
    now(t0 + 4000);
    EXPECT_EQ(delivery_->send_pass().sent, 1u);
    now(t0 + 4000 + 2 * interval_ms);
    EXPECT_EQ(delivery_->sent_tracking_pass().selected, 0u);
    auto calls = broker_.take();
    ASSERT_EQ(calls.size(), 2u);
    for (const Call& c : calls) EXPECT_EQ(c.client, "dev-m");
    EXPECT_EQ(node_of(late), testing::test_broker_ip);
}

// A pass for one client (its connect was stored) ends by telling the broker object that the
// client's stored messages are handed over, after their resends, so that the engine lets its
// new traffic go; also when nothing was stored. A pass over every client tells nobody.
TEST_P(DeliveryTest, APassForOneClientEndsByHandingItsNewTrafficOn) {
    connect("dev-h", 0, 4);
    file_sent({sent_entry("dev-h", 1, 5, false, t0 + 100, "a"),
               sent_entry("dev-h", 1, 6, false, t0 + 200, "b")});
    now(t0 + 2000);
    EXPECT_EQ(delivery_->send_pass("dev-h").sent, 2u);
    EXPECT_EQ(delivery_->send_pass("dev-none").selected, 0u);
    delivery_->send_pass();
    using Handed = std::vector<std::pair<std::string, std::size_t>>;
    EXPECT_EQ(broker_.handed_over(), (Handed{{"dev-h", 2}, {"dev-none", 2}}));
}

// Received QoS 2 rows waiting for PUBREL: PUBREC again at three passes that see them, every
// waiting row at every pass (ids below the last one handled are not stranded), then handed to
// the send loop, which sends PUBREC once the client is connected. A failed PUBACK is sent again
// to a connected client whatever its clean-session flag.
TEST_P(DeliveryTest, WaitingReceivedRowsThroughTheSightingsToTheSendLoop) {
    connect("dev-a", 1);
    ASSERT_EQ(w().setrecvmap({received_entry("dev-a", 2, 10, t0 + 10),
                              received_entry("dev-a", 2, 20, t0 + 20),
                              received_entry("dev-a", 1, 30, t0 + 30)}),
              StepResult::done);
    const std::int64_t r10 = last_id("received_messages") - 2, r20 = r10 + 1, r30 = r10 + 2;
    ASSERT_EQ(w().setupdaterecv({ack_entry("dev-a", 10, pubrec, 1, 1, t0 + 100),
                                 ack_entry("dev-a", 20, pubrec, 1, 1, t0 + 100),
                                 ack_entry("dev-a", 30, puback, 1, 0, t0 + 100)}),
              StepResult::done);
    ASSERT_EQ(codes("received_messages", r10), (Codes{3, 1, 0}));
    ASSERT_EQ(codes("received_messages", r30), (Codes{1, 0, 1}));

    for (int pass = 1; pass <= 3; ++pass) {
        now(t0 + 100 + pass * interval_ms);
        auto counts = delivery_->received_tracking_pass();
        EXPECT_EQ(counts.selected, 2u) << "pass " << pass;
        auto calls = broker_.take();
        ASSERT_EQ(calls.size(), 2u) << "pass " << pass;
        EXPECT_EQ(calls[0].kind, kind_of(pubrec));
        EXPECT_EQ(calls[0].packet_id, 10);
        EXPECT_EQ(calls[1].packet_id, 20);
    }
    now(t0 + 100 + 4 * interval_ms);
    EXPECT_EQ(delivery_->received_tracking_pass().handed_over, 2u);
    EXPECT_TRUE(broker_.take().empty()) << "the fourth sighting sends nothing";
    EXPECT_EQ(codes("received_messages", r10), (Codes{2, 0, 1}));

    delivery_->send_pass();
    auto calls = broker_.take();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].kind, kind_of(pubrec));
    EXPECT_EQ(calls[0].packet_id, 10);
    EXPECT_EQ(calls[1].packet_id, 20);
    EXPECT_EQ(calls[2].kind, kind_of(puback));
    EXPECT_EQ(calls[2].packet_id, 30);
    EXPECT_EQ(codes("received_messages", r10), (Codes{2, 1, 1}));
    EXPECT_EQ(codes("received_messages", r30), (Codes{1, 2, 1}));

    // A PUBREC the engine cannot send hands the row over at once.
    ASSERT_EQ(w().setupdaterecv({ack_entry("dev-a", 20, pubrec, 1, 1, t0 + 5 * interval_ms)}),
              StepResult::done);
    broker_.answer("dev-a", 0);
    now(t0 + 7 * interval_ms);
    EXPECT_EQ(delivery_->received_tracking_pass().handed_over, 1u);
    EXPECT_EQ(codes("received_messages", r20), (Codes{2, 0, 1}));
}

// An MQTT 5 message that waited past its message expiry interval is set aside, not sent; one
// still in time is sent with the interval that is left.
TEST_P(DeliveryTest, ExpiredMessagesAreNotSentOthersCarryTheRemainingInterval) {
    connect("dev-a", 0, 5);
    file_sent(
        {sent_entry("dev-a", 1, 1, false, t0 + 1000, "short", R"({"message_expiry_interval":10})"),
         sent_entry("dev-a", 1, 2, false, t0 + 1000, "long",
                    R"({"message_expiry_interval":30,"content_type":"text/plain"})")});
    const std::int64_t short_id = last_id("sent_messages") - 1;
    now(t0 + 1000 + 11'000);
    auto counts = delivery_->send_pass();
    EXPECT_EQ(counts.expired, 1u);
    auto calls = broker_.take();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].message, "long");
    EXPECT_EQ(calls[0].properties, R"({"message_expiry_interval":19,"content_type":"text/plain"})");
    EXPECT_EQ(codes("sent_messages", short_id), (Codes{1, 9, 1}));
}

// The writer files a resend's report into its in-flight row only when it is the same
// exchange: another message that got the same packet id is a row of its own.
TEST_P(DeliveryTest, OnlyTheSameExchangeIsFiledIntoAnInFlightRow) {
    connect("dev-a");
    file_sent({sent_entry("dev-a", 1, 5, true, t0 + 10, "one")});
    const std::int64_t one = last_id("sent_messages");
    file_sent({sent_entry("dev-a", 1, 5, true, t0 + 20, "two"),
               sent_entry("dev-a", 1, 5, true, t0 + 30, "one")});
    EXPECT_EQ(rows_of("sent_messages"), 2);
    EXPECT_EQ(state("sent_messages", one), (State{{5, 1, 0}, t0 + 30, 5}));
    // A write that failed leaves the arrival time and parks the row for the send loop.
    file_sent({sent_entry("dev-a", 1, 5, false, t0 + 40, "one")});
    EXPECT_EQ(state("sent_messages", one), (State{{1, 0, 1}, t0 + 30, 5}));
    EXPECT_EQ(rows_of("sent_messages"), 2);

    // Resent by the send loop; the session had id 5 in flight for another message, so the
    // engine wrote it with id 6: the row follows the id.
    now(t0 + 5000);
    EXPECT_EQ(delivery_->send_pass().sent, 1u);
    EXPECT_EQ(codes("sent_messages", one), (Codes{1, 1, 0}));
    file_sent({sent_entry("dev-a", 1, 6, true, t0 + 5001, "one")});
    EXPECT_EQ(rows_of("sent_messages"), 2);
    EXPECT_EQ(state("sent_messages", one), (State{{5, 1, 0}, t0 + 5001, 6}));
}

// The send loop takes up a client as soon as it is woken for it, not at the next pass.
TEST_P(DeliveryTest, WokenSendLoopTakesUpTheClientAtOnce) {
    connect("dev-a");
    connect("dev-b");
    file_sent({sent_entry("dev-b", 1, 4, false, t0 + 10)});
    std::atomic<bool> stop{false};
    std::thread loop([&] { delivery_->run_send_loop(&stop); });
    // dev-b's resend shows that the loop's first pass has read its rows.
    const bool first_pass = broker_.wait_for_calls(1);
    file_sent({sent_entry("dev-a", 1, 9, false, t0 + 20)});
    delivery_->wake({"dev-a"});
    const bool woken = first_pass && broker_.wait_for_calls(2);
    stop = true;
    delivery_->interrupt();
    loop.join();
    ASSERT_TRUE(woken);
    auto calls = broker_.take();
    EXPECT_EQ(calls.at(0).client, "dev-b");
    EXPECT_EQ(calls.at(1).client, "dev-a");
    EXPECT_EQ(calls.at(1).packet_id, 9);
}

INSTANTIATE_TEST_SUITE_P(Backends, DeliveryTest,
                         ::testing::Values(Kind::sqlite, Kind::postgres, Kind::mariadb, Kind::odbc),
                         [](const auto& info) {
                             return std::string(testing::kind_name(info.param));
                         });

}  // namespace
}  // namespace persistence

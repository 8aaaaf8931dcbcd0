// The event writer: how records are sorted into the batch, and the loop that drains a real
// event queue into a real SQLite database.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "persistence/consumer.h"
#include "persistence/exchange_codes.h"
#include "persistence/sort_records.h"
#include "test_database.h"

namespace persistence {
namespace {

using namespace events;

TEST(SortRecord, EachKindLandsInItsLists) {
    Batch b;
    sort_record(b, ConnectEvent{"c4", "u", 10, 1, "1.2.3.4", 30, 4, "None"});
    sort_record(b, ConnectEvent{"c5", "u", 10, 1, "1.2.3.4", 30, 5, "None"});
    sort_record(
        b, ConnectEvent{"k5", "u", 10, 1, "1.2.3.4", 30, 5, R"({"session_expiry_interval": 60})"});
    sort_record(
        b, ConnectEvent{"r5", "u", 10, 0, "1.2.3.4", 30, 5, R"({"session_expiry_interval": 60})"});
    sort_record(b, WillEvent{"w", "u", "wt", "wm", 1, 1, 11, 0, "ip", 5, 4, "None", "None"});
    sort_record(b, SubscribeEvent{"s", "u", "a/+", 1, 0, 12, "None"});
    sort_record(b, UnsubscribeEvent{"s", "u", "a/+", 3, 13});
    sort_record(b, ReceivedEvent{"r", "u", "t", "m", 2, 0, 4, 14, 0, std::nullopt});
    sort_record(b, SentEvent{"r", "u", "t", "m", 1, 0, 5, 15, 0, "None"});
    sort_record(b, AckEvent{"r", "u", mqtt::PacketType::pubrec, 4, mqtt::AckDirection::sent,
                            mqtt::AckStatus::done, 16});
    sort_record(b, AckEvent{"r", "u", mqtt::PacketType::puback, 5, mqtt::AckDirection::received,
                            mqtt::AckStatus::done, 17});
    sort_record(b, AckEvent{"s", "u", mqtt::PacketType::unsuback, 3, mqtt::AckDirection::sent,
                            mqtt::AckStatus::done, 18});
    sort_record(b, DisconnEvent{"d", "u", 1, 19, 0, 4, "None"});
    sort_record(b, DisconnEvent{"d", "u", 1, 19, 1, 4, "None"});
    // MQTT 5: the session ends with the connection exactly when the expiry in effect is 0,
    // whatever the clean start flag.
    sort_record(b, DisconnEvent{"d", "u", 0, 19, 0, 5, "{}"});
    sort_record(b, DisconnEvent{"d", "u", 0, 19, 1, 5, "{}"});
    sort_record(b, DisconnEvent{"d", "u", 0, 19, 1, 5, R"({"session_expiry_interval": 60})"});
    sort_record(b, QverrEvent{"QVERRZT_SOCK_05", "q", 1700000000.7, "ip", "x"});

    // Clean session (MQTT 3.1.1) and clean start (MQTT 5) clear the earlier session's rows.
    ASSERT_EQ(b.clean_session_data_v4_log.size(), 3u);
    EXPECT_EQ(b.clean_session_data_v4_log[0].client_id, "c4");
    EXPECT_EQ(b.clean_session_data_v4_log[1].client_id, "c5");
    EXPECT_EQ(b.clean_session_data_v4_log[2].client_id, "k5");
    ASSERT_EQ(b.clientlog.size(), 4u);
    // What is stored as clean_session: MQTT 3.1.1 the flag, MQTT 5 whether the session ends
    // with the connection (no session expiry).
    EXPECT_EQ(b.clientlog[0].clean_session, 1);
    EXPECT_EQ(b.clientlog[1].clean_session, 1);
    EXPECT_EQ(b.clientlog[2].clean_session, 0);
    EXPECT_EQ(b.clientlog[3].clean_session, 0);
    EXPECT_EQ(b.will_clientlog.size(), 1u);
    EXPECT_EQ(b.will_log.at(0).topic, "wt");
    ASSERT_EQ(b.activesubscriptions.size(), 2u);
    EXPECT_TRUE(b.activesubscriptions[1].unsubscribe);
    EXPECT_EQ(b.activesubscriptions[1].qos, 0);
    EXPECT_EQ(b.subunsublog.at(0).confirmation_type, 2);  // packet id 0
    EXPECT_EQ(b.subunsublog.at(1).confirmation_type, 1);
    EXPECT_EQ(b.subunsublog.at(1).packet_kind, 0);
    EXPECT_EQ(
        (Codes{b.recvlog.at(0).confirmation_type, b.recvlog[0].status, b.recvlog[0].send_or_recv}),
        (Codes{2, 1, 1}));
    EXPECT_FALSE(b.recvlog[0].properties.has_value());
    EXPECT_EQ(
        (Codes{b.sentlog.at(0).confirmation_type, b.sentlog[0].status, b.sentlog[0].send_or_recv}),
        (Codes{1, 0, 1}));
    EXPECT_EQ(b.update_recvlog.size(), 1u);
    EXPECT_EQ(b.update_sendlog.size(), 1u);
    EXPECT_EQ(b.update_sub_unsub_log.size(), 1u);
    EXPECT_EQ(b.disconnlog.size(), 1u);
    EXPECT_EQ(b.disconn_clean_log.size(), 1u);
    EXPECT_EQ(b.disconnv5log.size(), 1u);
    EXPECT_EQ(b.cleansessionv5log.size(), 2u);
    EXPECT_EQ(b.qverr_log.at(0).time_s, 1700000000);
}

TEST(SortRecord, RecordsWithoutTheirKeyAreDropped) {
    Batch b;
    EXPECT_EQ(sort_record(b, ConnectEvent{"", "u", 1, 0, "ip", 1, 4, "None"}), "");
    sort_record(b, ReceivedEvent{"", "u", "t", "m", 0, 0, 0, 1, 0, "None"});
    sort_record(b, SubscribeEvent{"", "u", "t", 0, 1, 1, "None"});
    sort_record(b, QverrEvent{"", "c", 1, "ip", "x"});
    sort_record(b, AckEvent{"x", "u", mqtt::PacketType::suback, 1, mqtt::AckDirection::received,
                            mqtt::AckStatus::done, 1});  // direction 0: maps to nothing
    sort_record(b, AckEvent{"x", "u", mqtt::PacketType::pubrel, 1, mqtt::AckDirection::received,
                            mqtt::AckStatus::failed, 1});  // received without success
    EXPECT_TRUE(b.empty());
    // An acknowledgement needs no client id test.
    sort_record(b, AckEvent{"", "u", mqtt::PacketType::puback, 1, mqtt::AckDirection::sent,
                            mqtt::AckStatus::done, 1});
    EXPECT_EQ(b.update_recvlog.size(), 1u);
}

TEST(EventWriterLoop, DrainsTheQueueAndKeepsTheOrderOfReconnects) {
    testing::TestDatabase db(testing::Kind::sqlite);
    EventQueue queue;
    std::atomic<bool> stop{false};
    Writer& writer = db.writer();
    // One burst: connect, publish with its PUBACK, disconnect, and a reconnect of the same
    // client, so the reconnect arrives while its disconnect still waits in the batch.
    queue.push(ConnectEvent{"loop-1", "u", 100, 0, "127.0.0.1", 60, 4, "None"});
    queue.push(SubscribeEvent{"loop-1", "u", "l/#", 1, 2, 101, "None"});
    queue.push(AckEvent{"loop-1", "u", mqtt::PacketType::suback, 2, mqtt::AckDirection::sent,
                        mqtt::AckStatus::done, 102});
    queue.push(ReceivedEvent{"loop-1", "u", "l/1", "m", 1, 1, 7, 103, 0, "None"});
    queue.push(AckEvent{"loop-1", "u", mqtt::PacketType::puback, 7, mqtt::AckDirection::sent,
                        mqtt::AckStatus::done, 104});
    queue.push(DisconnEvent{"loop-1", "u", 1, 105, 0, 4, "None"});
    queue.push(ConnectEvent{"loop-1", "u", 106, 0, "127.0.0.1", 60, 4, "None"});
    queue.push(QverrEvent{"QVERRZT_SOCK_05", "loop-1", 1, "127.0.0.1", "x"});
    std::thread t([&] { run_event_writer(queue, &writer, &stop); });
    for (int i = 0; i < 200 && db.count("SELECT COUNT(*) FROM error_lists") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop = true;
    t.join();
    EXPECT_TRUE(queue.empty());
    auto c = db.rows("SELECT connect_status, timestamp FROM customer_x_clients WHERE client_id = ?",
                     {"loop-1"});
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].integer(0), 2);
    EXPECT_EQ(c[0].integer(1), 106);
    EXPECT_EQ(db.count("SELECT status FROM received_messages WHERE pkt_id = 7"), 2);
    EXPECT_EQ(db.count("SELECT confirmation_type FROM sub_unsub_log WHERE pkt_id = 2"), 2);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM active_subscriptions"), 1);
}

// After every written batch the writer pauses; what comes meanwhile is written together, in the
// next batch, as soon as the pause ends and the queue is drained. A record that finds the writer
// idle is written at once. The test holds the pause itself, so nothing depends on timing.
TEST(EventWriterLoop, RecordsThatComeDuringThePauseAreWrittenInOneBatch) {
    testing::TestDatabase db(testing::Kind::sqlite);
    EventQueue queue;
    std::atomic<bool> stop{false};
    std::mutex m;
    std::condition_variable cv;
    int pauses = 0, released = 0;
    const auto pause = [&] {
        std::unique_lock lock(m);
        const int mine = ++pauses;
        cv.notify_all();
        cv.wait(lock, [&] { return released >= mine; });
    };
    const auto wait_pauses = [&](int n) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::seconds(30), [&] { return pauses >= n; });
    };
    const auto release = [&] {
        std::lock_guard lock(m);
        ++released;
        cv.notify_all();
    };
    const auto stored = [&](const char* message) {
        return db.count("SELECT COUNT(*) FROM received_messages WHERE message = ?", {message});
    };
    // Both in the queue before the writer starts: one batch, then the first pause.
    queue.push(ConnectEvent{"pace", "u", 100, 0, "127.0.0.1", 60, 4, "None"});
    queue.push(ReceivedEvent{"pace", "u", "p/1", "first", 1, 0, 1, 101, 0, "None"});
    std::thread t([&] { run_event_writer(queue, &db.writer(), &stop, pause); });
    ASSERT_TRUE(wait_pauses(1));
    EXPECT_EQ(stored("first"), 1);  // written before the pause began
    const std::uint64_t done_before = queue.done_total();

    // The writer is in its pause: these wait in the queue.
    queue.push(ReceivedEvent{"pace", "u", "p/1", "second", 1, 0, 2, 102, 0, "None"});
    queue.push(AckEvent{"pace", "u", mqtt::PacketType::puback, 2, mqtt::AckDirection::sent,
                        mqtt::AckStatus::done, 103});
    queue.push(ReceivedEvent{"pace", "u", "p/1", "third", 1, 0, 3, 104, 0, "None"});
    EXPECT_EQ(stored("second") + stored("third"), 0);
    EXPECT_EQ(queue.done_total(), done_before);

    release();
    ASSERT_TRUE(wait_pauses(2));
    // One batch after the pause held all three: the acknowledgement found its message's row.
    EXPECT_EQ(queue.done_total(), done_before + 3);
    EXPECT_EQ(stored("third"), 1);
    auto second = db.rows("SELECT status FROM received_messages WHERE message = ?", {"second"});
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].integer(0), 2);

    stop = true;
    release();
    t.join();
}

TEST(EventWriter, SubackFiledBeforeItsLogRowsStillAcknowledgesThem) {
    testing::TestDatabase db(testing::Kind::sqlite);
    EventWriter ew(&db.writer());
    auto sort = [&](const EventRecord& r) {
        const std::size_t before = ew.batch().update_sub_unsub_log.size();
        sort_record(ew.batch(), r);
        ew.sorted(r, before);
    };
    sort(ConnectEvent{"early", "u", 100, 0, "127.0.0.1", 60, 4, "None"});
    ew.flush();
    // The engine reports the SUBACK first; the queue runs empty in between, so the
    // acknowledgement is written in a batch of its own, before its packet's log rows.
    sort(AckEvent{"early", "u", mqtt::PacketType::suback, 5, mqtt::AckDirection::sent,
                  mqtt::AckStatus::done, 101});
    ew.flush();
    sort(SubscribeEvent{"early", "u", "e/1", 1, 5, 102, "None"});
    ew.flush();
    sort(SubscribeEvent{"early", "u", "e/2", 2, 5, 102, "None"});
    sort(UnsubscribeEvent{"early", "u", "e/9", 6, 103});  // no result seen for packet 6
    ew.flush();
    auto rows = db.rows(
        "SELECT pkt_id, confirmation_type, timestamp FROM sub_unsub_log ORDER BY sub_id", {});
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].integer(1), 2);
    EXPECT_EQ(rows[0].integer(2), 101);  // the acknowledgement's time
    EXPECT_EQ(rows[1].integer(1), 2);
    EXPECT_EQ(rows[2].integer(1), 1);  // still awaiting its UNSUBACK
}

// A packet id is used again once its exchange is acknowledged. When one batch would hold the
// acknowledgement and the next exchange of the same id, the batch is cut between them, so that
// the acknowledgement closes the earlier exchange only.
TEST(EventWriter, PacketIdUsedAgainInOneBurstKeepsTheExchangesApart) {
    testing::TestDatabase db(testing::Kind::sqlite);
    EventWriter ew(&db.writer());
    ew.take(ConnectEvent{"reuse", "u", 100, 0, "127.0.0.1", 60, 4, "None"});
    ew.flush();
    ew.take(SentEvent{"reuse", "u", "r/1", "first", 1, 0, 9, 101, 1, "None"});
    ew.take(AckEvent{"reuse", "u", mqtt::PacketType::puback, 9, mqtt::AckDirection::received,
                     mqtt::AckStatus::done, 102});
    ew.take(SentEvent{"reuse", "u", "r/1", "second", 1, 0, 9, 103, 1, "None"});
    ew.take(ReceivedEvent{"reuse", "u", "r/2", "one", 2, 0, 4, 104, 1, "None"});
    ew.take(AckEvent{"reuse", "u", mqtt::PacketType::pubrec, 4, mqtt::AckDirection::sent,
                     mqtt::AckStatus::done, 105});
    ew.take(AckEvent{"reuse", "u", mqtt::PacketType::pubrel, 4, mqtt::AckDirection::received,
                     mqtt::AckStatus::done, 106});
    ew.take(AckEvent{"reuse", "u", mqtt::PacketType::pubcomp, 4, mqtt::AckDirection::sent,
                     mqtt::AckStatus::done, 107});
    ew.take(ReceivedEvent{"reuse", "u", "r/2", "two", 2, 0, 4, 108, 1, "None"});
    ew.flush();
    while (ew.kept()) ew.flush();
    const auto codes = [&](const char* table) {
        std::vector<std::string> out;
        for (auto& r : db.rows(fmt::format("SELECT message, confirmation_type, status, "
                                           "send_or_recv FROM {} ORDER BY msg_id",
                                           table),
                               {}))
            out.push_back(
                fmt::format("{} {}{}{}", r.text(0), r.integer(1), r.integer(2), r.integer(3)));
        return out;
    };
    EXPECT_EQ(codes("sent_messages"), (std::vector<std::string>{"first 120", "second 510"}));
    EXPECT_EQ(codes("received_messages"), (std::vector<std::string>{"one 421", "two 211"}));
}

}  // namespace
}  // namespace persistence

// The writer operations against real databases, one suite run on every back end: every
// check reads the stored rows and compares them with the exchange state codes.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/bytes_literal.h"
#include "base/logging.h"
#include "common/log_capture.h"
#include "persistence/consumer.h"
#include "persistence/exchange_codes.h"
#include "persistence/writer_sql.h"
#include "test_database.h"

namespace persistence {
namespace {

using testing::Kind;
using testing::TestDatabase;
using enum mqtt::PacketType;

ClientEntry connect_entry(const std::string& id, std::int64_t clean = 0, std::int64_t version = 4,
                          std::int64_t time = 1000) {
    return ClientEntry{id, clean, 2, time, "127.0.0.1", 60, version, "None"};
}

MessageEntry received(const std::string& id, const std::string& topic, std::int64_t qos,
                      std::int64_t pkt, std::int64_t retain = 0, const std::string& msg = "hello") {
    auto c = *received_insert_codes(qos);
    return MessageEntry{pkt,      id,   topic,          msg,   qos, retain, c.confirmation_type,
                        c.status, 2000, c.send_or_recv, "None"};
}

MessageEntry sent(const std::string& id, const std::string& topic, std::int64_t qos,
                  std::int64_t pkt, std::int64_t delivered = 1) {
    auto c = *sent_insert_codes(qos, delivered);
    return MessageEntry{pkt,      id,   topic,          "hello", qos, 0, c.confirmation_type,
                        c.status, 2000, c.send_or_recv, "None"};
}

// map_ack of the tables' numbers: the packet type, 1 sent or 0 received, 1 done or 0 failed.
std::optional<AckTarget> map_ack_of(mqtt::PacketType type, std::int64_t direction,
                                    std::int64_t success) {
    return map_ack(type, static_cast<mqtt::AckDirection>(direction),
                   success == 1 ? mqtt::AckStatus::done : mqtt::AckStatus::failed);
}

// An acknowledgement record mapped as the event writer maps it.
MessageAckEntry ack(const std::string& id, std::int64_t pkt, mqtt::PacketType type,
                    std::int64_t direction, std::int64_t success = 1, std::int64_t time = 3000) {
    auto t = map_ack_of(type, direction, success);
    EXPECT_TRUE(t.has_value());
    return MessageAckEntry{
        t->codes.confirmation_type, t->codes.status, time, t->codes.send_or_recv, id, pkt};
}

Codes codes_of(TestDatabase& db, const std::string& table, std::int64_t msg_id) {
    auto r = db.rows(
        "SELECT confirmation_type, status, send_or_recv FROM " + table + " WHERE msg_id = ?",
        {msg_id});
    EXPECT_EQ(r.size(), 1u);
    if (r.empty()) return {-1, -1, -1};
    return {r[0].integer(0), r[0].integer(1), r[0].integer(2)};
}

std::vector<std::int64_t> msg_ids(TestDatabase& db, const std::string& table) {
    std::vector<std::int64_t> out;
    for (auto& r : db.rows("SELECT msg_id FROM " + table + " ORDER BY msg_id"))
        out.push_back(r.integer(0));
    return out;
}

class WriterTest : public ::testing::TestWithParam<Kind> {
protected:
    void TearDown() override {
        if (HasFailure()) std::cerr << "log:\n" << log_.text();
    }
    void SetUp() override {
        db_ = std::make_unique<TestDatabase>(GetParam());
        if (!db_->skip_reason().empty()) GTEST_SKIP() << db_->skip_reason();
    }
    Writer& w() { return db_->writer(); }
    TestDatabase& db() { return *db_; }
    void connect(const std::string& id, std::int64_t clean = 0, std::int64_t version = 4) {
        ASSERT_EQ(w().setconnclientmap({connect_entry(id, clean, version)}), StepResult::done);
    }
    LogCapture log_;
    std::unique_ptr<TestDatabase> db_;
};

TEST_P(WriterTest, ConnectCreatesClientAndReconnectUpdatesIt) {
    auto first = connect_entry("dev-1", 0, 4, 1000);
    ASSERT_EQ(w().setconnclientmap({first}), StepResult::done);
    db().admin().execute("UPDATE customer_x_clients SET device_name = ? WHERE client_id = ?",
                         {"kitchen", "dev-1"});
    // Two connects of one new client in one batch: one row, the later values.
    auto again = connect_entry("dev-1", 1, 5, 5000);
    again.ip = "127.0.0.9";
    auto other1 = connect_entry("dev-2", 0, 4, 100), other2 = connect_entry("dev-2", 1, 4, 200);
    ASSERT_EQ(w().setconnclientmap({again, other1, other2}), StepResult::done);

    auto r = db().rows(
        "SELECT client_id, device_name, customer_id, broker_ip, clean_session, connect_status, ip, "
        "keepalive, timestamp, version, properties FROM customer_x_clients ORDER BY client_id");
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].text(1), "kitchen");  // the console's name stays
    EXPECT_EQ(r[0].integer(2), 1);
    EXPECT_EQ(r[0].text(3), testing::test_broker_ip);
    EXPECT_EQ(r[0].integer(4), 1);
    EXPECT_EQ(r[0].integer(5), 2);
    EXPECT_EQ(r[0].text(6), "127.0.0.9");
    EXPECT_EQ(r[0].integer(8), 5000);
    EXPECT_EQ(r[0].integer(9), 5);
    EXPECT_EQ(r[1].text(0), "dev-2");
    EXPECT_EQ(r[1].text(1), "dev-2");
    EXPECT_EQ(r[1].integer(4), 1);
    EXPECT_EQ(r[1].integer(8), 200);
}

TEST_P(WriterTest, RetainedWillIsStoredWhenPublishedNotAtConnect) {
    WillEntry will{"wills/a", "gone", 1, 1, "dev-w", "None"};
    ASSERT_EQ(w().setwillmap({connect_entry("dev-w")}, {will}), StepResult::done);
    EXPECT_EQ(db().count("SELECT COUNT(*) FROM last_retained_messages"), 0);
    auto r = db().rows("SELECT will_msg, will_QoS, will_retain FROM will_details");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].text(0), "gone");

    // A second will replaces the first.
    will.message = "gone again";
    ASSERT_EQ(w().setwillmap({connect_entry("dev-w")}, {will}), StepResult::done);
    EXPECT_EQ(db().count("SELECT COUNT(*) FROM will_details"), 1);

    // No disconnect stores it, whatever its mode: a lost connection of a client with a will
    // delay may come back before the engine publishes anything.
    ASSERT_EQ(w().setdisconnclientmap({{0, 4000, "dev-w"}}), StepResult::done);
    ASSERT_EQ(w().setdisconnclientmap({{1, 5000, "dev-w"}}), StepResult::done);
    EXPECT_EQ(db().count("SELECT COUNT(*) FROM last_retained_messages"), 0);
    // The engine's report of the publication does, with the will it published.
    ASSERT_EQ(w().setretainedwill({{"wills/a", "gone again", "dev-w", 6000}}), StepResult::done);
    auto ret = db().rows(
        "SELECT t.topic_name, l.retained_msg FROM last_retained_messages l JOIN topic_details t "
        "ON t.topic_id = l.topic_id");
    ASSERT_EQ(ret.size(), 1u);
    EXPECT_EQ(ret[0].text(0), "wills/a");
    EXPECT_EQ(ret[0].text(1), "gone again");
    EXPECT_EQ(db().count("SELECT COUNT(*) FROM will_details"),
              1);  // an MQTT 3.1.1 disconnect keeps it
    // A will on a topic nobody used yet gets its topic row.
    ASSERT_EQ(w().setretainedwill({{"wills/new", "first", "dev-w", 7000}}), StepResult::done);
    EXPECT_EQ(db().count("SELECT COUNT(*) FROM last_retained_messages"), 2);
}

TEST_P(WriterTest, SubscribeUnsubscribeAndTheirAcknowledgements) {
    connect("dev-s");
    SubscriptionEntry sub{false, "dev-s", "a/#", 1, "None", 10};
    SubscriptionEntry unsub{true, "dev-s", "a/#", 0, "", 11};
    SubscriptionEntry keep{false, "dev-s", "b/+", 2, "None", 12};
    std::vector<SubUnsubLogEntry> log{{7, "dev-s", "a/#", 1, 1, subunsub_insert_code(7), 10},
                                      {8, "dev-s", "a/#", 0, 0, subunsub_insert_code(8), 11},
                                      {0, "dev-s", "b/+", 2, 1, subunsub_insert_code(0), 12}};
    ASSERT_EQ(w().setsubmap({sub, unsub, keep}, log), StepResult::done);
    auto subs = db().rows(
        "SELECT t.topic_name, s.QoS FROM active_subscriptions s JOIN topic_details t ON "
        "t.topic_id = s.topic_id");
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_EQ(subs[0].text(0), "b/+");
    EXPECT_EQ(subs[0].integer(1), 2);
    auto codes = [&] {
        std::vector<std::int64_t> out;
        for (auto& r : db().rows("SELECT confirmation_type FROM sub_unsub_log ORDER BY sub_id"))
            out.push_back(r.integer(0));
        return out;
    };
    EXPECT_EQ(codes(), (std::vector<std::int64_t>{1, 1, 2}));

    // SUBACK sent with success, UNSUBACK failed; one reported with direction 0 maps to nothing.
    EXPECT_FALSE(map_ack_of(suback, 0, 1).has_value());
    auto suback_done = map_ack_of(suback, 1, 1), unsuback_failed = map_ack_of(unsuback, 1, 0);
    ASSERT_EQ(
        w().setupdatesubunsublog({{suback_done->codes.confirmation_type, 20, "dev-s", 7},
                                  {unsuback_failed->codes.confirmation_type, 21, "dev-s", 8}}),
        StepResult::done);
    EXPECT_EQ(codes(), (std::vector<std::int64_t>{2, 0, 2}));

    // A subscription again after the unsubscribe, in a later batch.
    ASSERT_EQ(w().setsubmap({sub}, {}), StepResult::done);
    EXPECT_EQ(db().count("SELECT COUNT(*) FROM active_subscriptions"), 2);
}

// The life of each kind of exchange, acknowledgement by acknowledgement.
struct Exchange {
    const char* name;
    bool received_side;
    std::int64_t qos;
    std::int64_t delivered;  // sent side: the PUBLISH went out
    std::vector<std::tuple<mqtt::PacketType, std::int64_t, std::int64_t>>
        acks;                  // type, direction, success
    std::vector<Codes> after;  // codes after insert, then after each acknowledgement
};

const std::vector<Exchange> exchanges{
    {"recv_qos0", true, 0, 1, {}, {{5, 2, 0}}},
    {"recv_qos1", true, 1, 1, {{puback, 1, 1}}, {{1, 1, 1}, {1, 2, 1}}},
    {"recv_qos1_puback_failed", true, 1, 1, {{puback, 1, 0}}, {{1, 1, 1}, {1, 0, 1}}},
    {"recv_qos2",
     true,
     2,
     1,
     {{pubrec, 1, 1}, {pubrel, 0, 1}, {pubcomp, 1, 1}},
     {{2, 1, 1}, {3, 1, 0}, {4, 1, 1}, {4, 2, 1}}},
    {"recv_qos2_pubrec_failed", true, 2, 1, {{pubrec, 1, 0}}, {{2, 1, 1}, {2, 0, 1}}},
    {"recv_qos2_pubcomp_failed",
     true,
     2,
     1,
     {{pubrec, 1, 1}, {pubrel, 0, 1}, {pubcomp, 1, 0}},
     {{2, 1, 1}, {3, 1, 0}, {4, 1, 1}, {4, 0, 1}}},
    {"sent_qos0", false, 0, 1, {}, {{5, 2, 1}}},
    {"sent_qos0_not_sent", false, 0, 0, {}, {{5, 0, 1}}},
    {"sent_qos1", false, 1, 1, {{puback, 0, 1}}, {{5, 1, 0}, {1, 2, 0}}},
    {"sent_qos1_not_sent", false, 1, 0, {}, {{1, 0, 1}}},
    {"sent_qos2",
     false,
     2,
     1,
     {{pubrec, 0, 1}, {pubrel, 1, 1}, {pubcomp, 0, 1}},
     {{5, 1, 0}, {3, 1, 1}, {4, 1, 0}, {4, 2, 0}}},
    {"sent_qos2_pubrel_failed",
     false,
     2,
     1,
     {{pubrec, 0, 1}, {pubrel, 1, 0}},
     {{5, 1, 0}, {3, 1, 1}, {3, 0, 1}}},
    {"sent_qos2_not_sent", false, 2, 0, {}, {{2, 0, 1}}},
};

TEST_P(WriterTest, ExchangeCodesStepByStep) {
    connect("dev-x");
    for (const auto& ex : exchanges) {
        SCOPED_TRACE(ex.name);
        const std::string table = ex.received_side ? "received_messages" : "sent_messages";
        const std::int64_t pkt = 100 + (&ex - exchanges.data());
        auto entry = ex.received_side ? received("dev-x", "ex/topic", ex.qos, pkt)
                                      : sent("dev-x", "ex/topic", ex.qos, pkt, ex.delivered);
        ASSERT_EQ(ex.received_side ? w().setrecvmap({entry}) : w().setsentmap({entry}),
                  StepResult::done);
        const std::int64_t id = db().count("SELECT MAX(msg_id) FROM " + table);
        EXPECT_EQ(codes_of(db(), table, id), ex.after[0]);
        for (std::size_t i = 0; i < ex.acks.size(); ++i) {
            auto [type, dir, ok] = ex.acks[i];
            auto t = map_ack_of(type, dir, ok);
            ASSERT_TRUE(t.has_value());
            EXPECT_EQ(t->rows,
                      ex.received_side ? AckTarget::Rows::received : AckTarget::Rows::sent);
            auto a = ack("dev-x", pkt, type, dir, ok, 3000 + static_cast<std::int64_t>(i));
            ASSERT_EQ(ex.received_side ? w().setupdaterecv({a}) : w().setupdatesend({a}),
                      StepResult::done);
            EXPECT_EQ(codes_of(db(), table, id), ex.after[i + 1]) << "after acknowledgement " << i;
        }
    }
}

TEST_P(WriterTest, AcknowledgementsInOneBatchApplyInOrderAndSkipCompleteRows) {
    connect("dev-b");
    // An older completed exchange and two in-flight rows share packet id 5.
    auto done_row = received("dev-b", "t", 1, 5);
    done_row.status = 2;
    ASSERT_EQ(w().setrecvmap({done_row, received("dev-b", "t", 2, 5), received("dev-b", "t", 2, 5),
                              received("dev-b", "t", 2, 6)}),
              StepResult::done);
    auto ids = msg_ids(db(), "received_messages");
    // The whole QoS 2 flow of packet 5 in one batch, then a stray PUBACK for the same id;
    // a PUBREL received without success maps to nothing.
    EXPECT_FALSE(map_ack_of(pubrel, 0, 0).has_value());
    ASSERT_EQ(w().setupdaterecv({ack("dev-b", 5, pubrec, 1), ack("dev-b", 5, pubrel, 0),
                                 ack("dev-b", 5, pubcomp, 1), ack("dev-b", 5, puback, 1, 0),
                                 ack("dev-b", 6, pubrec, 1)}),
              StepResult::done);
    EXPECT_EQ(codes_of(db(), "received_messages", ids[0]),
              (Codes{1, 2, 1}));  // complete before: untouched
    EXPECT_EQ(codes_of(db(), "received_messages", ids[1]), (Codes{4, 2, 1}));
    EXPECT_EQ(codes_of(db(), "received_messages", ids[2]), (Codes{4, 2, 1}));
    EXPECT_EQ(codes_of(db(), "received_messages", ids[3]), (Codes{3, 1, 0}));
    // An acknowledgement that matches no unfinished row changes nothing.
    ASSERT_EQ(w().setupdaterecv({ack("dev-b", 99, puback, 1), ack("nobody", 6, puback, 1)}),
              StepResult::done);
    EXPECT_EQ(codes_of(db(), "received_messages", ids[3]), (Codes{3, 1, 0}));
}

// Packet ids are reused: beside the exchange in flight, rows of the same client can carry its
// id while they wait (stored for an offline session, or to be written again) or while they are
// marked for a resend whose write has not been reported. Those are other exchanges: an
// acknowledgement leaves them as they are, and with payload storage off deletes only the row it
// completes.
TEST_P(WriterTest, AcknowledgementChangesOnlyTheExchangeInFlightWithItsId) {
    for (const bool payload_to_db : {true, false}) {
        SCOPED_TRACE(payload_to_db ? "payload storage on" : "payload storage off");
        TestDatabase t(GetParam(), payload_to_db);
        Writer& w = t.writer();
        ASSERT_EQ(w.setconnclientmap({connect_entry("dev-r")}), StepResult::done);
        ASSERT_EQ(w.setsentmap({sent("dev-r", "r", 1, 7), sent("dev-r", "r", 1, 7, 0),
                                sent("dev-r", "r", 1, 7, 0), sent("dev-r", "r", 2, 8),
                                sent("dev-r", "r", 2, 8, 0)}),
                  StepResult::done);
        ASSERT_EQ(w.setrecvmap({received("dev-r", "r", 1, 7), received("dev-r", "r", 1, 7)}),
                  StepResult::done);
        const auto sent_ids = msg_ids(t, "sent_messages");
        const auto recv_ids = msg_ids(t, "received_messages");
        // The third sent row is marked by a resend (QoS, 1, 0); the second received row's
        // PUBACK failed to go out (1, 0, 1) and waits for the delivery's resend.
        t.admin().execute("UPDATE sent_messages SET status = 1, send_or_recv = 0 WHERE msg_id = ?",
                          {sent_ids[2]});
        t.admin().execute("UPDATE received_messages SET status = 0 WHERE msg_id = ?",
                          {recv_ids[1]});
        ASSERT_EQ(w.setupdatesend({ack("dev-r", 7, puback, 0), ack("dev-r", 8, pubrec, 0)}),
                  StepResult::done);
        ASSERT_EQ(w.setupdaterecv({ack("dev-r", 7, puback, 1)}), StepResult::done);
        const auto left = [&](const char* table) {
            std::vector<std::pair<std::int64_t, Codes>> out;
            for (auto& r : t.rows(fmt::format("SELECT msg_id, confirmation_type, status, "
                                              "send_or_recv FROM {} ORDER BY msg_id",
                                              table)))
                out.push_back({r.integer(0), Codes{r.integer(1), r.integer(2), r.integer(3)}});
            return out;
        };
        std::vector<std::pair<std::int64_t, Codes>> sent_left{{sent_ids[1], {1, 0, 1}},
                                                              {sent_ids[2], {1, 1, 0}},
                                                              {sent_ids[3], {3, 1, 1}},
                                                              {sent_ids[4], {2, 0, 1}}};
        if (payload_to_db) sent_left.insert(sent_left.begin(), {sent_ids[0], {1, 2, 0}});
        EXPECT_EQ(left("sent_messages"), sent_left);
        std::vector<std::pair<std::int64_t, Codes>> recv_left{{recv_ids[1], {1, 0, 1}}};
        if (payload_to_db) recv_left.insert(recv_left.begin(), {recv_ids[0], {1, 2, 1}});
        EXPECT_EQ(left("received_messages"), recv_left);
    }
}

// Every row of `query` (its first `cols` columns, as text).
std::vector<std::vector<std::string>> all_rows(TestDatabase& t, const std::string& query,
                                               std::size_t cols) {
    std::vector<std::vector<std::string>> out;
    for (auto& r : t.rows(query)) {
        std::vector<std::string> row;
        for (std::size_t i = 0; i < cols; ++i) row.push_back(r.text(i));
        out.push_back(row);
    }
    return out;
}

// Writes `b` as the event writer writes a batch (updatedb) into one fresh database of the back
// end and through `by_steps` (its operations one by one) into another, each after `before`, and
// compares the rows of each query (text, number of columns) in the two; answers the rows of the
// step-by-step write.
std::vector<std::vector<std::vector<std::string>>> expect_batch_as_by_steps(
    Kind kind, bool payload_to_db, const std::function<void(Writer&)>& before, const Batch& b,
    const std::function<void(Writer&)>& by_steps,
    const std::vector<std::pair<std::string, std::size_t>>& queries) {
    std::vector<std::vector<std::vector<std::string>>> expected;
    TestDatabase stepwise(kind, payload_to_db), in_batch(kind, payload_to_db);
    before(stepwise.writer());
    before(in_batch.writer());
    by_steps(stepwise.writer());
    Batch written = b;
    EXPECT_TRUE(updatedb(written, &in_batch.writer()));
    EXPECT_TRUE(written.empty());
    for (const auto& [query, cols] : queries) {
        SCOPED_TRACE(query);
        expected.push_back(all_rows(stepwise, query, cols));
        EXPECT_EQ(all_rows(in_batch, query, cols), expected.back());
    }
    return expected;
}

// An acknowledgement filed in the same batch as its message is folded into the message's row,
// which is then inserted as it ends: the rows are the same as those of the insert followed by
// the update, with payload storage on and off, next to older rows of the same packet ids.
TEST_P(WriterTest, AcknowledgementsFoldedIntoTheirMessagesLeaveTheRowsOfTheStepByStepWrite) {
    for (const bool payload_to_db : {true, false}) {
        SCOPED_TRACE(payload_to_db ? "payload storage on" : "payload storage off");
        const auto before = [&](Writer& w) {
            ASSERT_EQ(w.setconnclientmap({connect_entry("dev-f")}), StepResult::done);
            // An older exchange of packet id 7 still in flight, and a complete one of 8.
            auto done_row = sent("dev-f", "f", 1, 8);
            done_row.status = 2;
            ASSERT_EQ(w.setsentmap({sent("dev-f", "f", 1, 7), done_row}), StepResult::done);
            ASSERT_EQ(w.setrecvmap({received("dev-f", "f", 2, 7)}), StepResult::done);
        };
        Batch b;
        auto resent = sent("dev-f", "f", 2, 13);
        resent.message = "other";
        b.sentlog = {sent("dev-f", "f", 1, 7),
                     sent("dev-f", "f", 1, 8),
                     sent("dev-f", "f", 1, 9),
                     sent("dev-f", "f", 2, 10),
                     sent("dev-f", "f", 1, 11, 0),
                     sent("dev-f", "f", 1, 12),
                     resent};
        b.update_sendlog = {
            ack("dev-f", 7, puback, 0, 1, 3001),  ack("dev-f", 8, puback, 0, 1, 3002),
            ack("dev-f", 9, puback, 0, 1, 3003),  ack("dev-f", 10, pubrec, 0, 1, 3004),
            ack("dev-f", 10, pubrel, 1, 1, 3005), ack("dev-f", 10, pubcomp, 0, 1, 3006),
            ack("dev-f", 11, puback, 0, 1, 3007), ack("dev-f", 13, pubrec, 0, 1, 3008)};
        b.recvlog = {received("dev-f", "f", 1, 7), received("dev-f", "f", 2, 20),
                     received("dev-f", "f", 0, 0)};
        b.update_recvlog = {ack("dev-f", 7, pubrec, 1, 1, 3009),
                            ack("dev-f", 7, puback, 1, 1, 3010),
                            ack("dev-f", 20, pubrec, 1, 1, 3011)};

        // What the fold leaves in the batch: the acknowledged rows as they end.
        Batch folded = b;
        fold_acknowledgements(folded, payload_to_db);
        fold_acknowledgements(folded, payload_to_db);  // once more: nothing changes
        EXPECT_EQ(folded.update_sendlog.size(), b.update_sendlog.size());
        // Without payload storage 7, 8, 9 and 10 complete and are not inserted.
        ASSERT_EQ(folded.sentlog.size(), payload_to_db ? 7u : 3u);
        const auto codes = [](const MessageEntry& e) {
            return std::make_tuple(e.packet_id, e.confirmation_type, e.status, e.send_or_recv,
                                   e.time);
        };
        if (payload_to_db) {
            EXPECT_EQ(codes(folded.sentlog[2]), std::make_tuple(9, 1, 2, 0, 3003));
            EXPECT_EQ(codes(folded.sentlog[3]), std::make_tuple(10, 4, 2, 0, 3006));
        }
        // Not in flight (its PUBLISH failed to go out): the PUBACK does not change it.
        EXPECT_EQ(codes(folded.sentlog[payload_to_db ? 4 : 0]), codes(b.sentlog[4]));
        EXPECT_EQ(codes(folded.sentlog.back()), std::make_tuple(13, 3, 1, 1, 3008));

        const auto stored = expect_batch_as_by_steps(
            GetParam(), payload_to_db, before, b,
            [&](Writer& w) {
                ASSERT_EQ(w.setrecvmap(b.recvlog), StepResult::done);
                ASSERT_EQ(w.setsentmap(b.sentlog), StepResult::done);
                ASSERT_EQ(w.setupdaterecv(b.update_recvlog), StepResult::done);
                ASSERT_EQ(w.setupdatesend(b.update_sendlog), StepResult::done);
            },
            {{"SELECT pkt_id, message, QoS, confirmation_type, status, send_or_recv, timestamp "
              "FROM received_messages ORDER BY msg_id",
              7},
             {"SELECT pkt_id, message, QoS, confirmation_type, status, send_or_recv, timestamp "
              "FROM sent_messages ORDER BY msg_id",
              7}});
        for (const auto& rows : stored) EXPECT_FALSE(rows.empty());
    }
}

// Many sent rows and acknowledgements of several clients in one batch (written in slices by
// client where the back end takes several connections at once): the rows are those of the
// plain inserts followed by the acknowledgement updates, client by client in their order, with
// the clients' connects in the same batch, older rows of the same packet ids still in flight,
// resends of them and acknowledgements of older rows alone; payload storage on and off.
TEST_P(WriterTest, ManySentRowsOfSeveralClientsLeaveTheRowsOfTheStepByStepWrite) {
    const std::vector<std::string> ids{"dev-p0", "dev-p1", "dev-p2", "dev-p3"};
    for (const bool payload_to_db : {true, false}) {
        SCOPED_TRACE(payload_to_db ? "payload storage on" : "payload storage off");
        const auto before = [&](Writer& w) {
            std::vector<ClientEntry> connects;
            std::vector<MessageEntry> older;
            for (const auto& id : ids) {
                connects.push_back(connect_entry(id));
                older.push_back(sent(id, "p", 1, 3));  // the batch resends it
                auto other = sent(id, "p", 1, 7);      // another exchange of the same id
                other.message = "older";
                older.push_back(other);
                older.push_back(sent(id, "p", 2, 300));  // acknowledged alone
            }
            ASSERT_EQ(w.setconnclientmap(connects), StepResult::done);
            ASSERT_EQ(w.setsentmap(older), StepResult::done);
        };
        Batch b;
        for (std::size_t k = 0; k < ids.size(); ++k) {
            const std::string& id = ids[k];
            b.clientlog.push_back(connect_entry(id, 0, 4, 1500 + static_cast<std::int64_t>(k)));
            for (std::int64_t pkt = 1; pkt <= 120; ++pkt)
                b.sentlog.push_back(sent(id, "p", pkt <= 100 ? 1 : 2, pkt, pkt % 17 == 0 ? 0 : 1));
            for (std::int64_t pkt = 1; pkt <= 60; ++pkt)
                b.update_sendlog.push_back(ack(id, pkt, puback, 0, 1, 3000 + pkt));
            for (std::int64_t pkt = 101; pkt <= 110; ++pkt) {
                b.update_sendlog.push_back(ack(id, pkt, pubrec, 0, 1, 3100 + pkt));
                if (pkt > 105) continue;
                b.update_sendlog.push_back(ack(id, pkt, pubrel, 1, 1, 3200 + pkt));
                b.update_sendlog.push_back(ack(id, pkt, pubcomp, 0, 1, 3300 + pkt));
            }
            b.update_sendlog.push_back(ack(id, 300, pubrec, 0, 1, 3500));
        }
        const auto stored = expect_batch_as_by_steps(
            GetParam(), payload_to_db, before, b,
            [&](Writer& w) {
                ASSERT_EQ(w.setconnclientmap(b.clientlog), StepResult::done);
                ASSERT_EQ(w.setsentmap(b.sentlog), StepResult::done);
                ASSERT_EQ(w.setupdatesend(b.update_sendlog), StepResult::done);
            },
            {{"SELECT c.client_id, m.pkt_id, m.message, m.QoS, m.confirmation_type, m.status, "
              "m.send_or_recv, m.timestamp, m.broker_ip FROM sent_messages m JOIN "
              "customer_x_clients c ON c.client_no = m.client_no ORDER BY c.client_id, m.msg_id",
              9},
             {"SELECT client_id, connect_status, timestamp FROM customer_x_clients ORDER BY "
              "client_id",
              3}});
        EXPECT_GT(stored.at(0).size(), payload_to_db ? 4u * 120 : 4u * 40);
    }
}

TEST_P(WriterTest, RetainedMessagesLastOfTopicStandsEmptyIncluded) {
    connect("dev-r");
    ASSERT_EQ(w().setrecvmap({received("dev-r", "r/1", 0, 0, 1, "first"),
                              received("dev-r", "r/1", 0, 0, 1, "second"),
                              received("dev-r", "r/2", 1, 3, 1, "two"),
                              received("dev-r", "r/3", 0, 0, 0, "not")}),
              StepResult::done);
    ASSERT_EQ(w().setrecvmap({received("dev-r", "r/2", 0, 0, 1, "")}), StepResult::done);
    auto r = db().rows(
        "SELECT t.topic_name, l.retained_msg FROM last_retained_messages l JOIN topic_details t ON "
        "t.topic_id = l.topic_id ORDER BY t.topic_name");
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].text(1), "second");
    EXPECT_EQ(r[1].text(0), "r/2");
    EXPECT_EQ(r[1].text(1), "");
    EXPECT_EQ(db().count("SELECT COUNT(*) FROM topic_details"), 3);
    // A sent message on a new topic creates the topic row.
    ASSERT_EQ(w().setsentmap({sent("dev-r", "brand/new", 1, 9)}), StepResult::done);
    EXPECT_EQ(db().count("SELECT COUNT(*) FROM topic_details WHERE topic_name = ?", {"brand/new"}),
              1);
}

// In a cluster the brokers share the database: a topic that another broker adds while this
// one's step runs (after its first read, before its insert) is found, not refused. On MariaDB a
// plain read keeps the transaction's first snapshot and does not see that row.
TEST_P(WriterTest, ATopicAnotherBrokerAddsDuringTheStepIsFound) {
    if (GetParam() == Kind::sqlite) GTEST_SKIP() << "SQLite has one writer at a time";
    connect("dev-t");
    auto other = db().open();  // another broker's writer, its insert not yet committed
    other->set_autocommit(false);
    other->execute("INSERT INTO topic_details (topic_name) VALUES (?)", {"shared/topic"});
    StepResult result = StepResult::retry;
    std::thread step([&] { result = w().setsentmap({sent("dev-t", "shared/topic", 1, 5)}); });
    // The step has read the topics and waits on the other broker's row. Both lists are the
    // server's: only this test's database counts (other tests may run beside this one).
    const std::string waiting =
        GetParam() == Kind::mariadb
            ? "SELECT COUNT(*) FROM information_schema.processlist WHERE db = DATABASE() AND "
              "info LIKE 'INSERT INTO topic_details%'"
            : "SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
              "datname = current_database()";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::int64_t waiting_steps = 0;
    while ((waiting_steps = db().count(waiting)) == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GT(waiting_steps, 0) << "the step never waited on the other broker's row";
    other->commit();
    step.join();
    EXPECT_EQ(result, StepResult::done);
    EXPECT_EQ(db().count("SELECT COUNT(*) FROM sent_messages m JOIN topic_details t ON "
                         "t.topic_id = m.topic_id WHERE t.topic_name = ?",
                         {"shared/topic"}),
              1);
    EXPECT_EQ(
        db().count("SELECT COUNT(*) FROM topic_details WHERE topic_name = ?", {"shared/topic"}), 1);
    EXPECT_EQ(log_.text().find("could not be stored"), std::string::npos) << log_.text();
}

// A topic name that a batch adds is committed at once on PostgreSQL: the other brokers' writers
// add the same names, and an insert left open in the batch's transaction would make them wait
// for the whole batch (or deadlock with it, each holding a name or a client row the other
// needs).
TEST_P(WriterTest, ANewTopicOfABatchDoesNotHoldUpAnotherBrokerAddingIt) {
    if (GetParam() != Kind::postgres) GTEST_SKIP() << "PostgreSQL: row locks and a pool";
    connect("dev-n");
    auto other = db().open();  // another broker's writer
    other->execute("SET lock_timeout = '5s'");
    bool seen = false;
    const StepResult r = w().write_batch([&](bool one_transaction) {
        EXPECT_TRUE(one_transaction);
        if (w().setsentmap({sent("dev-n", "new/topic", 1, 3)}) != StepResult::done) return false;
        // The batch is still open: the other writer's insert neither waits nor adds a row.
        other->execute(sql::insert_topic_if_absent(datastore::db::Dialect::postgres),
                       {"new/topic"});
        seen =
            other->query("SELECT topic_id FROM topic_details WHERE topic_name = ?", {"new/topic"})
                .rows.size() == 1;
        return true;
    });
    EXPECT_EQ(r, StepResult::done);
    EXPECT_TRUE(seen);
    EXPECT_EQ(db().count("SELECT COUNT(*) FROM sent_messages m JOIN topic_details t ON "
                         "t.topic_id = m.topic_id WHERE t.topic_name = ?",
                         {"new/topic"}),
              1);
    EXPECT_EQ(db().count("SELECT COUNT(*) FROM topic_details WHERE topic_name = ?", {"new/topic"}),
              1);
}

// Runs `update` under EXPLAIN ANALYZE; returns how many rows its plan compared and dropped
// (what its join and filters removed), with the plan in `plan`.
std::int64_t rows_compared(TestDatabase& db, const std::string& update,
                           const datastore::db::Params& params, std::string& plan) {
    std::int64_t compared = 0;
    for (const datastore::db::Row& r : db.rows("EXPLAIN (ANALYZE, TIMING OFF) " + update, params)) {
        const std::string line = r.text(0);
        plan += line + "\n";
        for (const char* key : {"Rows Removed by Join Filter: ", "Rows Removed by Filter: "})
            if (auto at = line.find(key); at != std::string::npos)
                compared += std::stoll(line.substr(at + std::strlen(key)));
    }
    return compared;
}

// The values of update_acks for `n` PUBACKs (confirmation type 1, status 2): client
// `prefix` + (i % 4), packet id 1 + i / 4.
datastore::db::Params ack_batch(std::size_t n, std::int64_t timestamp, std::int64_t send_or_recv,
                                const std::string& prefix) {
    datastore::db::Params params;
    for (std::size_t i = 0; i < n; ++i)
        params.insert(params.end(),
                      {std::int64_t{1}, std::int64_t{2}, timestamp, send_or_recv,
                       prefix + std::to_string(i % 4), static_cast<std::int64_t>(1 + i / 4)});
    return params;
}

// PostgreSQL plans from statistics that may be older than the rows. Taken while every row was
// complete and every packet id 0 (QoS 0 traffic), they must not turn an acknowledgement batch
// into a comparison of every row with every acknowledgement (seconds per statement on a table
// of a few ten thousand rows, and the event queue holding the publishers back meanwhile).
TEST_P(WriterTest, AcknowledgementBatchOnOldStatisticsLooksRowsUpByTheirKeys) {
    if (GetParam() != Kind::postgres) GTEST_SKIP() << "PostgreSQL's planner";
    auto& a = db().admin();
    a.execute("INSERT INTO topic_details (topic_name) VALUES ('plan/t')");
    const std::string fill =
        "INSERT INTO received_messages (pkt_id, client_no, topic_id, message, qos, retain, "
        "confirmation_type, send_or_recv, status, timestamp) SELECT {}, c.client_no, "
        "t.topic_id, 'x', {}, 0, 0, 1, {}, g FROM generate_series(1, {}) g, customer_x_clients "
        "c, topic_details t WHERE t.topic_name = 'plan/t'";
    for (int i = 0; i < 4; ++i) connect("dev-p" + std::to_string(i));
    a.execute(fmt::format(fmt::runtime(fill), "0", 0, 2, 10000));  // QoS 0, complete
    a.execute("ANALYZE received_messages");
    a.execute("ANALYZE customer_x_clients");
    a.execute(fmt::format(fmt::runtime(fill), "g", 1, 1, 5000));  // QoS 1, waiting for PUBACK

    // The writer's statement for a batch of 400 PUBACKs (100 per client), as it sends it.
    const std::size_t n = 400;
    const std::string update =
        sql::update_acks(datastore::db::Dialect::postgres, "received_messages", n);
    std::string plan;
    const std::int64_t compared = rows_compared(db(), update, ack_batch(n, 7, 1, "dev-p"), plan);
    // One pass over the table's 60,000 rows at most (a hash join), not one per acknowledgement.
    EXPECT_LT(compared, 2 * 60000) << plan;
    EXPECT_EQ(db().count("SELECT COUNT(*) FROM received_messages WHERE status = 2 AND qos = 1"),
              static_cast<std::int64_t>(n))
        << plan;
}

// Statistics taken while the client table held two clients (a cluster's first rows) and the
// message table the complete QoS 0 rows of one of them (packet id 0): the acknowledgements of
// clients that came later must
// still find each message by its client and packet id, not by the packet id alone over every
// row of the table (half a second per statement of 256 acknowledgements at B in the cluster
// benchmark, and B's publishers held back for seconds meanwhile).
TEST_P(WriterTest, AcknowledgementsOfClientsNewerThanTheStatisticsUseBothKeys) {
    if (GetParam() != Kind::postgres) GTEST_SKIP() << "PostgreSQL's planner";
    auto& a = db().admin();
    a.execute("INSERT INTO topic_details (topic_name) VALUES ('plan/n')");
    const std::string fill =
        "INSERT INTO sent_messages (pkt_id, client_no, topic_id, message, qos, retain, "
        "confirmation_type, send_or_recv, status, timestamp) SELECT {} * g, c.client_no, "
        "t.topic_id, 'x', 1, 0, {}, 1, {}, g FROM generate_series(1, {}) g, customer_x_clients "
        "c, topic_details t WHERE t.topic_name = 'plan/n' AND c.client_id LIKE '{}%'";
    for (int i = 0; i < 2; ++i) connect("old-" + std::to_string(i));
    a.execute(fmt::format(fmt::runtime(fill), 0, 3, 2, 60000, "old-0"));  // QoS 0, complete
    a.execute("ANALYZE sent_messages");
    a.execute("ANALYZE customer_x_clients");
    for (int i = 0; i < 4; ++i) connect("new-" + std::to_string(i));
    a.execute(fmt::format(fmt::runtime(fill), 1, 0, 1, 5000, "new-"));  // waiting for PUBACK

    const std::size_t n = 256;
    const std::string update =
        sql::update_acks(datastore::db::Dialect::postgres, "sent_messages", n);
    std::string plan;
    const std::int64_t compared =
        rows_compared(db(), update, ack_batch(n, 99999999, 0, "new-"), plan);
    // Not one pass over the table's 80,000 rows per acknowledgement.
    EXPECT_LT(compared, 80000) << plan;
    EXPECT_EQ(
        db().count("SELECT COUNT(*) FROM sent_messages WHERE status = 2 AND timestamp = 99999999"),
        static_cast<std::int64_t>(n))
        << plan;
}

// Disconnects in each mode and session kind: what stays of the session afterwards.
struct DisconnectCase {
    const char* name;
    bool clean;
    bool v5;
    std::int64_t subs, wills, log_code, pending_status;
};

TEST_P(WriterTest, DisconnectsAndSessionCleanUps) {
    const std::vector<DisconnectCase> cases{
        {"v4_persistent", false, false, 1, 1, 1, 1},
        {"v4_clean", true, false, 0, 0, 9, 9},
        {"v5_persistent", false, true, 1, 0, 1, 1},
        {"v5_clean_start", true, true, 0, 0, 9, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = std::string("dev-") + c.name;
        ASSERT_EQ(w().setwillmap({connect_entry(id, c.clean, c.v5 ? 5 : 4)},
                                 {{"w/" + id, "bye", 0, 0, id, "None"}}),
                  StepResult::done);
        ASSERT_EQ(
            w().setsubmap({{false, id, "s/" + id, 1, "None", 1}}, {{4, id, "s/" + id, 1, 1, 1, 1}}),
            StepResult::done);
        auto complete = received(id, "m", 0, 0);
        ASSERT_EQ(w().setrecvmap({received(id, "m", 1, 1), complete}), StepResult::done);
        ASSERT_EQ(w().setsentmap({sent(id, "m", 2, 2)}), StepResult::done);
        if (c.v5) {
            DisconnectV5Entry e{0, 7000, "{\"reason\": 0}", id};
            ASSERT_EQ(c.clean ? w().setcleansessionv5map({e}) : w().setdisconnclientv5map({e}),
                      StepResult::done);
        } else {
            SessionEntry e{1, 7000, id};
            ASSERT_EQ(c.clean ? w().setdisconn_cleanmap({e}) : w().setdisconnclientmap({e}),
                      StepResult::done);
        }
        const std::string of =
            "client_no = (SELECT client_no FROM customer_x_clients WHERE client_id = ?)";
        auto client = db().rows(
            "SELECT connect_status, timestamp FROM customer_x_clients WHERE client_id = ?", {id});
        ASSERT_EQ(client.size(), 1u);
        EXPECT_EQ(client[0].integer(0), c.v5 ? 0 : 1);
        EXPECT_EQ(client[0].integer(1), 7000);
        EXPECT_EQ(db().count("SELECT COUNT(*) FROM active_subscriptions WHERE " + of, {id}),
                  c.subs);
        EXPECT_EQ(db().count("SELECT COUNT(*) FROM will_details WHERE " + of, {id}), c.wills);
        EXPECT_EQ(db().count("SELECT confirmation_type FROM sub_unsub_log WHERE " + of, {id}),
                  c.log_code);
        EXPECT_EQ(db().count("SELECT status FROM received_messages WHERE QoS = 1 AND " + of, {id}),
                  c.pending_status);
        EXPECT_EQ(db().count("SELECT status FROM sent_messages WHERE " + of, {id}),
                  c.pending_status);
        EXPECT_EQ(db().count("SELECT status FROM received_messages WHERE QoS = 0 AND " + of, {id}),
                  2);
    }
    // A clean-session connect clears the old session the same way.
    ASSERT_EQ(w().clean_session_from_db({{2, 8000, "dev-v4_persistent"}}), StepResult::done);
    const std::string of =
        "client_no = (SELECT client_no FROM customer_x_clients WHERE client_id = ?)";
    EXPECT_EQ(
        db().count("SELECT COUNT(*) FROM active_subscriptions WHERE " + of, {"dev-v4_persistent"}),
        0);
    EXPECT_EQ(db().count("SELECT COUNT(*) FROM will_details WHERE " + of, {"dev-v4_persistent"}),
              0);
    EXPECT_EQ(
        db().count("SELECT COUNT(*) FROM active_subscriptions WHERE " + of, {"dev-v5_persistent"}),
        1);
}

TEST_P(WriterTest, RefusedEntriesAreDroppedAloneOthersStored) {
    connect("dev-ok");
    auto bad_qos = received("dev-ok", "q", 1, 2);
    bad_qos.qos = 3;  // the table refuses QoS above 2
    std::vector<MessageEntry> batch{received("dev-ok", "q", 1, 1),
                                    received("no-such-client", "q", 1, 9), bad_qos,
                                    received("dev-ok", "q", 2, 3)};
    ASSERT_EQ(w().setrecvmap(batch), StepResult::done);
    std::vector<std::int64_t> pkts;
    for (auto& r : db().rows("SELECT pkt_id FROM received_messages ORDER BY msg_id"))
        pkts.push_back(r.integer(0));
    EXPECT_EQ(pkts, (std::vector<std::int64_t>{1, 3}));
    // Engine errors are stored with the client id text even without a client row.
    ASSERT_EQ(w().setqverrzt({{"QVERRZT_SOCK_05", "ghost", 1700000000, "127.0.0.1", "reset"}}),
              StepResult::done);
    auto e = db().rows("SELECT strerr, client_id, timestamp, ipaddress, details FROM error_lists");
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].text(1), "ghost");
    EXPECT_EQ(e[0].integer(2), 1700000000);
}

TEST_P(WriterTest, PayloadStorageOffDeletesCompletedExchanges) {
    TestDatabase off(GetParam(), false);
    Writer& w = off.writer();
    ASSERT_EQ(w.setconnclientmap({connect_entry("dev-p")}), StepResult::done);
    ASSERT_EQ(w.setrecvmap({received("dev-p", "p", 2, 1), received("dev-p", "p", 2, 2)}),
              StepResult::done);
    ASSERT_EQ(w.setupdaterecv({ack("dev-p", 1, pubrec, 1), ack("dev-p", 1, pubrel, 0),
                               ack("dev-p", 1, pubcomp, 1), ack("dev-p", 2, pubrec, 1)}),
              StepResult::done);
    auto r = off.rows("SELECT pkt_id, confirmation_type, status FROM received_messages");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].integer(0), 2);
    EXPECT_EQ(r[0].integer(1), 3);
}

TEST_P(WriterTest, QueueClearingSetsEveryPendingRowAsideForOfflinePersistentClients) {
    for (auto [id, clean] :
         {std::pair{"dev-off", 0}, std::pair{"dev-on", 0}, std::pair{"dev-clean", 1}})
        ASSERT_EQ(w().setconnclientmap({connect_entry(id, clean)}), StepResult::done);
    // Each client gets one row in every state an exchange can wait in, and complete ones.
    // Received: 1 QoS 1 in flight, 2 QoS 2 before its PUBREC, 3 QoS 1 whose PUBACK failed
    // (1,0,1), 4 QoS 2 after the client's PUBREL (4,1,1), 0 QoS 0 (complete at insert),
    // 6 QoS 1 complete. Sent: 3 QoS 1 in flight, 5 QoS 2 in flight, 7 QoS 2 after its PUBREC
    // (3,1,1), 8 QoS 2 whose PUBREL went out (4,1,0), 9 QoS 1 not sent (1,0,1), 10 QoS 0 not
    // sent (5,0,1), 4 QoS 1 complete.
    for (const char* id : {"dev-off", "dev-on", "dev-clean"}) {
        ASSERT_EQ(w().setrecvmap({received(id, "c", 1, 1), received(id, "c", 2, 2),
                                  received(id, "c", 1, 3), received(id, "c", 2, 4),
                                  received(id, "c", 0, 0), received(id, "c", 1, 6)}),
                  StepResult::done);
        ASSERT_EQ(w().setupdaterecv({ack(id, 3, puback, 1, 0), ack(id, 4, pubrec, 1),
                                     ack(id, 4, pubrel, 0), ack(id, 6, puback, 1)}),
                  StepResult::done);
        ASSERT_EQ(w().setsentmap({sent(id, "c", 1, 3), sent(id, "c", 2, 5), sent(id, "c", 2, 7),
                                  sent(id, "c", 2, 8), sent(id, "c", 1, 9, 0),
                                  sent(id, "c", 0, 10, 0), sent(id, "c", 1, 4)}),
                  StepResult::done);
        ASSERT_EQ(w().setupdatesend({ack(id, 7, pubrec, 0), ack(id, 8, pubrec, 0),
                                     ack(id, 8, pubrel, 1), ack(id, 4, puback, 0)}),
                  StepResult::done);
    }
    ASSERT_EQ(w().setdisconnclientmap({{1, 9000, "dev-off"}, {1, 9000, "dev-clean"}}),
              StepResult::done);

    EXPECT_FALSE(w().cleanmsgqueue("dev-on"));     // connected
    EXPECT_FALSE(w().cleanmsgqueue("dev-clean"));  // clean session
    EXPECT_FALSE(w().cleanmsgqueue("nobody"));
    EXPECT_TRUE(w().cleanmsgqueue("dev-off"));

    auto codes = [&](const std::string& table, const char* id, std::int64_t pkt) {
        auto r = db().rows("SELECT confirmation_type, status, send_or_recv FROM " + table +
                               " WHERE pkt_id = ? AND client_no = (SELECT client_no FROM "
                               "customer_x_clients WHERE client_id = ?)",
                           {pkt, id});
        EXPECT_EQ(r.size(), 1u) << table << " " << id << " " << pkt;
        if (r.empty()) return Codes{-1, -1, -1};
        return Codes{r.at(0).integer(0), r.at(0).integer(1), r.at(0).integer(2)};
    };
    struct Row {
        const char* table;
        std::int64_t pkt;
        Codes before;  // as every client has it; dev-off keeps the step and gets status 9
    };
    const Row rows[] = {
        {"received_messages", 1, {1, 1, 1}}, {"received_messages", 2, {2, 1, 1}},
        {"received_messages", 3, {1, 0, 1}}, {"received_messages", 4, {4, 1, 1}},
        {"received_messages", 0, {5, 2, 0}}, {"received_messages", 6, {1, 2, 1}},
        {"sent_messages", 3, {5, 1, 0}},     {"sent_messages", 5, {5, 1, 0}},
        {"sent_messages", 7, {3, 1, 1}},     {"sent_messages", 8, {4, 1, 0}},
        {"sent_messages", 9, {1, 0, 1}},     {"sent_messages", 10, {5, 0, 1}},
        {"sent_messages", 4, {1, 2, 0}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.table) + " pkt " + std::to_string(r.pkt));
        Codes after = r.before;
        if (r.before.status != 2) after.status = 9;  // pending: set aside, nothing left to resend
        EXPECT_EQ(codes(r.table, "dev-off", r.pkt), after);
        EXPECT_EQ(codes(r.table, "dev-on", r.pkt), r.before);
        EXPECT_EQ(codes(r.table, "dev-clean", r.pkt), r.before);
    }
}

// A connection that fails for a passing reason once, at its n-th statement (0: never), and
// at every statement while `down` is set; and for good once, at the first statement whose text
// holds `refuse_once`.
// A connection that hands every call on to a real one; the tests' wrappers change what they
// need of it.
class ForwardingConnection : public datastore::db::Connection {
public:
    explicit ForwardingConnection(std::unique_ptr<datastore::db::Connection> real)
        : real_(std::move(real)) {}
    datastore::db::Dialect dialect() const override { return real_->dialect(); }
    datastore::db::Result query(std::string_view sql,
                                const datastore::db::Params& params) override {
        return real_->query(sql, params);
    }
    void set_autocommit(bool on) override { real_->set_autocommit(on); }
    bool autocommit() const override { return real_->autocommit(); }
    void commit() override { real_->commit(); }
    void rollback() override { real_->rollback(); }
    bool in_transaction() const override { return real_->in_transaction(); }
    void reset_session() override { real_->reset_session(); }
    bool broken() const override { return real_->broken(); }
    bool copies_rows() const override { return real_->copies_rows(); }
    std::int64_t copy_rows(std::string_view table, const std::vector<std::string>& columns,
                           const datastore::db::Params& values) override {
        return real_->copy_rows(table, columns, values);
    }

private:
    std::unique_ptr<datastore::db::Connection> real_;
};

class FlakyConnection final : public ForwardingConnection {
public:
    FlakyConnection(std::unique_ptr<datastore::db::Connection> real, int fail_at)
        : ForwardingConnection(std::move(real)), fail_at_(fail_at) {}
    datastore::db::Result query(std::string_view sql,
                                const datastore::db::Params& params) override {
        if (++count_ == fail_at_ || down)
            throw datastore::db::Error("server closed the connection unexpectedly", "08006");
        if (!refuse_once.empty() && sql.find(refuse_once) != std::string_view::npos) {
            refuse_once.clear();
            throw datastore::db::Error("refused for good by the test");
        }
        return ForwardingConnection::query(sql, params);
    }
    int count_ = 0;
    bool down = false;
    std::string refuse_once;

private:
    int fail_at_;
};

// Lends the flaky connection to every operation.
class FlakyRules final : public datastore::ConnectionRules {
public:
    explicit FlakyRules(FlakyConnection& c) : c_(c) {}
    datastore::Lease lease() override { return datastore::Lease(c_, {}); }
    datastore::ExtensionHandle extension_handle() override { return {}; }

private:
    FlakyConnection& c_;
};

class TestVariant final : public Backend {
public:
    const char* module_name() const override { return "dbupdate_test"; }
};

Writer flaky_writer(testing::TestDatabase& db, FlakyConnection& c) {
    auto store = std::make_shared<datastore::Store>(datastore::Kind::sqlite, db.dialect(), "", "",
                                                    std::make_unique<FlakyRules>(c));
    return Writer(std::make_unique<TestVariant>(), store, true, testing::test_broker_ip);
}

TEST_P(WriterTest, StepFailingForAPassingReasonIsKeptAndWrittenOnceAtTheNextFlush) {
    connect("dev-f");
    // The writer's own connection, which fails at the 4th statement of the first step:
    // after the received rows' topic and client look-ups and within the insert.
    FlakyConnection flaky(db().open(), 4);
    flaky.count_ = 0;
    Writer writer = flaky_writer(db(), flaky);
    EventWriter ew(&writer);
    ew.batch().recvlog = {received("dev-f", "f/1", 1, 1), received("dev-f", "f/2", 1, 2)};
    ew.batch().update_recvlog = {ack("dev-f", 1, puback, 1)};
    ew.batch().qverr_log = {{"QVERRZT_SOCK_05", "dev-f", 1, "127.0.0.1", "x"}};
    ew.flush();
    EXPECT_TRUE(ew.kept());
    EXPECT_EQ(db().count("SELECT COUNT(*) FROM received_messages"), 0);
    EXPECT_EQ(db().count("SELECT COUNT(*) FROM error_lists"), 0);
    // Newer records wait behind the kept batch.
    ew.batch().sentlog = {sent("dev-f", "f/1", 0, 0)};
    ew.flush();  // inside the back-off: nothing happens
    EXPECT_TRUE(ew.kept());
    std::this_thread::sleep_for(ew.retry_in() + std::chrono::milliseconds(20));
    ew.flush();
    EXPECT_FALSE(ew.kept());
    EXPECT_EQ(ew.waiting_entries(), 0u);
    EXPECT_EQ(db().count("SELECT COUNT(*) FROM received_messages"), 2);
    EXPECT_EQ(db().count("SELECT COUNT(*) FROM received_messages WHERE pkt_id = 1 AND status = 2"),
              1);
    EXPECT_EQ(db().count("SELECT COUNT(*) FROM sent_messages"), 1);
    EXPECT_EQ(db().count("SELECT COUNT(*) FROM error_lists"), 1);
}

// A batch is written in one transaction: a step that fails for good after it wrote something is
// undone alone (its topic row too) and the steps before and after it are written. When the
// transaction itself is lost (here a savepoint that cannot be set), it is rolled back and
// every step is written on its own, each once.
TEST_P(WriterTest, AStepFailingForGoodIsUndoneAloneAndALostBatchIsWrittenStepByStep) {
    struct Case {
        const char* name;
        const char* refuse;  // the statement that fails
        bool received_stored;
    };
    const Case cases[] = {
        {"step refused", "FROM customer_x_clients WHERE client_id IN", false},
        {"transaction lost", "SAVEPOINT lumora_step", true},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "dev-s" + std::to_string(++round);
        const std::string topic = "undone/" + std::to_string(round);
        FlakyConnection flaky(db().open(), 0);
        flaky.refuse_once = c.refuse;
        Writer writer = flaky_writer(db(), flaky);
        EventWriter ew(&writer);
        ew.batch().clientlog = {connect_entry(id)};
        ew.batch().recvlog = {received(id, topic, 1, 1)};
        ew.batch().qverr_log = {{"QVERRZT_SOCK_05", id, 1, "127.0.0.1", "x"}};
        ew.flush();
        EXPECT_FALSE(ew.kept());
        EXPECT_EQ(ew.waiting_entries(), 0u);
        EXPECT_TRUE(flaky.refuse_once.empty());  // the failure came
        EXPECT_EQ(db().count("SELECT COUNT(*) FROM customer_x_clients WHERE client_id = ?", {id}),
                  1);
        EXPECT_EQ(db().count("SELECT COUNT(*) FROM topic_details WHERE topic_name = ?", {topic}),
                  c.received_stored ? 1 : 0);
        EXPECT_EQ(db().count("SELECT COUNT(*) FROM received_messages m JOIN customer_x_clients c "
                             "ON c.client_no = m.client_no WHERE c.client_id = ?",
                             {id}),
                  c.received_stored ? 1 : 0);
        EXPECT_EQ(db().count("SELECT COUNT(*) FROM error_lists WHERE client_id = ?", {id}), 1);
    }
    EXPECT_NE(log_.text().find("refused for good by the test - dropped"), std::string::npos);
}

// The order of events holds while a passing failure is being retried: a disconnect and the
// reconnect of the same client that come during the back-off never share a batch.
TEST_P(WriterTest, ReconnectDuringTheBackOffIsNotStoredAsDisconnected) {
    FlakyConnection flaky(db().open(), 0);
    Writer writer = flaky_writer(db(), flaky);
    EventWriter ew(&writer);
    ew.take(events::ConnectEvent{"dev-b", "u", 100, 0, "127.0.0.1", 60, 4, "None"});
    ew.take(events::ConnectEvent{"dev-c", "u", 100, 0, "127.0.0.1", 60, 5, "None"});
    ew.flush();
    flaky.down = true;  // the database goes away
    ew.take(events::ReceivedEvent{"dev-b", "u", "b/1", "m", 1, 0, 1, 101, 1, "None"});
    ew.flush();
    ASSERT_TRUE(ew.kept());
    // Within the back-off: the client drops and comes back at once.
    ew.take(events::DisconnEvent{"dev-b", "u", 1, 105, 0, 4, "None"});
    ew.take(events::ConnectEvent{"dev-b", "u", 106, 0, "127.0.0.2", 60, 4, "None"});
    ew.take(events::DisconnEvent{"dev-c", "u", 1, 107, 0, 5, "{}"});  // another client, same batch
    ew.take(events::ConnectEvent{"dev-c", "u", 108, 0, "127.0.0.3", 60, 5, "None"});
    ew.flush();  // still in the back-off: nothing is written
    EXPECT_EQ(db().count("SELECT COUNT(*) FROM customer_x_clients WHERE client_id = 'dev-b' AND "
                         "timestamp > 100"),
              0);
    flaky.down = false;
    std::this_thread::sleep_for(ew.retry_in() + std::chrono::milliseconds(20));
    ew.flush();
    EXPECT_FALSE(ew.kept());
    EXPECT_EQ(ew.waiting_entries(), 0u);
    auto rows = db().rows(
        "SELECT client_id, connect_status, timestamp, ip FROM customer_x_clients "
        "WHERE client_id IN ('dev-b', 'dev-c') ORDER BY client_id");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].integer(1), 2);  // connected, as the last event says
    EXPECT_EQ(rows[0].integer(2), 106);
    EXPECT_EQ(rows[0].text(3), "127.0.0.2");
    EXPECT_EQ(rows[1].integer(1), 2);
    EXPECT_EQ(rows[1].integer(2), 108);
    EXPECT_EQ(db().count("SELECT COUNT(*) FROM received_messages"), 1);
}

// A retained will the engine published and a retained PUBLISH on the same topic after it, in
// one burst: the PUBLISH stands, as it does in the engine (and the other way round).
TEST_P(WriterTest, RetainedWillAndRetainedPublishKeepTheirOrder) {
    Writer& writer = w();
    EventWriter ew(&writer);
    ew.take(events::ConnectEvent{"dev-w", "u", 100, 0, "127.0.0.1", 60, 4, "None"});
    ew.take(events::ConnectEvent{"dev-p", "u", 100, 0, "127.0.0.1", 60, 4, "None"});
    ew.flush();
    ew.take(events::WillPublishedEvent{"dev-w", "w/a", "will a", 1, 1, 101});
    ew.take(events::ReceivedEvent{"dev-p", "u", "w/a", "after will", 1, 1, 1, 102, 1, "None"});
    ew.take(events::ReceivedEvent{"dev-p", "u", "w/b", "before will", 1, 1, 2, 103, 1, "None"});
    ew.take(events::WillPublishedEvent{"dev-w", "w/b", "will b", 1, 1, 104});
    ew.take(events::WillPublishedEvent{"dev-w", "w/c", "not retained", 1, 0, 105});
    ew.flush();
    auto retained = db().rows(
        "SELECT t.topic_name, r.retained_msg FROM last_retained_messages r "
        "JOIN topic_details t ON t.topic_id = r.topic_id ORDER BY t.topic_name");
    ASSERT_EQ(retained.size(), 2u);
    EXPECT_EQ(retained[0].text(1), "after will");
    EXPECT_EQ(retained[1].text(1), "will b");
}

// What the connections of a test's own pool did: which ones inserted sent rows, and a passing
// failure armed for the first statement that begins with `fail_text` and binds `fail_param`.
struct Watch {
    std::mutex m;
    std::set<int> sent_inserts;
    std::string fail_text, fail_param;
    std::function<void()> at_sent_load;  // run once, at the first bulk load of sent rows
};

class WatchedConnection final : public ForwardingConnection {
public:
    WatchedConnection(std::unique_ptr<datastore::db::Connection> real, Watch& watch, int number)
        : ForwardingConnection(std::move(real)), watch_(watch), number_(number) {}
    datastore::db::Result query(std::string_view sql,
                                const datastore::db::Params& params) override {
        {
            std::lock_guard lock(watch_.m);
            if (sql.starts_with("INSERT INTO sent_messages")) watch_.sent_inserts.insert(number_);
            if (!watch_.fail_text.empty() && sql.starts_with(watch_.fail_text) &&
                std::any_of(params.begin(), params.end(), [&](const datastore::db::Value& v) {
                    return !v.is_null() && v.as_text() == watch_.fail_param;
                })) {
                watch_.fail_text.clear();
                throw datastore::db::Error("server closed the connection unexpectedly", "08006");
            }
        }
        return ForwardingConnection::query(sql, params);
    }
    std::int64_t copy_rows(std::string_view table, const std::vector<std::string>& columns,
                           const datastore::db::Params& values) override {
        std::function<void()> at_load;
        {
            std::lock_guard lock(watch_.m);
            if (table == "sent_messages") {
                watch_.sent_inserts.insert(number_);
                at_load.swap(watch_.at_sent_load);
            }
        }
        if (at_load) at_load();
        return ForwardingConnection::copy_rows(table, columns, values);
    }

private:
    Watch& watch_;
    int number_;
};

// A writer of a pooled back end whose connections are WatchedConnections, numbered from 1.
std::unique_ptr<Writer> watched_writer(TestDatabase& t, Watch& watch) {
    auto opened = std::make_shared<std::atomic<int>>(0);
    auto pool = std::make_shared<datastore::db::Pool>(
        "watched",
        [&t, &watch, opened] {
            return std::make_unique<WatchedConnection>(t.open(), watch, ++*opened);
        },
        0, 30, false);
    return make_dbupdate(t.kind() == Kind::postgres ? datastore::Store::postgres(pool, t.name())
                                                    : datastore::Store::mysql(pool, t.name()),
                         true, testing::test_broker_ip);
}

// A batch of four clients' connects, their sent rows with acknowledgements, and then the clean
// disconnects of two of them. One client's sent rows fail for a passing reason: where the back
// end writes the sent rows in slices, the other clients' slices are written at once and only
// that client's rows wait, with the disconnects after them; otherwise the whole batch waits.
// At the next flush everything is stored once, and the clean-ups come after the rows they set
// aside (the failed client's too).
TEST_P(WriterTest, ASentSliceFailingForAPassingReasonWaitsAloneAndTheCleanUpsAfterIt) {
    if (GetParam() != Kind::postgres && GetParam() != Kind::mariadb)
        GTEST_SKIP() << "pooled back ends only";
    Watch watch;
    auto writer = watched_writer(db(), watch);
    const bool slices = writer->batch_connections() > 1;
    EventWriter ew(writer.get());
    const std::vector<std::string> ids{"dev-q0", "dev-q1", "dev-q2", "dev-q3"};
    for (const auto& id : ids) {
        ew.batch().clientlog.push_back(connect_entry(id, 1));
        for (std::int64_t pkt = 1; pkt <= 150; ++pkt)
            ew.batch().sentlog.push_back(sent(id, "q", 1, pkt));
        for (std::int64_t pkt = 1; pkt <= 50; ++pkt)
            ew.batch().update_sendlog.push_back(ack(id, pkt, puback, 0));
    }
    ew.batch().disconn_clean_log = {{1, 9000, "dev-q1"}, {1, 9000, "dev-q3"}};
    {
        std::lock_guard lock(watch.m);
        watch.fail_text = "SELECT client_id, client_no FROM customer_x_clients WHERE client_id IN";
        watch.fail_param = "dev-q3";
    }
    const auto rows = [&](const std::string& id, const char* where) {
        return db().count(
            fmt::format("SELECT COUNT(*) FROM sent_messages m JOIN customer_x_clients c ON "
                        "c.client_no = m.client_no WHERE c.client_id = ?{}",
                        where),
            {id});
    };
    ew.flush();
    EXPECT_TRUE(ew.kept());
    EXPECT_TRUE(watch.fail_text.empty());  // the failure came
    EXPECT_EQ(db().count("SELECT COUNT(*) FROM customer_x_clients"), slices ? 4 : 0);
    for (const auto& id : ids) {
        SCOPED_TRACE(id);
        EXPECT_EQ(rows(id, ""), slices && id != "dev-q3" ? 150 : 0);
        // Not set aside yet: the clean-ups wait behind the failed rows.
        EXPECT_EQ(rows(id, " AND m.status = 1"), slices && id != "dev-q3" ? 100 : 0);
    }
    // Three clients' rows, each on a connection of its own, written at once.
    EXPECT_EQ(watch.sent_inserts.size(), slices ? 3u : 0u);

    std::this_thread::sleep_for(ew.retry_in() + std::chrono::milliseconds(20));
    ew.flush();
    EXPECT_FALSE(ew.kept());
    EXPECT_EQ(ew.waiting_entries(), 0u);
    for (const auto& id : ids) {
        SCOPED_TRACE(id);
        const bool cleaned = id == "dev-q1" || id == "dev-q3";
        EXPECT_EQ(rows(id, ""), 150);
        EXPECT_EQ(rows(id, " AND m.status = 2"), 50);
        EXPECT_EQ(rows(id, " AND m.status = 9"), cleaned ? 100 : 0);
        EXPECT_EQ(rows(id, " AND m.status = 1"), cleaned ? 0 : 100);
        EXPECT_EQ(
            db().count("SELECT connect_status FROM customer_x_clients WHERE client_id = ?", {id}),
            cleaned ? 1 : 2);
    }
    EXPECT_NE(log_.text().find("written again after a passing failure"), std::string::npos);
}

// The event writer's loop while a batch's sent rows are written in slices: the records that come
// meanwhile are taken off the queue and sorted at once, into the next batch, which is written
// after the one in flight. Here a clean disconnect of one of its clients: its clean-up sets that
// client's unfinished rows aside once they are stored.
TEST_P(WriterTest, RecordsThatComeWhileSlicesAreWrittenGoIntoTheNextBatch) {
    if (GetParam() != Kind::postgres && GetParam() != Kind::mariadb)
        GTEST_SKIP() << "pooled back ends only";
    Watch watch;
    auto writer = watched_writer(db(), watch);
    if (writer->batch_connections() < 2 || !db().open()->copies_rows())
        GTEST_SKIP() << "no slices written in bulk loads on this back end";
    events::EventQueue queue;
    const std::vector<std::string> ids{"dev-m0", "dev-m1", "dev-m2", "dev-m3"};
    for (const auto& id : ids) {
        queue.push(events::ConnectEvent{id, "u", 1000, 1, "127.0.0.1", 60, 4, "None"});
        for (int pkt = 1; pkt <= 150; ++pkt)
            queue.push(events::SentEvent{id, "u", "m", "hello", 1, 0, pkt, 2000, 1, "None"});
        for (int pkt = 1; pkt <= 50; ++pkt)
            queue.push(events::AckEvent{id, "u", puback, pkt, mqtt::AckDirection::received,
                                        mqtt::AckStatus::done, 3000});
    }
    const std::uint64_t records = queue.pushed_total() + 1;
    bool sorted_meanwhile = false;
    watch.at_sent_load = [&] {  // on a slice's thread
        queue.push(events::DisconnEvent{"dev-m0", "u", 1, 9000, 1, 4, "None"});
        for (int i = 0; i < 1000 && !queue.empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        sorted_meanwhile = queue.empty();
    };
    std::atomic<bool> stop{false};
    std::thread loop([&] { run_event_writer(queue, writer.get(), &stop, [] {}); });
    const bool written = queue.wait_done(records, std::chrono::seconds(60));
    stop = true;
    loop.join();
    EXPECT_TRUE(written);
    EXPECT_TRUE(sorted_meanwhile);
    EXPECT_EQ(queue.backlog_records(), 0u);
    for (const auto& id : ids) {
        SCOPED_TRACE(id);
        const auto rows = [&](const char* status) {
            return db().count(
                "SELECT COUNT(*) FROM sent_messages m JOIN customer_x_clients c ON c.client_no = "
                "m.client_no WHERE c.client_id = ? AND m.status = " +
                    std::string(status),
                {id});
        };
        EXPECT_EQ(rows("2"), 50);
        EXPECT_EQ(rows("9"), id == "dev-m0" ? 100 : 0);
        EXPECT_EQ(rows("1"), id == "dev-m0" ? 0 : 100);
    }
    EXPECT_EQ(
        db().count("SELECT connect_status FROM customer_x_clients WHERE client_id = ?", {"dev-m0"}),
        1);
}

// How the bulk loads of a test's own connections went, by table.
struct Loads {
    std::mutex m;
    std::map<std::string, int> done, refused;
};

// A connection whose bulk load is counted, or switched off (its rows then go in INSERTs).
class LoadingConnection final : public ForwardingConnection {
public:
    LoadingConnection(std::unique_ptr<datastore::db::Connection> real, bool bulk, Loads& loads)
        : ForwardingConnection(std::move(real)), bulk_(bulk), loads_(loads) {}
    bool copies_rows() const override { return bulk_ && ForwardingConnection::copies_rows(); }
    std::int64_t copy_rows(std::string_view table, const std::vector<std::string>& columns,
                           const datastore::db::Params& values) override {
        try {
            const std::int64_t n = ForwardingConnection::copy_rows(table, columns, values);
            std::lock_guard lock(loads_.m);
            ++loads_.done[std::string(table)];
            return n;
        } catch (const datastore::db::Error&) {
            std::lock_guard lock(loads_.m);
            ++loads_.refused[std::string(table)];
            throw;
        }
    }

private:
    bool bulk_;
    Loads& loads_;
};

// Texts of every kind in message rows among many, each in a row of its own: the batch written as
// the event writer writes it (the sent rows in slices, each slice's rows and the received rows in
// one bulk load where the connection has one) stores every row as the step-by-step INSERTs store
// it, byte for byte, NULL and empty apart, in each client's order. A row the database refuses
// fails its load, which is undone; its rows are then inserted and the refused one dropped alone,
// the other slices and steps stored.
TEST_P(WriterTest, BulkLoadedRowsAreStoredAsTheInsertsStoreThem) {
    std::string every_byte;
    for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
    struct Case {
        const char* name;
        std::string message;
        std::optional<std::string> properties;
        std::int64_t qos = 1;
        bool refused = false;  // by PostgreSQL
    };
    const std::vector<Case> cases{
        {"every byte value, as its payload text", base::payload_text(every_byte), "None"},
        {"escapes and delimiters", "back\\slash\ttab\nline\rreturn \\N \\. \\x41 end\\",
         "{\"k\": \"a\\tb\"}"},
        {"a NUL byte inside UTF-8 text", std::string("before\0after", 12), "None"},
        {"NULL properties", "null", std::nullopt},
        {"empty texts", "", ""},
        {"multi-byte UTF-8", "gr\u00fc\u00dfe \u2713 \U0001d11e", "{\"\u00fc\": 1}"},
        {"not UTF-8 in a text column", "bad", std::string("\xff\xfe bad", 6), 1, true},
        {"QoS out of range", "bad", "None", 3, true},
        {"properties longer than their column", "bad", std::string(600, 'p'), 1, true},
    };
    const std::vector<std::string> ids{"dev-b0", "dev-b1", "dev-b2", "dev-b3"};
    Batch b;
    for (const auto& id : ids) {
        b.clientlog.push_back(connect_entry(id));
        for (std::int64_t pkt = 1; pkt <= 100; ++pkt) b.sentlog.push_back(sent(id, "b", 1, pkt));
        for (std::int64_t pkt = 1; pkt <= 40; ++pkt)
            b.update_sendlog.push_back(ack(id, pkt, puback, 0, 1, 3000 + pkt));
    }
    for (std::int64_t pkt = 1; pkt <= 40; ++pkt)
        b.recvlog.push_back(received("dev-b1", "r", 1, pkt));
    // The texts that every back end takes in dev-b0's rows and the received rows, the refused
    // ones in dev-b3's rows; the first five of each acknowledged in the batch.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        MessageEntry& s = b.sentlog[(c.refused ? 300 : 0) + 35 + i];
        s.message = c.message;
        s.properties = c.properties;
        s.qos = c.qos;
        if (c.refused) continue;
        MessageEntry& r = b.recvlog[i];
        r.message = c.message;
        r.properties = c.properties;
    }
    Loads bulk_loads, step_loads;
    TestDatabase bulk_db(GetParam()), step_db(GetParam());
    const auto writer_of = [](TestDatabase& t, bool bulk, Loads& loads) -> std::unique_ptr<Writer> {
        if (t.kind() != Kind::postgres && t.kind() != Kind::mariadb) return nullptr;
        auto pool = std::make_shared<datastore::db::Pool>(
            "loading",
            [&t, bulk, &loads] {
                return std::make_unique<LoadingConnection>(t.open(), bulk, loads);
            },
            0, 30, false);
        return make_dbupdate(t.kind() == Kind::postgres ? datastore::Store::postgres(pool, t.name())
                                                        : datastore::Store::mysql(pool, t.name()),
                             true, testing::test_broker_ip);
    };
    auto bulk_own = writer_of(bulk_db, true, bulk_loads);
    auto step_own = writer_of(step_db, false, step_loads);
    Writer& bulk = bulk_own ? *bulk_own : bulk_db.writer();
    Writer& step = step_own ? *step_own : step_db.writer();

    Batch written = b;
    EXPECT_TRUE(updatedb(written, &bulk));
    EXPECT_TRUE(written.empty());
    ASSERT_EQ(step.setconnclientmap(b.clientlog), StepResult::done);
    ASSERT_EQ(step.setrecvmap(b.recvlog), StepResult::done);
    ASSERT_EQ(step.setsentmap(b.sentlog), StepResult::done);
    ASSERT_EQ(step.setupdatesend(b.update_sendlog), StepResult::done);

    const std::string sent_rows =
        "SELECT c.client_id, m.pkt_id, m.message, m.QoS, m.retain, m.confirmation_type, m.status, "
        "m.timestamp, m.send_or_recv, m.properties, m.broker_ip FROM sent_messages m JOIN "
        "customer_x_clients c ON c.client_no = m.client_no ORDER BY c.client_id, m.msg_id";
    const std::string received_rows =
        "SELECT pkt_id, message, QoS, retain, confirmation_type, status, timestamp, send_or_recv, "
        "properties FROM received_messages ORDER BY msg_id";
    const auto stored_sent = step_db.rows(sent_rows);
    const auto stored_received = step_db.rows(received_rows);
    EXPECT_EQ(bulk_db.rows(sent_rows), stored_sent);
    EXPECT_EQ(bulk_db.rows(received_rows), stored_received);
    ASSERT_FALSE(stored_received.empty());
    EXPECT_EQ(base::payload_bytes(stored_received[0].text(1)), every_byte);
    // What the other back ends take differs by their column types; here the texts themselves.
    if (GetParam() != Kind::postgres) return;
    ASSERT_EQ(stored_received.size(), 40u);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        if (c.refused) continue;
        const auto& r = stored_received[i];
        EXPECT_EQ(r.is_null(8), !c.properties);
        // libpq passes a text up to its first NUL byte, whichever way it is written.
        EXPECT_EQ(r.text(1), c.message.substr(0, c.message.find('\0')));
        EXPECT_EQ(r.text(8), c.properties.value_or(""));
    }
    // dev-b3's rows but the three refused; the others' loads written whole.
    EXPECT_EQ(stored_sent.size(), 4u * 100 - 3);
    EXPECT_EQ(bulk_loads.done["sent_messages"], 3);
    EXPECT_EQ(bulk_loads.refused["sent_messages"], 1);
    EXPECT_EQ(bulk_loads.done["received_messages"], 1);
    EXPECT_TRUE(step_loads.done.empty() && step_loads.refused.empty());
    EXPECT_NE(log_.text().find("entry refused and dropped"), std::string::npos);
}

// The console's queue clearing runs on a thread of its own and in a transaction of its own,
// also while the event writer has a batch open: it is committed whatever becomes of the batch.
TEST_P(WriterTest, QueueClearingDuringAnOpenBatchIsItsOwn) {
    if (GetParam() != Kind::postgres && GetParam() != Kind::mariadb)
        GTEST_SKIP() << "pooled back ends only (the others lend the batch's one connection)";
    connect("dev-off");
    ASSERT_EQ(w().setsentmap({sent("dev-off", "c", 1, 3)}), StepResult::done);
    ASSERT_EQ(w().setdisconnclientmap({{1, 9000, "dev-off"}}), StepResult::done);
    bool cleared = false;
    const StepResult r = w().write_batch([&](bool) {
        if (w().setqverrzt({{"QVERRZT_SOCK_05", "dev-off", 1, "127.0.0.1", "x"}}) !=
            StepResult::done)
            return false;
        std::thread console([&] { cleared = w().cleanmsgqueue("dev-off"); });
        console.join();
        return false;  // the batch is rolled back
    });
    EXPECT_EQ(r, StepResult::retry);
    EXPECT_TRUE(cleared);
    EXPECT_EQ(db().count("SELECT COUNT(*) FROM sent_messages WHERE status = 9"), 1);
    EXPECT_EQ(db().count("SELECT COUNT(*) FROM error_lists"), 0);
}

TEST_P(WriterTest, FullPoolKeepsTheStep) {
    if (GetParam() != Kind::postgres && GetParam() != Kind::mariadb)
        GTEST_SKIP() << "pooled back ends only";
    Writer& writer = db().writer(1);
    auto taken = db().pool()->acquire();
    EventWriter ew(&writer);
    ew.batch().clientlog = {connect_entry("dev-pool")};
    ew.flush();
    EXPECT_TRUE(ew.kept());
    taken = {};
    std::this_thread::sleep_for(ew.retry_in() + std::chrono::milliseconds(20));
    ew.flush();
    EXPECT_FALSE(ew.kept());
    EXPECT_EQ(
        db().count("SELECT COUNT(*) FROM customer_x_clients WHERE client_id = ?", {"dev-pool"}), 1);
}

INSTANTIATE_TEST_SUITE_P(Backends, WriterTest,
                         ::testing::Values(Kind::sqlite, Kind::postgres, Kind::mariadb, Kind::odbc),
                         [](const auto& info) {
                             return std::string(testing::kind_name(info.param));
                         });

}  // namespace
}  // namespace persistence

/*
 * Tests the bridge's broker callbacks by calling each one as the engine would and checking what it
 * produces: log lines captured from the bridge loggers, live-feed messages read by a WebSocket
 * console client, records popped from the event, hook and auth queues, and the dashboard counters.
 * The fixture resets the settings, connects a console and drains every queue before each test, so
 * each test sees only its own output. feed() sends a marker after the messages under test so its
 * reads stop at a known point instead of waiting out a timeout. Tests of the count-only path close
 * the console and raise the log level, so that no line or feed message is wanted.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "bridge/callbacks.h"
#include "bridge/handoffs.h"
#include "bridge_test_env.h"
#include "events/event_records.h"
#include "live/dashboard_cache.h"
#include "ws_test_client.h"

namespace {

using namespace bridge;
using namespace events;
using json = nlohmann::ordered_json;
using namespace std::string_literals;

// The marker is sent through the same live feed as the callbacks' messages, so reading up to it
// shows that everything sent before it has arrived.
const std::string marker = R"({"work":"marker"})";

// The fixture gives each test a console that is already on the live-feed list and starts it with
// empty queues, no bridge commands and no rule checks.
class Callbacks : public ::testing::Test {
protected:
    void SetUp() override {
        base::globalvar::reset_defaults();
        // Authentication is off so the test client's handshake is accepted. Persistence and
        // payload storage are on, so received messages are queued unless a test turns them off.
        base::globalvar::change_settings([](base::globalvar::Settings& s) {
            s.web_authentication = "disabled";
            s.persistence_enabled = true;
            s.PAYLOAD_TO_DB = true;
        });
        port_ = live_feed_port();
        ASSERT_GT(port_, 0);
        // A handshake status of 101 is the WebSocket switch of protocols. Any other status means
        // the console is not attached.
        console_ = std::make_unique<WsTestClient>(port_);
        ASSERT_EQ(console_->handshake(port_), 101);
        // The console is on the list once a marker reaches it.
        for (int i = 0; i < 50; ++i) {
            live::live_feed::send_message_to_all(marker);
            if (console_->read_frame(100) == marker) break;
        }
        // This drops the extra markers that were sent before registration was seen.
        while (console_->read_frame(100)) {
        }
        // Earlier tests or the connect steps above can leave items in the queues, so all three
        // queues are emptied before any assertion counts records.
        while (event_queue().try_pop()) {
        }
        while (hook_queue().try_pop()) {
        }
        while (auth_queue().try_pop()) {
        }
        // Empty commands and null rule checks keep each test from calling hooks that another test
        // installed. TearDown repeats this so later suites also start clean.
        set_bridge_commands({});
        set_rule_checks(nullptr);
        logs_.clear();
    }
    void TearDown() override {
        set_bridge_commands({});
        set_rule_checks(nullptr);
        base::globalvar::reset_defaults();
    }

    // The live-feed messages sent since the last call (up to a marker).
    std::vector<json> feed() {
        // The marker goes out after every message the callbacks have sent so far. Each frame read
        // before it is parsed as JSON, and a read that returns nothing ends the loop early.
        live::live_feed::send_message_to_all(marker);
        std::vector<json> out;
        while (auto f = console_->read_frame()) {
            if (*f == marker) break;
            out.push_back(json::parse(*f));
        }
        return out;
    }
    // This pops every record now on the event queue, in queue order, so a second call returns only
    // the records made since the first.
    std::vector<EventRecord> records() {
        std::vector<EventRecord> out;
        while (auto r = event_queue().try_pop()) out.push_back(std::move(*r));
        return out;
    }

    static void connect4(const std::string& id, int version = 4, int cleansession = 1,
                         const mqttbroker_properties* props = nullptr) {
        onconnect("u", 1, nullptr, 0, id.data(), id.size(), cleansession, 60, 100.5, "1.2.3.4", 7,
                  version, 1, 0, version, props);
    }
    // Disconnect time 101.0 is the value the disconnect feed and notice strings expect.
    static void disconnect(const std::string& id, int version, int cleansession, int mode,
                           const mqttbroker_properties* props = nullptr) {
        ondisconnect("u", 1, id.data(), id.size(), mode, cleansession, 60, 101.0, "1.2.3.4", 7, 0,
                     version, props);
    }
    // Publishes carry packet id 7, time 200.0 and no properties, which is why the expected lines
    // read Pktid:7 and Properties:None.
    static void publish(const std::string& id, const std::string& topic, const std::string& payload,
                        int qos, int version = 4) {
        on_recv_publish("u", 1, id.data(), id.size(), topic.data(), topic.size(),
                        reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), qos, 0, 7,
                        1, 200.0, version, nullptr);
    }

    // Debug level is used so that both the debug and the info lines of the callbacks can be
    // asserted.
    LogCapture logs_{spdlog::level::debug, bridge_loggers()};
    int port_ = 0;
    std::unique_ptr<WsTestClient> console_;
};

// Without properties the connect log and record both read None. The feed message has fixed members
// in a fixed order.
TEST_F(Callbacks, ConnectWithoutPropertiesCarriesNone) {
    auto before = live::dashboard_cache::counters().active_connect();
    connect4("c1");
    EXPECT_TRUE(
        logs_.has("info|CONNECT: Client:c1 Version:4 from IP:1.2.3.4 connected with "
                  "Username:u Cleansession:1 Keepalive:60 Properties:None"));
    auto f = feed();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].dump(), R"({"work":"connect","name":"u","id":"c1","time":100.5,)"
                           R"("ipaddr":"1.2.3.4","cleansession":1,"version":4})");
    auto r = records();
    ASSERT_EQ(r.size(), 1u);
    auto& c = std::get<ConnectEvent>(r[0]);
    EXPECT_EQ(c.clientid, "c1");
    EXPECT_EQ(c.properties, "None");
    // broker_time is not the 100.5 passed in; it must be an epoch-scale value larger than 1.6e12.
    EXPECT_GT(c.broker_time, 1'600'000'000'000);
    // A plain connect with clustering off raises the active-connection count by one.
    EXPECT_EQ(live::dashboard_cache::counters().active_connect(), before + 1);
}

// Each version 5 disconnect is logged at debug when mode is 0 (the broker sent the disconnect) and
// at info with properties when mode is 1. Version 4 logs no properties. Every row is shown on the
// feed and queued.
TEST_F(Callbacks, DisconnectTable) {
    struct Case {
        int version, cleansession, mode;
        const char* log;  // nullptr: no log line
        bool feed;
    } cases[] = {
        {4, 1, 1, "info|DISCONNECT: Client:d Version:4 disconnected", true},
        {5, 0, 0, "debug|DISCONNECT: Broker sent DISCONNECT to Client:d Version:5", true},
        {5, 0, 1, "info|DISCONNECT: Client:d Version:5 disconnected with Properties:None", true},
        // Clean start ends like every other client: logged and shown.
        {5, 1, 0, "debug|DISCONNECT: Broker sent DISCONNECT to Client:d Version:5", true},
        {5, 1, 1, "info|DISCONNECT: Client:d Version:5 disconnected with Properties:None", true},
    };
    for (const auto& c : cases) {
        // Each row connects the client first, so the disconnect has an active connection to take
        // away. The connect's message, record and log lines are then cleared out of the way.
        connect4("d", c.version, c.cleansession);
        feed();
        records();
        logs_.clear();
        auto active = live::dashboard_cache::counters().active_connect();
        disconnect("d", c.version, c.cleansession, c.mode);
        auto lines = logs_.since_clear();
        if (c.log) {
            EXPECT_TRUE(logs_.has(c.log)) << c.log;
        } else {
            EXPECT_TRUE(lines.empty()) << lines.front();
        }
        auto f = feed();
        EXPECT_EQ(f.size(), c.feed ? 1u : 0u);
        if (c.feed) {
            EXPECT_EQ(f[0]["work"], "disconnect");
        }
        auto r = records();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(std::get<DisconnEvent>(r[0]).mode, c.mode);
        // Every disconnect lowers the active count by one and puts the device at the front of the
        // disconnect buffer, whatever its version and mode.
        EXPECT_EQ(live::dashboard_cache::counters().active_connect(), active - 1) << c.version;
        EXPECT_EQ(live::dashboard_cache::counters().disconnect_buffer().front().device, "d");
    }
}

TEST_F(Callbacks, ReceivedPayloadsAndTopics) {
    // A payload that is not valid UTF-8 is shown as a bytes literal, for example b'\xffA'. An
    // invalid byte in a topic is dropped, so "a\xff/b" becomes "a/b". With payload storage off, a
    // QoS 1 message is not queued but a QoS 2 one still is. The first payload is written as two
    // literals because a hex escape would also take in the following A.
    struct Case {
        std::string topic, payload;
        int qos;
        bool payload_to_db;
        std::string shown_topic, shown_payload;
        bool queued;
    } cases[] = {
        {"a/b",
         "\xff"
         "A"s,
         0, true, "a/b", "b'\\xffA'", true},
        {"a\xff/b"s, "hello", 0, true, "a/b", "hello", true},
        {"t", "q1", 1, false, "t", "q1", false},  // payload storage off: QoS 1 not queued
        {"t", "q2", 2, false, "t", "q2", true},
    };
    for (const auto& c : cases) {
        // The setting is changed on every row so that each case runs with its own payload-storage
        // value.
        base::globalvar::change_settings(
            [&c](base::globalvar::Settings& s) { s.PAYLOAD_TO_DB = c.payload_to_db; });
        publish("p1", c.topic, c.payload, c.qos);
        EXPECT_TRUE(
            logs_.has(fmt::format("info|PUBLISH: RCVD from Client:p1 Topic:{} Message:{} "
                                  "QoS:{} Retain:0 Pktid:7 Properties:None",
                                  c.shown_topic, c.shown_payload, c.qos)))
            << c.shown_payload;
        auto f = feed();
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0]["work"], "recv_pub");
        EXPECT_EQ(f[0]["topic"], c.shown_topic);
        EXPECT_EQ(f[0]["msg"], c.shown_payload);
        EXPECT_EQ(f[0]["properties"], "None");
        auto r = records();
        ASSERT_EQ(r.size(), c.queued ? 1u : 0u);
        if (c.queued) {
            auto& e = std::get<ReceivedEvent>(r[0]);
            EXPECT_EQ(e.topic, c.shown_topic);
            EXPECT_EQ(e.message, c.shown_payload);
            EXPECT_EQ(e.properties, "None");
        }
    }
}

// With persistence off, publish, ack and unsubscribe callbacks queue no record and never call the
// rule checks.
TEST_F(Callbacks, PersistenceOffQueuesNothingAndRunsNoRules) {
    struct Rules : RuleChecks {
        int calls = 0;
        RuleHits check_rules(const std::string&, const std::string&,
                             const base::Payload&) override {
            ++calls;
            return {};
        }
    };
    auto rules = std::make_shared<Rules>();
    set_rule_checks(rules);
    base::globalvar::change_settings(
        [](base::globalvar::Settings& s) { s.persistence_enabled = false; });
    connect4("n1");
    // A QoS 2 publish is used because it is queued even with payload storage off, so an empty
    // queue here can only come from persistence being off.
    publish("n1", "t", "x", 2);
    on_ack("u", 1, "n1", 2, 4, 7, 0, 1, 1.0);
    onunsub("u", 1, "n1", 2, "t", 1, 7, 1.0);
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(rules->calls, 0);
}

// A hit of three texts yields one publish and a hit of four yields two, in the order the hits are
// listed. Each publish reuses the incoming message's user, client id, QoS 1, packet id 7 and dup
// 0.
TEST_F(Callbacks, RuleHitsInOrder) {
    struct Rules : RuleChecks {
        RuleHits check_rules(const std::string&, const std::string&,
                             const base::Payload&) override {
            return {{"dyn/t", "d1", "unpaired"}, {"s/1", "m1", "s/2", "m2"}};
        }
    };
    set_rule_checks(std::make_shared<Rules>());
    std::vector<std::string> published;
    BridgeCommands cmd;
    cmd.distributed_publish = [&](const std::string& user, const std::string& id,
                                  const std::string& topic, const std::string& msg, int qos, int,
                                  int packetid, int dup, double) {
        EXPECT_EQ(user, "u");
        EXPECT_EQ(id, "r1");
        EXPECT_EQ(qos, 1);
        EXPECT_EQ(packetid, 7);
        EXPECT_EQ(dup, 0);
        published.push_back(topic + "=" + msg);
    };
    set_bridge_commands(cmd);
    publish("r1", "in", "42", 1);
    EXPECT_EQ(published, (std::vector<std::string>{"dyn/t=d1", "s/1=m1", "s/2=m2"}));
    EXPECT_TRUE(logs_.has("info|RULE HIT: Publishing to Topic:s/2 Message:m2"));
    // The record is taken after the rule publishes, and exactly one record is found.
    EXPECT_EQ(records().size(), 1u);  // the received record came first
}

// On MQTT packet types, 5 is PUBREC and 7 is PUBCOMP. The arguments after the packet id choose the
// direction and the status, shown in the log as SENT or RCV and as done or Failed.
TEST_F(Callbacks, AcksAndBadPacketType) {
    on_ack("u", 1, "a1", 2, 5, 9, 1, 1, 1.0);
    EXPECT_TRUE(logs_.has("debug|PUBREC pktid:9 SENT to client:a1"));
    on_ack("u", 1, "a1", 2, 7, 9, 0, 0, 1.0);
    EXPECT_TRUE(logs_.has("error|PUBCOMP pktid:9 Failed to RCV from client:a1"));
    auto r = records();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(std::get<AckEvent>(r[0]).packettype, mqtt::PacketType::pubrec);
    EXPECT_EQ(std::get<AckEvent>(r[0]).direction, mqtt::AckDirection::sent);
    EXPECT_EQ(std::get<AckEvent>(r[0]).status, mqtt::AckStatus::done);
    EXPECT_EQ(std::get<AckEvent>(r[1]).packettype, mqtt::PacketType::pubcomp);
    EXPECT_EQ(std::get<AckEvent>(r[1]).direction, mqtt::AckDirection::received);
    EXPECT_EQ(std::get<AckEvent>(r[1]).status, mqtt::AckStatus::failed);

    logs_.clear();
    // Type 8 is not an acknowledgement, so this call makes a single error line and no record.
    on_ack("u", 1, "a1", 2, 8, 9, 0, 1, 1.0);
    auto lines = logs_.since_clear();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("error|", 0), 0u);
    EXPECT_TRUE(records().empty());
}

TEST_F(Callbacks, SendSubscribeUnsubscribe) {
    base::globalvar::change_settings([](base::globalvar::Settings& s) { s.PAYLOAD_TO_DB = false; });
    // A status of 0 logs the failed send at debug. The second call has status 1 and QoS 0, and
    // logs the info SENT line.
    on_send_publish("u", 1, "s1", 2, "t/1", 3, reinterpret_cast<const uint8_t*>("hi"), 2, 1, 0, 3,
                    0, 5.0, nullptr);
    EXPECT_TRUE(logs_.has(
        "debug|Failed to SEND PUBLISH Pktid:3 to Client:s1 Topic:t/1 Tessage:hi QoS:1 Retain:0"));
    on_send_publish("u", 1, "s1", 2, "t/1", 3, reinterpret_cast<const uint8_t*>("hi"), 2, 0, 0, 0,
                    1, 5.0, nullptr);
    EXPECT_TRUE(logs_.has("info|SENT: to Client:s1 Topic:t/1"));
    // An empty properties struct is printed as {}, while a null pointer is printed as None.
    mqttbroker_properties empty{};
    onsubscribe("u", 1, "s1", 2, "f/#", 3, 1, 4, 6.0, &empty);
    EXPECT_TRUE(
        logs_.has("info|SUBSCRIBE: Clientid:s1 subscribed to Topic:f/#, QoS:1, Properties:{}"));
    onunsub("u", 1, "s1", 2, "f/#", 3, 4, 6.0);
    EXPECT_TRUE(logs_.has("info|UNSUBSCRIBE: Clientid:s1 unsubscribed from Topic:f/#"));

    auto f = feed();
    // Four calls give three feed messages. Since the subscribe is the third message, the
    // unsubscribe is the one left off the feed.
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[0]["work"], "send");
    EXPECT_EQ(f[0]["status"], 0);
    EXPECT_EQ(f[2].dump(), R"({"work":"onsubscribe","name":"u","id":"s1","topic_name":"f/#",)"
                           R"("qos":1,"time":6.0,"properties":"{}"})");
    auto r = records();
    // The QoS 1 delivery is queued with payload storage off; the QoS 0 one is not.
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(std::get<SentEvent>(r[0]).status, 0);
    EXPECT_EQ(record_tag(r[1]), "subscribe"s);
    EXPECT_EQ(record_tag(r[2]), "unsubscribe"s);
}

// A user property that is not UTF-8 (the engine refuses such packets; this is the bridge's own
// guard) costs only its place in the properties text: the event is logged, shown and queued.
TEST_F(Callbacks, InvalidUserPropertyCostsOnlyItsPropertiesText) {
    // The same bytes are used as the user property for the connect, the will connect and the
    // publish below. Each one puts an empty user_property object into its properties text.
    const std::string bad = "\x26\x00\x01\xff\x00\x00"s;
    mqttbroker_properties p{};
    p.present = MQTTBROKER_PROP_USER_PROPERTY;
    p.user_property = reinterpret_cast<const uint8_t*>(bad.data());
    p.user_property_len = bad.size();
    connect4("bad", 5, 0, &p);
    EXPECT_TRUE(
        logs_.has("info|CONNECT: Client:bad Version:5 from IP:1.2.3.4 connected with "
                  "Username:u Cleansession:0 Keepalive:60 Properties:{\"user_property\":{}}"));
    EXPECT_TRUE(
        logs_.has("error|User property of Client:bad is not valid UTF-8, left out of its "
                  "properties: b'&\\x00\\x01\\xff\\x00\\x00'"));
    ASSERT_EQ(feed().size(), 1u);
    auto r = records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(std::get<ConnectEvent>(r[0]).properties, R"({"user_property":{}})");

    onconnect_will("u", 1, nullptr, 0, "w1", 2, "wt", 2, reinterpret_cast<const uint8_t*>("bye"), 3,
                   1, 0, 0, 30, 9.0, "ip", 2, 5, 1, 0, 5, &p, nullptr);
    auto f = feed();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].dump(),
              R"({"work":"connect","name":"u","id":"w1","time":9.0,)"
              R"("willtopic_name":"wt","willtopic_name_msg":"bye","ipaddr":"ip","version":5})");
    r = records();
    ASSERT_EQ(r.size(), 1u);
    auto& w = std::get<WillEvent>(r[0]);
    EXPECT_EQ(w.properties, R"({"user_property":{}})");
    // Only the connect properties carry the bad property; the will properties were passed as null
    // and read None.
    EXPECT_EQ(w.will_properties, "None");

    const std::string topic = "t/1", payload = "hi";
    on_recv_publish("u", 1, "bad", 3, topic.data(), topic.size(),
                    reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), 1, 0, 7, 1,
                    200.0, 5, &p);
    f = feed();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0]["properties"], R"({"user_property":{}})");
    r = records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(std::get<ReceivedEvent>(r[0]).properties, R"({"user_property":{}})");
}

// With persistence off, a received message that only the dashboard counts (no console, no
// INFO line) is counted and listed with the same texts as one that is also shown and logged:
// invalid bytes of its client id and topic dropped, a binary payload as its bytes literal. One
// with user properties still has its properties text made, which logs a bad one.
TEST_F(Callbacks, CountOnlyMessageHasTheTextsOfAShownOne) {
    base::globalvar::change_settings(
        [](base::globalvar::Settings& s) { s.persistence_enabled = false; });
    // The client id, topic and payload each contain a byte that is not UTF-8. This checks that the
    // count-only path cleans them the same way the shown path does.
    const std::string id = "dev\xff"s, topic = "a\xff/b"s, payload = "\xffz"s;
    const std::string bad = "\x26\x00\x01\xff\x00\x00"s;
    mqttbroker_properties p{};
    p.present = MQTTBROKER_PROP_USER_PROPERTY;
    p.user_property = reinterpret_cast<const uint8_t*>(bad.data());
    p.user_property_len = bad.size();
    auto receive = [&](const mqttbroker_properties* props) {
        on_recv_publish("u", 1, id.data(), id.size(), topic.data(), topic.size(),
                        reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), 0, 0, 7,
                        1, 200.0, 5, props);
    };
    auto& c = live::dashboard_cache::counters();
    // Each check reads the newest entry at the front of the received list: the id and topic with
    // the bad byte dropped, the payload as a bytes literal, and time 200.
    auto expect_listed = [&](const char* what) {
        const auto r = c.recv_publish();
        ASSERT_FALSE(r.empty()) << what;
        EXPECT_EQ(r.front().device, "dev") << what;
        EXPECT_EQ(r.front().topic, "a/b") << what;
        EXPECT_EQ(r.front().message, "b'\\xffz'") << what;
        EXPECT_EQ(r.front().time, 200) << what;
    };
    std::int64_t before = c.received_since_start();
    receive(nullptr);  // shown on the console and logged
    ASSERT_EQ(feed().size(), 1u);
    EXPECT_EQ(c.received_since_start(), before + 1);
    expect_listed("shown");

    // Closing the console empties the live-feed list. The loop waits at most 500 × 10 ms for
    // listening() to turn false before the count-only path can be tested.
    console_.reset();
    for (int i = 0; i < 500 && live::live_feed::listening(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(live::live_feed::listening());
    // At warn level the INFO line is not wanted, so with no listener either the message is only
    // counted. Error lines still pass, which the user-property check below relies on.
    for (auto* l : bridge_loggers()) l->set_level(spdlog::level::warn);
    // Another entry is put at the front first. That way the next check can only pass if the
    // count-only receive listed a new entry of its own.
    c.append_received({"other", "t", base::Payload("x"), 1});
    receive(nullptr);  // counted only
    EXPECT_EQ(c.received_since_start(), before + 2);
    expect_listed("counted only");
    receive(&p);
    EXPECT_EQ(c.received_since_start(), before + 3);
    expect_listed("with user properties");
    EXPECT_TRUE(
        logs_.has("error|User property of Client:dev is not valid UTF-8, left out of its "
                  "properties: b'&\\x00\\x01\\xff\\x00\\x00'"));
    // Persistence is off, so none of the three receives queued a record.
    EXPECT_TRUE(records().empty());
}

// With the engine's payload holds installed, a count-only message of 4 KiB or more is listed
// for the dashboard under a hold (no copy), a smaller one copied; a hold the engine does not
// give (nullptr) falls back to the copy. Every hold is given back once its slot is reused.
TEST_F(Callbacks, LargeCountOnlyPayloadsAreKeptUnderTheEnginesHold) {
    base::globalvar::change_settings(
        [](base::globalvar::Settings& s) { s.persistence_enabled = false; });
    console_.reset();
    for (int i = 0; i < 500 && live::live_feed::listening(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(live::live_feed::listening());
    for (auto* l : bridge_loggers()) l->set_level(spdlog::level::warn);
    // The hold callbacks are captureless lambdas, so their counters and switches are statics. They
    // are reset here because statics keep their values across runs.
    static int given = 0, released = 0;
    static bool refuse = false;
    static int token = 0;
    given = released = 0;
    // The grant function counts a hold only when it is not refusing. When refusing, it returns
    // nullptr, and the callback copies the payload instead.
    set_payload_holds([]() -> void* { return refuse ? nullptr : (++given, &token); },
                      [](void*) { ++released; });
    // big is exactly held_payload_bytes long and small is one byte shorter, so the two sit on
    // either side of the hold threshold.
    const std::string big(held_payload_bytes, 'b'), small(held_payload_bytes - 1, 's');
    auto& c = live::dashboard_cache::counters();
    publish("dev", "t", big, 0);
    EXPECT_EQ(given, 1);
    publish("dev", "t", small, 0);
    // The small payload is copied, so no new hold is given.
    EXPECT_EQ(given, 1);
    refuse = true;
    publish("dev", "t", big + "!", 0);
    refuse = false;
    // Newest entries come first: r[0] is the refused big message, r[2] is the first one. Each one
    // still has its full text, whether it was held or copied.
    auto r = c.recv_publish();
    ASSERT_GE(r.size(), 3u);
    EXPECT_EQ(r[0].message, big + "!");
    EXPECT_EQ(r[1].message, small);
    EXPECT_EQ(r[2].message, big);
    // Five more small messages reuse this thread's slots, which gives back the one hold that was
    // granted. The refused message never had a hold, so exactly one is released.
    for (int i = 0; i < 5; ++i) publish("dev", "t", small, 0);  // every slot of this thread
    EXPECT_EQ(released, 1);
    // The holds are removed so that later tests copy every payload again.
    set_payload_holds(nullptr, nullptr);
}

// A received message's log line is made on the log thread and holds the message's texts until
// then: they count against the thread's bound whole, the properties text as well as the
// payload. Two lines with large user properties do not fit in a bound of 4,000 bytes together,
// so the second caller writes the first line itself while the thread is held.
TEST_F(Callbacks, LinesMadeLaterCountTheirPropertiesAgainstTheLogBound) {
    const std::string value(3000, 'v');
    // The two bytes after the key give the value length, high byte first. For 3000 that is 3000 >>
    // 8 = 11 and 3000 & 0xff = 184.
    std::string raw = "\x26\x00\x01k"s;
    raw += static_cast<char>(value.size() >> 8);
    raw += static_cast<char>(value.size() & 0xff);
    raw += value;
    mqttbroker_properties p{};
    p.present = MQTTBROKER_PROP_USER_PROPERTY;
    p.user_property = reinterpret_cast<const uint8_t*>(raw.data());
    p.user_property_len = raw.size();
    // Only full lines for topic t/big with payload x are counted. Other log lines do not affect
    // the result.
    const auto lines = [&] {
        std::size_t n = 0;
        for (const auto& l : logs_.lines())
            if (l.starts_with("info|PUBLISH: RCVD from Client:p1 Topic:t/big Message:x ")) ++n;
        return n;
    };
    // With the thread held, the first line waits in its queue with its properties text of more
    // than 3000 bytes. The second would go past the 4000-byte bound, so its caller writes the
    // first line right away.
    base::start_log_thread({4096, 4000});
    base::hold_log_thread(true);
    const std::string topic = "t/big", payload = "x";
    for (int i = 0; i < 2; ++i)
        on_recv_publish("u", 1, "p1", 2, topic.data(), topic.size(),
                        reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), 0, 0, 7,
                        1, 200.0, 5, &p);
    EXPECT_EQ(lines(), 1u);
    base::hold_log_thread(false);
    // The flush lets the queued second line reach the log before the thread is stopped and the
    // lines are counted again.
    base::flush_log_thread();
    base::stop_log_thread();
    EXPECT_EQ(lines(), 2u);
}

// In cluster mode a link client gets an ACL update and is neither recorded, shown nor counted. An
// ordinary client is recorded and sent to the peers over v4, but its connection is not counted
// here.
TEST_F(Callbacks, ClusterModeInterBrokerClients) {
    std::vector<std::string> acl;
    BridgeCommands cmd;
    cmd.updateACL = [&](int is_client, const std::string& type, const std::string& action, int pa,
                        const std::string& pt, int sa, const std::string& st, bool propagate) {
        acl.push_back(fmt::format("{} {} {} {} {} {} {} {}", is_client, type, action, pa, pt, sa,
                                  st, propagate));
        return true;
    };
    std::vector<std::string> v4;
    cmd.publish_to_cluster_v4 = [&](const std::string& topic, const std::string& payload, int,
                                    int) { v4.push_back(topic + " " + payload); };
    set_bridge_commands(cmd);

    // A peer's link: "vavodedo4_", the peer, "_", this broker's address, and the account.
    base::globalvar::change_settings([](base::globalvar::Settings& s) {
        s.clustering_enabled = true;
        s.broker_node_ip = "b";
        s.ibc_username = "u";
    });
    auto active = live::dashboard_cache::counters().active_connect();
    connect4("vavodedo4_a_b");
    // The ACL line lists the update callback's eight arguments in order. The final false is the
    // propagate flag.
    EXPECT_EQ(acl, (std::vector<std::string>{"1 vavodedo4_a_b update 1 # 1 # false"}));
    EXPECT_TRUE(
        logs_.has("info|CONNECT: Client:vavodedo4_a_b Version:4 from IP:1.2.3.4 connected."));
    // A publish from the link is not queued and not shown on the feed either.
    publish("vavodedo4_a_b", "vavodedo/connect", "{}", 0);
    EXPECT_TRUE(records().empty());
    EXPECT_TRUE(feed().empty());

    // An ordinary client in cluster mode: recorded, noticed to the peers, not counted here.
    // So is a client whose id only looks like a link (another broker's address at its end).
    connect4("dev");
    EXPECT_EQ(records().size(), 1u);
    ASSERT_EQ(v4.size(), 1u);
    // This id has the pair of names in the other order, so it is treated as an ordinary client: it
    // is recorded, gets no ACL update and is sent to the peers.
    connect4("vavodedo4_b_a");
    EXPECT_EQ(records().size(), 1u);
    EXPECT_EQ(acl.size(), 1u);
    // Only the notice for "dev" is checked. Trimming to one entry drops the second client's
    // notice.
    v4.resize(1);
    EXPECT_EQ(v4[0].rfind("vavodedo/connect {\"work\":\"connect\"", 0), 0u);
    // Neither ordinary client changed the active count, because in cluster mode connections are
    // not counted here.
    EXPECT_EQ(live::dashboard_cache::counters().active_connect(), active);

    // Without cluster mode the same id is an ordinary client.
    base::globalvar::change_settings(
        [](base::globalvar::Settings& s) { s.clustering_enabled = false; });
    acl.clear();
    // With clustering off, the same id gets no ACL call and is recorded like any other client.
    connect4("vavodedo4_a_b");
    EXPECT_TRUE(acl.empty());
    EXPECT_EQ(records().size(), 1u);
}

// The consoles read the live-feed messages by member and the peers the disconnect notice by
// text: each message keeps its members in their fixed order, and the notice is the console's
// message without the address.
TEST_F(Callbacks, DisconnectAndPublishMessagesKeepTheirMemberOrder) {
    std::vector<std::string> v4;
    BridgeCommands cmd;
    cmd.publish_to_cluster_v4 = [&](const std::string& topic, const std::string& payload, int,
                                    int) { v4.push_back(topic + " " + payload); };
    set_bridge_commands(cmd);
    base::globalvar::change_settings(
        [](base::globalvar::Settings& s) { s.clustering_enabled = true; });
    disconnect("d1", 4, 1, 2);
    publish("p1", "t/1", "hi", 1);
    on_send_publish("u", 1, "s1", 2, "t/2", 3, reinterpret_cast<const uint8_t*>("yo"), 2, 2, 1, 9,
                    1, 7.5, nullptr);
    auto f = feed();
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[0].dump(), R"({"work":"disconnect","name":"u","id":"d1","mode":2,"time":101.0,)"
                           R"("ipaddr":"1.2.3.4","cleansession":1,"version":4})");
    EXPECT_EQ(f[1].dump(), R"({"work":"recv_pub","name":"u","id":"p1","topic":"t/1","msg":"hi",)"
                           R"("qos":1,"retain":0,"packet":7,"status":1,"time":200.0,)"
                           R"("properties":"None"})");
    EXPECT_EQ(f[2].dump(), R"({"work":"send","name":"u","id":"s1","topic":"t/2","msg":"yo",)"
                           R"("qos":2,"retain":1,"packet":9,"status":1,"time":7.5,)"
                           R"("properties":"None"})");
    ASSERT_FALSE(v4.empty());
    // The peer notice has the same members as the feed's disconnect message, in the same order,
    // but without ipaddr.
    EXPECT_EQ(v4[0], R"(vavodedo/disconnect {"work":"disconnect","name":"u","id":"d1","mode":2,)"
                     R"("time":101.0,"cleansession":1,"version":4})");
}

// Type 1 queues no auth request, while type 2 queues one request per call in call order. The will
// message, which is not valid UTF-8, is carried as a bytes literal. Neither call makes a record or
// a feed message.
TEST_F(Callbacks, CustomAuthenticationRequests) {
    base::globalvar::change_settings(
        [](base::globalvar::Settings& s) { s.authentication_type = 1; });
    custom_onconnect("u", 1, reinterpret_cast<const uint8_t*>("pw"), 2, "c", 1, 1, 30, 1.0, "ip", 2,
                     5, 11, 2, 5);
    EXPECT_FALSE(auth_queue().try_pop());
    base::globalvar::change_settings(
        [](base::globalvar::Settings& s) { s.authentication_type = 2; });
    custom_onconnect("u", 1, reinterpret_cast<const uint8_t*>("pw"), 2, "c", 1, 1, 30, 1.0, "ip", 2,
                     5, 11, 2, 5);
    custom_onconnect_will("u", 1, nullptr, 0, "c", 1, "wt", 2,
                          reinterpret_cast<const uint8_t*>("\xff"), 1, 1, 0, 1, 30, 1.0, "ip", 2, 5,
                          12, 2, 5);
    auto a = auth_queue().try_pop();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->tag, AuthRequest::Tag::v5);
    EXPECT_EQ(a->password, "pw");
    EXPECT_EQ(a->clientfd, 11);
    auto b = auth_queue().try_pop();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->tag, AuthRequest::Tag::withwill);
    EXPECT_EQ(b->willmessage, "b'\\xff'");
    EXPECT_TRUE(records().empty());
    EXPECT_TRUE(feed().empty());
}

TEST_F(Callbacks, HookRecords) {
    base::globalvar::change_settings([](base::globalvar::Settings& s) {
        // Once a data-integration hook is set, received and sent messages also go to the hook
        // queue, in call order.
        s.custom_hooks.DATA_INTEGRATION = "./../extensions/custom_store";
    });
    publish("h1", "t", "m", 0);
    on_send_publish("u", 1, "h2", 2, "t", 1, reinterpret_cast<const uint8_t*>("m"), 1, 1, 0, 5, 1,
                    7.0, nullptr);
    auto r = hook_queue().try_pop();
    ASSERT_TRUE(r);
    EXPECT_EQ(std::get<exthost::ReceivedRecord>(*r).sender, "h1");
    auto s = hook_queue().try_pop();
    ASSERT_TRUE(s);
    EXPECT_EQ(std::get<exthost::SentRecord>(*s).sent_packetid, 5);
}

// Only the exact upper-case code is mapped to the credential texts, so the lower-case spelling
// gets the generic ones. Otherwise the engine's details become the detail when they are present,
// and Internal Server Error when they are empty. The record keeps the raw details either way.
TEST_F(Callbacks, EngineErrors) {
    struct Case {
        const char* code;
        const char* details;
        const char* error;
        const char* detail;
    } cases[] = {
        {"QVERRZT_AUTH_02", "bad password", "Invalid Credential",
         "Invalid Authentication Details Provided"},
        {"SOMETHING", "", "ERROR", "Internal Server Error"},
        {"SOMETHING", "engine text", "ERROR", "engine text"},
        {"qverrzt_auth_02", "", "ERROR", "Internal Server Error"},
    };
    for (const auto& c : cases) {
        demo_error(c.code, strlen(c.code), "e1", 2, 50.0, "ip", 2, c.details, strlen(c.details));
        auto f = feed();
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0].dump(), fmt::format(R"({{"work":"errorlog","error":"{}","detail":"{}",)"
                                           R"("clientid":"e1","time":50.0,"ip":"ip"}})",
                                           c.error, c.detail));
        auto r = records();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(std::get<QverrEvent>(r[0]).details, c.details);
        // The dashboard error log is given the same mapped detail as the feed message.
        EXPECT_EQ(live::dashboard_cache::counters().error_log().front().detail, c.detail);
    }
}

// Levels 2 and 4 are the only ones here that make a line. Level 2 writes the text as an info line,
// and level 4 writes an error line with the file, function and line in front. Levels 0, 6 and -1
// write nothing.
TEST(LoggingModule, Levels) {
    LogCapture logs{spdlog::level::debug, bridge_loggers()};
    logs.clear();
    logging_module(2, "bare", "f.c", "fn", 3);
    logging_module(4, "boom", "f.c", "fn", 3);
    logging_module(0, "zero", "f.c", "fn", 3);
    logging_module(6, "six", "f.c", "fn", 3);
    logging_module(-1, "minus", "f.c", "fn", 3);
    auto lines = logs.since_clear();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(logs.has("info|bare"));
    EXPECT_TRUE(logs.has("error|[f.c:fn:3] - boom"));
}

}  // namespace

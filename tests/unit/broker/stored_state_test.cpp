// Restoring the stored sessions and retained messages: what reaches the engine from the rows of
// an SQLite database made with the system's own schema, and how an MQTT 5 session's expiry is
// counted.
#include <gtest/gtest.h>

#include "broker/stored_state.h"
#include "datastore/schema.h"
#include "fake_engine.h"

using namespace broker;

namespace {

// Copies of what the engine receives through the restore entry points, kept so they can be
// compared after the calls return.
struct Sub {
    std::string filter;
    int qos, options;
    std::uint32_t id;
    bool operator==(const Sub&) const = default;
};
struct Session {
    std::string clientid;
    int version;
    std::uint32_t expiry;
    std::vector<Sub> subs;
};
struct Retained {
    std::string topic, payload, content_type;
    int qos;
    std::uint32_t expiry;
};
// Filled by the two take_ functions below; the restore test clears both before it starts.
std::vector<Session> g_sessions;
std::vector<Retained> g_retained;

// Replaces the engine's restore_sessions entry point. It copies each session and its subscriptions
// into owned strings, and returning n reports every session as taken.
size_t take_sessions(const mqttbroker_stored_session* s, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        Session out{
            std::string(s[i].clientid, s[i].clientid_len), s[i].version, s[i].expiry_interval, {}};
        for (size_t j = 0; j < s[i].subscription_count; ++j) {
            const auto& t = s[i].subscriptions[j];
            out.subs.push_back({std::string(t.topic_filter, t.topic_filter_len), t.qos, t.options,
                                t.subscription_identifier});
        }
        g_sessions.push_back(std::move(out));
    }
    return n;
}

// Replaces restore_retained. Topic, payload and content type are each copied with their given
// lengths, so payload bytes are kept exactly.
size_t take_retained(const mqttbroker_stored_retained* r, size_t n) {
    for (size_t i = 0; i < n; ++i)
        g_retained.push_back(
            {std::string(r[i].topic, r[i].topic_len),
             std::string(reinterpret_cast<const char*>(r[i].payload), r[i].payload_len),
             std::string(r[i].content_type, r[i].content_type_len), r[i].qos,
             r[i].message_expiry_interval});
    return n;
}

// A fixed current time in milliseconds, so the expiry arithmetic gives the same results on every
// run.
constexpr std::int64_t now_ms = 1'800'000'000'000;

// The remaining time is the interval, capped by a nonzero cap, minus the seconds since the stored
// time. For example, 600 capped to 300, minus 100 s, leaves 200. A stored time in the future
// counts as no time passed. The value 4294967295 never expires unless a cap applies. A missing,
// "None" or empty property gives 0.
TEST(StoredState, SessionExpiryCountsFromTheStoredTime) {
    constexpr std::uint32_t never = 0xFFFFFFFFu;
    struct Case {
        const char* properties;
        std::uint32_t cap;
        std::int64_t stored_ms;
        std::uint32_t left;
    } cases[] = {
        {R"({"session_expiry_interval": 600})", 0, now_ms - 100'000, 500},
        {R"({"session_expiry_interval": 600})", 300, now_ms - 100'000, 200},  // capped
        {R"({"session_expiry_interval": 600})", 0, now_ms - 600'000, 0},      // ran out
        {R"({"session_expiry_interval": 600})", 0, now_ms + 50'000, 600},     // clock set back
        {R"({"session_expiry_interval": 4294967295})", 0, now_ms - 999'999'000, never},
        {R"({"session_expiry_interval": 4294967295})", 60, now_ms - 10'000, 50},
        {R"({"session_expiry_interval": 0})", 0, now_ms, 0},
        {R"({"reason_code": 0})", 0, now_ms, 0},  // none: ends with the connection
        {"None", 0, now_ms, 0},
        {"", 0, now_ms, 0},
    };
    // On failure, the message names the case's properties and cap.
    for (const Case& c : cases)
        EXPECT_EQ(remaining_session_expiry(c.properties, c.cap, c.stored_ms, now_ms), c.left)
            << c.properties << " cap " << c.cap;
}

// Of six clients, v4 and v5 are expected to be restored. gone5 was stored an hour ago with 600 s
// left, so it has expired. peer4 belongs to another node, clean4 has a clean session, and
// sendall_api is not expected among the restored sessions.
TEST(StoredState, RestoresThisNodesLiveSessionsAndEveryRetainedMessage) {
    g_sessions.clear();
    g_retained.clear();
    auto c = datastore::db::open_sqlite(":memory:");
    for (datastore::schema::Table t : datastore::schema::base_tables())
        c->execute(datastore::schema::create_table(datastore::db::Dialect::sqlite, t));
    const char* client =
        "INSERT INTO customer_x_clients (client_no, customer_id, broker_ip, client_id, "
        "clean_session, connect_status, ip, timestamp, version, properties) VALUES (?, 1, ?, ?, "
        "?, 0, 'ip', ?, ?, ?)";
    const std::string ten_min = R"({"session_expiry_interval": 600})";
    // With no expiry property, this v4 session is expected to be restored with 0xFFFFFFFF, which
    // never expires.
    c->execute(client, {1, "10.0.0.1", "v4", 0, 0, 4, "None"});
    // Stored 60 s before now_ms with 600 s of expiry, so 540 s remain.
    c->execute(client, {2, "10.0.0.1", "v5", 0, now_ms - 60'000, 5, ten_min});
    c->execute(client, {3, "10.0.0.1", "gone5", 0, now_ms - 3'600'000, 5, ten_min});
    c->execute(client, {4, "10.0.0.2", "peer4", 0, 0, 4, "None"});  // another node's
    c->execute(client, {5, "10.0.0.1", "clean4", 1, 0, 4, "None"});
    c->execute(client, {6, "10.0.0.1", "sendall_api", 0, 0, 4, "None"});
    const char* topic = "INSERT INTO topic_details (topic_id, topic_name) VALUES (?, ?)";
    c->execute(topic, {1, "a/#"});
    c->execute(topic, {2, "$share/g/b"});
    c->execute(topic, {3, "r/1"});
    c->execute(topic, {4, "r/2"});
    c->execute(topic, {5, "r/3"});
    const char* sub =
        "INSERT INTO active_subscriptions (client_no, topic_id, QoS, properties, sub_options) "
        "VALUES (?, ?, ?, ?, ?)";
    c->execute(sub, {1, 1, 1, "None", 0});
    // A null sub_options is expected to be read as options 0.
    c->execute(sub, {1, 2, 2, "None", nullptr});  // a row of an earlier version
    // The subscription identifier 7 comes from the properties JSON, and the options 0x0C from
    // sub_options.
    c->execute(sub, {2, 1, 2, R"({"subscription_identifier": 7})", 0x0C});
    // This subscription and client 4's are not restored, so the count is three: two for v4 and one
    // for v5.
    c->execute(sub, {3, 1, 1, "{}", 0});
    c->execute(sub, {4, 1, 1, "None", 0});
    const char* retained =
        "INSERT INTO last_retained_messages (topic_id, retained_msg, QoS, properties, timestamp) "
        "VALUES (?, ?, ?, ?, ?)";
    c->execute(retained, {3, "kept", 2, R"({"content_type": "text/x"})", now_ms});
    // An empty payload is not restored, which leaves two retained messages.
    c->execute(retained, {4, "", 1, nullptr, now_ms});  // cleared
    // The stored text literal is expected to decode to two bytes. The null QoS is read as 0, and
    // the 100 s expiry stored 30 s ago leaves 70.
    c->execute(retained, {5, "b'\\x01\\x02'", nullptr, R"({"message_expiry_interval": 100})",
                          now_ms - 30'000});
    // This pending message of the expired session is expected to have its status changed to 9 by
    // the restore.
    c->execute(
        "INSERT INTO sent_messages (pkt_id, client_no, topic_id, message, QoS, "
        "confirmation_type, status, send_or_recv) VALUES (1, 3, 1, 'm', 1, 1, 0, 1)");

    BrokerConfig cfg;
    // With clustering on, only rows whose broker_ip matches this node's address are expected to be
    // restored.
    cfg.clustering_enabled = true;
    cfg.broker_node_ip = "10.0.0.1";
    cfg.PAYLOAD_TO_DB = true;
    // A copy of the fake table in which only the two restore entry points are replaced.
    EngineApi api = fake_engine::api();
    api.restore_sessions = take_sessions;
    api.restore_retained = take_retained;
    MQTTbroker broker(cfg, &api, false);
    datastore::db::Connection& conn = *c;
    // The query and execute steps both run on the in-memory connection; the third step does
    // nothing here.
    const RestoreSteps steps{
        [&](const std::string& sql, const datastore::db::Params& p) {
            return conn.query(sql, p).rows;
        },
        [&](const std::string& sql, const datastore::db::Params& p) { conn.execute(sql, p); },
        [] {}};
    // The same now_ms used to write the rows, so elapsed times are exact.
    const RestoreCounts counts = restore_stored_state(broker, steps, now_ms);

    EXPECT_EQ(counts.sessions, 2u);
    EXPECT_EQ(counts.subscriptions, 3u);
    EXPECT_EQ(counts.expired, 1u);
    EXPECT_EQ(counts.retained, 2u);
    ASSERT_EQ(g_sessions.size(), 2u);
    EXPECT_EQ(g_sessions[0].clientid, "v4");
    EXPECT_EQ(g_sessions[0].expiry, 0xFFFFFFFFu);
    EXPECT_EQ(g_sessions[0].subs, (std::vector<Sub>{{"a/#", 1, 0, 0}, {"$share/g/b", 2, 0, 0}}));
    EXPECT_EQ(g_sessions[1].clientid, "v5");
    EXPECT_EQ(g_sessions[1].version, 5);
    EXPECT_EQ(g_sessions[1].expiry, 540u);
    EXPECT_EQ(g_sessions[1].subs, (std::vector<Sub>{{"a/#", 2, 0x0C, 7}}));
    // The expired session's rows are cleared as at the end of a session.
    EXPECT_TRUE(conn.query("SELECT 1 FROM active_subscriptions WHERE client_no = 3").rows.empty());
    EXPECT_EQ(conn.query("SELECT status FROM sent_messages").rows.at(0).integer(0), 9);

    ASSERT_EQ(g_retained.size(), 2u);
    EXPECT_EQ(g_retained[0].topic, "r/1");
    EXPECT_EQ(g_retained[0].payload, "kept");
    EXPECT_EQ(g_retained[0].qos, 2);
    EXPECT_EQ(g_retained[0].content_type, "text/x");
    EXPECT_EQ(g_retained[1].payload, std::string("\x01\x02"));  // a stored bytes literal
    EXPECT_EQ(g_retained[1].qos, 0);
    EXPECT_EQ(g_retained[1].expiry, 70u);
}

}  // namespace

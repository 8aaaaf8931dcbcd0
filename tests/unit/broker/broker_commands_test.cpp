// The broker object's commands, start and reset schedule against a recording engine.
#include <gtest/gtest.h>

#include <map>

#include <chrono>
#include <ctime>

#include "base/clock.h"
#include "broker/broker_object.h"
#include "cluster/cluster_links.h"
#include "events/event_records.h"
#include "fake_engine.h"

using namespace broker;
using namespace events;
using namespace commands;

namespace {

// Builds a config with fixed ports, prefix and certificate paths. The authentication mode defaults
// to auth_default because credential calls reach the engine only in that mode. The certificate
// paths reach the engine only when tls_enabled is set.
BrokerConfig config(int auth = auth_default) {
    BrokerConfig c;
    c.portno = 1884;
    c.wsport = 9002;
    c.authentication_type = auth;
    c.clientid_prefix = "lumora-";
    c.Certificate = "./../Certificate/server/server.crt";
    c.Key = "./../Certificate/server/server.key";
    c.CertAuth = "./../Certificate/root/root.crt";
    return c;
}

// A cluster link that records each notice instead of sending it, so tests can check how many
// notices went out, their topic and their JSON text. The version field tells which publish method
// was called.
class RecordingLink : public cluster::ClusterLink {
public:
    struct Sent {
        int version;
        std::string topic, message;
        int retain;
    };
    std::vector<Sent> sent;
    // The trailing int is not recorded; only topic, message and retain are compared.
    void publish_to_cluster_v4(const std::string& t, const std::string& m, int r, int) override {
        sent.push_back({4, t, m, r});
    }
    // The optional string and the trailing int are dropped, so tests cannot check them on v5
    // notices.
    void publish_to_cluster_v5(const std::string& t, const std::string& m, int r,
                               const std::optional<std::string>&, int) override {
        sent.push_back({5, t, m, r});
    }
    // Where the test's clients are connected, and what went to one peer only.
    std::map<std::string, std::string> nodes;
    // Each entry pairs the peer address with the notice; version is always 5 and retain always 0
    // here.
    std::vector<std::pair<std::string, Sent>> to_peer;
    // An id not in nodes yields nullopt, which the broker treats as a client connected nowhere, so
    // it keeps the engine's own answer.
    std::optional<std::string> node_of_client(const std::string& id) override {
        auto it = nodes.find(id);
        return it == nodes.end() ? std::nullopt : std::optional(it->second);
    }
    // Always reports success, so a forwarded send counts as handed to that node.
    bool publish_to_peer_v5(const std::string& peer, const std::string& t,
                            const std::string& m) override {
        to_peer.push_back({peer, {5, t, m, 0}});
        return true;
    }
};

// Each test starts with an empty engine record and a fresh link, so counts such as acks.size()
// start at zero.
class BrokerCommands : public ::testing::Test {
protected:
    // The reset has to come before any broker is built, or records from earlier tests would remain
    // in rec().
    void SetUp() override {
        fake_engine::reset();
        link = std::make_shared<RecordingLink>();
        cluster::set_cluster_link(link);
    }
    // Removing the link stops later tests from reaching a link owned by a finished fixture.
    void TearDown() override { cluster::set_cluster_link(nullptr); }
    fake_engine::Record& rec() { return fake_engine::record(); }
    std::shared_ptr<RecordingLink> link;
};

}  // namespace

// The properties text "None" selects engine defaults: subscription identifier and expiry 0, empty
// content type and user property.
TEST_F(BrokerCommands, PrivatePublishWithNonePropertiesSendsDefaults) {
    MQTTbroker b(config(), &fake_engine::api(), false);
    // Arguments after the topic are payload, qos, retain, packetid, dup and properties text. The
    // payload text b'\xffA' reaches the engine as two raw bytes, 0xFF then 'A'. The answer 1 is
    // the untouched fake publish_result.
    EXPECT_EQ(b.private_publish("u", "c1", "t/1", R"(b'\xffA')", 1, 0, 17, 0, "None"), 1);
    ASSERT_EQ(rec().private_publishes.size(), 1u);
    const auto& call = rec().private_publishes[0];
    EXPECT_EQ(call.payload, std::string("\xff"
                                        "A"));
    EXPECT_EQ(call.packetid, 17);
    EXPECT_EQ(call.subscription_identifier, 0u);
    EXPECT_EQ(call.message_expiry_interval, 0u);
    EXPECT_EQ(call.content_type, "");
    EXPECT_EQ(call.user_property, "");
}

TEST_F(BrokerCommands, PrivatePublishPassesParsedPropertiesAndTheEngineAnswer) {
    MQTTbroker b(config(), &fake_engine::api(), false);
    // Changing the fake answer to 0 shows the return value is the engine's, not a fixed success.
    rec().publish_result = 0;
    EXPECT_EQ(b.private_publish("u", "c1", "t", "123", 2, 1, 5, 1,
                                R"({"content_type":"x","message_expiry_interval":9})"),
              0);
    const auto& call = rec().private_publishes.at(0);
    EXPECT_EQ(call.payload, "123");
    EXPECT_EQ(call.content_type, "x");
    EXPECT_EQ(call.message_expiry_interval, 9u);
    EXPECT_EQ(call.retain, 1);
    EXPECT_EQ(call.dup, 1);
}

// A suback gives nullopt and makes no engine call. A pubrel is passed on with acktype 6, the MQTT
// control packet number for PUBREL.
TEST_F(BrokerCommands, PrivateAckOnlyForTheFourTypes) {
    MQTTbroker b(config(), &fake_engine::api(), false);
    EXPECT_EQ(b.private_ack("u", "c1", 3, mqtt::PacketType::suback), std::nullopt);
    EXPECT_TRUE(rec().acks.empty());
    rec().ack_result = 0;
    EXPECT_EQ(b.private_ack("u", "c1", 3, mqtt::PacketType::pubrel), 0);
    ASSERT_EQ(rec().acks.size(), 1u);
    EXPECT_EQ(rec().acks[0].acktype, 6);
    EXPECT_EQ(rec().acks[0].packetid, 3);
}

// A reason of -5 is clamped to 0 before the engine call and in the cluster notice. The notice goes
// out as v5 on the server_disconnect topic.
TEST_F(BrokerCommands, DisconnectClampsNegativeReasonAndNoticesPeersInClusterMode) {
    auto c = config();
    c.clustering_enabled = true;
    MQTTbroker b(c, &fake_engine::api(), false);
    EXPECT_EQ(b.disconnect_fromui_HttpHandler_call("u", "dev1", -5), 1);
    EXPECT_EQ(rec().disconnects.at(0).reason_code, 0);
    ASSERT_EQ(link->sent.size(), 1u);
    EXPECT_EQ(link->sent[0].version, 5);
    EXPECT_EQ(link->sent[0].topic, "vavodedo/server_disconnect_mqtt5_client");
    EXPECT_EQ(link->sent[0].message, R"({"username":"u","clientid":"dev1","reason_code":0})");
    // The trailing false (a command that came from a peer) disconnects locally but sends no second
    // notice.
    EXPECT_EQ(b.disconnect_fromui_HttpHandler_call("u", "dev1", 4, false), 1);
    EXPECT_EQ(link->sent.size(), 1u);
}

// Actions are matched without regard to case: "UPDATE" and "delete" are accepted, "remove" is
// refused with no engine call. An engine answer of 0 makes the call return false.
TEST_F(BrokerCommands, UpdateAclMatchesItsAction) {
    MQTTbroker b(config(), &fake_engine::api(), false);
    EXPECT_TRUE(b.updateACL(1, "dev1", "UPDATE", 1, "a/#", 0, "b/+"));
    EXPECT_FALSE(b.updateACL(1, "dev1", "remove", 1, "a/#", 0, "b/+"));
    EXPECT_TRUE(b.updateACL(0, "user1", "delete", 1, "a/#", 1, "b"));
    rec().acl_result = 0;
    EXPECT_FALSE(b.updateACL(1, "dev1", "update", 1, "a", 1, "b"));
    // Three calls in all: UPDATE, delete, and the update the engine refused; the remove made none.
    ASSERT_EQ(rec().acls.size(), 3u);
    const auto& up = rec().acls[0];
    EXPECT_EQ(up.update, 1);
    EXPECT_EQ(up.isClientid, 1);
    EXPECT_EQ(up.acl_type, "dev1");
    EXPECT_EQ(up.publish_access, 1);
    EXPECT_EQ(up.publish_topics, "a/#");
    EXPECT_EQ(up.subscribe_access, 0);
    EXPECT_EQ(up.subscribe_topics, "b/+");
    // A delete sends update 0 with zero publish access and empty topic lists, whatever values the
    // caller passed.
    const auto& del = rec().acls[1];
    EXPECT_EQ(del.update, 0);
    EXPECT_EQ(del.isClientid, 0);
    EXPECT_EQ(del.acl_type, "user1");
    EXPECT_EQ(del.publish_access, 0);
    EXPECT_EQ(del.publish_topics, "");
    EXPECT_EQ(del.subscribe_topics, "");
}

// Only the first call notifies peers, as a v4 notice on the acl topic. An id like vavodedo4_x_y is
// an inter-broker rule and stays local. A trailing false also suppresses the notice.
TEST_F(BrokerCommands, UpdateAclNoticesPeersExceptForInterBrokerRules) {
    auto c = config();
    c.clustering_enabled = true;
    MQTTbroker b(c, &fake_engine::api(), false);
    b.updateACL(1, "dev1", "update", 1, "a", 0, "b");
    b.updateACL(1, "vavodedo4_x_y", "update", 1, "#", 1, "#");
    b.updateACL(1, "dev2", "update", 1, "a", 0, "b", false);
    ASSERT_EQ(link->sent.size(), 1u);
    EXPECT_EQ(link->sent[0].version, 4);
    EXPECT_EQ(link->sent[0].topic, "vavodedo/acl");
    EXPECT_EQ(link->sent[0].message,
              R"({"isClientid":1,"acl_type":"dev1","action":"update","publish_access":1,)"
              R"("publish_topics":"a","subscribe_access":0,"subscribe_topics":"b"})");
}

// A JSON list of patterns gives one engine call per pattern, each with the same password and
// addordel.
TEST_F(BrokerCommands, AddCredentialCallsTheEngineOncePerPattern) {
    MQTTbroker b(config(), &fake_engine::api(), false);
    b.add_dbcredential("u1", "salt:hash", std::string(R"(["dev1", "dev.*"])"), 1);
    ASSERT_EQ(rec().credentials.size(), 2u);
    EXPECT_EQ(rec().credentials[0].pattern, "dev1");
    EXPECT_EQ(rec().credentials[1].pattern, "dev.*");
    EXPECT_EQ(rec().credentials[1].password, "salt:hash");
    EXPECT_EQ(rec().credentials[1].addordel, 1);
    // The same entry again is pushed again but listed once.
    b.add_dbcredential("u1", "salt:hash", std::string(R"(["dev1", "dev.*"])"), 1);
    // Adding an identical entry again calls the engine again, but the broker's own list holds it
    // once.
    EXPECT_EQ(b.credentials().size(), 1u);
    // A list is used unchanged; a text that does not parse allows every client id.
    b.add_dbcredential("u2", "p", std::vector<std::string>{"a", "b", "c"}, 1);
    b.add_dbcredential("u3", "p", std::string("not json"), 1);
    b.add_dbcredential("u4", "p", ClientsArg{}, 1);
    // The count adds up as 2 for the first add, 2 for the repeat, 3 for the vector, 1 for the
    // unparsable text and 1 for the empty ClientsArg, so 9 calls. The last two, indices 7 and 8,
    // fall back to "*".
    EXPECT_EQ(rec().credentials.size(), 4u + 3u + 1u + 1u);
    EXPECT_EQ(rec().credentials[7].pattern, "*");
    EXPECT_EQ(rec().credentials[8].pattern, "*");
    // A remove is one call with "*" and drops every entry of that user.
    rec().credentials.clear();
    // A remove ignores the given list and makes one call with pattern "*" and addordel 0.
    b.add_dbcredential("u1", "salt:hash", std::string(R"(["dev1"])"), 0);
    ASSERT_EQ(rec().credentials.size(), 1u);
    EXPECT_EQ(rec().credentials[0].pattern, "*");
    EXPECT_EQ(rec().credentials[0].addordel, 0);
    for (const auto& c : b.credentials()) EXPECT_NE(c.username, "u1");
    // The log text never holds a password.
    EXPECT_EQ(b.credentials_log_text().find("\"p\""), std::string::npos);
}

// Disabled, custom and the unknown mode 7 all leave the engine and the list untouched, for both
// add and update. The record is reset for each mode because every broker shares one recorder.
TEST_F(BrokerCommands, CredentialsAreIgnoredOutsideDefaultAuthentication) {
    for (int mode : {auth_disabled, auth_custom, 7}) {
        fake_engine::reset();
        MQTTbroker b(config(mode), &fake_engine::api(), false);
        b.add_dbcredential("u1", "p", std::string(R"(["a","b"])"), 1);
        b.update_dbcredential("u1", "p", std::string(R"(["a"])"));
        EXPECT_TRUE(rec().credentials.empty()) << mode;
        EXPECT_TRUE(b.credentials().empty()) << mode;
    }
}

// An update first removes all the user's patterns ("*", addordel 0), then adds each new pattern: 1
// + 2 = 3 calls. Every call carries the loaded stored password, not the typed one.
TEST_F(BrokerCommands, UpdateCredentialKeepsTheLoadedStoredPassword) {
    MQTTbroker b(config(), &fake_engine::api(), false);
    b.append_credential({"u1", "stored-form", std::vector<std::string>{"old"}});
    b.update_dbcredential("u1", "typed-password", std::string(R"(["new1", "new2"])"));
    ASSERT_EQ(rec().credentials.size(), 3u);
    EXPECT_EQ(rec().credentials[0].addordel, 0);
    EXPECT_EQ(rec().credentials[0].pattern, "*");
    for (const auto& c : rec().credentials) EXPECT_EQ(c.password, "stored-form");
    EXPECT_EQ(rec().credentials[2].pattern, "new2");
    ASSERT_EQ(b.credentials().size(), 1u);
    EXPECT_EQ(b.credentials()[0].password, "stored-form");
}

// The notice carries the clients list as its original JSON text inside a string. The second add,
// marked false, is not forwarded.
TEST_F(BrokerCommands, CredentialNoticeInClusterMode) {
    auto c = config();
    c.clustering_enabled = true;
    MQTTbroker b(c, &fake_engine::api(), false);
    b.add_dbcredential("u1", "s:h", std::string(R"(["a"])"), 1);
    b.add_dbcredential("u2", "s:h", std::string(R"(["a"])"), 1, false);
    ASSERT_EQ(link->sent.size(), 1u);
    EXPECT_EQ(link->sent[0].topic, "vavodedo/credential");
    EXPECT_EQ(link->sent[0].message,
              R"({"username":"u1","password":"s:h","clients":"[\"a\"]","addordel":1})");
}

// A send to one client goes to the one node where that client is connected, as a notice of
// its own (never as a PUBLISH to every peer's subscribers), and answers 1: handed to that node.
TEST_F(BrokerCommands, UiPublishGoesOnlyToTheNodeOfTheClientInClusterMode) {
    // dev1 is listed at another node and the engine answers 0, so the send is forwarded to that
    // node and the call returns 1. No broadcast notice is made.
    auto c = config();
    c.clustering_enabled = true;
    c.broker_node_ip = "10.0.0.1";
    MQTTbroker b(c, &fake_engine::api(), false);
    link->nodes = {{"dev1", "10.0.0.2"}, {"here", "10.0.0.1"}};
    rec().publish_result = 0;
    EXPECT_EQ(b.private_publish_HttpHandler_call("u", "dev1", "cmd", R"(b'\x01')", 1, 1, 0, 0), 1);
    EXPECT_TRUE(link->sent.empty());
    ASSERT_EQ(link->to_peer.size(), 1u);
    EXPECT_EQ(link->to_peer[0].first, "10.0.0.2");
    EXPECT_EQ(link->to_peer[0].second.topic, "vavodedo/private_publish");
    // The forwarded message keeps the payload text as given, with its backslash escaped in JSON,
    // together with qos 1 and retain 1.
    EXPECT_EQ(link->to_peer[0].second.message,
              R"({"username":"u","clientid":"dev1","topic":"cmd","message":"b'\\x01'",)"
              R"("qos":1,"retain":1})");
    // Not connected anywhere, or at this node but gone, or sent by the peer: the engine's answer.
    for (const char* id : {"nowhere", "here"})
        EXPECT_EQ(b.private_publish_HttpHandler_call("u", id, "cmd", "x", 0, 0, 0, 0), 0) << id;
    // A send marked false (it came from a peer) is never forwarded again.
    EXPECT_EQ(b.private_publish_HttpHandler_call("u", "dev1", "cmd", "x", 0, 0, 0, 0, false), 0);
    // Sent here: nothing for the peers.
    rec().publish_result = 1;
    EXPECT_EQ(b.private_publish_HttpHandler_call("u", "dev1", "cmd", "x", 0, 0, 0, 0), 1);
    // An inter-broker client gets the local answer only.
    rec().publish_result = 0;
    // An id with the vavodedo5_ prefix gets the local answer only; to_peer still holds just the
    // first send.
    EXPECT_EQ(b.private_publish_HttpHandler_call("u", "vavodedo5_a_b", "cmd", "x", 0, 0, 0, 0), 0);
    EXPECT_EQ(link->to_peer.size(), 1u);
    EXPECT_TRUE(link->sent.empty());
}

// Without clustering the engine's answer is returned as is, and the property fields take their
// defaults.
TEST_F(BrokerCommands, UiPublishWithoutClusterReturnsTheEngineAnswer) {
    MQTTbroker b(config(), &fake_engine::api(), false);
    rec().publish_result = 0;
    EXPECT_EQ(b.private_publish_HttpHandler_call("u", "dev1", "cmd", "on", 0, 0, 0, 0), 0);
    EXPECT_TRUE(link->sent.empty());
    const auto& call = rec().private_publishes.at(0);
    EXPECT_EQ(call.payload, "on");
    EXPECT_EQ(call.content_type, "");
    EXPECT_EQ(call.subscription_identifier, 0u);
}

TEST_F(BrokerCommands, SendToTopicFilesItsRecordOnlyWithPersistence) {
    // The event queue is shared beyond this fixture, so it is drained before counting what this
    // test files.
    while (event_queue().try_pop()) {
    }
    auto filed = [] {
        std::vector<ReceivedEvent> out;
        while (auto r = event_queue().try_pop()) out.push_back(std::get<ReceivedEvent>(*r));
        return out;
    };
    // With persistence off, the send returns 1 and files nothing. It still makes exactly one
    // console publish and no distributed_publish.
    MQTTbroker off(config(), &fake_engine::api(), false);
    EXPECT_EQ(
        off.distributed_publish_HttpHandler_call("u", "sendall_api", "t", "m", 1, 0, 0, 0, 5.0), 1);
    EXPECT_TRUE(filed().empty());
    // The console's send goes through the engine's console entry point (the access rules of
    // the devices do not apply to it), never through the rule replies' distributed_publish.
    EXPECT_EQ(rec().console_publishes.size(), 1u);
    EXPECT_TRUE(rec().distributed_publishes.empty());

    auto c = config();
    c.persistence_enabled = true;
    MQTTbroker on(c, &fake_engine::api(), false);
    // Arguments after the payload are qos 2, retain 1, packetid 9, then 0 and 5.0. With
    // persistence on, the filed record keeps the payload text, while the engine gets the decoded
    // byte 0xFF.
    EXPECT_EQ(on.distributed_publish_HttpHandler_call("u", "sendall_api", "t", R"(b'\xff')", 2, 1,
                                                      9, 0, 5.0),
              1);
    auto first = filed();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].clientid, "sendall_api");
    EXPECT_EQ(first[0].username, "u");
    EXPECT_EQ(first[0].message, R"(b'\xff')");  // the text unchanged
    EXPECT_EQ(first[0].qos, 2);
    EXPECT_EQ(first[0].packetid, 9);
    EXPECT_EQ(first[0].status, 0);
    EXPECT_FALSE(first[0].properties.has_value());
    EXPECT_GT(first[0].broker_time, 0);
    EXPECT_EQ(rec().console_publishes.at(1).payload, "\xff");
    EXPECT_EQ(rec().console_publishes.at(1).clientid, "sendall_api");
    EXPECT_EQ(rec().console_publishes.at(1).qos, 2);
    EXPECT_EQ(rec().console_publishes.at(1).retain, 1);

    // No client id: the record is filed, the engine call fails, nothing is returned.
    EXPECT_EQ(on.distributed_publish_HttpHandler_call("u", std::nullopt, "t", "m", 0, 0, 0, 0, 1.0),
              std::nullopt);
    EXPECT_EQ(filed().size(), 1u);
    EXPECT_EQ(rec().console_publishes.size(), 2u);
}

// The customer key is cut to its first ten characters: "a-very-long-customer-name" becomes
// "a-very-lon".
TEST_F(BrokerCommands, LimitersCutTheCustomerKey) {
    MQTTbroker b(config(), &fake_engine::api(), false);
    b.updateLimiters("a-very-long-customer-name", 60, 10240, 0);
    ASSERT_EQ(rec().limits.size(), 1u);
    EXPECT_EQ(rec().limits[0].customer, "a-very-lon");
    EXPECT_EQ(rec().limits[0].data_interval, 60);
    EXPECT_EQ(rec().limits[0].data_limit, 10240);
}

// The fake engine supplies ten name and value pairs; the second is receive_maximum with 100.
TEST_F(BrokerCommands, BrokerPropertiesComeFromTheEngine) {
    MQTTbroker b(config(), &fake_engine::api(), false);
    auto record = b.get_broker_properties_HttpHandler_call("admin");
    ASSERT_EQ(record.size(), 10u);
    EXPECT_EQ(record[1].first, "receive_maximum");
    EXPECT_EQ(record[1].second, 100);
    EXPECT_EQ(record[2].second, 2);
}

// A default EngineApi offers no entry points. Commands then give nullopt, false or an empty
// record, and connect returns -3.
TEST_F(BrokerCommands, CommandsWithoutAnEngineReturnNothing) {
    EngineApi empty;
    MQTTbroker b(config(), &empty, false);
    EXPECT_EQ(b.private_publish("u", "c", "t", "m", 0), std::nullopt);
    EXPECT_EQ(b.private_ack("u", "c", 1, mqtt::PacketType::puback), std::nullopt);
    EXPECT_FALSE(b.updateACL(1, "c", "update", 1, "a", 1, "b"));
    EXPECT_TRUE(b.get_broker_properties_HttpHandler_call("u").empty());
    EXPECT_EQ(b.connect(), -3);
}

// Connect passes the config to the start call and returns its status, here 2. The startup load
// runs once, after broker_id is set. Its two entries give three engine calls (a, b, *). The limit
// is set with the five-character data_limit_customer_key.
TEST_F(BrokerCommands, ConnectStartsTheEngineLoadsAndPushesCredentialsAndSetsTheLimit) {
    auto c = config();
    c.publish_interval = 2;
    c.publish_limit = 100;
    c.data_interval = 30;
    c.data_limit = 4096;
    c.systopic_enabled = true;
    c.topic_acl_enabled = true;
    c.is_password_hashed = true;
    MQTTbroker b(c, &fake_engine::api(), false);
    int loads = 0;
    b.set_startup_load([&](MQTTbroker& broker) {
        ++loads;
        EXPECT_EQ(broker.broker_id(), "broker-1");
        broker.append_credential({"u1", "s1", std::vector<std::string>{"a", "b"}});
        broker.append_credential({"u2", "s2", std::vector<std::string>{"*"}});
    });
    rec().start_status = 2;
    // The custom_scheduler jobs fail here: that failure must not keep the credentials and the
    // limit from the engine.
    int custom_jobs = 0;
    // This job throws on purpose. Connect still returns the start status, and the credentials and
    // the limit are still pushed.
    b.set_custom_schedule_jobs([&] {
        ++custom_jobs;
        throw std::runtime_error("custom_scheduler.py is missing");
    });
    EXPECT_EQ(b.connect(), 2);
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(custom_jobs, 1);
    ASSERT_EQ(rec().starts.size(), 1u);
    const auto& s = rec().starts[0];
    EXPECT_EQ(s.portno, 1884);
    EXPECT_EQ(s.wsport, 9002);
    EXPECT_EQ(s.authentication_type, auth_default);
    EXPECT_EQ(s.clientid_prefix, "lumora-");
    // With TLS off, empty paths are passed instead of the configured certificate files.
    EXPECT_EQ(s.certificate, "");  // TLS off: no certificate paths
    EXPECT_EQ(s.key, "");
    EXPECT_EQ(s.systopic, 1);
    EXPECT_EQ(s.topic_acl_enabled, 1);
    EXPECT_EQ(s.publish_interval, 2);
    EXPECT_EQ(s.publish_limit, 100);
    EXPECT_EQ(s.data_interval, 30);
    EXPECT_EQ(s.data_limit, 4096);
    EXPECT_EQ(s.is_password_hashed, 1);
    ASSERT_EQ(rec().credentials.size(), 3u);
    EXPECT_EQ(rec().credentials[0].username, "u1");
    EXPECT_EQ(rec().credentials[2].username, "u2");
    ASSERT_EQ(rec().limits.size(), 1u);
    EXPECT_EQ(rec().limits[0].customer, data_limit_customer_key);
    EXPECT_EQ(std::string(data_limit_customer_key).size(), 5u);
    EXPECT_EQ(rec().limits[0].data_interval, 30);
    EXPECT_EQ(b.credentials().size(), 2u);
}

// The recorded persistence flag follows the config. Its second value of 0 shows the call came
// before the engine was started.
TEST_F(BrokerCommands, ConnectTellsTheEngineWhoKeepsOfflineMessagesBeforeItStarts) {
    for (bool persistence : {true, false}) {
        fake_engine::reset();
        auto c = config();
        c.persistence_enabled = persistence;
        MQTTbroker b(c, &fake_engine::api(), false);
        b.connect();
        ASSERT_EQ(rec().persistence.size(), 1u);
        EXPECT_EQ(rec().persistence[0].first, persistence ? 1 : 0);
        EXPECT_EQ(rec().persistence[0].second, 0u);  // before start_broker
        EXPECT_EQ(rec().starts.size(), 1u);
    }
}

// With TLS on, all three configured paths are passed through, and a failing start status of -1 is
// returned unchanged.
TEST_F(BrokerCommands, ConnectWithTlsHandsTheCertificatePaths) {
    auto c = config();
    c.tls_enabled = true;
    MQTTbroker b(c, &fake_engine::api(), false);
    rec().start_status = -1;
    EXPECT_EQ(b.connect(), -1);
    EXPECT_EQ(rec().starts.at(0).certificate, "./../Certificate/server/server.crt");
    EXPECT_EQ(rec().starts.at(0).key, "./../Certificate/server/server.key");
    EXPECT_EQ(rec().starts.at(0).certauth, "./../Certificate/root/root.crt");
}

TEST_F(BrokerCommands, PublishCountResetsFirstAtItsHourThenEveryInterval) {
    using namespace std::chrono;
    std::tm tm{};
    tm.tm_year = 2025 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 7;
    tm.tm_hour = 22;
    tm.tm_min = 30;
    tm.tm_isdst = -1;
    // The manual clock is set globally so the scheduler reads it; it is cleared at the end so
    // later tests use real time.
    auto clock = std::make_shared<base::ManualClock>(base::from_local_tm(tm));
    base::set_clock(clock);

    auto c = config();
    c.publish_interval = 5;
    c.publish_limit = 10;
    MQTTbroker b(c, &fake_engine::api(), false);
    base::JobScheduler scheduler;
    // With hour 22 and a five-hour interval, and the clock at 22:30, the first reset is expected
    // at 01:00 the next day.
    b.schedule_publish_count_reset(scheduler, 22);
    ASSERT_TRUE(scheduler.next_run());
    std::tm first = base::local_tm(*scheduler.next_run());
    EXPECT_EQ(first.tm_mday, 8);
    EXPECT_EQ(first.tm_hour, 1);
    EXPECT_EQ(first.tm_min, 0);

    clock->advance(hours(2));  // 00:30: not yet
    scheduler.run_pending();
    EXPECT_EQ(rec().resets, 0);
    clock->advance(minutes(31));  // 01:01
    scheduler.run_pending();
    EXPECT_EQ(rec().resets, 1);
    // The one-time first-reset job has removed itself, leaving only the job that repeats every
    // five hours.
    EXPECT_EQ(scheduler.size(), 1u);  // the first-reset job is gone
    std::tm next = base::local_tm(*scheduler.next_run());
    EXPECT_EQ(next.tm_hour, 6);
    EXPECT_EQ(next.tm_min, 0);
    clock->advance(hours(5));  // 06:01
    scheduler.run_pending();
    EXPECT_EQ(rec().resets, 2);
    // After a 24-hour jump, the repeating job runs once more (resets 3), not once per missed
    // interval, and no first-reset job is added back.
    clock->advance(hours(24));  // a day later the first-reset job does not come back
    scheduler.run_pending();
    EXPECT_EQ(rec().resets, 3);
    EXPECT_EQ(scheduler.size(), 1u);
    base::set_clock(nullptr);
}

// Building a broker makes it current_broker; mqtt_broker is set only by setbrokerobject.
// Destroying the broker clears both.
TEST_F(BrokerCommands, RegisteredAndCurrentObject) {
    EXPECT_EQ(mqtt_broker(), nullptr);
    {
        MQTTbroker b(config(), &fake_engine::api(), false);
        EXPECT_EQ(current_broker(), &b);
        setbrokerobject(&b);
        EXPECT_EQ(mqtt_broker(), &b);
    }
    EXPECT_EQ(mqtt_broker(), nullptr);
    EXPECT_EQ(current_broker(), nullptr);
}

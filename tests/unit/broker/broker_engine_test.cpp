// The broker object's commands against the real engine library, observed byte by byte by
// small MQTT clients on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "broker/broker_object.h"

using namespace broker;
using namespace commands;

namespace {

// A minimal MQTT client that sends prepared packets and reads raw bytes.
class RawClient {
public:
    explicit RawClient(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // A short or failed write is recorded as a fatal gtest failure, which returns only from this
    // helper; the calling test keeps running and usually fails again on the following read.
    void send(const std::string& bytes) {
        ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    }
    // Reads exactly n bytes, or fewer when the connection ends or 5 s pass.
    std::string read(size_t n) {
        std::string out;
        // The deadline is measured on the steady clock, so a change of the wall clock cannot
        // shorten or stretch the 5 s wait.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (out.size() < n && std::chrono::steady_clock::now() < until) {
            pollfd p{fd_, POLLIN, 0};
            // Polling in 100 ms steps lets the loop recheck the deadline even when no byte
            // arrives; a timeout or poll error just retries until the deadline.
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[512];
            // The request is capped at the bytes still missing, so bytes of a following packet
            // stay in the socket for the next read call; for example, read(4) after a CONNACK
            // leaves a PUBLISH that came right behind it untouched.
            const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
            // A return of 0 (the peer closed) or an error ends the read early and sets closed_,
            // which never goes back to false.
            if (got <= 0) {
                closed_ = true;
                break;
            }
            out.append(buf, static_cast<size_t>(got));
        }
        return out;
    }
    bool closed() const { return closed_; }

private:
    int fd_ = -1;
    bool closed_ = false;
};

// Encodes an MQTT string: a two-byte big-endian length, then the bytes. For example, "MQTT"
// becomes 00 04 followed by M Q T T. Lengths above 65535 cannot be represented.
std::string str(const std::string& s) {
    return std::string{static_cast<char>(s.size() >> 8), static_cast<char>(s.size() & 0xff)} + s;
}

// CONNECT of MQTT 3.1.1 with clean session, keep-alive 60, user name and password.
std::string connect_packet(const std::string& clientid, const std::string& user,
                           const std::string& pw) {
    // Variable header, then payload in the order the standard fixes: protocol name, level 4, flags
    // 0xc2 (user name 0x80, password 0x40, clean session 0x02), keep-alive 0x003c, then client id,
    // user name and password.
    std::string body = str("MQTT") + '\x04' + '\xc2' + std::string("\x00\x3c", 2) + str(clientid) +
                       str(user) + str(pw);
    // The remaining length is written as one byte, so the body must stay under 128 bytes. For
    // client "c-ok" with tester/secret the body is 10 + 6 + 8 + 8 = 32 bytes.
    return std::string{'\x10', static_cast<char>(body.size())} + body;
}

std::string subscribe_packet(const std::string& filter) {
    // Packet identifier 1, the filter, then a requested-QoS byte of 0.
    std::string body = std::string("\x00\x01", 2) + str(filter) + '\x00';
    // 0x82 is SUBSCRIBE with the reserved flag bits 0010 that the standard requires; the remaining
    // length is again a single byte.
    return std::string{'\x82', static_cast<char>(body.size())} + body;
}

// A callback of the given type that does nothing.
template <class... A>
auto noop_for(void (*)(A...)) -> void (*)(A...) {
    return [](A...) {};
}

// Each of the twelve callback members set here gets a function of its own type that ignores its
// arguments.
EngineCallbacks noop_callbacks() {
    EngineCallbacks cb;
    cb.onconnect_will = noop_for(cb.onconnect_will);
    cb.onconnect = noop_for(cb.onconnect);
    cb.custom_onconnect_will = noop_for(cb.custom_onconnect_will);
    cb.custom_onconnect = noop_for(cb.custom_onconnect);
    cb.ondisconnect = noop_for(cb.ondisconnect);
    cb.on_recv_publish = noop_for(cb.on_recv_publish);
    cb.on_send_publish = noop_for(cb.on_send_publish);
    cb.on_ack = noop_for(cb.on_ack);
    cb.onsubscribe = noop_for(cb.onsubscribe);
    cb.onunsub = noop_for(cb.onunsub);
    cb.demo_error = noop_for(cb.demo_error);
    cb.logging_module = noop_for(cb.logging_module);
    return cb;
}

// CONNACK: type 0x20, remaining length 2, session-present 0, return code 0 (accepted).
const std::string connack_ok("\x20\x02\x00\x00", 4);

class BrokerOnEngine : public ::testing::Test {
protected:
    // One broker serves the whole suite, so every test uses its own client id, and credentials and
    // rules changed by one test are still in place for the tests that run after it.
    static void SetUpTestSuite() {
        api = new EngineApi(load_engine(LUMORA_TEST_ENGINE_PATH));
        BrokerConfig c;
        // The port actually chosen is read back from listener() once connect() has run.
        c.portno = 0;  // a free port
        c.wsport = -1;
        c.authentication_type = auth_default;
        c.clientid_prefix = "t-";
        c.clear_session_support = 1;
        c.maximum_qos = 2;
        c.retain_available = 1;
        c.wildcard_subscription_available = 1;
        c.subscription_identifiers_available = 1;
        c.shared_subscription_available = 1;
        c.server_receive_maximum = 100;
        c.server_maximum_packet_size = 1 << 20;
        c.server_topic_alias_maximum = 10;
        c.server_keep_alive = 60;
        c.topic_acl_enabled = true;
        broker = new MQTTbroker(c, api, false);
        broker->set_engine_callbacks(noop_callbacks());
        broker->set_startup_load([](MQTTbroker& b) {
            // Client pattern "*" lets the tester credential connect with any client id.
            b.append_credential({"tester", "secret", std::vector<std::string>{"*"}});
            // With access rules on, a client without a rule may do nothing.
            b.updateACL(0, "tester", "update", 1, "#", 1, "#", false);
        });
        // A positive status means the broker started; the first test checks this.
        status = broker->connect();
        port = broker->listener().tcp_port;
    }
    // Connects as `clientid` with the loaded credential and waits for the CONNACK.
    static std::unique_ptr<RawClient> connected(const std::string& clientid) {
        // EXPECT rather than ASSERT, so a refused connect is reported with its client id and the
        // client is still returned to the caller.
        auto c = std::make_unique<RawClient>(port);
        c->send(connect_packet(clientid, "tester", "secret"));
        EXPECT_EQ(c->read(4), connack_ok) << clientid;
        return c;
    }
    static inline EngineApi* api = nullptr;
    static inline MQTTbroker* broker = nullptr;
    static inline int status = 0;
    static inline int port = 0;
};

}  // namespace

TEST_F(BrokerOnEngine, StartsAndPushedTheLoadedCredentials) {
    EXPECT_GT(status, 0);
    EXPECT_GT(port, 0);
    RawClient wrong(port);
    wrong.send(connect_packet("intruder", "tester", "guess"));
    // Byte 3 of a CONNACK is the return code; any nonzero value means refused.
    const std::string answer = wrong.read(4);
    ASSERT_EQ(answer.size(), 4u);
    EXPECT_NE(answer[3], 0);  // refused
    // A correct password on the same credential is then accepted, which shows that the startup
    // load reached the engine.
    auto ok = connected("c-ok");
}

TEST_F(BrokerOnEngine, PrivatePublishReachesTheClientAsItsBytes) {
    auto c = connected("c-pub");
    // The bytes-literal text is turned into the bytes FF 41 before sending; a result of 1 means
    // the client was reached.
    EXPECT_EQ(broker->private_publish("tester", "c-pub", "t/1", R"(b'\xffA')", 0, 0, 0, 0, "None"),
              1);
    // PUBLISH at QoS 0: 0x30, remaining length 7 = 2-byte topic length + 3 topic bytes + 2 payload
    // bytes.
    EXPECT_EQ(c->read(9), std::string("\x30\x07\x00\x03t/1\xff"
                                      "A",
                                      9));
    // An unknown client id yields 0 rather than an error.
    EXPECT_EQ(broker->private_publish("tester", "nobody", "t/1", "x", 0), 0);
}

TEST_F(BrokerOnEngine, UiPublishAndDistributedPublishReachSubscribers) {
    auto sub = connected("c-sub");
    sub->send(subscribe_packet("d/#"));
    // SUBACK: 0x90, length 3, packet id 1, granted QoS 0.
    EXPECT_EQ(sub->read(5), std::string("\x90\x03\x00\x01\x00", 5));
    // "c-rule" is not connected; the message reaches c-sub only because "d/x" matches its "d/#"
    // filter.
    EXPECT_EQ(
        broker->distributed_publish("tester", std::string("c-rule"), "d/x", "hit", 0, 0, 0, 0, 1.0),
        1);
    // Remaining length 8 = 2 + 3 topic bytes + 3 payload bytes.
    EXPECT_EQ(sub->read(10), std::string("\x30\x08\x00\x03"
                                         "d/xhit",
                                         10));
    // Topic "cmd" matches no subscription of c-sub, yet it arrives, because this call addresses
    // the client directly.
    EXPECT_EQ(broker->private_publish_HttpHandler_call("tester", "c-sub", "cmd", "on", 0, 0, 0, 0),
              1);
    EXPECT_EQ(sub->read(9), std::string("\x30\x07\x00\x03"
                                        "cmdon",
                                        9));
}

TEST_F(BrokerOnEngine, PrivateAckSendsTheAcknowledgement) {
    auto c = connected("c-ack");
    EXPECT_EQ(broker->private_ack("tester", "c-ack", 7, mqtt::PacketType::puback), 1);
    // PUBACK: 0x40, length 2, packet id 7.
    EXPECT_EQ(c->read(4), std::string("\x40\x02\x00\x07", 4));
    // SUBACK is not one of the four acknowledgements ack_name accepts, so the call yields no
    // result instead of a count.
    EXPECT_EQ(broker->private_ack("tester", "c-ack", 7, mqtt::PacketType::suback), std::nullopt);
}

TEST_F(BrokerOnEngine, DisconnectFromUiClosesTheConnection) {
    auto c = connected("c-bye");
    EXPECT_EQ(broker->disconnect_fromui_HttpHandler_call("tester", "c-bye", -5), 1);
    // Reading one byte waits until the broker closes the socket, or until 5 s pass, and closed()
    // then reflects which of the two happened.
    c->read(1);
    EXPECT_TRUE(c->closed());
    // The client is already gone, so a second disconnect finds nobody and returns 0.
    EXPECT_EQ(broker->disconnect_fromui_HttpHandler_call("tester", "c-bye", 0), 0);
}

TEST_F(BrokerOnEngine, CredentialAndAccessRuleChangesHold) {
    // User dev is only allowed to use client id "dev-1".
    broker->add_dbcredential("dev", "pw", std::string(R"(["dev-1"])"), 1);
    {
        RawClient other(port);
        other.send(connect_packet("dev-2", "dev", "pw"));  // pattern does not match
        const std::string a = other.read(4);
        ASSERT_EQ(a.size(), 4u);
        EXPECT_NE(a[3], 0);
    }
    // The password argument is not applied; only the client pattern changes, as the next connect
    // shows.
    broker->update_dbcredential("dev", "ignored", std::string(R"(["dev-2"])"));
    {
        RawClient now(port);
        now.send(connect_packet("dev-2", "dev", "pw"));  // the stored password still holds
        EXPECT_EQ(now.read(4), connack_ok);
    }
    // A rule that denies subscribing under secret/: the SUBACK refuses it.
    EXPECT_TRUE(broker->updateACL(1, "c-acl", "update", 1, "#", 0, "secret/#"));
    auto c = connected("c-acl");
    c->send(subscribe_packet("secret/x"));
    // SUBACK return code 0x80 is the failure code for the single requested filter.
    EXPECT_EQ(c->read(5), std::string("\x90\x03\x00\x01\x80", 5));
    EXPECT_TRUE(broker->updateACL(1, "c-acl", "delete", 0, "", 0, ""));
    // After this call with no client patterns, dev-2 is refused again, as checked below.
    broker->add_dbcredential("dev", "pw", ClientsArg{}, 0);
    RawClient gone(port);
    gone.send(connect_packet("dev-2", "dev", "pw"));
    const std::string a = gone.read(4);
    ASSERT_EQ(a.size(), 4u);
    EXPECT_NE(a[3], 0);
}

TEST_F(BrokerOnEngine, PropertiesAndLimitsReachTheEngine) {
    auto props = broker->get_broker_properties_HttpHandler_call("admin");
    // Ten properties come back in a fixed order: index 1 mirrors server_receive_maximum (100) and
    // index 2 mirrors maximum_qos (2).
    ASSERT_EQ(props.size(), 10u);
    EXPECT_EQ(props[1].first, "receive_maximum");
    EXPECT_EQ(props[1].second, 100);
    EXPECT_EQ(props[2].second, 2);
    // These two calls are only checked for not throwing; nothing they change is observed here.
    EXPECT_NO_THROW(broker->updateLimiters(data_limit_customer_key, 0, 0, 0));
    EXPECT_NO_THROW(broker->reset_publish_count());
}

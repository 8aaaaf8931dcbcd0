// The contract policy and its C entry points, driven through a recording stand-in for the
// protocol core's services.
#include "engine/auth/password.h"
#include "engine/contract.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace lumora::engine;
using lumora::engine::contract::ContractPolicy;

namespace {

// Records every call the policy makes into the vectors below under one mutex, because entry points
// and the policy's timer thread may call from other threads. complete_connect answers with held,
// so a test can play a core with or without a connect waiting. stats returns fixed numbers that
// the $SYS payloads are checked against.
class RecordingServices : public EngineServices {
public:
    // One call to complete_connect; of the will, only whether one was passed is kept.
    struct Completion {
        int64_t connection_id, io_index;
        bool accepted;
        uint8_t reason;
        bool will_given;
    };
    struct Error {
        std::string code, clientid, details;
    };
    struct Published {
        std::string topic, payload;
        bool retain;
    };

    bool complete_connect(int64_t connection_id, int64_t io_index, bool accepted,
                          uint8_t reason_code, std::optional<WillInfo> will) override {
        std::lock_guard lock(mutex);
        completions.push_back({connection_id, io_index, accepted, reason_code, will.has_value()});
        return held;
    }
    void publish_internal(std::string_view topic, std::string_view payload, bool retain) override {
        std::lock_guard lock(mutex);
        published.push_back({std::string(topic), std::string(payload), retain});
    }
    bool disconnect_client(std::string_view, uint8_t) override { return false; }
    std::optional<ClientSummary> find_client(std::string_view) override { return std::nullopt; }
    std::vector<ClientSummary> clients() override { return {}; }
    EngineStats stats() override {
        EngineStats s;
        s.clients_connected = 2;
        s.publish_received = 17;
        s.start_time = 1000;
        return s;
    }
    void log(int, std::string_view message, const char*, const char*, int) override {
        std::lock_guard lock(mutex);
        logs.emplace_back(message);
    }
    void report_error(std::string_view code, std::string_view clientid, std::string_view,
                      std::string_view details) override {
        std::lock_guard lock(mutex);
        errors.push_back({std::string(code), std::string(clientid), std::string(details)});
    }
    const StartConfig& config() const override { return cfg; }

    // Guards all four vectors; readers take it too, as in the $SYS test, where the timer thread
    // may still be running.
    std::mutex mutex;
    bool held = true;
    StartConfig cfg;
    std::vector<Completion> completions;
    std::vector<Error> errors;
    std::vector<Published> published;
    std::vector<std::string> logs;
};

// This is what engine_services hands to the C entry points. It is set for each test in SetUp and
// cleared in TearDown, and null plays an engine that is not running.
RecordingServices* g_services = nullptr;

// A missing user name or password becomes a false has_username or has_password with an empty
// value, so cases can tell absent from empty.
ConnectInfo connect_info(std::string_view clientid, std::optional<std::string_view> username,
                         std::optional<std::string_view> password) {
    ConnectInfo info;
    info.client.connection_id = 1;
    info.client.clientid = clientid;
    info.client.has_username = username.has_value();
    info.client.username = username.value_or("");
    info.client.ipaddr = "127.0.0.1";
    info.has_password = password.has_value();
    info.password = password.value_or("");
    return info;
}

ClientRef client_ref(std::string_view clientid, std::string_view username = {}) {
    ClientRef c;
    c.clientid = clientid;
    c.username = username;
    c.has_username = !username.empty();
    return c;
}

PublishInfo publish_info(std::string_view topic, size_t size = 1) {
    PublishInfo p;
    p.topic = topic;
    p.payload_size = size;
    return p;
}

// A final argument of 1 adds the entry; 0 removes the user, as the removal further down shows.
void add_credential(const std::string& user, const std::string& password,
                    const std::string& pattern) {
    add_dbcredential(user.data(), user.size(), password.data(), password.size(), pattern.data(),
                     pattern.size(), 1);
}

// Follows update_acl's order: the update flag, the rule kind (1 for a client id, 0 for a user
// name), the name's length and pointer, then publish access with its topics and subscribe access
// with its topics. It returns 1 when the rule was taken and 0 when it was rejected.
int set_acl(int update, bool is_client, const std::string& name, int pub,
            const std::string& pub_topics, int sub, const std::string& sub_topics) {
    return update_acl(update, is_client ? 1 : 0, name.size(), name.data(), pub, pub_topics.size(),
                      pub_topics.data(), sub, sub_topics.size(), sub_topics.data());
}

// clientfd comes back as the completion's connection id and fd_iset as its io index, as the checks
// on completions[0] show; auth_failed and status carry the outcome.
void verdict(const std::string& clientid, int64_t clientfd, int64_t fd_iset, int auth_failed,
             int status) {
    RUVOAuth("u", 1, nullptr, 0, clientid.data(), clientid.size(), nullptr, 0, nullptr, 0, 0, 0, 1,
             0, "127.0.0.1", 9, 4, clientfd, 60, auth_failed, status, fd_iset);
}

class ContractPolicyTest : public ::testing::Test {
protected:
    void SetUp() override { g_services = &services; }
    void TearDown() override { g_services = nullptr; }

    // The config is filled before the policy is built from it and started against the recorder.
    // Fields a test set earlier, such as publish_interval or systopic, carry over, because
    // services lives for the whole test.
    std::unique_ptr<ContractPolicy> make(int auth_mode, bool hashed = false, bool acl = false) {
        services.cfg.authentication_type = auth_mode;
        services.cfg.is_password_hashed = hashed;
        services.cfg.topic_acl_enabled = acl;
        auto p = std::make_unique<ContractPolicy>(services.cfg);
        p->start(services);
        return p;
    }

    RecordingServices services;
};

}  // namespace

// The core's accessor, as the contract's entry points reach it.
namespace lumora::engine {
EngineServices* engine_services() {
    return g_services;
}
}  // namespace lumora::engine

TEST_F(ContractPolicyTest, DefaultAuthenticationDecisions) {
    // Credentials are not held by any one policy: they are added before make, and every policy
    // built for a case sees them.
    add_credential("pt_alice", "clearpw", "pt-sensor-*");
    add_credential("pt_bob", lumora::engine::auth::make_salted_form("bobpw"), "*");
    using V = ConnectDecision::Verdict;
    // Only refusals check the reason and error codes. A missing password, a missing user and an
    // unknown user all refuse as a bad user or password. A right password with an id outside the
    // user's pattern refuses as an invalid client id.
    struct Case {
        const char* id;
        std::optional<std::string_view> user, password;
        bool hashed;
        V verdict;
        uint8_t reason;
        const char* code;
    } cases[] = {
        {"pt-sensor-1", "pt_alice", "clearpw", false, V::accept, reason::success, ""},
        {"pt-sensor-1", "pt_alice", "wrong", false, V::refuse, reason::bad_user_name_or_password,
         "QVERRZT_AUTH_02"},
        {"pt-sensor-1", "pt_alice", std::nullopt, false, V::refuse,
         reason::bad_user_name_or_password, "QVERRZT_AUTH_02"},
        {"pt-sensor-1", std::nullopt, std::nullopt, false, V::refuse,
         reason::bad_user_name_or_password, "QVERRZT_AUTH_02"},
        {"pt-sensor-1", "pt_nobody", "clearpw", false, V::refuse, reason::bad_user_name_or_password,
         "QVERRZT_AUTH_02"},
        {"pt-gateway", "pt_alice", "clearpw", false, V::refuse, reason::client_identifier_not_valid,
         "QVERRZT_AUTH_04"},
        {"anything", "pt_bob", "bobpw", true, V::accept, reason::success, ""},
        {"anything", "pt_bob", "bobpx", true, V::refuse, reason::bad_user_name_or_password,
         "QVERRZT_AUTH_02"},
        {"pt-sensor-1", "pt_alice", "clearpw", true, V::accept, reason::success,
         ""},  // clear stored text, hashing on
    };
    for (const auto& c : cases) {
        auto policy = make(1, c.hashed);
        auto d = policy->on_connect(connect_info(c.id, c.user, c.password));
        EXPECT_EQ(d.verdict, c.verdict) << c.id << " " << c.user.value_or("-");
        if (c.verdict == V::refuse) {
            EXPECT_EQ(d.reason_code, c.reason) << c.id;
            EXPECT_EQ(d.error_code, c.code) << c.id;
        }
    }
    // A removal drops every entry of the user.
    add_dbcredential("pt_alice", 8, "", 0, "*", 1, 0);
    EXPECT_EQ(make(1)->on_connect(connect_info("pt-sensor-1", "pt_alice", "clearpw")).verdict,
              V::refuse);
}

TEST_F(ContractPolicyTest, DisabledAndUnknownModesAcceptEveryone) {
    // A client with neither user name nor password gets in under modes 0, 3 and -1.
    for (int mode : {0, 3, -1}) {
        auto d = make(mode)->on_connect(connect_info("x", std::nullopt, std::nullopt));
        EXPECT_EQ(d.verdict, ConnectDecision::Verdict::accept) << mode;
    }
}

TEST_F(ContractPolicyTest, CustomAuthenticationHoldsAndAppliesVerdicts) {
    auto policy = make(2);
    auto d = policy->on_connect(connect_info("pt-custom", "u", "p"));
    // The connect is held until a verdict arrives through RUVOAuth, with the hold timeout taken
    // from custom_auth_hold_ms.
    EXPECT_EQ(d.verdict, ConnectDecision::Verdict::hold);
    EXPECT_EQ(d.hold_timeout_ms, lumora::engine::contract::custom_auth_hold_ms);

    verdict("pt-custom", 41, 2, 0, 0);  // accepted
    // An auth_failed of 1 with status 2 gives a refusal with reason not_authorized, which is
    // checked below.
    verdict("pt-custom", 42, 3, 1, 2);  // refused
    services.held = false;
    // With held false, complete_connect reports that nothing was waiting, yet the call is still
    // recorded; that gives three completions.
    verdict("pt-custom", 43, 0, 1, 0);  // no connect waiting: ignored
    ASSERT_EQ(services.completions.size(), 3u);
    EXPECT_EQ(services.completions[0].connection_id, 41);
    EXPECT_EQ(services.completions[0].io_index, 2);
    EXPECT_TRUE(services.completions[0].accepted);
    EXPECT_FALSE(services.completions[0].will_given);  // the CONNECT's own will stays
    EXPECT_FALSE(services.completions[1].accepted);
    EXPECT_EQ(services.completions[1].reason, reason::not_authorized);
    EXPECT_TRUE(
        services.errors.empty());  // the core reports the refusal when it answers the client
}

TEST_F(ContractPolicyTest, VerdictWithoutRunningEngineIsIgnored) {
    g_services = nullptr;
    verdict("x", 1, 1, 0, 0);
    EXPECT_TRUE(services.completions.empty());
}

TEST_F(ContractPolicyTest, AccessRulesThroughTheEntryPoint) {
    auto policy = make(0, false, true);
    // The client-id rule for pt-acl-dev allows publishing only to its topics and denies
    // subscribing to "private/#". The user-name rule for pt_acl_user reverses the roles: it denies
    // publishing to "forbidden" and allows subscribing only to "down/#".
    EXPECT_EQ(set_acl(1, true, "pt-acl-dev", 1, "up/pt-acl-dev/#", 0, "private/#"), 1);
    EXPECT_EQ(set_acl(1, false, "pt_acl_user", 0, "forbidden", 1, "down/#"), 1);
    // Rejected: an access value other than 0 or 1, a filter with "#" not in last place, the update
    // flag 7, and a null name with a nonzero length.
    EXPECT_EQ(set_acl(1, true, "pt-bad", 2, "#", 1, "#"), 0);  // access other than 0/1
    EXPECT_EQ(set_acl(1, true, "pt-bad", 1, "a/#/b", 1, "#"), 0);
    EXPECT_EQ(set_acl(7, true, "pt-bad", 1, "#", 1, "#"), 0);
    EXPECT_EQ(update_acl(1, 1, 3, nullptr, 1, 1, "#", 1, 1, "#"), 0);

    struct Case {
        const char *id, *user, *topic;
        bool ok;
    } pubs[] = {
        {"pt-acl-dev", "pt_acl_user", "up/pt-acl-dev/t", true},  // client-id rule wins
        {"pt-acl-dev", "pt_acl_user", "forbidden/x", false},
        {"pt-acl-other", "pt_acl_user", "up/pt-acl-dev/t", true},  // user-name rule: deny list
        {"pt-acl-other", "pt_acl_user", "forbidden", false},
        {"pt-acl-other", "", "anything", false},  // no rule: refused
    };
    // When both the client id and the user name have rules, the client-id rule decides; with
    // neither, the publish is refused with not_authorized and its own error code.
    for (const auto& c : pubs) {
        auto d = policy->on_publish(client_ref(c.id, c.user), publish_info(c.topic));
        EXPECT_EQ(d.allowed, c.ok) << c.id << " " << c.topic;
        if (!c.ok) {
            EXPECT_EQ(d.error_code, "QVERRZT_NO_PUBLISH_RIGHT");
            EXPECT_EQ(d.reason_code, reason::not_authorized);
        }
    }
    auto s = policy->on_subscribe(client_ref("pt-acl-dev"), "private/x", 1);
    EXPECT_FALSE(s.allowed);
    EXPECT_EQ(s.error_code, "QVERRZT_NO_SUBSCRIBE_RIGHT");
    EXPECT_TRUE(policy->on_subscribe(client_ref("pt-acl-dev"), "public/x", 1).allowed);
    EXPECT_TRUE(policy->on_subscribe(client_ref("pt-acl-x", "pt_acl_user"), "down/a", 0).allowed);
    // The allow list "down/#" does not cover the wider filter "#".
    EXPECT_FALSE(policy->on_subscribe(client_ref("pt-acl-x", "pt_acl_user"), "#", 0).allowed);

    // Update flag 0 removes the rule, and pt-acl-dev then has neither a rule nor a user name.
    EXPECT_EQ(set_acl(0, true, "pt-acl-dev", 0, "", 0, ""), 1);
    EXPECT_FALSE(
        policy->on_publish(client_ref("pt-acl-dev"), publish_info("up/pt-acl-dev/t")).allowed);

    // With access rules off nothing is checked.
    auto open = make(0, false, false);
    EXPECT_TRUE(open->on_publish(client_ref("pt-acl-nobody"), publish_info("x")).allowed);
    EXPECT_TRUE(open->on_subscribe(client_ref("pt-acl-nobody"), "#", 0).allowed);
}

TEST_F(ContractPolicyTest, PublishCountLimitAndReset) {
    // These are set before make because the policy reads the count settings from the config: with
    // interval 1 and limit 2, each client may publish twice until a reset.
    services.cfg.publish_interval = 1;
    services.cfg.publish_limit = 2;
    auto policy = make(0);
    EXPECT_TRUE(policy->on_publish(client_ref("pt-count"), publish_info("t")).allowed);
    EXPECT_TRUE(policy->on_publish(client_ref("pt-count"), publish_info("t")).allowed);
    auto d = policy->on_publish(client_ref("pt-count"), publish_info("t"));
    EXPECT_FALSE(d.allowed);
    EXPECT_EQ(d.reason_code, reason::quota_exceeded);
    EXPECT_EQ(d.error_code, "QVERRZT_PUBLISH_LIMIT_EXCEEDED");
    EXPECT_TRUE(policy->on_publish(client_ref("pt-count-2"), publish_info("t")).allowed);
    reset_publish_count();
    EXPECT_TRUE(policy->on_publish(client_ref("pt-count"), publish_info("t")).allowed);
    services.cfg.publish_interval = 0;
    auto off = make(0);
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(off->on_publish(client_ref("pt-count"), publish_info("t")).allowed);
}

TEST_F(ContractPolicyTest, DataRateLimitPerCustomer) {
    auto policy = make(0);
    const std::string key = "lumra";
    // Key, interval 3600, budget 100, and a final 0 that sets the limit. 60 bytes fit. 41 more
    // would make 101, so they are refused without being charged, and 40 more, reaching exactly
    // 100, still fit.
    update_customer_limits(key.size(), key.data(), 3600, 100, 0);
    EXPECT_TRUE(policy->on_publish(client_ref("pt-rate-a"), publish_info("t", 60)).allowed);
    auto d = policy->on_publish(client_ref("pt-rate-b"),
                                publish_info("t", 41));  // one customer, shared budget
    EXPECT_FALSE(d.allowed);
    EXPECT_EQ(d.reason_code, reason::quota_exceeded);
    EXPECT_EQ(d.error_code, "QVERRZT_PUBLISH_LIMIT_EXCEEDED");
    EXPECT_TRUE(policy->on_publish(client_ref("pt-rate-b"), publish_info("t", 40)).allowed);
    // A final 1 removes the limit, as the 100000-byte publish after it shows.
    update_customer_limits(key.size(), key.data(), 0, 0, 1);
    EXPECT_TRUE(policy->on_publish(client_ref("pt-rate-b"), publish_info("t", 100000)).allowed);
}

TEST_F(ContractPolicyTest, RefusedByDataRateDoesNotUseThePublishCount) {
    services.cfg.publish_interval = 1;
    services.cfg.publish_limit = 1;
    auto policy = make(0);
    const std::string key = "lumrb";
    update_customer_limits(key.size(), key.data(), 3600, 10, 0);
    // The 11-byte publish over the 10-byte budget is refused before it uses the single allowed
    // publish, so the 10-byte one after it passes both limits.
    EXPECT_FALSE(policy->on_publish(client_ref("pt-both"), publish_info("t", 11)).allowed);
    EXPECT_TRUE(policy->on_publish(client_ref("pt-both"), publish_info("t", 10)).allowed);
    update_customer_limits(key.size(), key.data(), 0, 0, 1);
    services.cfg.publish_interval = 0;
    make(0);
}

TEST_F(ContractPolicyTest, SysTopicsPublishedRetainedAtStart) {
    // With systopic on, start publishes the $SYS values at once, all retained; systimer 3600 puts
    // the next round far beyond the test.
    services.cfg.systopic = 1;
    services.cfg.systimer = 3600;
    auto policy = make(0);
    {
        std::lock_guard lock(services.mutex);
        // Payload "2" comes from clients_connected and "17" from publish_received in the
        // recorder's stats.
        ASSERT_EQ(services.published.size(), 14u);
        for (const auto& p : services.published) EXPECT_TRUE(p.retain) << p.topic;
        EXPECT_EQ(services.published[13].topic, "$SYS/broker/messages/publish/dropped");
        EXPECT_EQ(services.published[0].topic, "$SYS/broker/clients/connected");
        EXPECT_EQ(services.published[0].payload, "2");
        EXPECT_EQ(services.published[6].payload, "17");
        EXPECT_EQ(services.published[12].topic, "$SYS/broker/version");
        EXPECT_FALSE(services.published[12].payload.empty());
    }
    policy->stop();  // ends the timer thread at once, not after systimer seconds
    services.cfg.systopic = 0;
    // With systopic off, a started policy publishes nothing, so the count stays at the first
    // policy's 14.
    auto quiet = make(0);
    std::lock_guard lock(services.mutex);
    EXPECT_EQ(services.published.size(), 14u);
}

TEST_F(ContractPolicyTest, EntryPointsFromManyThreadsWhileClientsPublish) {
    // Credential checks and access rules are both on. pt_conc, with its credential and its
    // user-name rule allowing "#", is set once and is never touched by the writers.
    auto policy = make(1, false, true);
    add_credential("pt_conc", "pw", "*");
    EXPECT_EQ(set_acl(1, false, "pt_conc", 1, "#", 1, "#"), 1);
    std::atomic<bool> stop{false};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    // Writers change only their own client-id rules and pt_conc_ users, remove pt_conc_0 (length
    // 9) every tenth round, and reset counts, all through the entry points.
    for (int w = 0; w < 3; ++w)
        threads.emplace_back([&, w] {
            const std::string name = "pt-conc-" + std::to_string(w);
            for (int i = 0; i < 300; ++i) {
                set_acl(1, true, name, i % 2, "x/#", 1, "#");
                add_credential(fmt::format("pt_conc_{}", w), "pw", fmt::format("c{}", i));
                if (i % 10 == 0) add_dbcredential("pt_conc_0", 9, "", 0, "", 0, 0);
                reset_publish_count();
            }
        });
    // "steady" has no client-id rule, so pt_conc's rule and credential decide every call, and any
    // refusal shows that changes to other entries reached them.
    threads.emplace_back([&] {
        while (!stop) {
            if (!policy->on_publish(client_ref("steady", "pt_conc"), publish_info("a/b")).allowed)
                ++refused;
            if (policy->on_connect(connect_info("steady", "pt_conc", "pw")).verdict !=
                ConnectDecision::Verdict::accept)
                ++refused;
        }
    });
    // The writers are joined first and only then is the reader stopped, so the reader runs through
    // all of their changes.
    for (int i = 0; i < 3; ++i) threads[i].join();
    stop = true;
    threads.back().join();
    EXPECT_EQ(refused, 0);
}

#pragma once
// The management contract of the engine: device authentication (modes 0 disabled,
// 1 credentials, 2 custom verdict), topic access rules, publish limits and the $SYS
// topics, plugged into the protocol core as its Policy.
//
// The credential table, the access rules and the limits live as long as the process, so
// the entry points that change them (add_dbcredential, update_acl, update_customer_limits,
// reset_publish_count) work at any time: before start_broker, during it (from inside
// Get_Broker_Id) and from any thread while clients are active.
//
// Choices this contract makes:
//  - Mode 1 refuses a client without a user name or with a wrong password with "bad user
//    name or password" (MQTT 3.1.1 return code 4) and QVERRZT_AUTH_02; a right password
//    whose client-id patterns do not match the client id with "client identifier not
//    valid" (return code 2) and QVERRZT_AUTH_04. A missing password counts as the empty
//    password, and an empty password never matches (neither sent nor stored). An id the
//    engine assigned is matched like any other.
//  - Mode 1 slows the guessing of passwords down (auth::LoginThrottle): after a few wrong
//    passwords of one user name from one client address, every answer to that pair waits a
//    growing, bounded delay (one WARNING line when that begins), and a connect whose answer
//    would wait too long is refused at once as "connection rate exceeded" (0x9F, MQTT 3.1.1
//    return code 3). Other addresses, and other user names, are answered as usual.
//  - Mode 2 holds the connect for at most 30 seconds (`custom_auth_hold_ms`); a refusing
//    verdict, like a time-out, is answered "not authorized" (return code 5) and reported
//    by the core with QVERRZT_AUTH_02. The verdict names the connection by clientfd and
//    fd_iset only. The will
//    of the CONNECT stays as the client sent it, whatever will fields the verdict carries.
//  - Any other mode number counts as disabled (every client accepted).
//  - Before any mode's check, the inter-broker account (set_inter_broker_account): its user
//    name with another password is refused like a wrong password (QVERRZT_AUTH_02); the
//    account with a client id outside the links' prefix, or such an id without the account,
//    with "client identifier not valid" (QVERRZT_AUTH_04). What passes goes on to the mode.
//    The publishes of the account (the peers' links) are held to the access rules but not to
//    the publish-count and data-rate limits, which the peers apply to their own clients.
//  - A refused PUBLISH gets "not authorized" (0x87, access rules) or "quota exceeded"
//    (0x97, limits) and is never delivered or reported as received.
//  - The data-rate limit counts payload bytes. With multi-tenancy off every client belongs
//    to the one customer, the key last set with update_customer_limits (until then the
//    limit handed to start_broker).
//  - A will is held to the client's publish rule (not to the limits): a will on a topic
//    the client may not publish to is dropped with QVERRZT_NO_PUBLISH_RIGHT.
//  - $SYS messages go out at start and then every `systimer` seconds (60 when systimer
//    is 0 or negative).
#include "engine/auth/inter_broker.h"
#include "engine/auth/login_throttle.h"
#include "engine/policy.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace lumora::engine::contract {

inline constexpr std::uint32_t custom_auth_hold_ms = 30000;

class ContractPolicy : public lumora::engine::Policy {
public:
    explicit ContractPolicy(const lumora::engine::StartConfig& config);
    ~ContractPolicy() override;

    void start(lumora::engine::EngineServices& services) override;
    void stop() override;

    lumora::engine::ConnectDecision on_connect(const lumora::engine::ConnectInfo& info) override;
    lumora::engine::PublishDecision on_publish(const lumora::engine::ClientRef& client,
                                               const lumora::engine::PublishInfo& info) override;
    lumora::engine::PublishDecision on_will(const lumora::engine::ClientRef& client,
                                            const lumora::engine::PublishInfo& info) override;
    lumora::engine::SubscribeDecision on_subscribe(const lumora::engine::ClientRef& client,
                                                   std::string_view filter, int qos) override;

    // Publishes the thirteen $SYS messages once.
    void publish_systopics();

private:
    void log(int log_type, std::string_view message, const char* function, int line);
    void systopic_loop();

    int authentication_type_;
    lumora::engine::auth::InterBrokerAccount inter_broker_;
    lumora::engine::auth::LoginThrottle throttle_;
    bool is_password_hashed_;
    bool topic_acl_enabled_;
    bool systopic_;
    int systimer_;
    lumora::engine::EngineServices* services_ = nullptr;

    std::mutex timer_mutex_;
    std::condition_variable timer_cv_;
    bool stopping_ = false;
    std::thread timer_;
};

}  // namespace lumora::engine::contract

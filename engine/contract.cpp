/*
 * Implements the engine's admission policy and the C entry points that manage it. ContractPolicy
 * decides each CONNECT, PUBLISH, will and SUBSCRIBE. It draws on the inter-broker account, its own
 * login throttle and a process-wide ContractState, which holds the credentials, access rules,
 * publish counter and data-rate limiter. The extern "C" functions change that same state from any
 * thread, and RUVOAuth hands the verdict for a connect held in mode 2 back to the core. The policy
 * can only log or publish $SYS figures after start has stored the services. With systopic set,
 * start also launches a timer thread, which stop (run by the destructor too) wakes and joins.
 */
#include "engine/contract.h"

#include "engine/include/mqttbroker_errors.hpp"

#include "engine/acl/topic_acl.h"
#include "engine/auth/credentials.h"
#include "engine/limits/publish_limits.h"
#include "engine/systopics/systopics.h"
#include "generated/product_version.h"

#include <fmt/format.h>

#include <chrono>
#include <string>

namespace lumora::engine::contract {

namespace err = ::mqttbroker::errors;
namespace {

using namespace lumora::engine;

// Process-wide state behind the entry points. Never destroyed: I/O threads and host
// threads may still call in while the process ends.
struct ContractState {
    auth::CredentialTable credentials;
    acl::AclTable acl;
    limits::PublishCounter publish_counter;
    limits::DataRateLimiter data_rate;
    // Guards only `customer`. It is held whenever the key is read or handed to the data-rate
    // limiter, because update_customer_limits may replace it while on_publish runs.
    std::mutex customer_mutex;
    std::string customer;  // the customer every client belongs to (multi-tenancy off)
};

// The state is allocated on first use and deliberately leaked. The function-local static makes
// that first allocation thread-safe, and skipping destruction means late callers never touch freed
// state.
ContractState& state() {
    static ContractState* s = new ContractState;
    return *s;
}

std::string current_customer() {
    auto& s = state();
    std::lock_guard lock(s.customer_mutex);
    return s.customer;
}

// A null pointer yields an empty view whatever `len` says, so callers can pass a null with length
// zero.
std::string_view text(const char* data, std::size_t len) {
    return data == nullptr ? std::string_view{} : std::string_view(data, len);
}

// Rejects only a null pointer paired with a non-zero length. An empty string, null or not, is
// valid.
bool valid_text(const void* data, std::size_t len) {
    return data != nullptr || len == 0;
}

// Logs through the global engine services rather than a policy instance, so the C entry points can
// log before or without a policy. Nothing is written while no services exist.
void engine_log(int log_type, std::string_view message, const char* function, int line) {
    if (auto* services = engine_services())
        services->log(log_type, message, "contract.cpp", function, line);
}

// A right password whose client id is refused maps to `other`, so it is not counted as a failed
// password by the throttle.
auth::LoginThrottle::Outcome throttle_outcome(auth::CredentialCheck result) {
    switch (result) {
        case auth::CredentialCheck::accepted:
            return auth::LoginThrottle::Outcome::accepted;
        case auth::CredentialCheck::bad_user_or_password:
            return auth::LoginThrottle::Outcome::failed;
        case auth::CredentialCheck::client_id_not_allowed:
            break;
    }
    return auth::LoginThrottle::Outcome::other;
}

// Returns fractional seconds since the epoch, used as the `now` figure of the $SYS messages.
double epoch_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// A systimer of 0 or below becomes 60 seconds. Because the counter and limiter are process-wide,
// constructing a policy reconfigures them for every client.
ContractPolicy::ContractPolicy(const StartConfig& config)
    : authentication_type_(config.authentication_type),
      inter_broker_(config.inter_broker_username, config.inter_broker_password_digest,
                    config.inter_broker_clientid_prefix),
      is_password_hashed_(config.is_password_hashed != 0),
      topic_acl_enabled_(config.topic_acl_enabled != 0),
      systopic_(config.systopic != 0),
      systimer_(config.systimer > 0 ? config.systimer : 60) {
    auto& s = state();
    s.publish_counter.configure(config.publish_interval, config.publish_limit);
    // A data interval of 0 or below leaves the customer's current limit as it is. The customer key
    // is read under its mutex, since an entry point may be setting it.
    if (config.data_interval > 0) {
        std::lock_guard lock(s.customer_mutex);
        s.data_rate.set_limit(s.customer, config.data_interval, config.data_limit, false);
    }
}

// Joins the timer thread before the object goes, because that thread's lambda holds `this`.
ContractPolicy::~ContractPolicy() {
    stop();
}

// Writes nothing until start has stored the services, so refusals decided before start are not
// logged.
void ContractPolicy::log(int log_type, std::string_view message, const char* function, int line) {
    if (services_ != nullptr) services_->log(log_type, message, "contract.cpp", function, line);
}

void ContractPolicy::start(EngineServices& services) {
    services_ = &services;
    // With systopic off no thread is created, which is why stop checks joinable before joining.
    if (!systopic_) return;
    publish_systopics();
    timer_ = std::thread([this] { systopic_loop(); });
}

// stopping_ is set under the mutex before notifying, so the loop cannot test its predicate and
// then miss the wake-up. stop may run twice (explicitly, then from the destructor): the second
// join is skipped since the thread is no longer joinable.
void ContractPolicy::stop() {
    {
        std::lock_guard lock(timer_mutex_);
        stopping_ = true;
    }
    timer_cv_.notify_all();
    if (timer_.joinable()) timer_.join();
}

// wait_for returns false only when the interval elapses with stopping_ still false. Example:
// systimer 60 publishes every 60 seconds until stop. The lock is released while publishing, so
// stop can set the flag without waiting on it.
void ContractPolicy::systopic_loop() {
    std::unique_lock lock(timer_mutex_);
    while (
        !timer_cv_.wait_for(lock, std::chrono::seconds(systimer_), [this] { return stopping_; })) {
        lock.unlock();
        publish_systopics();
        lock.lock();
    }
}

// Does nothing before start. Otherwise it copies the core's counters into the figures, adds the
// current time and publishes each built message through the core.
void ContractPolicy::publish_systopics() {
    if (services_ == nullptr) return;
    EngineStats stats = services_->stats();
    systopics::Figures f;
    f.clients_connected = stats.clients_connected;
    f.clients_disconnected = stats.clients_disconnected;
    f.clients_total = stats.clients_total;
    f.clients_maximum = stats.clients_maximum;
    f.messages_received = stats.messages_received;
    f.messages_sent = stats.messages_sent;
    f.publish_received = stats.publish_received;
    f.publish_sent = stats.publish_sent;
    f.publish_dropped = stats.publish_dropped;
    f.retained_count = stats.retained_count;
    f.subscriptions_count = stats.subscriptions_count;
    f.start_time = stats.start_time;
    f.now = epoch_seconds();
    for (const auto& [topic, payload] : systopics::build_messages(f, LUMORA_PRODUCT_VERSION))
        services_->publish_internal(topic, payload, true);
}

// The inter-broker check runs first in every mode. Mode 2 (if not already refused) holds the
// connect and returns. Mode 1 runs the credential check and the throttle. Any other mode returns
// the decision untouched unless the account check refused it. Every path that reaches the end is a
// refusal and is logged.
ConnectDecision ContractPolicy::on_connect(const ConnectInfo& info) {
    ConnectDecision d;
    const auto& c = info.client;
    auto refuse = [&](std::uint8_t reason_code, std::string_view error_code, const char* details) {
        d.verdict = ConnectDecision::Verdict::refuse;
        d.reason_code = reason_code;
        d.error_code = error_code;
        d.error_details = details;
    };
    // The inter-broker account first, in every mode: a peer's link is only ever the account.
    switch (inter_broker_.check(c.has_username, c.username, info.password, c.clientid,
                                info.clientid_assigned)) {
        case auth::AccountCheck::not_concerned:
        case auth::AccountCheck::accepted:
            break;
        case auth::AccountCheck::bad_user_or_password:
            refuse(reason::bad_user_name_or_password, err::invalid_credential,
                   "Invalid user name or password");
            break;
        case auth::AccountCheck::client_id_not_valid:
            refuse(reason::client_identifier_not_valid, err::unknown_client,
                   "Client id reserved for the inter-broker links");
            break;
    }
    // Taken before the mode checks, because a refusal by the account check must reach the log even
    // in modes 0 and 2.
    const bool account_refused = d.verdict == ConnectDecision::Verdict::refuse;
    if (!account_refused && authentication_type_ == 2) {
        d.verdict = ConnectDecision::Verdict::hold;
        d.hold_timeout_ms = custom_auth_hold_ms;
        return d;
    }
    // Example: mode 0 with the account's user name and a wrong password skips this return and the
    // mode-1 block, and is logged as refused.
    if (!account_refused && authentication_type_ != 1) return d;
    // Without a user name the client counts as a bad user name or password. An account refusal
    // also counts as one for the throttle.
    if (authentication_type_ == 1) {
        // Every password checked in this mode counts for the throttle, the inter-broker
        // account's too.
        auto result = account_refused  ? auth::CredentialCheck::bad_user_or_password
                      : c.has_username ? state().credentials.check(c.username, info.password,
                                                                   c.clientid, is_password_hashed_)
                                       : auth::CredentialCheck::bad_user_or_password;
        auto outcome = throttle_outcome(result);
        // An account refusal over the client id is not a wrong password, so it does not add to the
        // throttle's failures.
        if (account_refused && d.reason_code != reason::bad_user_name_or_password)
            outcome = auth::LoginThrottle::Outcome::other;
        const auto slowed =
            throttle_.attempt(c.ipaddr, c.username, outcome, auth::LoginThrottle::Clock::now());
        if (slowed.episode_begins)
            log(3,
                fmt::format("Repeated MQTT login failures for Username:{} from IP:{}: its "
                            "answers are delayed from now on",
                            c.username, c.ipaddr),
                __func__, __LINE__);
        d.answer_delay_ms = std::uint32_t(slowed.delay.count());
        // A throttle refusal overrides whatever refusal the checks gave, including the account's,
        // while the delay above still applies.
        if (slowed.refuse_now) {
            refuse(reason::connection_rate_exceeded, err::invalid_credential,
                   "Too many failed logins of this user name from this address");
        } else if (!account_refused) {
            switch (result) {
                case auth::CredentialCheck::accepted:
                    return d;
                case auth::CredentialCheck::bad_user_or_password:
                    refuse(reason::bad_user_name_or_password, err::invalid_credential,
                           c.has_username ? "Invalid user name or password" : "No user name given");
                    break;
                case auth::CredentialCheck::client_id_not_allowed:
                    refuse(reason::client_identifier_not_valid, err::unknown_client,
                           "Client id not allowed for this user name");
                    break;
            }
        }
    }
    log(2,
        fmt::format("CONNECT refused: Client:{} Username:{} from IP:{}: {}", c.clientid, c.username,
                    c.ipaddr, d.error_details),
        __func__, __LINE__);
    return d;
}

// Order matters. Access rules come first and touch no counter, then the inter-broker exemption,
// then the count, then the data rate. Console publishes skip only the access rules. A client
// without a user name is checked with an empty one.
PublishDecision ContractPolicy::on_publish(const ClientRef& client, const PublishInfo& info) {
    PublishDecision d;
    auto& s = state();
    std::string_view username = client.has_username ? client.username : std::string_view{};
    if (topic_acl_enabled_ && !info.from_console &&
        !s.acl.may_publish(client.clientid, username, info.topic)) {
        d.allowed = false;
        d.reason_code = reason::not_authorized;
        d.error_code = err::no_publish_right;
        d.error_details =
            fmt::format("PUBLISH to topic:{} refused by the topic access rules", info.topic);
        return d;
    }
    // A peer's link carries only what the peer's own clients published, counted against the
    // limits there: this broker's limits would only drop the cluster's traffic.
    if (inter_broker_.is_account(client.has_username, client.username)) return d;
    if (!s.publish_counter.try_publish(client.clientid)) {
        d.allowed = false;
        d.reason_code = reason::quota_exceeded;
        d.error_code = err::publish_limit;
        d.error_details = "Publish count limit of this interval reached";
        return d;
    }
    if (!s.data_rate.try_send(current_customer(), info.payload_size, limits::Clock::now())) {
        // Gives back the count slot taken just above, so a publish refused for data rate does not
        // also use up the publish count.
        s.publish_counter.release(client.clientid);
        d.allowed = false;
        d.reason_code = reason::quota_exceeded;
        d.error_code = err::publish_limit;
        d.error_details = "Data-rate limit of this interval reached";
    }
    return d;
}

// Wills get only the publish rule: no console exemption and no count or data-rate limit.
PublishDecision ContractPolicy::on_will(const ClientRef& client, const PublishInfo& info) {
    PublishDecision d;
    std::string_view username = client.has_username ? client.username : std::string_view{};
    if (topic_acl_enabled_ && !state().acl.may_publish(client.clientid, username, info.topic)) {
        d.allowed = false;
        d.reason_code = reason::not_authorized;
        d.error_code = err::no_publish_right;
        d.error_details =
            fmt::format("Will on topic:{} refused by the topic access rules", info.topic);
    }
    return d;
}

// The qos does not affect the decision. With access rules off every filter is allowed.
SubscribeDecision ContractPolicy::on_subscribe(const ClientRef& client, std::string_view filter,
                                               int qos) {
    (void)qos;
    SubscribeDecision d;
    if (!topic_acl_enabled_) return d;
    std::string_view username = client.has_username ? client.username : std::string_view{};
    if (state().acl.may_subscribe(client.clientid, username, filter)) return d;
    d.allowed = false;
    d.reason_code = reason::not_authorized;
    d.error_code = err::no_subscribe_right;
    d.error_details =
        fmt::format("SUBSCRIBE to topic:{} refused by the topic access rules", filter);
    return d;
}

}  // namespace lumora::engine::contract

namespace lumora::engine {

// The factory through which the core obtains this contract as its Policy.
std::unique_ptr<Policy> make_policy(const StartConfig& config) {
    return std::make_unique<lumora::engine::contract::ContractPolicy>(config);
}

}  // namespace lumora::engine

using lumora::engine::contract::engine_log;
using lumora::engine::contract::state;
using lumora::engine::contract::text;
using lumora::engine::contract::valid_text;

extern "C" {

// Returns 1 on success and 0 otherwise. The rule name must be non-empty. An isClientid other than
// 1 names a user name. update 0 deletes without checking the other arguments. update 1 needs each
// access flag to be 0 or 1. Any other update value is rejected.
int update_acl(int update, int isClientid, size_t acl_type_len, const char* acl_type,
               int publish_access, size_t publish_topics_len, const char* publish_topics,
               int subscribe_access, size_t subscribe_topics_len, const char* subscribe_topics) {
    try {
        if (!valid_text(acl_type, acl_type_len) || acl_type_len == 0) return 0;
        auto name = text(acl_type, acl_type_len);
        bool is_client_id = isClientid == 1;
        if (update == 0) {
            state().acl.remove(is_client_id, name);
            engine_log(
                1, fmt::format("ACL deleted for {}:{}", is_client_id ? "Client" : "Username", name),
                __func__, __LINE__);
            return 1;
        }
        auto access_ok = [](int a) { return a == 0 || a == 1; };
        if (update != 1 || !access_ok(publish_access) || !access_ok(subscribe_access) ||
            !valid_text(publish_topics, publish_topics_len) ||
            !valid_text(subscribe_topics, subscribe_topics_len))
            return 0;
        bool ok = state().acl.update(
            is_client_id, name, publish_access == 1, text(publish_topics, publish_topics_len),
            subscribe_access == 1, text(subscribe_topics, subscribe_topics_len));
        // The rules may reject the topic lists. That is logged at level 4 and returned as 0, with
        // the table left as acl.update left it.
        engine_log(ok ? 1 : 4,
                   fmt::format("ACL {} for {}:{} PUBLISH:{} {} SUBSCRIBE:{} {}",
                               ok ? "updated" : "not valid, not applied",
                               is_client_id ? "Client" : "Username", name,
                               publish_access == 1 ? "Allow" : "Deny",
                               text(publish_topics, publish_topics_len),
                               subscribe_access == 1 ? "Allow" : "Deny",
                               text(subscribe_topics, subscribe_topics_len)),
                   __func__, __LINE__);
        return ok ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

// addordel 1 adds under the user name, and any other value removes by user name alone. A null
// pointer with length zero stands for an empty string.
void add_dbcredential(const char* username, size_t username_len, const char* password,
                      size_t password_len, const char* clientid_pattern,
                      size_t clientid_pattern_len, int addordel) {
    try {
        if (!valid_text(username, username_len) || !valid_text(password, password_len) ||
            !valid_text(clientid_pattern, clientid_pattern_len))
            return;
        auto user = text(username, username_len);
        if (addordel == 1) {
            state().credentials.add(user, text(password, password_len),
                                    text(clientid_pattern, clientid_pattern_len));
            engine_log(1,
                       fmt::format("Credential added for Username:{} clientid pattern:{}", user,
                                   text(clientid_pattern, clientid_pattern_len)),
                       __func__, __LINE__);
        } else {
            state().credentials.remove(user);
            engine_log(1, fmt::format("Credentials removed for Username:{}", user), __func__,
                       __LINE__);
        }
    } catch (...) {
    }
}

// The whole update runs under the customer mutex, so on_publish never sees a key whose limit is
// half set.
void update_customer_limits(size_t customer_len, const char* customer, int data_interval,
                            int64_t data_limit, int is_delete) {
    try {
        if (!valid_text(customer, customer_len)) return;
        auto key = text(customer, customer_len);
        auto& s = state();
        std::lock_guard lock(s.customer_mutex);
        // A delete drops the limit of the given key but leaves the current customer key as it was.
        if (is_delete != 0) {
            s.data_rate.set_limit(key, 0, 0, true);
        } else {
            // The previous customer's limit is dropped: with multi-tenancy off there is one.
            if (s.customer != key) s.data_rate.set_limit(s.customer, 0, 0, true);
            s.customer = std::string(key);
            s.data_rate.set_limit(key, data_interval, data_limit, false);
        }
        engine_log(1,
                   fmt::format("Data-rate limit {} for customer:{}: {} bytes every {} second(s)",
                               is_delete != 0 ? "removed" : "set", key, data_limit, data_interval),
                   __func__, __LINE__);
    } catch (...) {
    }
}

// Clears every client's count in the publish counter, whatever interval is running.
void reset_publish_count(void) {
    try {
        state().publish_counter.reset();
        engine_log(1, "Publish counts reset", __func__, __LINE__);
    } catch (...) {
    }
}

// Only auth_failed, clientfd and fd_iset shape the verdict: 0 accepts, any other value refuses
// with "not authorized". The client id, address, user name and status serve the log only. Nothing
// happens before the engine services exist.
void RUVOAuth(const char* username, size_t username_len, const uint8_t* password,
              size_t password_len, const char* clientid, size_t clientid_len,
              const char* willtopic_name, size_t willtopic_name_len, const uint8_t* willmessage,
              size_t willmessage_len, int willtopic_qos, int willretain, int cleansession,
              double time_stamp, const char* ipaddr, size_t ipaddr_len, int Type, int64_t clientfd,
              int keep_alive, int auth_failed, int status, int64_t fd_iset) {
    (void)password;
    (void)password_len;
    (void)willtopic_name;
    (void)willtopic_name_len;
    (void)willmessage;
    (void)willmessage_len;
    (void)willtopic_qos;
    (void)willretain;
    (void)cleansession;
    (void)time_stamp;
    (void)Type;
    (void)keep_alive;
    try {
        auto* services = lumora::engine::engine_services();
        if (services == nullptr) return;
        // A null pointer with a non-zero length is logged as an empty string rather than rejecting
        // the verdict.
        auto id =
            valid_text(clientid, clientid_len) ? text(clientid, clientid_len) : std::string_view{};
        auto ip = valid_text(ipaddr, ipaddr_len) ? text(ipaddr, ipaddr_len) : std::string_view{};
        auto user =
            valid_text(username, username_len) ? text(username, username_len) : std::string_view{};
        bool accepted = auth_failed == 0;
        // The CONNECT's own will stays: a verdict cannot add or change one.
        bool held = services->complete_connect(
            clientfd, fd_iset, accepted,
            accepted ? lumora::engine::reason::success : lumora::engine::reason::not_authorized,
            std::nullopt);
        // false means the core has no connect waiting under that clientfd and fd_iset, for
        // instance once the hold has timed out. The verdict is then only logged as ignored.
        if (!held) {
            engine_log(
                3,
                fmt::format(
                    "Custom authentication verdict for Client:{} ignored: no connect is waiting",
                    id),
                __func__, __LINE__);
            return;
        }
        // The core answers the client and reports a refusal through demo_error.
        engine_log(
            2,
            fmt::format("Custom authentication {} Client:{} Username:{} from IP:{} status:{}",
                        accepted ? "accepted" : "refused", id, user, ip, status),
            __func__, __LINE__);
    } catch (...) {
    }
}

}  // extern "C"

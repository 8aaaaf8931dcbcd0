// policy.h - the seam between the protocol core and the management contract
// (authentication, access rules, limits, $SYS topics).
//
// The core asks one Policy object at four points of a client's life:
// CONNECT, each PUBLISH received, each SUBSCRIBE filter, its will. The Policy reaches
// back into the core through EngineServices (complete a held connect, publish
// internal retained messages, look up and disconnect clients, log, report
// errors).
//
// Threading: every Policy method is called on the I/O thread of the
// connection concerned, possibly on several threads at once for different
// connections, so implementations guard their own state. The core holds no
// lock of its own while it calls the Policy, so the Policy may call any
// EngineServices method (and any C entry point) from inside. Policy methods
// must not block; a slow decision is a held connect completed later.
//
// Linking: the contract side (contract.cpp) provides `make_policy` and the C
// entry points update_acl, add_dbcredential, update_customer_limits,
// reset_publish_count and RUVOAuth. There are no defaults: a library built
// without them does not link.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/codec/packet.h"
#include "engine/include/mqttbroker.h"

namespace lumora::engine {

// True for a topic or filter of the control namespace `ns` ("prefix/"): the prefix itself
// without its '/' or anything that begins with `ns`. An empty `ns` has no topics.
inline bool in_control_namespace(std::string_view ns, std::string_view topic) {
    if (ns.empty()) return false;
    return topic.substr(0, ns.size()) == ns || topic == ns.substr(0, ns.size() - 1);
}

// Everything start_broker() was given, kept for the life of the engine. The
// callbacks are the C header's mqttbroker_callbacks (any may be null).
struct StartConfig : mqttbroker_callbacks {
    StartConfig() : mqttbroker_callbacks{} {}

    int portno = 1883;
    int wsport = -1;
    int authentication_type = 0;  // 0 disabled, 1 default, 2 custom
    std::string custom_authentication_handle_path;
    int multi_tenancy = 0;
    std::string clientid_prefix;
    int clear_session_support = 0;
    int systopic = 0;
    int systimer = 10;  // seconds
    int log_level = 20;
    // MQTT 5 server properties.
    uint32_t session_expiry_interval = 0;
    int server_receive_maximum = 65535;
    int maximum_qos = 2;
    uint32_t server_maximum_packet_size = 268435455;
    int server_topic_alias_maximum = 10;
    int server_keep_alive = 0;  // 0: the client's keep-alive stands
    int retain_available = 1;
    int wildcard_subscription_available = 1;
    int subscription_identifiers_available = 1;
    int shared_subscription_available = 1;
    std::string certificate, key, cert_auth;  // TLS on when certificate and key are set
    int topic_acl_enabled = 0;
    int sparkplug_aware = 0;
    int publish_interval = 0;  // hours, 0 off
    int64_t publish_limit = 0;
    int data_interval = 0;   // seconds, 0 off
    int64_t data_limit = 0;  // bytes
    int is_password_hashed = 0;
    // The control namespace (set_control_namespace): "prefix/" or empty (none).
    std::string control_namespace;
    // The local address the MQTT listeners bind (set_listen_address), an IP
    // literal; empty: every interface.
    std::string listen_address;
    // The inter-broker account (set_inter_broker_account): empty user name: none. The
    // password only as its salted digest.
    std::string inter_broker_username;
    std::string inter_broker_password_digest;
    std::string inter_broker_clientid_prefix;

    mqttbroker_get_broker_id_cb get_broker_id = nullptr;

    bool tls() const { return !certificate.empty() && !key.empty(); }
};

// The identity of one connection, as the Policy sees it. Views are valid
// only during the call.
struct ClientRef {
    int64_t connection_id = 0;  // `clientfd`: unique, never reused
    int64_t io_index = 0;       // `fd_iset`
    std::string_view clientid;
    std::string_view username;  // empty when the client sent none
    bool has_username = false;
    std::string_view ipaddr;
    int version = 4;  // 3, 4 or 5
    // Common name of the verified client certificate (TLS), empty otherwise.
    std::string_view certificate_cn;
};

struct WillInfo {
    std::string_view topic;
    std::string_view payload;
    int qos = 0;
    bool retain = false;
};

struct ConnectInfo {
    ClientRef client;
    std::string_view password;  // bytes
    bool has_password = false;
    bool clientid_assigned = false;  // the engine made the id (empty client id)
    bool clean_start = true;
    int keep_alive = 0;
    std::optional<WillInfo> will;
    double time_stamp = 0;
};

// MQTT 5 reason codes (the codec's one table). The core maps those of a refused connect to
// MQTT 3.1.1 CONNACK return codes (0x86 -> 4 bad user name or password, 0x87 -> 5 not
// authorized, 0x85 -> 2 identifier rejected, 0x88/0x89/0x97 -> 3 server unavailable).
namespace reason = mqtt::rc;

struct ConnectDecision {
    enum class Verdict { accept, refuse, hold };
    Verdict verdict = Verdict::accept;
    uint8_t reason_code = reason::success;  // for refuse
    // demo_error code reported for a refusal ("QVERRZT_AUTH_02" ...), empty:
    // none. The core calls demo_error after the CONNACK went out.
    std::string error_code;
    std::string error_details;
    // For hold: the core calls custom_onconnect / custom_onconnect_will and
    // waits for EngineServices::complete_connect; after this time the connect
    // is refused with not_authorized. The core holds at most
    // Engine::kMaxHeldConnects connects at once and refuses one beyond that
    // with server_busy; and at most Engine::kMaxHeldConnectsPerAddress from
    // one client address, refusing one beyond that with
    // connection_rate_exceeded.
    uint32_t hold_timeout_ms = 30000;
    // For accept and refuse: the CONNACK goes out only after this time (on the
    // connection's timer; nothing of the connection is read meanwhile, and a
    // client that goes away meanwhile is closed). 0: at once.
    uint32_t answer_delay_ms = 0;
};

struct PublishInfo {
    std::string_view topic;
    size_t payload_size = 0;
    int qos = 0;
    bool retain = false;
    double time_stamp = 0;
    // The management console's own send (console_publish): not subject to the topic
    // access rules, which are the devices'. Never set for a packet from a connection.
    bool from_console = false;
};

struct PublishDecision {
    bool allowed = true;
    // For a refusal: the PUBACK / PUBREC reason code of MQTT 5 (MQTT 3.1.1
    // clients get a plain ack and the message is dropped).
    uint8_t reason_code = reason::not_authorized;
    bool disconnect = false;  // also close the connection (mode 3)
    std::string error_code;   // demo_error code, empty: none
    std::string error_details;
};

struct SubscribeDecision {
    bool allowed = true;
    // Refusal: SUBACK reason code for MQTT 5 (0x80 return code for 3.1.1).
    uint8_t reason_code = reason::not_authorized;
    std::string error_code;  // demo_error code, empty: none
    std::string error_details;
};

// A connected client, as listed by EngineServices::clients().
struct ClientSummary {
    int64_t connection_id;
    int64_t io_index;
    std::string clientid;
    std::string username;
    std::string ipaddr;
    int version;
};

struct EngineStats {
    uint64_t clients_connected = 0;
    uint64_t clients_disconnected = 0;  // persistent sessions without connection
    uint64_t clients_total = 0;
    uint64_t clients_maximum = 0;
    uint64_t messages_received = 0;  // all packets
    uint64_t messages_sent = 0;
    uint64_t publish_received = 0;
    uint64_t publish_sent = 0;
    uint64_t publish_dropped = 0;  // not delivered: queue bound, packet size
    uint64_t retained_count = 0;
    uint64_t subscriptions_count = 0;
    double start_time = 0;  // epoch seconds
};

// What the core offers the Policy. Every method may be called from any
// thread, including from inside a Policy method or a callback.
class EngineServices {
public:
    virtual ~EngineServices() = default;

    // Completes a connect that on_connect held. accepted false refuses it with
    // reason_code. `will`, when given, replaces the connect's will (an empty
    // topic removes it). Returns false when the connection is gone or is not
    // held (a late or duplicate verdict).
    virtual bool complete_connect(int64_t connection_id, int64_t io_index, bool accepted,
                                  uint8_t reason_code, std::optional<WillInfo> will) = 0;

    // Publishes a message of the broker itself (for $SYS): delivered to the
    // matching subscribers, stored as retained when `retain`; not reported
    // through on_recv_publish and not checked by the Policy.
    virtual void publish_internal(std::string_view topic, std::string_view payload,
                                  bool retain) = 0;

    // Disconnects the connected client with this id (mode 3; MQTT 5 clients
    // get DISCONNECT with reason_code). Returns true when one was connected.
    virtual bool disconnect_client(std::string_view clientid, uint8_t reason_code) = 0;

    virtual std::optional<ClientSummary> find_client(std::string_view clientid) = 0;
    virtual std::vector<ClientSummary> clients() = 0;
    virtual EngineStats stats() = 0;

    // One engine log line (log_type 1 DEBUG .. 5 CRITICAL), filtered by
    // log_level.
    virtual void log(int log_type, std::string_view message, const char* file, const char* function,
                     int line) = 0;

    // Reports a client error through demo_error.
    virtual void report_error(std::string_view code, std::string_view clientid,
                              std::string_view ipaddr, std::string_view details) = 0;

    virtual const StartConfig& config() const = 0;
};

class Policy {
public:
    virtual ~Policy() = default;

    // Called once after the listeners are up and before start_broker returns;
    // `services` outlives the Policy.
    virtual void start(EngineServices& services) { (void)services; }
    // Called once from stop_broker(), before the I/O threads end.
    virtual void stop() {}

    virtual ConnectDecision on_connect(const ConnectInfo& info) {
        (void)info;
        return {};
    }
    // A connection that on_connect accepted or held is closed (also a held
    // connect that never got its verdict).
    virtual void on_connection_closed(const ClientRef& client) { (void)client; }

    virtual PublishDecision on_publish(const ClientRef& client, const PublishInfo& info) {
        (void)client;
        (void)info;
        return {};
    }

    // The will of a connection that has ended without a clean DISCONNECT, at
    // the moment the engine would publish (or, with a will delay, schedule)
    // it; the connection is not yet reported closed. Refused: the will is
    // dropped, never delivered or retained (reason_code is not used).
    virtual PublishDecision on_will(const ClientRef& client, const PublishInfo& info) {
        (void)client;
        (void)info;
        return {};
    }

    virtual SubscribeDecision on_subscribe(const ClientRef& client, std::string_view filter,
                                           int qos) {
        (void)client;
        (void)filter;
        (void)qos;
        return {};
    }
};

// Provided by the contract side (contract.cpp).
std::unique_ptr<Policy> make_policy(const StartConfig& config);

// The running engine's services, or nullptr when the engine is not running.
// For the contract's C entry points (RUVOAuth ...).
EngineServices* engine_services();

}  // namespace lumora::engine

// api.cpp - the C entry points of libmqttbroker (see include/mqttbroker.h).
#include <fmt/format.h>
#include <cstdio>

#include <atomic>
#include <mutex>

#include "engine/auth/password.h"
#include "engine/callbacks.h"
#include "engine/codec/codec.h"
#include "engine/connection.h"
#include "engine/engine.h"
#include "engine/include/mqttbroker.h"
#include "engine/limits/server_properties.h"

namespace lumora::engine {

namespace {

// g_engine is read through running() and engine_services(), and replaced by start_broker and
// stop_broker, each under this mutex.
std::mutex g_mu;  // guards g_engine's replacement, never held in a callback
// The one running engine, or null. start_broker sets it only after Engine::start() has returned a
// status other than -1 or -3, and stop_broker swaps it back to null.
std::shared_ptr<Engine> g_engine;
// Set apart from start_broker() and kept across restarts.
std::atomic<mqttbroker_on_will_publish_cb> g_will_publish{nullptr};

// Whether the management server keeps offline messages (set_persistence_enabled).
std::atomic<bool> g_relational_persistence{true};
// Connections the accepting I/O thread serves itself (set_packed_connections).
std::atomic<int> g_packed_connections{16};
// How long a reconnecting persistent session's new traffic waits for its stored messages
// (set_stored_delivery_wait), in milliseconds; 0: not at all.
std::atomic<int> g_stored_delivery_wait{0};
// The control namespace for the next start (set_control_namespace), copied into its config.
std::mutex g_control_ns_mu;
// Empty or ending in exactly one '/', as set_control_namespace stores it.
std::string g_control_ns;
// The inter-broker account for the next start (set_inter_broker_account), guarded by
// g_control_ns_mu: the user name, the salted digest of the password, the links' id prefix.
std::string g_ibc_username, g_ibc_digest, g_ibc_prefix;
// The listen address for the next start (set_listen_address), guarded by g_control_ns_mu.
std::string g_listen_address;

// Copies the shared pointer under g_mu, so the caller keeps the engine alive even if stop_broker
// clears g_engine meanwhile. Null when no broker runs.
std::shared_ptr<Engine> running() {
    std::lock_guard lk(g_mu);
    return g_engine;
}

// A null pointer or a zero length both give an empty string, so a C caller may pass (nullptr, 0)
// for an absent value without it being read.
std::string text(const char* p, size_t n) {
    return p && n ? std::string(p, n) : std::string();
}

// A null pointer gives an empty string instead of constructing std::string from null.
std::string cstr(const char* p) {
    return p ? std::string(p) : std::string();
}

// The publication properties of a message handed in by the management server (zero / empty:
// absent); a message expiry counts from now.
void set_publication_properties(Message& m, int payload_format_indicator,
                                uint32_t message_expiry_interval, const uint8_t* user_property,
                                size_t user_property_len, const uint8_t* correlation_data,
                                size_t correlation_data_len, const char* content_type,
                                size_t content_type_len, const char* response_topic,
                                size_t response_topic_len) {
    // Each property is written only when its argument carries a value, so absent arguments leave
    // what the message already holds.
    auto& p = m.properties;
    // Only the value 1 is taken; 0 or any other number leaves the field as it was.
    if (payload_format_indicator == 1) p.payload_format_indicator = 1;
    if (message_expiry_interval) {
        p.message_expiry_interval = message_expiry_interval;
        // The deadline is on the steady clock and counts from this call: an interval of 60 handed
        // in at steady second 1000 gives expires_at 1060, whenever the message was first
        // published.
        m.expires_at = steady_seconds() + message_expiry_interval;
    }
    if (user_property && user_property_len)
        p.user_properties.assign(reinterpret_cast<const char*>(user_property), user_property_len);
    if (correlation_data && correlation_data_len)
        p.correlation_data =
            std::string(reinterpret_cast<const char*>(correlation_data), correlation_data_len);
    if (content_type && content_type_len) p.content_type = text(content_type, content_type_len);
    if (response_topic && response_topic_len) {
        std::string rt = text(response_topic, response_topic_len);
        // A response topic that is not a valid topic name is dropped on its own; the rest of the
        // message is still built.
        if (lumora::engine::mqtt::valid_topic_name(rt)) p.response_topic = std::move(rt);
    }
}

}  // namespace

// The acquire load pairs with the release store in set_will_publish_callback, so a reader that
// sees the new pointer also sees everything written before it was stored.
mqttbroker_on_will_publish_cb will_publish_callback() {
    return g_will_publish.load(std::memory_order_acquire);
}

// Relaxed loads here and below: each setting is an independent value, read at its own time, and no
// other data is published through it.
bool relational_persistence() {
    return g_relational_persistence.load(std::memory_order_relaxed);
}

int packed_connections() {
    return g_packed_connections.load(std::memory_order_relaxed);
}

int stored_delivery_wait_ms() {
    return g_stored_delivery_wait.load(std::memory_order_relaxed);
}

// Hands out the engine through its services interface, or null when none runs. The pointer holds
// no reference of its own, so the engine stays alive only while g_engine or some other shared
// pointer keeps it.
EngineServices* engine_services() {
    std::lock_guard lk(g_mu);
    return g_engine.get();
}

}  // namespace lumora::engine

using namespace lumora::engine;

extern "C" {

// Gathers the arguments and the settings stored earlier by the set_* calls into one StartConfig,
// creates and starts the engine, and only then makes it visible as g_engine. It returns status -3
// when a broker already runs or when construction throws.
mqttbroker_listener start_broker(
    int portno, int wsport, int authentication_type, const char* custom_authentication_handle_path,
    int multi_tenancy, const char* clientid_prefix, int clear_session_support,
    mqttbroker_onconnect_will_cb onconnect_will, mqttbroker_onconnect_cb onconnect,
    mqttbroker_custom_onconnect_will_cb custom_onconnect_will,
    mqttbroker_custom_onconnect_cb custom_onconnect, mqttbroker_ondisconnect_cb ondisconnect,
    mqttbroker_on_recv_publish_cb on_recv_publish, mqttbroker_on_send_publish_cb on_send_publish,
    mqttbroker_on_ack_cb on_ack, mqttbroker_onsubscribe_cb onsubscribe,
    mqttbroker_onunsub_cb onunsub, mqttbroker_get_broker_id_cb Get_Broker_Id,
    mqttbroker_demo_error_cb demo_error, int systopic, int systimer,
    mqttbroker_logging_module_cb logging_module, int log_level, uint32_t session_expiry_interval,
    int server_receive_maximum, int maximum_qos, uint32_t server_maximum_packet_size,
    int server_topic_alias_maximum, int server_keep_alive, int retain_available,
    int wildcard_subscription_available, int subscription_identifiers_available,
    int shared_subscription_available, const char* Certificate, const char* Key,
    const char* CertAuth, int topic_acl_enabled, int sparkplug_aware, int publish_interval,
    int64_t publish_limit, int data_interval, int64_t data_limit, int is_password_hashed) {
    StartConfig c;
    {
        // The stored settings are copied under their own lock, so a concurrent set_* call applies
        // to this start either wholly or not at all.
        std::lock_guard lk(g_control_ns_mu);
        c.control_namespace = g_control_ns;
        c.inter_broker_username = g_ibc_username;
        c.inter_broker_password_digest = g_ibc_digest;
        c.inter_broker_clientid_prefix = g_ibc_prefix;
        c.listen_address = g_listen_address;
    }
    c.portno = portno;
    c.wsport = wsport;
    c.authentication_type = authentication_type;
    c.custom_authentication_handle_path = cstr(custom_authentication_handle_path);
    c.multi_tenancy = multi_tenancy;
    c.clientid_prefix = cstr(clientid_prefix);
    c.clear_session_support = clear_session_support;
    c.onconnect_will = onconnect_will;
    c.onconnect = onconnect;
    c.custom_onconnect_will = custom_onconnect_will;
    c.custom_onconnect = custom_onconnect;
    c.ondisconnect = ondisconnect;
    c.on_recv_publish = on_recv_publish;
    c.on_send_publish = on_send_publish;
    c.on_ack = on_ack;
    c.onsubscribe = onsubscribe;
    c.onunsub = onunsub;
    c.get_broker_id = Get_Broker_Id;
    c.demo_error = demo_error;
    c.systopic = systopic;
    c.systimer = systimer;
    c.logging_module = logging_module;
    c.log_level = log_level;
    // Out-of-range settings are brought into MQTT's ranges in one place.
    lumora::engine::limits::ServerPropertySettings sp;
    sp.session_expiry_interval = session_expiry_interval;
    sp.server_receive_maximum = server_receive_maximum;
    sp.maximum_qos = maximum_qos;
    sp.server_maximum_packet_size = server_maximum_packet_size;
    sp.server_topic_alias_maximum = server_topic_alias_maximum;
    sp.server_keep_alive = server_keep_alive;
    sp.retain_available = retain_available;
    sp.wildcard_subscription_available = wildcard_subscription_available;
    sp.subscription_identifiers_available = subscription_identifiers_available;
    sp.shared_subscription_available = shared_subscription_available;
    // The raw server settings pass through normalize_server_properties, and only its results reach
    // the config. get_broker_properties later reports these normalized values, not the raw
    // arguments.
    mqttbroker_server_properties n = lumora::engine::limits::normalize_server_properties(sp);
    c.session_expiry_interval = n.session_expiry_interval;
    c.server_receive_maximum = n.receive_maximum;
    c.maximum_qos = n.maximum_qos;
    c.server_maximum_packet_size = n.maximum_packet_size;
    c.server_topic_alias_maximum = n.topic_alias_maximum;
    c.server_keep_alive = n.server_keep_alive;
    c.retain_available = n.retain_available;
    c.wildcard_subscription_available = n.wildcard_subscription_available;
    c.subscription_identifiers_available = n.subscription_identifiers_available;
    c.shared_subscription_available = n.shared_subscription_available;
    c.certificate = cstr(Certificate);
    c.key = cstr(Key);
    c.cert_auth = cstr(CertAuth);
    c.topic_acl_enabled = topic_acl_enabled;
    c.sparkplug_aware = sparkplug_aware;
    c.publish_interval = publish_interval;
    c.publish_limit = publish_limit;
    c.data_interval = data_interval;
    c.data_limit = data_limit;
    c.is_password_hashed = is_password_hashed;

    std::shared_ptr<Engine> engine;
    {
        std::lock_guard lk(g_mu);
        // While an engine is published, a second start fails with -3 and leaves the running one
        // untouched.
        if (g_engine) return mqttbroker_listener{-3, 0, 0};
        try {
            // Construction errors are printed to stderr and turned into -3, so no exception
            // crosses the C boundary.
            engine = std::make_shared<Engine>(std::move(c));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "MQTT engine not started: %s\n", e.what());
            return mqttbroker_listener{-3, 0, 0};
        }
    }
    // start() runs without g_mu held. Until g_engine is set below, running() still returns null,
    // so the entry points act as if no broker ran.
    mqttbroker_listener result = engine->start();
    // On -1 or -3 the new engine is dropped here and g_engine stays null. Any other status counts
    // as started.
    if (result.status == -1 || result.status == -3) return result;
    {
        std::lock_guard lk(g_mu);
        g_engine = engine;
    }
    // The id is "lumora-", then the TCP port, then the current seconds. For example, port 1883 at
    // second 5000 gives "lumora-1883-5000".
    if (Get_Broker_Id) {
        std::string id =
            fmt::format("lumora-{}-{}", result.tcp_port, static_cast<long long>(now_seconds()));
        Get_Broker_Id(id.data(), id.size());
    }
    // Accepting starts only after g_engine is set and the id is reported, so work from the first
    // connections can already reach the engine through running().
    engine->begin_accepting();
    return result;
}

// Returns 0 when no broker runs or the array is null; otherwise it returns what the engine
// reports.
size_t restore_sessions(const mqttbroker_stored_session* sessions, size_t count) {
    auto e = running();
    if (!e || !sessions) return 0;
    return e->restore_sessions(sessions, count);
}

size_t restore_retained(const mqttbroker_stored_retained* messages, size_t count) {
    auto e = running();
    if (!e || !messages) return 0;
    std::vector<MessagePtr> kept;
    kept.reserve(count);
    // Bad entries are skipped rather than failing the batch, so the vector handed to the engine
    // holds only the entries that passed the checks.
    for (size_t i = 0; i < count; ++i) {
        const mqttbroker_stored_retained& r = messages[i];
        std::string topic = text(r.topic, r.topic_len);
        // Entries are skipped when the topic is invalid, the QoS is outside 0..2, or the payload
        // is null or empty. Under MQTT, a retained message with an empty payload deletes the
        // retained entry, so there is nothing to restore for it.
        if (!lumora::engine::mqtt::valid_topic_name(topic) || r.qos < 0 || r.qos > 2 ||
            !r.payload || r.payload_len == 0)
            continue;
        auto m = std::make_shared<Message>();
        m->topic = std::move(topic);
        m->payload.assign(reinterpret_cast<const char*>(r.payload), r.payload_len);
        m->qos = uint8_t(r.qos);
        // Every restored message is marked retained, whatever flag it was stored with.
        m->retain = true;
        set_publication_properties(*m, r.payload_format_indicator, r.message_expiry_interval,
                                   r.user_property, r.user_property_len, r.correlation_data,
                                   r.correlation_data_len, r.content_type, r.content_type_len,
                                   r.response_topic, r.response_topic_len);
        kept.push_back(std::move(m));
    }
    return e->restore_retained(std::move(kept));
}

// Takes the engine out under g_mu and stops it after the lock is released, so stop() never runs
// while g_mu is held, and new calls see no engine from then on. With no broker running it does
// nothing.
void stop_broker(void) {
    std::shared_ptr<Engine> engine;
    {
        std::lock_guard lk(g_mu);
        engine.swap(g_engine);
    }
    if (engine) engine->stop();
}

namespace {

// The publish of distributed_publish and console_publish: to every subscriber, in the name of
// (username, clientid), after the policy's check.
int publish_to_subscribers(const char* username, size_t username_len, const char* clientid,
                           size_t clientid_len, const char* topic_name, size_t topic_name_len,
                           const uint8_t* payload, size_t payload_len, int qos, int retain,
                           bool from_console, const mqttbroker_properties* properties,
                           mqttbroker_on_send_publish_cb on_send_publish) {
    // Returns 0 when no broker runs, the input is invalid or the policy refuses, and 1 once the
    // message has been handed to routing.
    auto e = running();
    if (!e) return 0;
    std::string topic = text(topic_name, topic_name_len);
    // An invalid topic name or a QoS outside 0..2 returns 0 before any message is built.
    if (!lumora::engine::mqtt::valid_topic_name(topic) || qos < 0 || qos > 2) return 0;
    auto m = std::make_shared<Message>();
    m->topic = std::move(topic);
    if (payload && payload_len)
        m->payload.assign(reinterpret_cast<const char*>(payload), payload_len);
    // The QoS is capped at the server maximum: QoS 2 with maximum_qos 1 is sent as QoS 1. Retain
    // is dropped when retained messages are switched off.
    m->qos = uint8_t(std::min(qos, e->config().maximum_qos));
    m->retain = retain && e->config().retain_available;
    m->sender = text(clientid, clientid_len);
    // Only peer_publish passes properties; distributed_publish and console_publish pass null and
    // publish without them.
    if (const mqttbroker_properties* p = properties)
        set_publication_properties(*m, p->payload_format_indicator, p->message_expiry_interval,
                                   p->user_property, p->user_property_len, p->correlation_data,
                                   p->correlation_data_len, p->content_type, p->content_type_len,
                                   p->response_topic, p->response_topic_len);
    std::string user = text(username, username_len);
    // The policy sees the publisher as an MQTT 5 client with the given names. An empty user name
    // counts as no user name at all.
    ClientRef who;
    who.clientid = m->sender;
    who.username = user;
    who.has_username = !user.empty();
    who.version = 5;
    PublishInfo info{m->topic, m->payload.size(), m->qos, m->retain, now_seconds()};
    info.from_console = from_console;
    // A refusal returns 0 without storing or routing anything. An error is reported only when the
    // policy names an error code.
    PublishDecision d = e->policy().on_publish(who, info);
    if (!d.allowed) {
        if (!d.error_code.empty()) e->report_error(d.error_code, m->sender, "", d.error_details);
        return 0;
    }
    // The retained copy is stored before routing, whether or not any subscriber receives the
    // message.
    if (m->retain) e->store_retained(m);
    e->route(m, on_send_publish);
    return 1;
}

}  // namespace

// The packet id, the dup flag and the time stamp are not used. The message takes the same path as
// a console publish, but with from_console off and no properties.
int distributed_publish(const char* username, size_t username_len, const char* clientid,
                        size_t clientid_len, const char* topic_name, size_t topic_name_len,
                        const uint8_t* payload, size_t payload_len, int qos, int retain,
                        int packetid, int dup, double time_stamp,
                        mqttbroker_on_send_publish_cb on_send_publish) {
    (void)packetid;
    (void)dup;
    (void)time_stamp;
    return publish_to_subscribers(username, username_len, clientid, clientid_len, topic_name,
                                  topic_name_len, payload, payload_len, qos, retain, false, nullptr,
                                  on_send_publish);
}

// The same as distributed_publish, except that the policy sees from_console set.
int console_publish(const char* username, size_t username_len, const char* clientid,
                    size_t clientid_len, const char* topic_name, size_t topic_name_len,
                    const uint8_t* payload, size_t payload_len, int qos, int retain,
                    mqttbroker_on_send_publish_cb on_send_publish) {
    return publish_to_subscribers(username, username_len, clientid, clientid_len, topic_name,
                                  topic_name_len, payload, payload_len, qos, retain, true, nullptr,
                                  on_send_publish);
}

// Like distributed_publish, but it carries the publication properties in `properties`, which may
// be null.
int peer_publish(const char* username, size_t username_len, const char* clientid,
                 size_t clientid_len, const char* topic_name, size_t topic_name_len,
                 const uint8_t* payload, size_t payload_len, int qos, int retain,
                 const mqttbroker_properties* properties,
                 mqttbroker_on_send_publish_cb on_send_publish) {
    return publish_to_subscribers(username, username_len, clientid, clientid_len, topic_name,
                                  topic_name_len, payload, payload_len, qos, retain, false,
                                  properties, on_send_publish);
}

// Forwards to private_publish_ids with at most one subscription identifier: a nonzero id becomes a
// one-element list, and zero becomes an empty list.
int private_publish(const char* username, size_t username_len, const char* clientid,
                    size_t clientid_len, const char* topic_name, size_t topic_name_len,
                    const uint8_t* payload, size_t payload_len, int qos, int retain, int packetid,
                    int dup, mqttbroker_on_send_publish_cb on_send_publish,
                    uint32_t subscription_identifier, int payload_format_indicator, int topic_alias,
                    uint32_t message_expiry_interval, const uint8_t* user_property,
                    size_t user_property_len, const uint8_t* correlation_data,
                    size_t correlation_data_len, const char* content_type, size_t content_type_len,
                    const char* response_topic, size_t response_topic_len) {
    return private_publish_ids(
        username, username_len, clientid, clientid_len, topic_name, topic_name_len, payload,
        payload_len, qos, retain, packetid, dup, on_send_publish, &subscription_identifier,
        subscription_identifier ? 1 : 0, payload_format_indicator, topic_alias,
        message_expiry_interval, user_property, user_property_len, correlation_data,
        correlation_data_len, content_type, content_type_len, response_topic, response_topic_len);
}

// Sends a publication straight to the connection of `clientid`, with no routing, no policy check
// and no retained storage. It returns 0 when no broker runs, when the topic, QoS or packet id is
// out of range, or when no connection has that id.
int private_publish_ids(const char* username, size_t username_len, const char* clientid,
                        size_t clientid_len, const char* topic_name, size_t topic_name_len,
                        const uint8_t* payload, size_t payload_len, int qos, int retain,
                        int packetid, int dup, mqttbroker_on_send_publish_cb on_send_publish,
                        const uint32_t* subscription_identifiers,
                        size_t subscription_identifier_count, int payload_format_indicator,
                        int topic_alias, uint32_t message_expiry_interval,
                        const uint8_t* user_property, size_t user_property_len,
                        const uint8_t* correlation_data, size_t correlation_data_len,
                        const char* content_type, size_t content_type_len,
                        const char* response_topic, size_t response_topic_len) {
    (void)username;
    (void)username_len;
    (void)topic_alias;  // the engine does not use outgoing topic aliases
    // The caller's identifiers are copied at once, so the array is not needed after this call
    // returns.
    std::vector<uint32_t> ids;
    if (subscription_identifiers)
        ids.assign(subscription_identifiers,
                   subscription_identifiers + subscription_identifier_count);
    auto e = running();
    if (!e) return 0;
    std::string topic = text(topic_name, topic_name_len);
    // The packet id must lie in 0..65535 even for QoS 0, where it is not sent.
    if (!lumora::engine::mqtt::valid_topic_name(topic) || qos < 0 || qos > 2 || packetid < 0 ||
        packetid > 65535)
        return 0;
    // A null clientid is looked up as the empty id.
    auto c = e->connection_by_clientid(
        std::string_view(clientid ? clientid : "", clientid ? clientid_len : 0));
    if (!c) return 0;
    auto m = std::make_shared<Message>();
    m->topic = std::move(topic);
    if (payload && payload_len)
        m->payload.assign(reinterpret_cast<const char*>(payload), payload_len);
    // Unlike publish_to_subscribers, QoS and retain are used as given, not capped by the server
    // settings.
    m->qos = uint8_t(qos);
    m->retain = retain != 0;
    set_publication_properties(*m, payload_format_indicator, message_expiry_interval, user_property,
                               user_property_len, correlation_data, correlation_data_len,
                               content_type, content_type_len, response_topic, response_topic_len);
    // 0 and values past the largest a Subscription Identifier can hold are not sent.
    std::erase_if(ids, [](uint32_t id) { return id == 0 || id > 268435455u; });
    // A QoS 0 publication gets packet id 0 whatever the caller passed. For example, qos 0 with
    // packetid 17 goes out with id 0, while qos 1 with packetid 17 keeps 17.
    c->post_publish(std::move(m), uint8_t(qos), retain != 0, std::move(ids), on_send_publish,
                    uint16_t(qos ? packetid : 0), dup != 0);
    return 1;
}

int private_ack(const char* username, size_t username_len, const char* clientid,
                size_t clientid_len, int packetid, int acktype, mqttbroker_on_ack_cb on_ack) {
    (void)username;
    (void)username_len;
    // Checks that need no engine come first: acktype must lie in 4..7 and packetid in 1..65535,
    // otherwise the call returns 0.
    if (acktype < 4 || acktype > 7 || packetid <= 0 || packetid > 65535) return 0;
    auto e = running();
    if (!e) return 0;
    auto c = e->connection_by_clientid(
        std::string_view(clientid ? clientid : "", clientid ? clientid_len : 0));
    if (!c) return 0;
    c->post_ack(acktype, uint16_t(packetid), on_ack);
    return 1;
}

int disconnect_fromui(const char* username, size_t username_len, const char* clientid,
                      size_t clientid_len, int reason_code,
                      mqttbroker_ondisconnect_cb ondisconnect) {
    (void)username;
    (void)username_len;
    auto e = running();
    if (!e) return 0;
    auto c = e->connection_by_clientid(
        std::string_view(clientid ? clientid : "", clientid ? clientid_len : 0));
    if (!c) return 0;
    // A reason code that does not fit in a byte is replaced by 0x98. For example, 300 or -1 both
    // become 0x98, while 0x80 passes through unchanged.
    uint8_t rc = reason_code >= 0 && reason_code <= 255 ? uint8_t(reason_code) : 0x98;
    c->post_close(3, rc, ondisconnect);
    return 1;
}

int force_disconnect_client(const char* clientid, size_t clientid_len) {
    auto e = running();
    if (!e) return 0;
    // Unlike disconnect_fromui, this goes through the engine itself with the session_taken_over
    // reason code, and returns 1 only when the engine reports that it disconnected a client.
    return e->disconnect_client(
               std::string_view(clientid ? clientid : "", clientid ? clientid_len : 0),
               lumora::engine::mqtt::rc::session_taken_over)
               ? 1
               : 0;
}

// Packet id 0 and values above 65535 answer 0 without asking the engine.
int holds_in_flight(const char* clientid, size_t clientid_len, int packetid, const char* topic_name,
                    size_t topic_name_len, const uint8_t* payload, size_t payload_len) {
    auto e = running();
    if (!e || packetid <= 0 || packetid > 65535) return 0;
    const std::string topic = text(topic_name, topic_name_len);
    // A null topic_name is passed as a null topic rather than as an empty one, while a non-null
    // pointer with length 0 means the empty topic. A null payload is passed as an empty view.
    return e->holds_in_flight(
               std::string_view(clientid ? clientid : "", clientid ? clientid_len : 0),
               uint16_t(packetid), topic_name ? &topic : nullptr,
               std::string_view(reinterpret_cast<const char*>(payload), payload ? payload_len : 0))
               ? 1
               : 0;
}

// Takes an extra shared reference to the message that reported_message() returns, so its payload
// outlives the report. It returns null when there is none. Each non-null hold is to be given back
// once through release_payload_hold.
void* hold_received_payload(void) {
    const std::shared_ptr<Message>* m = reported_message();
    if (!m) return nullptr;
    return new MessagePtr(*m);
}

// Drops that one reference. A null hold does nothing, because deleting a null pointer is a no-op.
void release_payload_hold(void* hold) {
    delete static_cast<MessagePtr*>(hold);
}

// The ids are copied into a local vector first, and `each` is then called once per id with ctx.
// The return value is the number of ids, or 0 when no broker runs or `each` is null.
size_t list_connected_clients(mqttbroker_client_id_cb each, void* ctx) {
    auto e = running();
    if (!e || !each) return 0;
    const std::vector<std::string> ids = e->connected_clientids();
    for (const std::string& id : ids) each(ctx, id.data(), id.size());
    return ids.size();
}

mqttbroker_server_properties get_broker_properties(void) {
    // With no broker running, every field stays zero.
    mqttbroker_server_properties p{};
    auto e = running();
    if (!e) return p;
    const StartConfig& c = e->config();
    p.session_expiry_interval = c.session_expiry_interval;
    // The narrowing casts rely on start_broker having stored the normalized values, which fit
    // these fields.
    p.receive_maximum = uint16_t(c.server_receive_maximum);
    p.maximum_qos = uint8_t(c.maximum_qos);
    p.maximum_packet_size = c.server_maximum_packet_size;
    p.topic_alias_maximum = uint16_t(c.server_topic_alias_maximum);
    p.server_keep_alive = uint16_t(c.server_keep_alive);
    p.retain_available = uint8_t(c.retain_available);
    p.wildcard_subscription_available = uint8_t(c.wildcard_subscription_available);
    p.subscription_identifiers_available = uint8_t(c.subscription_identifiers_available);
    p.shared_subscription_available = uint8_t(c.shared_subscription_available);
    return p;
}

int connect_is_held(int64_t clientfd, int64_t fd_iset) {
    auto e = running();
    // 0 when no broker runs; otherwise the engine's answer for this fd pair.
    return e && e->connect_is_held(clientfd, fd_iset) ? 1 : 0;
}

// Wills of our own: the callback that reports a will's real publication.
void set_will_publish_callback(mqttbroker_on_will_publish_cb cb) {
    // The release store pairs with the acquire load in will_publish_callback. The callback is kept
    // across restarts because stop_broker leaves it alone.
    g_will_publish.store(cb, std::memory_order_release);
}

void set_persistence_enabled(int enabled) {
    g_relational_persistence.store(enabled != 0, std::memory_order_relaxed);
}

void set_stored_delivery_wait(int milliseconds) {
    // A negative wait is stored as 0, which means no waiting.
    g_stored_delivery_wait.store(std::max(milliseconds, 0), std::memory_order_relaxed);
}

// Returns 1 once the notice is posted to the client's connection, and 0 when no broker runs or the
// client is not connected.
int stored_messages_sent(const char* clientid, size_t clientid_len) {
    auto e = running();
    if (!e) return 0;
    auto c = e->connection_by_clientid(
        std::string_view(clientid ? clientid : "", clientid ? clientid_len : 0));
    if (!c) return 0;
    c->post_stored_messages_sent();
    return 1;
}

void set_packed_connections(int per_thread) {
    // A negative count is stored as 0.
    g_packed_connections.store(std::max(per_thread, 0), std::memory_order_relaxed);
}

// Normalizes the prefix to end in exactly one '/': "ctl///" and "ctl" both become "ctl/", and ""
// or "///" become empty. The value takes effect at the next start_broker.
void set_control_namespace(const char* prefix, size_t prefix_len) {
    std::string ns = prefix ? std::string(prefix, prefix_len) : std::string();
    while (!ns.empty() && ns.back() == '/') ns.pop_back();
    if (!ns.empty()) ns += '/';
    std::lock_guard lk(g_control_ns_mu);
    g_control_ns = std::move(ns);
}

// An empty user name also clears the digest and the prefix, so no account is set. The new values
// apply only from the next start_broker.
void set_inter_broker_account(const char* username, size_t username_len, const char* password,
                              size_t password_len, const char* clientid_prefix,
                              size_t clientid_prefix_len) {
    std::string user = text(username, username_len);
    // Digested here, so that the clear password is kept nowhere in the engine. An empty
    // password (or a failed digest) leaves an empty digest, which admits nobody.
    const std::string_view clear =
        password ? std::string_view(password, password_len) : std::string_view();
    std::string digest =
        clear.empty() || user.empty() ? std::string() : auth::make_salted_form(clear);
    std::string prefix = user.empty() ? std::string() : text(clientid_prefix, clientid_prefix_len);
    std::lock_guard lk(g_control_ns_mu);
    g_ibc_username = std::move(user);
    g_ibc_digest = std::move(digest);
    g_ibc_prefix = std::move(prefix);
}

// A non-empty address is parsed and stored in canonical text form, so "0:0:0:0:0:0:0:1" is stored
// as "::1". An address that does not parse returns 0 and keeps the previous setting, while an
// empty one is stored as empty.
int set_listen_address(const char* address, size_t address_len) {
    std::string a = text(address, address_len);
    if (!a.empty()) {
        boost::system::error_code ec;
        const auto parsed = boost::asio::ip::make_address(a, ec);
        if (ec) return 0;
        a = parsed.to_string();
    }
    std::lock_guard lk(g_control_ns_mu);
    g_listen_address = std::move(a);
    return 1;
}

// Intake is switched first. Only pausing with a positive wait also waits for the I/O threads and
// returns 0 if that wait reports false; resuming, or pausing with no wait, returns 1 at once.
int pause_publishers(int pause, int wait_ms) {
    auto e = running();
    if (!e) return 0;
    e->set_intake(pause != 0);
    if (pause && wait_ms > 0) return e->wait_io_threads(std::chrono::milliseconds(wait_ms)) ? 1 : 0;
    return 1;
}

int hold_client_publishers(int hold) {
    auto e = running();
    if (!e) return 0;
    // The flag is set on the engine and the call returns 1; it returns 0 only when no broker runs.
    e->set_clients_held(hold != 0);
    return 1;
}

}  // extern "C"

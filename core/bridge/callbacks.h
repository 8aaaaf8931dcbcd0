#pragma once
// The engine bridge's client-event callbacks (module `py_mqtt_broker`): the ten callbacks of
// `MQTTbroker` that the engine calls on its own threads, handed to start_broker.
//
// Each callback converts what the engine gives (payload text or bytes-literal text, topic text
// with invalid bytes dropped, properties text or "None"), logs the event, sends its live-feed
// message to the consoles, queues its event record (persistence on), counts into the
// dashboard counters (cluster mode off), and hands over to the rule engine, the hook queue,
// the authentication queue and the cluster links as each one says. No callback touches the
// database or waits: everything slow goes through a queue, and the live feed only queues.
// Every callback catches every failure and logs it on logger_p.
//
// Each callback converts once and hands the converted event on: the live-feed messages are
// built in feed_messages.h, the hand-offs are in handoffs.h; the callbacks themselves are in
// connection_callbacks.cpp, publish_callbacks.cpp and subscription_callbacks.cpp.
//
// Threads: the callbacks may run on several engine threads at once and keep no state of their
// own. The hand-offs below are installed during start-up before the engine starts; they are
// read under a lock of their own and called outside it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/payload.h"
#include "bridge/ack_names.h"
#include "bridge/engine_errors.h"
#include "engine/include/mqttbroker.h"
#include "events/event_records.h"
#include "events/extension_queues.h"

namespace bridge {

// Client ids of the inter-broker links of the cluster begin with this.
inline constexpr char ibc_client_prefix[] = "vavodedo";

// ---- hand-offs ----------------------------------------------------------------------------

// The rule engine's answer to one received message: the condition rules' replies, then the
// static rules' replies. Each is a flat list: target topic, message, target topic,
// message, ...; a trailing unpaired item is ignored.
struct RuleHits {
    std::vector<std::string> dynamic_hits;
    std::vector<std::string> static_hits;
};

// The rule engine's check of a received message. Both lists come from one state of the rule
// tables, so a reload while the message is checked cannot answer it half from the old rules
// and half from the new.
class RuleChecks {
public:
    virtual ~RuleChecks() = default;
    virtual RuleHits check_rules(const std::string& clientid, const std::string& topic,
                                 const base::Payload& payload) = 0;
};
// Installs the rule engine; until then (and with nullptr) no rule is found.
void set_rule_checks(std::shared_ptr<RuleChecks> rules);

// What the callbacks ask of the broker object and the cluster links.
struct BridgeCommands {
    // MQTTbroker::updateACL (isClientid, acl_type, action, publish_access, publish_topics,
    // subscribe_access, subscribe_topics, propagate).
    std::function<bool(int, const std::string&, const std::string&, int, const std::string&, int,
                       const std::string&, bool)>
        updateACL;
    // MQTTbroker::distributed_publish (username, clientid, topic, message text, qos, retain,
    // packetid, dup, time stamp in epoch seconds).
    std::function<void(const std::string&, const std::string&, const std::string&,
                       const std::string&, int, int, int, int, double)>
        distributed_publish;
    // Publish to every peer over its MQTT 3.1.1 link / MQTT 5 link (topic, payload bytes,
    // retain[, properties text], QoS the message was published with: 0 for the notices).
    std::function<void(const std::string&, const std::string&, int, int)> publish_to_cluster_v4;
    std::function<void(const std::string&, const std::string&, int,
                       const std::optional<std::string>&, int)>
        publish_to_cluster_v5;
    // A message of a peer broker's inter-broker link (topic text, payload bytes, version, the
    // link's user name and client id): the control topics under vavodedo/ are acted on here.
    std::function<void(const std::string&, const std::string&, int, const std::string&,
                       const std::string&)>
        on_peer_message;
    // A peer broker's inter-broker link disconnected from this broker (its client id).
    std::function<void(const std::string&)> on_peer_link_closed;
    // Answers a held connect at once (RUVOAuth with the request's verdict): used for the
    // inter-broker account, which the callbacks decide themselves.
    std::function<void(const events::AuthRequest&, bool)> answer_auth;
};
// Installs the commands; a member left empty does nothing (with a DEBUG line).
void set_bridge_commands(BridgeCommands commands);

// The engine's holds on a received payload (hold_received_payload, release_payload_hold of
// mqttbroker.h): with them a large payload is kept for the dashboard without a copy; without
// them (nullptr) it is copied.
void set_payload_holds(void* (*hold)(), void (*release)(void*));

// ---- the callbacks (types of mqttbroker.h) ------------------------------------------------

void onconnect_will(const char* username, std::size_t username_len, const std::uint8_t* password,
                    std::size_t password_len, const char* clientid, std::size_t clientid_len,
                    const char* willtopic_name, std::size_t willtopic_name_len,
                    const std::uint8_t* willmessage, std::size_t willmessage_len, int willtopic_qos,
                    int willretain, int cleansession, int keep_alive, double time_stamp,
                    const char* ipaddr, std::size_t ipaddr_len, int Type, std::int64_t clientfd,
                    std::int64_t fd_iset, int version, const mqttbroker_properties* properties,
                    const mqttbroker_properties* will_properties);

void onconnect(const char* username, std::size_t username_len, const std::uint8_t* password,
               std::size_t password_len, const char* clientid, std::size_t clientid_len,
               int cleansession, int keep_alive, double time_stamp, const char* ipaddr,
               std::size_t ipaddr_len, int Type, std::int64_t clientfd, std::int64_t fd_iset,
               int version, const mqttbroker_properties* properties);

void custom_onconnect_will(const char* username, std::size_t username_len,
                           const std::uint8_t* password, std::size_t password_len,
                           const char* clientid, std::size_t clientid_len,
                           const char* willtopic_name, std::size_t willtopic_name_len,
                           const std::uint8_t* willmessage, std::size_t willmessage_len,
                           int willtopic_qos, int willretain, int cleansession, int keep_alive,
                           double time_stamp, const char* ipaddr, std::size_t ipaddr_len, int Type,
                           std::int64_t clientfd, std::int64_t fd_iset, int version);

void custom_onconnect(const char* username, std::size_t username_len, const std::uint8_t* password,
                      std::size_t password_len, const char* clientid, std::size_t clientid_len,
                      int cleansession, int keep_alive, double time_stamp, const char* ipaddr,
                      std::size_t ipaddr_len, int Type, std::int64_t clientfd, std::int64_t fd_iset,
                      int version);

void ondisconnect(const char* username, std::size_t username_len, const char* clientid,
                  std::size_t clientid_len, int mode, int cleansession, int keep_alive,
                  double time_stamp, const char* ipaddr, std::size_t ipaddr_len,
                  std::int64_t fd_iset, int version, const mqttbroker_properties* properties);

void on_recv_publish(const char* username, std::size_t username_len, const char* clientid,
                     std::size_t clientid_len, const char* topic_name, std::size_t topic_name_len,
                     const std::uint8_t* message, std::size_t message_len, int qos, int retain,
                     int packetid, int status, double time_stamp, int version,
                     const mqttbroker_properties* properties);

void on_send_publish(const char* username, std::size_t username_len, const char* clientid,
                     std::size_t clientid_len, const char* topic_name, std::size_t topic_name_len,
                     const std::uint8_t* message, std::size_t message_len, int qos, int retain,
                     int packetid, int status, double time_stamp,
                     const mqttbroker_properties* properties);

void on_ack(const char* username, std::size_t username_len, const char* clientid,
            std::size_t clientid_len, int packettype, int packetid, int ack_send_or_recv,
            int status, double time_stamp);

void onsubscribe(const char* username, std::size_t username_len, const char* clientid,
                 std::size_t clientid_len, const char* topic_name, std::size_t topic_name_len,
                 int sqos, int packetid, double time_stamp,
                 const mqttbroker_properties* properties);

void onunsub(const char* username, std::size_t username_len, const char* clientid,
             std::size_t clientid_len, const char* topic_name, std::size_t topic_name_len,
             int packetid, double time_stamp);

// The engine's report of a will it really publishes (set_will_publish_callback): queues the
// `willpub` record, from which the event writer stores a retained will as its topic's
// retained message. Installed before the engine starts.
void on_will_publish(const char* clientid, std::size_t clientid_len, const char* topic_name,
                     std::size_t topic_name_len, const std::uint8_t* message,
                     std::size_t message_len, int qos, int retain, double time_stamp);

}  // namespace bridge

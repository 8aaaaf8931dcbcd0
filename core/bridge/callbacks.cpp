/*
 * Handles the engine's callbacks for connects, disconnects, received and sent publishes,
 * acknowledgements, subscriptions and wills. Each callback turns pointer-and-length arguments into
 * strings and logs the event. It then sends a JSON message to the live feed, queues an event
 * record when persistence is on, notifies cluster peers and, outside cluster mode, updates the
 * dashboard counters. Peer-broker links, recognised by ibc_client_prefix in cluster mode, are
 * handled apart or skipped. The broker object's commands and the rule checks are handed in by
 * set_bridge_commands and set_rule_checks and copied under one mutex on each use. Errors raised
 * while handling an event are logged in the callback itself.
 */
#include "bridge/callbacks.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>

#include "base/bytes_literal.h"
#include "base/clock.h"
#include "live/dashboard_cache.h"
#include "live/live_feed.h"
#include "base/logging.h"
#include "bridge/mqtt5_props.h"
#include "base/settings.h"

namespace bridge {

namespace {

using json = nlohmann::ordered_json;

// Guards g_rules and g_commands. It is held only while copying them, so the commands themselves
// run without it.
std::mutex g_handoff_mutex;
std::shared_ptr<RuleChecks> g_rules;
BridgeCommands g_commands;

// Returns a copy, so a callback keeps one set of commands even if set_bridge_commands replaces
// them meanwhile. Any member may be empty and is tested before use.
BridgeCommands commands() {
    std::lock_guard l(g_handoff_mutex);
    return g_commands;
}

// The shared_ptr copy keeps the RuleChecks alive for the caller even after set_rule_checks
// replaces or clears it; it is null until one is set.
std::shared_ptr<RuleChecks> rules() {
    std::lock_guard l(g_handoff_mutex);
    return g_rules;
}

// A null pointer gives an empty string whatever the length says.
std::string text_of(const char* p, std::size_t n) { return p ? std::string(p, n) : std::string(); }
std::string bytes_of(const std::uint8_t* p, std::size_t n) {
    return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

// rfind starting at position 0 matches only at the start, so this is a prefix test.
bool starts_with_prefix(const std::string& id) { return id.rfind(ibc_client_prefix, 0) == 0; }
// Outside cluster mode no client counts as a peer link, even one whose id carries the prefix.
bool is_ibc(const std::string& id) { return globalvar::settings().clustering_enabled && starts_with_prefix(id); }

// Truncates toward zero: 12.7 gives 12.
std::int64_t whole_seconds(double t) { return static_cast<std::int64_t>(t); }

// Sends a live-feed message; a failure is logged and the callback goes on.
void feed(const json& message) {
    // A failed send is only logged, so the callback still stores and notifies after it.
    try {
        live_feed::send_message_to_all(message.dump());
    } catch (const std::exception& e) {
        LOGP_ERROR("{}: Unable to send to UI Websocket", e.what());
    }
}

// The one persistence gate: every record passes through here and is dropped when persistence is
// off.
void queue_record(EventRecord record) {
    if (globalvar::settings().persistence_enabled) event_queue().push(std::move(record));
}

// Full access for a peer broker's inter-broker link.
void grant_ibc_access(const std::string& clientid) {
    // Without a broker object the link gets no access change, only a debug line.
    auto c = commands();
    if (c.updateACL)
        c.updateACL(1, clientid, "update", 1, "#", 1, "#", false);
    else
        logger_p->debug("updateACL for {} skipped: no broker object", clientid);
}

// A connect or disconnect notice to the peers: over the MQTT 3.1.1 links for version 4, the
// MQTT 5 links for version 5, none otherwise.
void notify_peers(const std::string& topic, const json& notice, int version,
                  std::string_view log_suffix = "") {
    // Nothing is sent outside cluster mode. The link is chosen by protocol version. For any other
    // version, or when that link's command is empty, nothing is published, but the debug line is
    // still written.
    if (!globalvar::settings().clustering_enabled) return;
    const std::string payload = notice.dump();
    auto c = commands();
    if (version == 4 && c.publish_to_cluster_v4)
        c.publish_to_cluster_v4(topic, payload, 0);
    else if (version == 5 && c.publish_to_cluster_v5)
        c.publish_to_cluster_v5(topic, payload, 0, std::nullopt);
    logger_p->debug("Sent to IBC Server:{}{}", payload, log_suffix);
}

// The dashboard counts connects only outside cluster mode, as it does disconnects, receives and
// sends below.
void dashboard_connect(const std::string& clientid, const std::string& ip, double time_stamp) {
    if (!globalvar::settings().clustering_enabled)
        dashboard_cache::counters().on_connect(clientid, ip, whole_seconds(time_stamp));
}

// The `connect` message: with a will (its topic and message) or without (the clean-session
// flag); a connect that waits for custom authentication leaves the version out.
json connect_message(const std::string& user, const std::string& id, double time_stamp,
                     const std::string& ip, const std::string* willtopic,
                     const std::string* willmsg, int cleansession, std::optional<int> version) {
    // ordered_json keeps insertion order, so the two branches give different key orders: will
    // fields then ipaddr, or ipaddr then cleansession. willmsg is read only when willtopic is
    // given, and the version key appears only when one is passed.
    json m;
    m["work"] = "connect";
    m["name"] = user;
    m["id"] = id;
    m["time"] = time_stamp;
    if (willtopic) {
        m["willtopic_name"] = *willtopic;
        m["willtopic_name_msg"] = *willmsg;
        m["ipaddr"] = ip;
    } else {
        m["ipaddr"] = ip;
        m["cleansession"] = cleansession;
    }
    if (version) m["version"] = *version;
    return m;
}

// The `recv_pub` / `send` message.
json publish_message(const char* work, const std::string& username, const std::string& clientid,
                     const std::string& topic, const std::string& msg, int qos, int retain,
                     int packetid, int status, double time_stamp, const std::string& properties) {
    // Keys keep this order in the output; properties is text the caller has already converted.
    json m;
    m["work"] = work;
    m["name"] = username;
    m["id"] = clientid;
    m["topic"] = topic;
    m["msg"] = msg;
    m["qos"] = qos;
    m["retain"] = retain;
    m["packet"] = packetid;
    m["status"] = status;
    m["time"] = time_stamp;
    m["properties"] = properties;
    return m;
}

// Falls back to the plain rendering when conversion throws, so a will connect with bad properties
// is still logged, shown and stored.
std::string converted_or_plain(const mqttbroker_properties* p, const std::string& clientid) {
    try {
        return properties_text(p, clientid);
    } catch (const std::exception&) {
        return properties_plain_text(p);
    }
}

void publish_rule_hits(const std::string& username, const std::string& clientid,
                       const std::string& topic, const std::string& payload, int qos, int retain,
                       int packetid) {
    // Nothing to check until rule checks have been set.
    auto r = rules();
    if (!r) return;
    std::vector<std::string> hits = r->check_dynamic_rule(clientid, topic, payload);
    std::vector<std::string> statics = r->check_static_rule(clientid, topic, payload);
    auto c = commands();
    for (const auto* list : {&hits, &statics}) {
        // The lists hold topic and message in pairs, and i + 1 < size skips a trailing odd item:
        // [a, x, b] publishes only x to a. Dynamic hits go out before static ones.
        for (std::size_t i = 0; i + 1 < list->size(); i += 2) {
            const std::string& target = (*list)[i];
            const std::string& reply = (*list)[i + 1];
            logger_p->info("RULE HIT: Publishing to Topic:{} Message:{}", target, reply);
            // Each hit is published with the incoming qos, retain and packet id, status 0 and the
            // current time.
            if (c.distributed_publish)
                c.distributed_publish(username, clientid, target, reply, qos, retain, packetid, 0,
                                      lumora::epoch_seconds());
        }
    }
}

}  // namespace

// Callbacks already running keep the copy they took.
void set_rule_checks(std::shared_ptr<RuleChecks> r) {
    std::lock_guard l(g_handoff_mutex);
    g_rules = std::move(r);
}

// Replaces the commands as a whole; a member left empty disables that action in every callback.
void set_bridge_commands(BridgeCommands c) {
    std::lock_guard l(g_handoff_mutex);
    g_commands = std::move(c);
}

// The number-keyed table used by on_ack. Any other number throws, which on_ack logs without
// queuing a record.
const char* ack_packet_name(int packettype) {
    switch (packettype) {
        case 4: return "PUBACK";
        case 5: return "PUBREC";
        case 6: return "PUBREL";
        case 7: return "PUBCOMP";
        case 9: return "SUBACK";
        case 11: return "UNSUBACK";
        default: throw std::out_of_range("unknown packet type " + std::to_string(packettype));
    }
}

// ---------------------------------------------------------------------------------------------

void onconnect_will(const char* username, std::size_t username_len, const std::uint8_t*,
                    std::size_t, const char* clientid, std::size_t clientid_len,
                    const char* willtopic_name, std::size_t willtopic_name_len,
                    const std::uint8_t* willmessage, std::size_t willmessage_len,
                    int willtopic_qos, int willretain, int cleansession, int keep_alive,
                    double time_stamp, const char* ipaddr, std::size_t ipaddr_len, int, std::int64_t,
                    std::int64_t, int version, const mqttbroker_properties* properties,
                    const mqttbroker_properties* will_properties) {
    // User and client id go through topic_text, the will topic and message through payload_text,
    // and properties through converted_or_plain.
    try {
        const std::string user = topic_text(text_of(username, username_len));
        const std::string id = topic_text(text_of(clientid, clientid_len));
        const std::string ip = text_of(ipaddr, ipaddr_len);
        // A peer link gets full access and nothing else: no feed message, record, peer notice or
        // dashboard count.
        if (is_ibc(id)) {
            logger_p->info("CONNECT: Client:{} Version:{} from IP:{} connected", id, version, ip);
            grant_ibc_access(id);
            return;
        }
        const std::string willtopic = payload_text(text_of(willtopic_name, willtopic_name_len));
        const std::string willmsg = payload_text(bytes_of(willmessage, willmessage_len));
        const std::string props = converted_or_plain(properties, id);
        const std::string will_props = converted_or_plain(will_properties, id);
        logger_p->info(
            "CONNECT: Client:{} Version:{} from IP:{} connected with Username:{} Cleansession:{} "
            "WillTopic:{} WillMessage:{} Keepalive:{} Properties:{}",
            id, version, ip, user, cleansession, willtopic, willmsg, keep_alive, props);
        // The same message goes to the live feed and, in cluster mode, to the peers.
        json m = connect_message(user, id, time_stamp, ip, &willtopic, &willmsg, cleansession,
                                 version);
        feed(m);
        // Stamped with current_broker_time; the engine's time_stamp is used only by the feed and
        // the dashboard.
        queue_record(WillEvent{id, user, willtopic, willmsg, willtopic_qos, willretain,
                               current_broker_time(), cleansession, ip, keep_alive, version, props,
                               will_props});
        notify_peers("vavodedo/connect", m, version, " ");
        dashboard_connect(id, ip, time_stamp);
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
    }
}

void onconnect(const char* username, std::size_t username_len, const std::uint8_t*, std::size_t,
               const char* clientid, std::size_t clientid_len, int cleansession, int keep_alive,
               double time_stamp, const char* ipaddr, std::size_t ipaddr_len, int, std::int64_t,
               std::int64_t, int version, const mqttbroker_properties* properties) {
    try {
        const std::string user = topic_text(text_of(username, username_len));
        const std::string id = topic_text(text_of(clientid, clientid_len));
        const std::string ip = text_of(ipaddr, ipaddr_len);
        if (is_ibc(id)) {
            logger_p->info("CONNECT: Client:{} Version:{} from IP:{} connected.", id, version, ip);
            grant_ibc_access(id);
            return;
        }
        // Unlike the will connect, a conversion that throws here ends the callback in the catch,
        // before anything is shown or stored.
        const std::string props = properties_text(properties, id);
        logger_p->info(
            "CONNECT: Client:{} Version:{} from IP:{} connected with Username:{} Cleansession:{} "
            "Keepalive:{} Properties:{}",
            id, version, ip, user, cleansession, keep_alive, props);
        json m = connect_message(user, id, time_stamp, ip, nullptr, nullptr, cleansession, version);
        feed(m);
        queue_record(ConnectEvent{id, user, current_broker_time(), cleansession, ip, keep_alive,
                                  version, props});
        notify_peers("vavodedo/connect", m, version);
        dashboard_connect(id, ip, time_stamp);
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
    }
}

namespace {

// The common part of the two custom-authentication connects.
void custom_connect(bool with_will, const char* username, std::size_t username_len,
                    const std::uint8_t* password, std::size_t password_len, const char* clientid,
                    std::size_t clientid_len, const char* willtopic_name,
                    std::size_t willtopic_name_len, const std::uint8_t* willmessage,
                    std::size_t willmessage_len, int willtopic_qos, int willretain,
                    int cleansession, int keep_alive, double time_stamp, const char* ipaddr,
                    std::size_t ipaddr_len, int Type, std::int64_t clientfd, std::int64_t fd_iset,
                    int version) {
    // These callbacks act only under custom authentication; in other modes they return at once.
    if (globalvar::settings().authentication_type != 2) return;
    try {
        AuthRequest req;
        req.username = text_of(username, username_len);
        req.password = bytes_of(password, password_len);
        req.clientid = text_of(clientid, clientid_len);
        req.ipaddr = text_of(ipaddr, ipaddr_len);
        const std::string id = topic_text(req.clientid);
        req.tag = auth_request_tag(with_will, Type);
        if (is_ibc(id)) {
            // A peer's link logs in with the inter-broker account, checked here: the extension
            // decides devices, and a held link without a verdict would only be refused by the
            // engine's hold time-out.
            req.clientfd = clientfd;
            req.fd_iset = fd_iset;
            req.Type = Type;
            req.cleansession = cleansession;
            req.keep_alive = keep_alive;
            req.time_stamp = time_stamp;
            // Compared byte for byte with the inter-broker account from the settings; the link is
            // answered here and never queued for the extension.
            const bool accepted = req.username == globalvar::settings().ibc_username &&
                                  req.password == globalvar::settings().ibc_plain_password;
            // An accepted link is logged and given its access by onconnect, which follows.
            if (!accepted)
                logger_p->info("CONNECT: IBC Client:{} from IP:{} refused: not the inter-broker account",
                               id, req.ipaddr);
            // Without a broker object the held link gets no answer here.
            if (auto c = commands(); c.answer_auth)
                c.answer_auth(req, accepted);
            else
                logger_p->debug("IBC Client:{} not answered: no broker object", id);
            return;
        }
        // Will fields are filled only for the will variant; otherwise they keep AuthRequest's
        // initial values.
        if (with_will) {
            req.willtopic_name = payload_text(text_of(willtopic_name, willtopic_name_len));
            req.willmessage = payload_text(bytes_of(willmessage, willmessage_len));
            req.willtopic_qos = willtopic_qos;
            req.willretain = willretain;
        }
        req.cleansession = cleansession;
        req.time_stamp = time_stamp;
        req.Type = Type;
        req.clientfd = clientfd;
        req.keep_alive = keep_alive;
        req.fd_iset = fd_iset;

        // Built before the push, which moves req away; reversing the two would read moved-from
        // strings. willmessage is passed either way but read only when a will topic is given, and
        // the version is left out.
        json m = connect_message(topic_text(req.username), id, time_stamp, req.ipaddr,
                                 with_will ? &req.willtopic_name : nullptr, &req.willmessage,
                                 cleansession, std::nullopt);
        // Queued for the extension to decide. No live-feed message is sent here, only the peer
        // notice in cluster mode.
        auth_queue().push(std::move(req));
        notify_peers("vavodedo/connect", m, version, with_will ? " " : "");
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
    }
}

}  // namespace

// The will variant: every argument is forwarded with with_will true.
void custom_onconnect_will(const char* username, std::size_t username_len,
                           const std::uint8_t* password, std::size_t password_len,
                           const char* clientid, std::size_t clientid_len,
                           const char* willtopic_name, std::size_t willtopic_name_len,
                           const std::uint8_t* willmessage, std::size_t willmessage_len,
                           int willtopic_qos, int willretain, int cleansession, int keep_alive,
                           double time_stamp, const char* ipaddr, std::size_t ipaddr_len,
                           int Type, std::int64_t clientfd, std::int64_t fd_iset, int version) {
    custom_connect(true, username, username_len, password, password_len, clientid, clientid_len,
                   willtopic_name, willtopic_name_len, willmessage, willmessage_len, willtopic_qos,
                   willretain, cleansession, keep_alive, time_stamp, ipaddr, ipaddr_len, Type,
                   clientfd, fd_iset, version);
}

// Passes null will pointers and zero lengths, qos and retain, with with_will false.
void custom_onconnect(const char* username, std::size_t username_len, const std::uint8_t* password,
                      std::size_t password_len, const char* clientid, std::size_t clientid_len,
                      int cleansession, int keep_alive, double time_stamp, const char* ipaddr,
                      std::size_t ipaddr_len, int Type, std::int64_t clientfd,
                      std::int64_t fd_iset, int version) {
    custom_connect(false, username, username_len, password, password_len, clientid, clientid_len,
                   nullptr, 0, nullptr, 0, 0, 0, cleansession, keep_alive, time_stamp, ipaddr,
                   ipaddr_len, Type, clientfd, fd_iset, version);
}

void ondisconnect(const char* username, std::size_t username_len, const char* clientid,
                  std::size_t clientid_len, int mode, int cleansession, int, double time_stamp,
                  const char* ipaddr, std::size_t ipaddr_len, std::int64_t, int version,
                  const mqttbroker_properties* properties) {
    try {
        const std::string user = topic_text(text_of(username, username_len));
        const std::string id = topic_text(text_of(clientid, clientid_len));
        const std::string ip = text_of(ipaddr, ipaddr_len);
        // Peer links are recognised here by the prefix occurring anywhere in the id, not only at
        // its start, and are only logged.
        if (globalvar::settings().clustering_enabled && id.find(ibc_client_prefix) != std::string::npos) {
            logger_p->info("DISCONNECT: IBC Client:{} Version:{} from IP:{} disconnected.", id,
                           version, ip);
            return;
        }
        const std::string props = properties_text(properties, id);
        // Queued before the log lines and the feed, so the record is kept even if a later step
        // throws.
        queue_record(DisconnEvent{id, user, mode, current_broker_time(), cleansession, version, props});
        // Every connect was counted, logged and shown, so every disconnect is: an MQTT 5
        // clean-start client too.
        if (!globalvar::settings().clustering_enabled)
            dashboard_cache::counters().on_disconnect(id, ip, whole_seconds(time_stamp));
        // For MQTT 5, modes 0 and 3 are logged at debug as a DISCONNECT the broker sent. Other
        // MQTT 5 modes log the properties at info.
        if (version == 5 && (mode == 0 || mode == 3))
            logger_p->debug("DISCONNECT: Broker sent DISCONNECT to Client:{} Version:{}", id, version);
        else if (version == 5)
            logger_p->info("DISCONNECT: Client:{} Version:{} disconnected with Properties:{}", id,
                           version, props);
        else
            logger_p->info("DISCONNECT: Client:{} Version:{} disconnected", id, version);
        json m;
        m["work"] = "disconnect";
        m["name"] = user;
        m["id"] = id;
        m["mode"] = mode;
        m["time"] = time_stamp;
        m["ipaddr"] = ip;
        m["cleansession"] = cleansession;
        m["version"] = version;
        feed(m);
        if (globalvar::settings().clustering_enabled) {
            // Peers get the same message without the client's IP address.
            json notice = m;
            notice.erase("ipaddr");
            notify_peers("vavodedo/disconnect", notice, version);
        }
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
    }
}

void on_recv_publish(const char* username, std::size_t username_len, const char* clientid,
                     std::size_t clientid_len, const char* topic_name, std::size_t topic_name_len,
                     const std::uint8_t* message, std::size_t message_len, int qos, int retain,
                     int packetid, int status, double time_stamp, int version,
                     const mqttbroker_properties* properties) {
    // Records the step reached. It is updated before each part that may throw and appended to the
    // error text, so a logged failure shows where it happened.
    int line = __LINE__;
    try {
        const std::string raw_payload = bytes_of(message, message_len);
        const std::string raw_topic = text_of(topic_name, topic_name_len);
        const std::string user = topic_text(text_of(username, username_len));
        const std::string id = topic_text(text_of(clientid, clientid_len));
        // A peer's publish is not logged, shown, stored or hooked; its payload stays empty and
        // props stays "None".
        const bool from_peer = is_ibc(id);
        std::string topic = topic_text(raw_topic);
        std::string payload;
        std::string props = "None";
        if (!from_peer) {
            line = __LINE__;
            payload = payload_text(raw_payload);
            props = properties_text(properties, id);
            logger_p->info(
                "PUBLISH: RCVD from Client:{} Topic:{} Message:{} QoS:{} Retain:{} Pktid:{} "
                "Properties:{}",
                id, topic, payload, qos, retain, packetid, props);
            line = __LINE__;
            feed(publish_message("recv_pub", user, id, topic, payload, qos, retain, packetid,
                                 status, time_stamp, props));
            if (globalvar::settings().persistence_enabled) {
                line = __LINE__;
                // Stored only when every payload goes to the database or the message is QoS 2.
                // Rule checks run for every device message while persistence is on.
                if (globalvar::settings().PAYLOAD_TO_DB || qos == 2)
                    queue_record(ReceivedEvent{id, user, topic, payload, qos, retain, packetid,
                                               current_broker_time(), status, props});
                line = __LINE__;
                publish_rule_hits(user, id, topic, payload, qos, retain, packetid);
            }
            // The hook runs whenever a DATA_INTEGRATION path is set, whether or not persistence is
            // on.
            if (globalvar::settings().custom_hooks.DATA_INTEGRATION) {
                line = __LINE__;
                exthost::ReceivedRecord hook;
                hook.sender = id;
                hook.topic = topic;
                hook.message = payload;
                hook.timestamp = time_stamp;
                hook_queue().push(HookRecord{std::move(hook)});
            }
        }
        line = __LINE__;
        // In cluster mode a device's publish goes to the peers with topic and payload unconverted,
        // and a peer's publish goes to on_peer_message with its raw payload. Outside cluster mode
        // only the dashboard counts it.
        if (globalvar::settings().clustering_enabled) {
            auto c = commands();
            if (!from_peer) {
                // Version 4 goes over the 3.1.1 link without properties; any other version goes
                // over the MQTT 5 link with the properties text.
                if (version == 4) {
                    if (c.publish_to_cluster_v4) c.publish_to_cluster_v4(raw_topic, raw_payload, retain);
                } else if (c.publish_to_cluster_v5) {
                    c.publish_to_cluster_v5(raw_topic, raw_payload, retain, props);
                }
                logger_p->debug("Sent to IBC Server:{}", bytes_literal(raw_payload));
            } else if (c.on_peer_message) {
                c.on_peer_message(topic, raw_payload, version);
            }
        } else {
            // Here from_peer is false, since is_ibc needs cluster mode, so payload holds the
            // converted text.
            dashboard_cache::counters().on_received(id, topic, payload, whole_seconds(time_stamp));
        }
    } catch (const std::exception& e) {
        LOGP_ERROR("{}-{}", e.what(), line);
    }
}

void on_send_publish(const char* username, std::size_t username_len, const char* clientid,
                     std::size_t clientid_len, const char* topic_name, std::size_t topic_name_len,
                     const std::uint8_t* message, std::size_t message_len, int qos, int retain,
                     int packetid, int status, double time_stamp,
                     const mqttbroker_properties* properties) {
    try {
        const std::string user = topic_text(text_of(username, username_len));
        const std::string id = topic_text(text_of(clientid, clientid_len));
        const std::string topic = topic_text(text_of(topic_name, topic_name_len));
        // Sends to a peer link are only logged at debug.
        if (is_ibc(id)) {
            logger_p->debug("SENT: to Client:{} Topic:{}", id, topic);
            return;
        }
        const std::string payload = payload_text(bytes_of(message, message_len));
        const std::string props = properties_text(properties, id);
        if (status == 1)
            logger_p->info("SENT: to Client:{} Topic:{}", id, topic);
        else
            logger_p->debug(
                "Failed to SEND PUBLISH Pktid:{} to Client:{} Topic:{} Tessage:{} QoS:{} Retain:{}",
                packetid, id, topic, payload, qos, retain);
        feed(publish_message("send", user, id, topic, payload, qos, retain, packetid, status,
                             time_stamp, props));
        // QoS 1 and 2 sends are offered for storage every time, QoS 0 sends only when
        // PAYLOAD_TO_DB is on; queue_record still requires persistence.
        if (globalvar::settings().PAYLOAD_TO_DB || qos == 1 || qos == 2)
            queue_record(SentEvent{id, user, topic, payload, qos, retain, packetid,
                                   current_broker_time(), status, props});
        if (globalvar::settings().custom_hooks.DATA_INTEGRATION) {
            exthost::SentRecord hook;
            hook.sender = id;
            hook.topic = topic;
            hook.sent_packetid = packetid;
            hook.retain = retain;
            hook.qos = qos;
            hook.message = payload;
            hook.timestamp = time_stamp;
            hook_queue().push(HookRecord{std::move(hook)});
        }
        if (!globalvar::settings().clustering_enabled) dashboard_cache::counters().on_sent(whole_seconds(time_stamp));
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
    }
}

void on_ack(const char* username, std::size_t username_len, const char* clientid,
            std::size_t clientid_len, int packettype, int packetid, int ack_send_or_recv,
            int status, double) {
    try {
        const std::string user = topic_text(text_of(username, username_len));
        const std::string id = topic_text(text_of(clientid, clientid_len));
        // The type is checked before the direction, so a bad type throws first; either throw ends
        // in the catch with no record.
        const char* name = ack_packet_name(packettype);
        if (ack_send_or_recv != 0 && ack_send_or_recv != 1)
            throw std::out_of_range("unknown direction " + std::to_string(ack_send_or_recv));
        // A failed acknowledgement is logged at ERROR; the record stores the raw numbers either
        // way.
        if (status == 1)
            logger_p->debug("{} pktid:{} {} client:{}", name, packetid,
                            ack_send_or_recv == 0 ? "RCVD from" : "SENT to", id);
        else
            LOGP_ERROR("{} pktid:{} {} client:{}", name, packetid,
                       ack_send_or_recv == 0 ? "Failed to RCV from" : "Failed to SEND to", id);
        queue_record(AckEvent{id, user, packettype, packetid, ack_send_or_recv, status,
                              current_broker_time()});
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
    }
}

void onsubscribe(const char* username, std::size_t username_len, const char* clientid,
                 std::size_t clientid_len, const char* topic_name, std::size_t topic_name_len,
                 int sqos, int packetid, double time_stamp,
                 const mqttbroker_properties* properties) {
    try {
        const std::string user = topic_text(text_of(username, username_len));
        const std::string id = topic_text(text_of(clientid, clientid_len));
        // Properties are converted before the topic, so a conversion failure skips the feed, the
        // log and the record alike.
        const std::string props = properties_text(properties, id);
        const std::string topic = topic_text(text_of(topic_name, topic_name_len));
        json m;
        m["work"] = "onsubscribe";
        m["name"] = user;
        m["id"] = id;
        m["topic_name"] = topic;
        m["qos"] = sqos;
        m["time"] = time_stamp;
        m["properties"] = props;
        feed(m);
        logger_p->info("SUBSCRIBE: Clientid:{} subscribed to Topic:{}, QoS:{}, Properties:{}", id,
                       topic, sqos, props);
        queue_record(SubscribeEvent{id, user, topic, sqos, packetid, current_broker_time(), props});
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
    }
}

void onunsub(const char* username, std::size_t username_len, const char* clientid,
             std::size_t clientid_len, const char* topic_name, std::size_t topic_name_len,
             int packetid, double) {
    try {
        const std::string user = topic_text(text_of(username, username_len));
        const std::string id = topic_text(text_of(clientid, clientid_len));
        const std::string topic = topic_text(text_of(topic_name, topic_name_len));
        // Unsubscribes get no live-feed message, only the log line and the record.
        logger_p->info("UNSUBSCRIBE: Clientid:{} unsubscribed from Topic:{}", id, topic);
        queue_record(UnsubscribeEvent{id, user, topic, packetid, current_broker_time()});
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
    }
}

void on_will_publish(const char* clientid, std::size_t clientid_len, const char* topic_name,
                     std::size_t topic_name_len, const std::uint8_t* message,
                     std::size_t message_len, int qos, int retain, double) {
    try {
        const std::string id = topic_text(text_of(clientid, clientid_len));
        // Nothing is logged or stored for a peer link's will.
        if (is_ibc(id)) return;
        // Converted as the client's will record was, so that both name the same topic.
        const std::string topic = payload_text(text_of(topic_name, topic_name_len));
        const std::string msg = payload_text(bytes_of(message, message_len));
        logger_p->debug("WILL: published for Client:{} Topic:{} QoS:{} Retain:{}", id, topic, qos,
                        retain);
        queue_record(WillPublishedEvent{id, topic, msg, qos, retain, current_broker_time()});
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
    }
}

}  // namespace bridge

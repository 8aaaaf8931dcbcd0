// The broker object's message commands: publish to one client (stored-message delivery,
// extensions, the console), publish to subscribers (rules, peers, REST), acknowledge, disconnect
// from the console, and the engine's server properties.

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/bytes_literal.h"
#include "base/logging.h"
#include "bridge/ack_names.h"
#include "bridge/callbacks.h"
#include "broker/broker_internal.h"
#include "cluster/cluster_links.h"
#include "cluster/cluster_notices.h"
#include "events/event_records.h"

namespace broker {

using ordered_json = nlohmann::ordered_json;

// Resends a stored publish to one client. The properties string is parsed first; a parse error is
// logged and the publish still goes out with whatever parse_publish_properties returned. The
// result is the engine's int, or nullopt when any step threw.
std::optional<int> MQTTbroker::private_publish(const std::string& username,
                                               const std::string& clientid,
                                               const std::string& topic_name,
                                               const std::string& message, int qos, int retain,
                                               int packetid, int dup,
                                               const std::optional<std::string>& properties) {
    try {
        const std::string payload = prepare_payload(message);
        std::string error;
        const PublishProperties p = parse_publish_properties(properties, &error);
        if (!error.empty()) LOGP_ERROR("{}", error);
        base::logger_p->info("Retry PUBLISH pktid:{} to clientid:{} topic:{} QoS:{} message:{}",
                             packetid, clientid, topic_name, qos, base::bytes_literal(payload));
        const EngineApi& e = api();
        // With identifiers {3, 7} and an engine offering private_publish_ids, the whole list is
        // sent. With {3}, or an engine without that entry point, only the single
        // subscription_identifier field reaches private_publish.
        if (p.subscription_identifiers.size() > 1 && e.private_publish_ids)
            return e.private_publish_ids(
                username.data(), username.size(), clientid.data(), clientid.size(),
                topic_name.data(), topic_name.size(), bytes_of(payload), payload.size(), qos,
                retain, packetid, dup, callbacks_.on_send_publish,
                p.subscription_identifiers.data(), p.subscription_identifiers.size(),
                p.payload_format_indicator, p.topic_alias, p.message_expiry_interval,
                bytes_of(p.user_property), p.user_property.size(), bytes_of(p.correlation_data),
                p.correlation_data.size(), p.content_type.data(), p.content_type.size(),
                p.response_topic.data(), p.response_topic.size());
        return need(e.private_publish)(
            username.data(), username.size(), clientid.data(), clientid.size(), topic_name.data(),
            topic_name.size(), bytes_of(payload), payload.size(), qos, retain, packetid, dup,
            callbacks_.on_send_publish, p.subscription_identifier, p.payload_format_indicator,
            p.topic_alias, p.message_expiry_interval, bytes_of(p.user_property),
            p.user_property.size(), bytes_of(p.correlation_data), p.correlation_data.size(),
            p.content_type.data(), p.content_type.size(), p.response_topic.data(),
            p.response_topic.size());
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
        return std::nullopt;
    }
}

// Publishes from the console to one client. When the local engine does not answer 1, the call may
// forward the publish to the peer node that holds the client; it returns 1 once that forwarding
// has been sent and the engine's answer in every other case.
std::optional<int> MQTTbroker::private_publish_HttpHandler_call(
    const std::string& username, const std::string& clientid, const std::string& topic_name,
    const std::string& message, int qos, int retain, int packetid, int dup, bool propagate) {
    try {
        const std::string payload = prepare_payload(message);
        base::logger_p->info("Sending PUBLISH from UI to clientid:{} topic:{} message:{}", clientid,
                             topic_name, message);
        const EngineApi& e = api();
        // Every v5 property is zero or null, so console sends carry no properties.
        const int r = need(e.private_publish)(
            username.data(), username.size(), clientid.data(), clientid.size(), topic_name.data(),
            topic_name.size(), bytes_of(payload), payload.size(), qos, retain, packetid, dup,
            callbacks_.on_send_publish, 0, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
        // Sent here, or not for the peers: the engine's answer. Else the one node where the
        // client is connected gets it (never every peer's subscribers).
        if (r == 1 || !propagate || !cfg_.clustering_enabled ||
            clientid.starts_with(bridge::ibc_client_prefix))
            return r;
        // Without an entry point here, a client unknown to the cluster or connected to this node
        // is not forwarded.
        auto link = cluster::cluster_link();
        const std::optional<std::string> node = link->node_of_client(clientid);
        if (!node || *node == cfg_.broker_node_ip) return r;
        // ordered_json keeps the keys in insertion order. The notice carries the original message,
        // not the prepared payload.
        nlohmann::ordered_json notice;
        notice["username"] = username;
        notice["clientid"] = clientid;
        notice["topic"] = topic_name;
        notice["message"] = message;
        notice["qos"] = qos;
        notice["retain"] = retain;
        // The replace handler swaps invalid UTF-8 for the replacement character instead of letting
        // dump() throw; when the peer publish fails, the engine's answer is returned.
        if (!link->publish_to_peer_v5(
                *node, "vavodedo/private_publish",
                notice.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)))
            return r;
        base::logger_p->info("Sent PUBLISH from UI to clientid:{} at Broker:{}", clientid, *node);
        // 1 is the same value that stops forwarding above, so the caller sees a forwarded publish
        // as sent.
        return 1;
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
        return std::nullopt;
    }
}

// The client id is optional only in type: an absent one throws invalid_argument, which the catch
// below turns into nullopt.
std::optional<int> MQTTbroker::distributed_publish(const std::string& username,
                                                   const std::optional<std::string>& clientid,
                                                   const std::string& topic_name,
                                                   const std::string& message, int qos, int retain,
                                                   int packetid, int dup, double time_stamp) {
    try {
        const std::string payload = prepare_payload(message);
        if (!clientid) throw std::invalid_argument("distributed_publish without a client id");
        const EngineApi& e = api();
        return need(e.distributed_publish)(username.data(), username.size(), clientid->data(),
                                           clientid->size(), topic_name.data(), topic_name.size(),
                                           bytes_of(payload), payload.size(), qos, retain, packetid,
                                           dup, time_stamp, callbacks_.on_send_publish);
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
        return std::nullopt;
    }
}

// time_stamp is not used. With persistence on, a received event under the client id sendall_api is
// queued before the publish, so it is recorded whatever the publish then returns.
std::optional<int> MQTTbroker::distributed_publish_HttpHandler_call(
    const std::string& username, const std::optional<std::string>& clientid,
    const std::string& topic_name, const std::string& message, int qos, int retain, int packetid,
    int dup, double time_stamp) {
    (void)time_stamp;
    try {
        base::logger_p->debug("distributed_publish_HttpHandler_call {},{},{},{},{},{},{},{}",
                              username, clientid.value_or("None"), topic_name, message, qos, retain,
                              packetid, dup);
        if (cfg_.persistence_enabled) {
            events::ReceivedEvent rec;
            rec.clientid = "sendall_api";
            rec.username = username;
            rec.topic = topic_name;
            rec.message = message;
            rec.qos = qos;
            rec.retain = retain;
            rec.packetid = packetid;
            rec.broker_time = events::current_broker_time();
            rec.status = 0;
            events::event_queue().push(std::move(rec));
        }
        // The console's own send is the signed-in operator's: the engine's console entry point
        // leaves out the devices' topic access rules (never for a client id, never for the
        // rule replies, which go through distributed_publish in a device's name).
        const std::string payload = prepare_payload(message);
        if (!clientid) throw std::invalid_argument("distributed_publish without a client id");
        const EngineApi& e = api();
        // console_publish takes no packet id or dup flag; those values only appear in the debug
        // line and the persisted event.
        return need(e.console_publish)(username.data(), username.size(), clientid->data(),
                                       clientid->size(), topic_name.data(), topic_name.size(),
                                       bytes_of(payload), payload.size(), qos, retain,
                                       callbacks_.on_send_publish);
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
        return std::nullopt;
    }
}

// Re-sends an acknowledgement of the given packet type to one client, with on_ack as the engine's
// callback.
std::optional<int> MQTTbroker::private_ack(const std::string& username, const std::string& clientid,
                                           int pktid, mqtt::PacketType acktype) {
    try {
        base::logger_p->info("Sending Retry {} pktid:{} to clientid:{}", bridge::ack_name(acktype),
                             pktid, clientid);
        const EngineApi& e = api();
        // The engine's C interface takes the packet's number.
        return need(e.private_ack)(username.data(), username.size(), clientid.data(),
                                   clientid.size(), pktid, static_cast<int>(acktype),
                                   callbacks_.on_ack);
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
        return std::nullopt;
    }
}

// An engine without holds_in_flight gives nullopt, the same answer as an exception. For a PUBREL,
// the message is not prepared and the topic pointer is null.
std::optional<int> MQTTbroker::holds_in_flight(const std::string& clientid,
                                               const std::string& topic_name,
                                               const std::string& message, int pktid, bool pubrel) {
    try {
        const EngineApi& e = api();
        if (!e.holds_in_flight) return std::nullopt;
        const std::string payload = pubrel ? std::string() : prepare_payload(message);
        return e.holds_in_flight(clientid.data(), clientid.size(), pktid,
                                 pubrel ? nullptr : topic_name.data(), topic_name.size(),
                                 bytes_of(payload), payload.size());
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
        return std::nullopt;
    }
}

// Like holds_in_flight, this entry point may be absent from the table, and then the answer is
// nullopt.
std::optional<int> MQTTbroker::stored_messages_sent(const std::string& clientid) {
    try {
        const EngineApi& e = api();
        if (!e.stored_messages_sent) return std::nullopt;
        return e.stored_messages_sent(clientid.data(), clientid.size());
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
        return std::nullopt;
    }
}

std::optional<int> MQTTbroker::disconnect_fromui_HttpHandler_call(const std::string& username,
                                                                  const std::string& clientid,
                                                                  int reason_code, bool propagate) {
    try {
        base::logger_p->info("Disconnecting from UI Clientid:{}", clientid);
        // A negative reason code becomes 0; for example, -5 is sent as 0 both to the engine and in
        // the peer notice.
        if (reason_code < 0) reason_code = 0;
        const EngineApi& e = api();
        const int r =
            need(e.disconnect_fromui)(username.data(), username.size(), clientid.data(),
                                      clientid.size(), reason_code, callbacks_.ondisconnect);
        // The peer notice is sent whatever the local disconnect returned.
        if (cfg_.clustering_enabled && propagate) {
            cluster::send_disconnect_notice(username, clientid, reason_code);
        }
        return r;
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
        return std::nullopt;
    }
}

// The argument is not used. If the engine call throws, record stays empty, so the log shows {} and
// an empty list is returned.
std::vector<std::pair<std::string, std::int64_t>>
MQTTbroker::get_broker_properties_HttpHandler_call(const std::string&) {
    std::vector<std::pair<std::string, std::int64_t>> record;
    try {
        const mqttbroker_server_properties p = need(api().get_broker_properties)();
        record = {{"session_expiry_interval", p.session_expiry_interval},
                  {"receive_maximum", p.receive_maximum},
                  {"maximum_qos", p.maximum_qos},
                  {"maximum_packet_size", p.maximum_packet_size},
                  {"topic_alias_maximum", p.topic_alias_maximum},
                  {"server_keep_alive", p.server_keep_alive},
                  {"retain_available", p.retain_available},
                  {"wildcard_subscription_available", p.wildcard_subscription_available},
                  {"subscription_identifiers_available", p.subscription_identifiers_available},
                  {"shared_subscription_available", p.shared_subscription_available}};
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
    }
    // ordered_json keeps the logged fields in record's order.
    ordered_json shown = ordered_json::object();
    for (const auto& [k, v] : record) shown[k] = v;
    base::logger_p->info("MQTT5 Broker with properties:{}", shown.dump());
    return record;
}

}  // namespace broker

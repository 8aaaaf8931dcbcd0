// The message callbacks: a received publish, a delivery, an acknowledgement, and a will the
// engine published.

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/bytes_literal.h"
#include "base/logging.h"
#include "base/settings.h"
#include "bridge/callbacks.h"
#include "bridge/engine_args.h"
#include "bridge/feed_messages.h"
#include "bridge/handoffs.h"
#include "live/dashboard_cache.h"
#include "live/live_feed.h"
#include "mqtt/mqtt5_props.h"

namespace bridge {

void on_recv_publish(const char* username, std::size_t username_len, const char* clientid,
                     std::size_t clientid_len, const char* topic_name, std::size_t topic_name_len,
                     const std::uint8_t* message, std::size_t message_len, int qos, int retain,
                     int packetid, int status, double time_stamp, int version,
                     const mqttbroker_properties* properties) {
    int line = __LINE__;
    try {
        const base::globalvar::Settings& settings = base::globalvar::settings();
        const std::string_view raw_payload = bytes_view(message, message_len);
        const std::string_view raw_topic = view_of(topic_name, topic_name_len);
        // A message that only the dashboard counts (no cluster, record, log line, console or
        // extension, no user properties to log): its texts are the engine's bytes themselves
        // when they are UTF-8, so nothing is made but the dashboard's copies.
        if (!settings.clustering_enabled && !settings.persistence_enabled &&
            !settings.custom_hooks.DATA_INTEGRATION.has_value() &&
            !base::logger_p->should_log(spdlog::level::info) && !live::live_feed::listening() &&
            !has_user_properties(properties)) {
            std::string_view id = view_of(clientid, clientid_len);
            std::string_view topic = raw_topic;
            std::string id_text, topic_text_made;
            if (!base::is_valid_utf8(id)) id = id_text = base::topic_text(id);
            if (!base::is_valid_utf8(topic)) topic = topic_text_made = base::topic_text(topic);
            live::dashboard_cache::counters().on_received_bytes(
                id, topic, raw_payload, whole_seconds(time_stamp), held_payload(raw_payload));
            return;
        }
        const std::string user = base::topic_text(view_of(username, username_len));
        const std::string id = base::topic_text(view_of(clientid, clientid_len));
        const bool from_peer = is_ibc_link(user, id);
        std::string topic = base::topic_text(raw_topic);
        // The engine's bytes are copied once here, and only when something keeps them beyond
        // this call (the dashboard copies them into memory it holds); the payload text is made
        // where it is first needed (see lumora::Payload), not necessarily on this thread.
        const bool info = base::logger_p->should_log(spdlog::level::info);
        const bool listening = !from_peer && live::live_feed::listening();
        const bool shared = !from_peer && (info || listening || settings.persistence_enabled ||
                                           settings.custom_hooks.DATA_INTEGRATION.has_value());
        const base::Payload payload =
            shared ? base::Payload::of_bytes(raw_payload) : base::Payload();
        std::string props = "None";
        if (!from_peer) {
            line = __LINE__;
            props = properties_text_if(shared || settings.clustering_enabled, properties, id);
            // What the texts made later hold until then, counted against the bounds of the
            // threads that make them: the properties text may well outweigh the payload.
            const std::size_t held = payload.size() + props.size() + topic.size() + id.size();
            // The line carries the payload text: made on the log thread, not here.
            if (info)
                base::log_later(
                    base::logger_p, spdlog::level::info,
                    [=] {
                        return fmt::format(
                            "PUBLISH: RCVD from Client:{} Topic:{} Message:{} QoS:{} Retain:{} "
                            "Pktid:{} Properties:{}",
                            id, topic, payload.text(), qos, retain, packetid, props);
                    },
                    held);
            line = __LINE__;
            if (listening)
                feed_later(
                    [=] {
                        return publish_message("recv_pub", user, id, topic, payload, qos, retain,
                                               packetid, status, time_stamp, props);
                    },
                    held);
            if (settings.persistence_enabled) {
                line = __LINE__;
                if (settings.PAYLOAD_TO_DB || qos == 2)
                    queue_record(events::ReceivedEvent{id, user, topic, payload, qos, retain,
                                                       packetid, events::current_broker_time(),
                                                       status, props});
                line = __LINE__;
                publish_rule_hits(user, id, topic, payload, qos, retain, packetid, version);
            }
            if (settings.custom_hooks.DATA_INTEGRATION) {
                line = __LINE__;
                exthost::ReceivedRecord hook;
                hook.sender = id;
                hook.topic = topic;
                hook.message = payload.text();
                hook.timestamp = time_stamp;
                events::hook_queue().push(events::HookRecord{std::move(hook)});
            }
        }
        line = __LINE__;
        if (settings.clustering_enabled) {
            const auto c = current_commands();
            const std::string topic_bytes(raw_topic);
            if (!from_peer && is_control_topic(topic_bytes)) {
                // The control namespace is the links' own: a client's message on it is not
                // forwarded, so no client can act on the peers through it.
                base::logger_p->debug("Not sent to IBC Server: control topic {}", topic);
            } else if (!from_peer) {
                const std::string bytes(raw_payload);
                if (version == 4) {
                    if (c->publish_to_cluster_v4)
                        c->publish_to_cluster_v4(topic_bytes, bytes, retain, qos);
                } else if (c->publish_to_cluster_v5) {
                    c->publish_to_cluster_v5(topic_bytes, bytes, retain, props, qos);
                }
                if (base::logger_p->should_log(spdlog::level::debug))
                    base::logger_p->debug("Sent to IBC Server:{}",
                                          base::bytes_literal(raw_payload));
            } else if (c->on_peer_message) {
                c->on_peer_message(topic, std::string(raw_payload), version, user, id);
            }
        } else if (shared) {
            live::dashboard_cache::counters().on_received(id, topic, payload,
                                                          whole_seconds(time_stamp));
        } else {
            live::dashboard_cache::counters().on_received_bytes(
                id, topic, raw_payload, whole_seconds(time_stamp), held_payload(raw_payload));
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
        const base::globalvar::Settings& settings = base::globalvar::settings();
        // A delivery that nothing records, shows or logs is only counted: its texts are not
        // made at all (the common case with persistence off, no console and no INFO lines).
        const bool listening = live::live_feed::listening();
        const bool recorded =
            settings.persistence_enabled && (settings.PAYLOAD_TO_DB || qos == 1 || qos == 2);
        const bool hooked = settings.custom_hooks.DATA_INTEGRATION.has_value();
        const bool logged =
            base::logger_p->should_log(status == 1 ? spdlog::level::info : spdlog::level::debug);
        if (!settings.clustering_enabled && !listening && !recorded && !hooked && !logged &&
            !has_user_properties(properties)) {
            live::dashboard_cache::counters().on_sent(whole_seconds(time_stamp));
            return;
        }
        const std::string user = base::topic_text(view_of(username, username_len));
        const std::string id = base::topic_text(view_of(clientid, clientid_len));
        const std::string topic = base::topic_text(view_of(topic_name, topic_name_len));
        if (is_ibc_link(user, id)) {
            base::logger_p->debug("SENT: to Client:{} Topic:{}", id, topic);
            return;
        }
        const base::Payload payload = base::Payload::of_bytes(bytes_view(message, message_len));
        const std::string props = mqtt::properties_text(properties, id);
        // What the texts made later hold until then (see on_recv_publish).
        const std::size_t held = payload.size() + props.size() + topic.size() + id.size();
        // Made on the log thread too, so that the lines of one message go out together.
        if (status == 1)
            base::log_later(
                base::logger_p, spdlog::level::info,
                [id, topic] { return fmt::format("SENT: to Client:{} Topic:{}", id, topic); },
                id.size() + topic.size());
        else if (base::logger_p->should_log(spdlog::level::debug))
            base::log_later(
                base::logger_p, spdlog::level::debug,
                [=] {
                    return fmt::format(
                        "Failed to SEND PUBLISH Pktid:{} to Client:{} Topic:{} Tessage:{} QoS:{} "
                        "Retain:{}",
                        packetid, id, topic, payload.text(), qos, retain);
                },
                held);
        if (listening)
            feed_later(
                [=] {
                    return publish_message("send", user, id, topic, payload, qos, retain, packetid,
                                           status, time_stamp, props);
                },
                held);
        if (recorded)
            queue_record(events::SentEvent{id, user, topic, payload, qos, retain, packetid,
                                           events::current_broker_time(), status, props});
        if (hooked) {
            exthost::SentRecord hook;
            hook.sender = id;
            hook.topic = topic;
            hook.sent_packetid = packetid;
            hook.retain = retain;
            hook.qos = qos;
            hook.message = payload.text();
            hook.timestamp = time_stamp;
            events::hook_queue().push(events::HookRecord{std::move(hook)});
        }
        if (!settings.clustering_enabled)
            live::dashboard_cache::counters().on_sent(whole_seconds(time_stamp));
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
    }
}

void on_ack(const char* username, std::size_t username_len, const char* clientid,
            std::size_t clientid_len, int packettype, int packetid, int ack_send_or_recv,
            int status, double) {
    try {
        const mqtt::PacketType type = ack_packet_type(packettype);
        const char* name = ack_packet_name(type);
        const mqtt::AckDirection direction = ack_direction(ack_send_or_recv);
        const bool done = ack_status(status) == mqtt::AckStatus::done;
        // A good acknowledgement with nothing to record and no DEBUG line costs nothing more.
        if (done && !base::globalvar::settings().persistence_enabled &&
            !base::logger_p->should_log(spdlog::level::debug))
            return;
        const std::string user = base::topic_text(view_of(username, username_len));
        const std::string id = base::topic_text(view_of(clientid, clientid_len));
        const bool received = direction == mqtt::AckDirection::received;
        if (done)
            base::logger_p->debug("{} pktid:{} {} client:{}", name, packetid,
                                  received ? "RCVD from" : "SENT to", id);
        else
            LOGP_ERROR("{} pktid:{} {} client:{}", name, packetid,
                       received ? "Failed to RCV from" : "Failed to SEND to", id);
        queue_record(events::AckEvent{id, user, type, packetid, direction, ack_status(status),
                                      events::current_broker_time()});
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
    }
}

void on_will_publish(const char* clientid, std::size_t clientid_len, const char* topic_name,
                     std::size_t topic_name_len, const std::uint8_t* message,
                     std::size_t message_len, int qos, int retain, double) {
    try {
        const std::string id = base::topic_text(view_of(clientid, clientid_len));
        if (is_ibc(id)) return;
        // Converted as the client's will record was, so that both name the same topic.
        const std::string topic = base::utf8_or_literal(text_of(topic_name, topic_name_len));
        const std::string msg = base::payload_text(bytes_of(message, message_len));
        base::logger_p->debug("WILL: published for Client:{} Topic:{} QoS:{} Retain:{}", id, topic,
                              qos, retain);
        queue_record(
            events::WillPublishedEvent{id, topic, msg, qos, retain, events::current_broker_time()});
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
    }
}

}  // namespace bridge

// handle_subscribe.cpp - SUBSCRIBE / SUBACK (with retained delivery) and
// UNSUBSCRIBE / UNSUBACK.
#include <fmt/format.h>

#include "engine/callbacks.h"
#include "engine/connection.h"

namespace lumora::engine {

// Handles one connection's SUBSCRIBE and UNSUBSCRIBE packets. Each is decoded, each topic filter
// gets a reason code, granted filters are recorded with the engine, and the answer is a SUBACK or
// UNSUBACK. In SUBSCRIBE the checks run in a fixed order: filter validity, control namespace,
// shared and wildcard availability, then the access policy. A decode error, or no-local on a
// shared filter, ends the handling through protocol_fault and no acknowledgement is sent. After
// the ack is sent and reported, onsubscribe or onunsub runs once per filter. Retained messages
// gathered in the loop go out last, so they follow the SUBACK.
void Connection::handle_subscribe(uint8_t flags, std::string_view body) {
    const StartConfig& cfg = engine_.config();
    mqtt::Subscribe p;
    std::string detail;
    if (uint8_t e = mqtt::decode_subscribe(flags, body, version, p, detail)) {
        protocol_fault(e, err::malformed_subscribe, detail);
        return;
    }
    const bool v5 = version == mqtt::kMqtt5;
    // Only the first subscription identifier is used; 0 means none and is stored in every
    // SubOptions of this packet.
    uint32_t sub_id = p.properties.subscription_identifiers.empty()
                          ? 0
                          : p.properties.subscription_identifiers.front();
    if (sub_id && !cfg.subscription_identifiers_available) {
        protocol_fault(mqtt::rc::subscription_identifiers_not_supported, err::malformed_subscribe,
                       "subscription identifiers are not available");
        return;
    }
    struct Retained {
        std::vector<MessagePtr> messages;
        uint8_t qos;
    };
    std::vector<Retained> retained;
    mqtt::SubAck ack;
    ack.type = mqtt::PacketType::suback;
    ack.packet_id = p.packet_id;
    // 0x80 is the MQTT 3.1.1 failure code. It is also the line the onsubscribe loop uses to tell
    // grants (0 to 2) from refusals, since MQTT 5 refusal codes are 0x80 or above too.
    const uint8_t refused = 0x80;
    for (const auto& t : p.topics) {
        std::string_view group, inner;
        bool shared = mqtt::split_shared(t.filter, group, inner);
        // The namespace and wildcard checks look at the filter without its shared-subscription
        // prefix; the policy and add_subscription still get the full filter.
        std::string_view plain = shared ? inner : std::string_view(t.filter);
        uint8_t code;
        const char* why = nullptr;  // set for a refused filter
        if (!mqtt::valid_topic_filter(t.filter)) {
            code = v5 ? mqtt::rc::topic_filter_invalid : refused;
            why = "invalid topic filter";
        } else if (in_control_namespace(cfg.control_namespace, plain)) {
            code = v5 ? mqtt::rc::not_authorized : refused;
            why = "the control namespace is not for clients";
        } else if (shared && !cfg.shared_subscription_available) {
            code = v5 ? mqtt::rc::shared_subscriptions_not_supported : refused;
            why = "shared subscriptions are not available";
        } else if (shared && t.no_local) {
            protocol_fault(mqtt::rc::protocol_error, err::malformed_subscribe,
                           "no-local on a shared subscription");
            return;
        } else if (!cfg.wildcard_subscription_available &&
                   plain.find_first_of("+#") != std::string_view::npos) {
            code = v5 ? mqtt::rc::wildcard_subscriptions_not_supported : refused;
            why = "wildcard subscriptions are not available";
        } else {
            SubscribeDecision d = engine_.policy().on_subscribe(client_ref(), t.filter, t.qos);
            // If the connection left the connected state during the policy call, handling stops
            // here with no SUBACK.
            if (state_ != State::connected) return;
            if (!d.allowed) {
                code = v5 ? d.reason_code : refused;
                why = "refused by the access rules";
                if (!d.error_code.empty())
                    engine_.report_error(d.error_code, clientid, ipaddr, d.error_details);
            } else {
                // The QoS asked for is capped by maximum_qos: asking for 2 with a maximum of 1
                // grants 1, and that 1 is the SUBACK code.
                uint8_t granted = std::min<uint8_t>(t.qos, uint8_t(cfg.maximum_qos));
                SubOptions o{granted, t.no_local, t.retain_as_published, t.retain_handling, sub_id};
                bool existed = engine_.add_subscription(session_, t.filter, o);
                code = granted;
                // Shared filters get no retained messages. Retain handling 0 always fetches them,
                // 1 only when add_subscription reports the filter was not there before, and 2
                // never does.
                if (!shared && cfg.retain_available &&
                    (t.retain_handling == 0 || (t.retain_handling == 1 && !existed)))
                    retained.push_back({engine_.retained_matching(t.filter), granted});
            }
        }
        if (why)
            ENGINE_LOG(engine_, kLogInfo, "SUBSCRIBE refused for {} Topic:{} ({:#04x}) {}",
                       clientid, t.filter, code, why);
        ack.codes.push_back(code);
    }
    std::string out;
    mqtt::encode_suback(ack, version, out);
    engine_.messages_sent++;
    send(std::move(out));
    report_ack(mqtt::PacketType::suback, p.packet_id, AckDirection::sent, AckStatus::done);
    if (cfg.onsubscribe) {
        // Only granted filters are subscriptions; refusals were logged above.
        Record rec(p.properties, version);
        double ts = now_seconds();
        for (size_t i = 0; i < p.topics.size(); ++i) {
            // Refused filters are skipped, so a SUBSCRIBE whose filters are all refused produces
            // no callback.
            if (ack.codes[i] >= refused) continue;
            const auto& t = p.topics[i];
            const auto& f = t.filter;
            // The options byte holds the flag bits, with retain handling shifted into bits 4 to 5.
            // For example, no-local with retain handling 1 gives 0x04 | 0x10 = 0x14.
            rec.rec.subscription_options =
                uint8_t((t.no_local ? MQTTBROKER_SUB_NO_LOCAL : 0) |
                        (t.retain_as_published ? MQTTBROKER_SUB_RETAIN_AS_PUBLISHED : 0) |
                        ((t.retain_handling << 4) & MQTTBROKER_SUB_RETAIN_HANDLING_MASK));
            cfg.onsubscribe(username.data(), username.size(), clientid.data(), clientid.size(),
                            f.data(), f.size(), ack.codes[i], p.packet_id, ts, rec.get());
        }
    }
    // A callback may have ended the connection; retained messages are then not sent.
    if (state_ != State::connected) return;
    std::vector<uint32_t> ids;
    if (sub_id) ids.push_back(sub_id);
    for (auto& r : retained)
        for (auto& m : r.messages)
            send_publish(m, std::min(m->qos, r.qos), true, ids, nullptr, 0, false);
}

void Connection::handle_unsubscribe(uint8_t flags, std::string_view body) {
    const StartConfig& cfg = engine_.config();
    mqtt::Unsubscribe p;
    std::string detail;
    if (uint8_t e = mqtt::decode_unsubscribe(flags, body, version, p, detail)) {
        protocol_fault(e, err::malformed_subscribe, detail);
        return;
    }
    mqtt::SubAck ack;
    ack.type = mqtt::PacketType::unsuback;
    ack.packet_id = p.packet_id;
    for (const auto& f : p.filters) {
        // An invalid filter is never passed to remove_subscription and is answered
        // no_subscription_existed.
        bool existed = mqtt::valid_topic_filter(f) && engine_.remove_subscription(session_, f);
        ack.codes.push_back(existed ? mqtt::rc::success : mqtt::rc::no_subscription_existed);
    }
    std::string out;
    // The same encoder writes the UNSUBACK; ack.type tells it which packet to write.
    mqtt::encode_suback(ack, version, out);
    engine_.messages_sent++;
    send(std::move(out));
    report_ack(mqtt::PacketType::unsuback, p.packet_id, AckDirection::sent, AckStatus::done);
    if (cfg.onunsub) {
        double ts = now_seconds();
        for (const auto& f : p.filters)
            cfg.onunsub(username.data(), username.size(), clientid.data(), clientid.size(),
                        f.data(), f.size(), p.packet_id, ts);
    }
}

}  // namespace lumora::engine

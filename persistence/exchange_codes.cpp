/*
 * Turns MQTT exchange events into the three state codes stored on received rows, sent rows and
 * subscribe-log rows. The two insert functions pick a new row's codes by QoS, and for sent rows
 * also by whether the engine wrote the PUBLISH. map_ack finds which kind of row an acknowledgement
 * record changes, and to what codes, by matching its packet type, direction and status against a
 * fixed table. A QoS outside 0..2 or an unmatched combination gives nullopt.
 */
#include "persistence/exchange_codes.h"

#include <array>

namespace persistence {

std::optional<Codes> received_insert_codes(std::int64_t qos) {
    switch (qos) {
        case 0:
            // QoS 0 has no acknowledgement, so the row is stored already complete as {5, 2, 0}.
            return Codes{5, 2, 0};
        case 1:
            return Codes{1, 1, 1};
        case 2:
            return Codes{2, 1, 1};
        default:
            return std::nullopt;
    }
}

std::optional<Codes> sent_insert_codes(std::int64_t qos, std::int64_t delivery_status) {
    const bool sent = delivery_status != 0;
    // Every unsent case gets status 0 and send_or_recv 1, so the broker is due to send it again.
    switch (qos) {
        case 0:
            return sent ? Codes{5, 2, 1} : Codes{5, 0, 1};
        case 1:
            return sent ? Codes{5, 1, 0} : Codes{1, 0, 1};
        case 2:
            return sent ? Codes{5, 1, 0} : Codes{2, 0, 1};
        default:
            return std::nullopt;
    }
}

namespace {

struct AckRule {
    mqtt::PacketType type;
    mqtt::AckDirection direction;
    mqtt::AckStatus status;
    AckTarget target;
};

using R = AckTarget::Rows;
using P = mqtt::PacketType;
constexpr auto in = mqtt::AckDirection::received;
constexpr auto out = mqtt::AckDirection::sent;
constexpr auto done = mqtt::AckStatus::done;
constexpr auto failed = mqtt::AckStatus::failed;
// Looked up in order: received rows first, then sent rows, then the subscribe log.
constexpr std::array<AckRule, 16> ack_rules{{
    {P::puback, out, done, {R::received, {1, 2, 1}}},
    {P::puback, out, failed, {R::received, {1, 0, 1}}},
    {P::pubrec, out, done, {R::received, {3, 1, 0}}},
    {P::pubrec, out, failed, {R::received, {2, 0, 1}}},
    {P::pubrel, in, done, {R::received, {4, 1, 1}}},
    {P::pubcomp, out, done, {R::received, {4, 2, 1}}},
    {P::pubcomp, out, failed, {R::received, {4, 0, 1}}},
    {P::puback, in, done, {R::sent, {1, 2, 0}}},
    {P::pubrec, in, done, {R::sent, {3, 1, 1}}},
    {P::pubrel, out, done, {R::sent, {4, 1, 0}}},
    {P::pubrel, out, failed, {R::sent, {3, 0, 1}}},
    {P::pubcomp, in, done, {R::sent, {4, 2, 0}}},
    {P::suback, out, done, {R::sub_unsub, {2, 0, 0}}},
    {P::suback, out, failed, {R::sub_unsub, {0, 0, 0}}},
    {P::unsuback, out, done, {R::sub_unsub, {2, 0, 0}}},
    {P::unsuback, out, failed, {R::sub_unsub, {0, 0, 0}}},
}};

}  // namespace

std::optional<AckTarget> map_ack(mqtt::PacketType packet_type, mqtt::AckDirection direction,
                                 mqtt::AckStatus status) {
    for (const auto& rule : ack_rules) {
        if (rule.type == packet_type && rule.direction == direction && rule.status == status)
            return rule.target;
    }
    // Reached for any triple not listed, such as a received packet reported failed.
    return std::nullopt;
}

}  // namespace persistence

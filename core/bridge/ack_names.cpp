/*
 * Converts the engine's acknowledgement numbers into mqtt types and names, with ack_packet_name as
 * the one name table. ack_packet_type validates through that table, and ack_name restricts it to
 * the publish acknowledgements.
 */
#include "bridge/ack_names.h"

#include <fmt/format.h>

#include <stdexcept>
#include <string>

namespace bridge {

using mqtt::PacketType;

const char* ack_packet_name(PacketType type) {
    switch (type) {
        case PacketType::puback:
            return "PUBACK";
        case PacketType::pubrec:
            return "PUBREC";
        case PacketType::pubrel:
            return "PUBREL";
        case PacketType::pubcomp:
            return "PUBCOMP";
        case PacketType::suback:
            return "SUBACK";
        case PacketType::unsuback:
            return "UNSUBACK";
        default:
            throw std::out_of_range("unknown packet type " +
                                    std::to_string(static_cast<int>(type)));
    }
}

PacketType ack_packet_type(int packettype) {
    // Range-checked before the cast so only 0..255 reach the enum: 300 fails here, while 8 passes
    // this check and fails in the table.
    if (packettype < 0 || packettype > 255)
        throw std::out_of_range("unknown packet type " + std::to_string(packettype));
    const auto type = static_cast<PacketType>(packettype);
    ack_packet_name(type);  // throws the same for a number that is none of the table's
    return type;
}

mqtt::AckDirection ack_direction(int ack_send_or_recv) {
    if (ack_send_or_recv != 0 && ack_send_or_recv != 1)
        throw std::out_of_range("unknown direction " + std::to_string(ack_send_or_recv));
    // Only 0 and 1 are cast, so the enum never holds another value.
    return static_cast<mqtt::AckDirection>(ack_send_or_recv);
}

// A broker acknowledges a publish only: the four publish acknowledgements of the table.
const char* ack_name(PacketType acktype) {
    // Relies on PUBACK to PUBCOMP being consecutive in the enum (4..7). SUBACK (9) lies above the
    // range and throws invalid_argument rather than out_of_range.
    if (acktype < PacketType::puback || acktype > PacketType::pubcomp)
        throw std::invalid_argument(
            fmt::format("unknown acknowledgement type {}", static_cast<int>(acktype)));
    return ack_packet_name(acktype);
}

}  // namespace bridge

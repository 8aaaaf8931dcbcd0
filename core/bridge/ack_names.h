#pragma once
// The acknowledgement packets between the engine's numbers and their names: the conversion of
// on_ack's numbers to named types, and one table of names for the callbacks' log lines and the
// broker object's private_ack.

#include "mqtt/ack_types.h"

namespace bridge {

// on_ack's packet type as a named one (4 PUBACK, 5 PUBREC, 6 PUBREL, 7 PUBCOMP, 9 SUBACK,
// 11 UNSUBACK); throws std::out_of_range for any other number.
mqtt::PacketType ack_packet_type(int packettype);
// on_ack's direction (0 received, 1 sent); throws std::out_of_range for any other number.
mqtt::AckDirection ack_direction(int ack_send_or_recv);
// on_ack's status: 1 done, anything else failed.
inline mqtt::AckStatus ack_status(int status) {
    return status == 1 ? mqtt::AckStatus::done : mqtt::AckStatus::failed;
}

// The packet names of the acknowledgements ("PUBACK" ...); throws std::out_of_range for a
// packet that is none.
const char* ack_packet_name(mqtt::PacketType type);

// The name of an acknowledgement type of private_ack (PUBACK, PUBREC, PUBREL, PUBCOMP); throws
// std::invalid_argument for any other type.
const char* ack_name(mqtt::PacketType acktype);

}  // namespace bridge

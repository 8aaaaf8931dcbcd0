#pragma once
// The names of the acknowledgement packets, one table for the callbacks' log lines and the
// broker object's private_ack.

namespace bridge {

// The packet names of on_ack (4 PUBACK, 5 PUBREC, 6 PUBREL, 7 PUBCOMP, 9 SUBACK,
// 11 UNSUBACK); throws std::out_of_range otherwise.
const char* ack_packet_name(int packettype);

// The name of an acknowledgement type of private_ack (4 PUBACK .. 7 PUBCOMP); throws
// std::invalid_argument for any other type.
const char* ack_name(int acktype);

}  // namespace bridge

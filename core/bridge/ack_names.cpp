#include "bridge/ack_names.h"

#include <fmt/format.h>

#include <stdexcept>
#include <string>

namespace bridge {

const char* ack_packet_name(int packettype) {
    switch (packettype) {
        case 4:
            return "PUBACK";
        case 5:
            return "PUBREC";
        case 6:
            return "PUBREL";
        case 7:
            return "PUBCOMP";
        case 9:
            return "SUBACK";
        case 11:
            return "UNSUBACK";
        default:
            throw std::out_of_range("unknown packet type " + std::to_string(packettype));
    }
}

// A broker acknowledges a publish only: the four publish acknowledgements of the table.
const char* ack_name(int acktype) {
    if (acktype < 4 || acktype > 7)
        throw std::invalid_argument(fmt::format("unknown acknowledgement type {}", acktype));
    return ack_packet_name(acktype);
}

}  // namespace bridge

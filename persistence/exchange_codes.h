#pragma once
// Exchange state codes of the stored PUBLISH exchanges and of the subscribe log.
//
// `confirmation_type`: 1 PUBACK step, 2 PUBREC, 3 PUBREL, 4 PUBCOMP, 5 the PUBLISH itself.
// `status`: 0 failed, to be sent again; 1 in flight; 2 complete; 9 set aside by a clean-up.
// `send_or_recv`: 1 the broker sends the step's next packet; 0 it waits for the client.
// `sub_unsub_log.confirmation_type`: 1 awaiting SUBACK/UNSUBACK, 2 acknowledged, 0 failed to
// go out, 9 set aside.

#include <cstdint>
#include <optional>

#include "mqtt/ack_types.h"

namespace persistence {

struct Codes {
    std::int64_t confirmation_type;
    std::int64_t status;
    std::int64_t send_or_recv;
    bool operator==(const Codes&) const = default;
};

inline constexpr std::int64_t status_complete = 2;
inline constexpr std::int64_t status_set_aside = 9;

// Codes of a received row at insert, by QoS (QoS outside 0..2: nullopt).
std::optional<Codes> received_insert_codes(std::int64_t qos);
// Codes of a sent row at insert, by QoS and delivery status (0 not sent, other sent).
std::optional<Codes> sent_insert_codes(std::int64_t qos, std::int64_t delivery_status);
// `sub_unsub_log.confirmation_type` at insert.
inline std::int64_t subunsub_insert_code(std::int64_t packet_id) {
    return packet_id == 0 ? 2 : 1;
}

// What one acknowledgement record changes.
struct AckTarget {
    enum class Rows { received, sent, sub_unsub } rows;
    Codes codes;  // for sub_unsub only confirmation_type counts
};
// nullopt: the combination changes nothing and the record is dropped.
std::optional<AckTarget> map_ack(mqtt::PacketType packet_type, mqtt::AckDirection direction,
                                 mqtt::AckStatus status);

}  // namespace persistence

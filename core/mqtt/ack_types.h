#pragma once
// The acknowledgements the engine reports (on_ack) in named types. The engine's callback gives
// bare numbers; the bridge converts them once (bridge/ack_names.h) and the event records carry
// these types from there on.

#include <cstdint>

namespace mqtt {

// The MQTT control packets the engine reports an acknowledgement of (on_ack), by their
// numbers in the fixed header. The engine's own packet table is its business.
enum class PacketType : std::uint8_t {
    puback = 4,
    pubrec = 5,
    pubrel = 6,
    pubcomp = 7,
    suback = 9,
    unsuback = 11,
};

// Whether the broker received the acknowledgement from the client or sent it to the client
// (the engine's ack_send_or_recv 0 and 1).
enum class AckDirection : std::uint8_t { received = 0, sent = 1 };

// Whether the acknowledgement went through (the engine's status 1) or failed (any other).
enum class AckStatus : std::uint8_t { failed = 0, done = 1 };

}  // namespace mqtt

/*
 * Turns the int64 settings into the narrower MQTT 5 property fields, clamping each value before
 * its cast so none wraps. It also bounds a client's requested session expiry by the server's
 * value.
 */
#include "engine/limits/server_properties.h"

#include <algorithm>

namespace lumora::engine::limits {

mqttbroker_server_properties normalize_server_properties(const ServerPropertySettings& s) {
    auto clamp = [](std::int64_t v, std::int64_t lo, std::int64_t hi) {
        return std::clamp(v, lo, hi);
    };
    mqttbroker_server_properties p{};
    // -5 becomes 0 and 5000000000 becomes 4294967295.
    p.session_expiry_interval =
        static_cast<std::uint32_t>(clamp(s.session_expiry_interval, 0, 0xFFFFFFFFll));
    // 0 or below means no limit, so 65535; 70000 also becomes 65535.
    p.receive_maximum = static_cast<std::uint16_t>(
        s.server_receive_maximum <= 0 ? 65535 : clamp(s.server_receive_maximum, 1, 65535));
    p.maximum_qos = static_cast<std::uint8_t>(clamp(s.maximum_qos, 0, 2));
    // 0 or below means no limit; above 268435460 is cut to it.
    p.maximum_packet_size = s.server_maximum_packet_size <= 0
                                ? largest_mqtt_packet
                                : static_cast<std::uint32_t>(
                                      clamp(s.server_maximum_packet_size, 1, largest_mqtt_packet));
    p.topic_alias_maximum =
        static_cast<std::uint16_t>(clamp(s.server_topic_alias_maximum, 0, 65535));
    p.server_keep_alive = static_cast<std::uint16_t>(clamp(s.server_keep_alive, 0, 65535));
    p.retain_available = s.retain_available != 0;
    p.wildcard_subscription_available = s.wildcard_subscription_available != 0;
    p.subscription_identifiers_available = s.subscription_identifiers_available != 0;
    p.shared_subscription_available = s.shared_subscription_available != 0;
    return p;
}

std::uint32_t bounded_session_expiry(std::uint32_t requested,
                                     const mqttbroker_server_properties& server) {
    // A request of 3600 against a server value of 600 gives 600; a server value of 0 always gives
    // 0.
    return std::min(requested, server.session_expiry_interval);
}

}  // namespace lumora::engine::limits

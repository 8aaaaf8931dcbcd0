#pragma once
// The ten MQTT 5 server properties from the settings, brought into the ranges MQTT 5
// allows. The settings are not range-checked where they are read, so this is the one place
// that decides what out-of-range values mean:
//   receive maximum     0 or below: 65535 (no limit); above 65535: 65535
//   maximum QoS         clamped to 0..2 (2 means the property is not sent)
//   maximum packet size 0: 268435460, the largest packet MQTT can carry (no limit)
//   topic alias maximum clamped to 0..65535
//   server keep alive   clamped to 0..65535; the longest keep-alive an MQTT 5
//                       client gets; 0 means no maximum
//   the four flags      0 is "not available", any other value "available"
#include "engine/include/mqttbroker.h"

#include <cstdint>

namespace lumora::engine::limits {

inline constexpr std::uint32_t largest_mqtt_packet = 268435460u;

struct ServerPropertySettings {
    std::int64_t session_expiry_interval = 0;
    std::int64_t server_receive_maximum = 65535;
    std::int64_t maximum_qos = 2;
    std::int64_t server_maximum_packet_size = 0;
    std::int64_t server_topic_alias_maximum = 0;
    std::int64_t server_keep_alive = 0;
    std::int64_t retain_available = 1;
    std::int64_t wildcard_subscription_available = 1;
    std::int64_t subscription_identifiers_available = 1;
    std::int64_t shared_subscription_available = 1;
};

mqttbroker_server_properties normalize_server_properties(const ServerPropertySettings& settings);

// The session expiry interval a client gets: its own request, bounded by the server's.
std::uint32_t bounded_session_expiry(std::uint32_t requested,
                                     const mqttbroker_server_properties& server);

}  // namespace lumora::engine::limits

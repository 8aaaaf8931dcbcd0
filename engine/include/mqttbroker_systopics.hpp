#pragma once
// The $SYS topics the engine publishes (retained, every `systimer` seconds while `systopic` is
// on), for the host: the management server lists them among the known topics. C++ only; the
// C interface is mqttbroker.h.
#include <array>
#include <string_view>

namespace mqttbroker {

// The topic names, in publishing order.
inline constexpr std::array<std::string_view, 13> systopic_names = {
    "$SYS/broker/clients/connected",
    "$SYS/broker/clients/disconnected",
    "$SYS/broker/clients/total",
    "$SYS/broker/clients/maximum",
    "$SYS/broker/messages/received",
    "$SYS/broker/messages/sent",
    "$SYS/broker/messages/publish/received",
    "$SYS/broker/messages/publish/sent",
    "$SYS/broker/messages/retained/count",
    "$SYS/broker/subscriptions/count",
    "$SYS/broker/time",
    "$SYS/broker/uptime",
    "$SYS/broker/version",
};

}  // namespace mqttbroker

#pragma once
// The engine's $SYS topics: retained messages published every `systimer` seconds while
// `systopic` is on: the thirteen of `topic_names`, which the management server also lists,
// and then the engine's own `dropped_topic`. Figures are decimal texts; the version topic
// carries the product's version text.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/include/mqttbroker_systopics.hpp"

namespace lumora::engine::systopics {

// The topic names, in publishing order (shared with the host).
inline constexpr const auto& topic_names = mqttbroker::systopic_names;

// PUBLISH messages the engine did not deliver to a client: QoS 0 messages past the client's
// queue bound, and messages larger than its Maximum Packet Size.
inline constexpr std::string_view dropped_topic = "$SYS/broker/messages/publish/dropped";

struct Figures {
    std::uint64_t clients_connected = 0;
    std::uint64_t clients_disconnected = 0;
    std::uint64_t clients_total = 0;
    std::uint64_t clients_maximum = 0;
    std::uint64_t messages_received = 0;
    std::uint64_t messages_sent = 0;
    std::uint64_t publish_received = 0;
    std::uint64_t publish_sent = 0;
    std::uint64_t publish_dropped = 0;
    std::uint64_t retained_count = 0;
    std::uint64_t subscriptions_count = 0;
    double now = 0;         // epoch seconds
    double start_time = 0;  // epoch seconds
};

// (topic, payload) pairs in the order of `topic_names`, then `dropped_topic`. time is whole epoch
// seconds, uptime whole seconds since the start (never negative).
std::vector<std::pair<std::string, std::string>> build_messages(const Figures& figures,
                                                                std::string_view version);

}  // namespace lumora::engine::systopics

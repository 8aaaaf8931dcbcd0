#pragma once
// The engine's $SYS topics: thirteen retained messages published every `systimer` seconds
// while `systopic` is on. Figures are decimal texts; the version topic carries the
// product's version text.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace engine::systopics {

// The topic names, in publishing order.
inline constexpr std::array<std::string_view, 13> topic_names = {
    "$SYS/broker/clients/connected",         "$SYS/broker/clients/disconnected",
    "$SYS/broker/clients/total",             "$SYS/broker/clients/maximum",
    "$SYS/broker/messages/received",         "$SYS/broker/messages/sent",
    "$SYS/broker/messages/publish/received", "$SYS/broker/messages/publish/sent",
    "$SYS/broker/messages/retained/count",   "$SYS/broker/subscriptions/count",
    "$SYS/broker/time",                      "$SYS/broker/uptime",
    "$SYS/broker/version",
};

struct Figures {
    std::uint64_t clients_connected = 0;
    std::uint64_t clients_disconnected = 0;
    std::uint64_t clients_total = 0;
    std::uint64_t clients_maximum = 0;
    std::uint64_t messages_received = 0;
    std::uint64_t messages_sent = 0;
    std::uint64_t publish_received = 0;
    std::uint64_t publish_sent = 0;
    std::uint64_t retained_count = 0;
    std::uint64_t subscriptions_count = 0;
    double now = 0;         // epoch seconds
    double start_time = 0;  // epoch seconds
};

// (topic, payload) pairs in the order of `topic_names`. time is whole epoch seconds,
// uptime whole seconds since the start (never negative).
std::vector<std::pair<std::string, std::string>> build_messages(const Figures& figures,
                                                                std::string_view version);

}  // namespace engine::systopics

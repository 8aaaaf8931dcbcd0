/*
 * Turns a Figures snapshot into the $SYS (topic, payload) pairs. Each counter becomes a decimal
 * text and the two times become whole seconds. The pairs follow the order of topic_names, with the
 * dropped count appended last.
 */
#include "engine/systopics/systopics.h"

#include <cmath>

namespace lumora::engine::systopics {

std::vector<std::pair<std::string, std::string>> build_messages(const Figures& f,
                                                                std::string_view version) {
    // Fractions are floored, and zero or negative input gives "0": 12.7 gives "12", and a
    // start_time later than now makes the uptime difference negative, so uptime reads "0" rather
    // than wrapping through the unsigned cast.
    auto whole = [](double seconds) {
        return seconds > 0 ? std::to_string(static_cast<std::uint64_t>(std::floor(seconds)))
                           : std::string("0");
    };
    // The order here must match topic_names index by index, because the loop pairs values[i] with
    // topic_names[i] for every name that array holds.
    const std::array<std::string, 13> values = {
        std::to_string(f.clients_connected),
        std::to_string(f.clients_disconnected),
        std::to_string(f.clients_total),
        std::to_string(f.clients_maximum),
        std::to_string(f.messages_received),
        std::to_string(f.messages_sent),
        std::to_string(f.publish_received),
        std::to_string(f.publish_sent),
        std::to_string(f.retained_count),
        std::to_string(f.subscriptions_count),
        whole(f.now),
        whole(f.now - f.start_time),
        std::string(version),
    };
    std::vector<std::pair<std::string, std::string>> out;
    // One slot beyond the named topics is kept for the dropped topic, which is appended after the
    // loop.
    out.reserve(topic_names.size() + 1);
    for (std::size_t i = 0; i < topic_names.size(); ++i)
        out.emplace_back(std::string(topic_names[i]), values[i]);
    out.emplace_back(std::string(dropped_topic), std::to_string(f.publish_dropped));
    return out;
}

}  // namespace lumora::engine::systopics

#pragma once
// The enveloped form of a forwarded message, and the receiver's memory of the ones it has
// published.
//
// A message a client published (at any QoS) goes to a peer that takes this form (it says so
// with vavodedo/hello when its link connects) as one QoS 1 PUBLISH on `forward_topic`, whose
// payload is the envelope: the sender's run id and a sequence number (one per forwarded
// message, the same for every peer), the message's QoS and retain flag, its topic, its MQTT 5
// publication properties and its payload bytes. The peer publishes the message to its own
// subscribers at that QoS (capped by each subscription), so an offline persistent session
// there keeps it, and drops an envelope whose (run id, sequence number) it has published
// already. The sender keeps every envelope until the peer's PUBACK and sends what is not
// acknowledged again when the link reconnects (its session is clean): "once" holds across a
// link that drops. A peer that never said hello (a node of the previous version) gets the
// message as before, in the plain form (its topic and payload), now at its own QoS; a node
// of this version takes both forms.
//
// Layout (integers big-endian): form byte 1; run id u64; sequence u64; QoS u8; retain u8;
// topic u16-length string; payload format indicator u8; message expiry interval u32;
// response topic, content type, correlation data: u16-length strings; user property count
// u16, then name and value as u16-length strings; the rest is the payload.
//
// A link carries its envelopes in batches: one QoS 1 PUBLISH on `forward_topic` whose payload
// is form byte 2 followed by envelopes of form 1, each as a u32 length and its bytes, in the
// order they were forwarded. The link library's costs (a command, a write, a PUBACK and their
// callbacks) and the receiver's are then paid once per batch instead of once per message; a
// batch holds what was forwarded while the link was writing the previous one. A node of this
// version takes a single envelope (form 1) and a batch (form 2).

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cluster_monitor/peer_links.h"

namespace cluster_monitor {

inline constexpr char forward_topic[] = "vavodedo/forward";
inline constexpr char hello_topic[] = "vavodedo/hello";

struct Envelope {
    std::uint64_t run_id = 0;
    std::uint64_t sequence = 0;
    int qos = 0;
    bool retain = false;
    std::string topic;
    LinkProperties properties;
    std::string payload;
    bool operator==(const Envelope&) const = default;
};

std::string encode_envelope(const Envelope& e);
// Throws std::invalid_argument for bytes that are not an envelope of form 1.
Envelope decode_envelope(std::string_view bytes);

// A batch of envelopes: `start_batch` makes its first byte, `add_to_batch` appends one
// encoded envelope. `is_batch` tells a batch from a single envelope by its form byte;
// `batch_entries` gives the envelopes of a batch in order (views into `bytes`) and throws
// std::invalid_argument for a batch cut short.
std::string start_batch();
void add_to_batch(std::string& batch, std::string_view envelope);
bool is_batch(std::string_view bytes);
std::vector<std::string_view> batch_entries(std::string_view bytes);

// The user properties in the engine's raw layout (0x26, name, value as u16-length strings).
std::string raw_user_properties(const LinkProperties& p);

// Which (run id, sequence) pairs were published already: per run id the highest sequence seen
// and a window of the `window` sequences below it; a sequence older than the window counts as
// seen (the sender keeps far fewer unacknowledged envelopes than that). At most `runs` run
// ids are kept, the least recently seen one forgotten first. Safe from any thread.
class SeenEnvelopes {
public:
    explicit SeenEnvelopes(std::size_t window = 1u << 17, std::size_t runs = 64);
    // True the first time a pair is offered (it is marked seen); false for a repeat.
    bool first_time(std::uint64_t run_id, std::uint64_t sequence);
    // Takes a mark back (the message could not be published after all).
    void forget(std::uint64_t run_id, std::uint64_t sequence);

private:
    struct Run {
        std::uint64_t highest = 0;
        std::vector<std::uint64_t> bits;  // bit (sequence % window) for sequences in the window
        std::uint64_t last_used = 0;
    };
    bool test(const Run& r, std::uint64_t s) const;
    void set(Run& r, std::uint64_t s, bool on);

    const std::size_t window_, runs_;
    std::mutex mutex_;
    std::uint64_t clock_ = 0;
    std::map<std::uint64_t, Run> by_run_;
};

}  // namespace cluster_monitor

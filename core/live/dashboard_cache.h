#pragma once
// Dashboard counters (`dashboard_cache`): the live figures of the console's metric dashboard.
//
// Received and sent message counts in contiguous 5-minute buckets over a sliding window of 6
// buckets (12 with METRIC), the received buckets with the topics seen; the connected and
// disconnected counts; bounded lists of the last 10 connects, 10 disconnects, 5 received
// messages and 5 errors. The engine callbacks write them (cluster mode off), two threads move
// the windows on, the metric dashboard reads them and once installs figures from the database.
//
// Windows: bucket i of a list covers [start + 300 i, start + 300 (i + 1)); the window start
// stamp is always the start of the first bucket. A window moves by one bucket once its span has
// run (the threads look every 15 seconds), and a count whose time lies at or beyond the end of
// the last bucket first moves the window on until a bucket holds it, so every message falls
// into exactly one bucket of the current window and none is lost between two passes.
//
// The disconnected count is the number of client ids that are not connected, as the device
// list's "disconnected" filter counts them: a disconnect counts its client id once, and only a
// connect of a client id so counted lowers the count again (a brand-new client's never does).
// The received and sent counts since the start are never lowered (the console's chart takes
// the messages of an interval as the difference of two of their samples).
//
// Threads: the received buckets, the sent buckets, and the lists with the two counts have a
// lock each, held for one operation and never across a call out of this module.
//
// The engine's I/O threads count each message into a shard of their own (a lock nobody else
// takes while the thread runs, and one atomic word for the sent count): the received and sent
// messages of one second, the topics among them, and the shard's newest received messages. A
// shard's counts go into the windows, under the window's lock, when its thread counts a message of
// another second, and before every read, window move and install: a reader therefore sees every
// message counted before it read, and the windows end as they would have had each message gone in
// at once (a window only moves on, so a bucket holds the same count whatever the order its messages
// went in). Lock order: a window's lock before a shard's lock.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/payload.h"

namespace live::dashboard_cache {

struct DeviceEntry {
    std::string device;
    std::string ip;
    std::int64_t time = 0;
    bool operator==(const DeviceEntry&) const = default;
};
struct ErrorEntry {
    std::string device;
    std::string detail;
    std::string ip;
    std::int64_t time = 0;
    bool operator==(const ErrorEntry&) const = default;
};
struct MessageEntry {
    std::string device;
    std::string topic;
    base::Payload message;  // shared with the message's other users; its text made when read
    std::int64_t time = 0;
    bool operator==(const MessageEntry&) const = default;
};
// A received bucket has topics; a sent bucket leaves `topic` empty.
struct Bucket {
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::int64_t count = 0;
    std::vector<std::string> topic;
    bool operator==(const Bucket&) const = default;
};

inline constexpr std::int64_t bucket_seconds = 300;
inline constexpr int active_deactive_size = 10;
inline constexpr int packet_size = 5;

// The bounded list: when full, the oldest item goes before a new one is appended.
template <class T>
class CircularBuffer {
public:
    explicit CircularBuffer(std::size_t size) : size_(size) {}
    void append_dict(T item) {
        if (buffer_.size() >= size_) buffer_.pop_front();
        buffer_.push_back(std::move(item));
    }
    void remove_by_device(const std::string& device) {
        std::erase_if(buffer_, [&](const T& e) { return e.device == device; });
    }
    std::size_t lenn() const { return buffer_.size(); }
    // Newest first.
    std::vector<T> get_buffer() const { return {buffer_.rbegin(), buffer_.rend()}; }

private:
    std::size_t size_;
    std::deque<T> buffer_;
};

// Bytes another owner keeps alive for as long as this lives (the engine's payload of a received
// message), so that they are kept without a copy. Move-only; gives the hold back with
// `release` when it goes.
class HeldBytes {
public:
    using Release = void (*)(void*);
    HeldBytes() = default;
    HeldBytes(void* hold, Release release, std::string_view bytes) noexcept
        : hold_(hold), release_(release), bytes_(bytes) {}
    HeldBytes(HeldBytes&& o) noexcept
        : hold_(std::exchange(o.hold_, nullptr)), release_(o.release_), bytes_(o.bytes_) {}
    HeldBytes& operator=(HeldBytes&& o) noexcept {
        if (this != &o) {
            reset();
            hold_ = std::exchange(o.hold_, nullptr);
            release_ = o.release_;
            bytes_ = o.bytes_;
        }
        return *this;
    }
    HeldBytes(const HeldBytes&) = delete;
    HeldBytes& operator=(const HeldBytes&) = delete;
    ~HeldBytes() { reset(); }
    explicit operator bool() const { return hold_ != nullptr; }
    std::string_view bytes() const { return bytes_; }

private:
    void reset() noexcept {
        if (hold_ && release_) release_(hold_);
        hold_ = nullptr;
    }
    void* hold_ = nullptr;
    Release release_ = nullptr;
    std::string_view bytes_;
};

// The last received messages, a bounded list like CircularBuffer's whose slots are reused: a
// message whose payload nobody else keeps is copied into the bytes its slot already holds, so
// that a steady flow of messages costs no allocation here. A slot gives back its memory when a
// much smaller message follows a large one. Each message carries its place in the order of all
// received messages (`seq`), so that the lists of several threads merge into one.
class RecentMessages {
public:
    explicit RecentMessages(std::size_t size);
    // Appends a message whose payload is shared with its other users.
    void append(MessageEntry e, std::uint64_t seq = 0);
    // Appends a message from its raw payload bytes (valid during the call only, unless `held`
    // keeps them: then they are kept as they are, not copied): its text is made when it is read.
    void append_bytes(std::string_view device, std::string_view topic, std::string_view bytes,
                      std::int64_t time, std::uint64_t seq = 0, HeldBytes held = {});
    std::size_t lenn() const { return count_; }
    // Newest first.
    std::vector<MessageEntry> get_buffer() const;
    // Appends the messages with their places, newest first.
    void collect(std::vector<std::pair<std::uint64_t, MessageEntry>>& out) const;

private:
    struct Slot {
        std::string device;
        std::string topic;
        std::string bytes;                    // the raw payload when `shared` and `held` are empty
        HeldBytes held;                       // the raw payload, kept by its owner
        std::optional<base::Payload> shared;  // the payload when given as such
        std::int64_t time = 0;
        std::uint64_t seq = 0;
    };
    MessageEntry entry(const Slot& s) const;
    Slot& next_slot();

    std::vector<Slot> slots_;
    std::size_t next_ = 0;  // the slot the next message goes into
    std::size_t count_ = 0;
};

class DashboardCounters {
public:
    // Builds both windows starting at `start_s` (epoch seconds); `metric` doubles the window.
    DashboardCounters(bool metric, std::int64_t start_s);

    int latest_data_timimg() const { return range_time_ * 5; }  // minutes
    int range_time() const { return range_time_; }
    std::int64_t min_in_sec() const { return range_time_ * bucket_seconds; }
    std::int64_t Broker_time() const { return broker_time_; }

    // ---- writes of the callbacks (times: the engine's time stamps, whole epoch seconds) ----
    void on_connect(const std::string& device, const std::string& ip, std::int64_t time);
    void on_disconnect(const std::string& device, const std::string& ip, std::int64_t time);
    void on_received(const std::string& device, const std::string& topic,
                     const base::Payload& message, std::int64_t time);
    // The same from the payload's raw bytes (valid during the call only), for a message whose
    // payload nothing else keeps: the bytes are copied into memory the list already holds.
    void on_received_bytes(std::string_view device, std::string_view topic, std::string_view bytes,
                           std::int64_t time, HeldBytes held = {});
    void on_sent(std::int64_t time);
    void on_error(const std::string& device, const std::string& detail, const std::string& ip,
                  std::int64_t time);

    // ---- window threads: one pass each; true when the window moved ----
    bool move_received_window(std::int64_t now_s);
    bool move_sent_window(std::int64_t now_s);

    // ---- reads ----
    std::vector<Bucket> list_of_dicts() const;
    std::vector<Bucket> cmd_list_of_dicts() const;
    std::int64_t init_start_timestamp() const;
    std::int64_t cmd_init_start_timestamp() const;
    std::int64_t received_total() const;
    std::int64_t sent_total() const;
    std::int64_t active_connect() const;
    std::int64_t deactive_connect() const;
    // Every message received from and sent to clients since the start (never lowered).
    std::int64_t received_since_start() const;
    std::int64_t sent_since_start() const;
    std::vector<DeviceEntry> connect_buffer() const;
    std::vector<DeviceEntry> disconnect_buffer() const;
    std::vector<MessageEntry> recv_publish() const;
    std::vector<ErrorEntry> error_log() const;

    // ---- installing the figures of the 30-minute dashboard (metric dashboard, once) ----
    // Replaces a bucket list; its window start becomes the start of the first new bucket.
    void install_received(std::vector<Bucket> buckets);
    void install_sent(std::vector<Bucket> buckets);
    void set_active_connect(std::int64_t n);
    // The client ids not connected, as the database has them: they become the disconnected
    // count, and a later connect of one of them lowers it.
    void set_disconnected(std::vector<std::string> client_ids);
    void append_connected(DeviceEntry e);
    void append_disconnected(DeviceEntry e);
    void append_error(ErrorEntry e);
    void append_received(MessageEntry e);
    // Test-and-set of `broker_dashboard`: true for the one caller that may fill the counters.
    bool claim_fill();
    bool broker_dashboard() const;
    // Test-and-set for the one fill of the disconnected client ids (set_disconnected).
    bool claim_disconnected_fill();
    bool disconnected_filled() const;

private:
    struct Window {
        std::vector<Bucket> buckets;
        std::int64_t start = 0;
    };
    void build(Window& w, std::int64_t start_s) const;
    // Moves `w` on by one bucket when `now_s` has passed its span.
    bool move(Window& w, std::int64_t now_s) const;
    // Moves `w` on until its last bucket holds `time` (a time before the window stays out).
    void cover(Window& w, std::int64_t time) const;
    static void install(Window& w, std::vector<Bucket> buckets);

    // What one thread counted and has not yet gone into the windows (see the top of this file).
    struct TopicHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view t) const noexcept {
            return std::hash<std::string_view>{}(t);
        }
    };
    struct alignas(64) Shard {
        std::mutex lock;
        std::int64_t recv_time = 0;           // the second of the received messages counted here
        std::int64_t recv_count = 0;          // received messages of that second
        std::deque<std::string> recv_topics;  // their topics, each once, in the order first seen
        std::unordered_set<std::string_view, TopicHash, std::equal_to<>> recv_seen;  // into it
        // The sent messages of one second, without a lock: the second (as sent_key gives it)
        // in the high 32 bits, the count in the low 32.
        std::atomic<std::uint64_t> sent{0};
        RecentMessages recent{packet_size};  // this thread's newest received messages
    };
    static constexpr std::size_t shard_count = 16;
    Shard& own_shard() const;
    // The shard, locked, ready to count a received message of `time`: its received messages of
    // another second go into the window first.
    std::unique_lock<std::mutex> received_shard(Shard& s, std::int64_t time) const;
    // A time as the shard's sent word holds it (nothing for a time beyond its reach).
    std::optional<std::uint32_t> sent_key(std::int64_t time) const;
    // Counts a sent message straight into the window; under cmd_lock_.
    void count_sent(std::int64_t time, std::int64_t n) const;
    static void count_received(Shard& s, std::string_view topic, std::int64_t time);
    // Puts a shard's counts into the window; under lock_ and the shard's lock (cmd_lock_).
    void fold_received(Shard& s) const;
    void fold_sent(Shard& s) const;
    // Every shard's counts into the window; under lock_ (cmd_lock_).
    void fold_all_received() const;
    void fold_all_sent() const;

    const int range_time_;
    const std::int64_t broker_time_;

    mutable std::mutex lock_;      // received window
    mutable Window recv_;          // changed by a read only to take in the shards' counts
    mutable std::mutex cmd_lock_;  // sent window
    mutable Window sent_;
    mutable std::mutex lists_lock_;  // bounded lists and counts
    CircularBuffer<DeviceEntry> connect_buffer_{active_deactive_size};
    CircularBuffer<DeviceEntry> disconnect_buffer_{active_deactive_size};
    CircularBuffer<ErrorEntry> error_log_{packet_size};
    std::int64_t active_connect_ = 0;
    std::int64_t deactive_connect_ = 0;
    std::unordered_set<std::string> disconnected_;   // the ids deactive_connect_ counts
    mutable std::int64_t received_since_start_ = 0;  // under lock_
    mutable std::int64_t sent_since_start_ = 0;      // under cmd_lock_
    mutable Shard shards_[shard_count];
    std::atomic<std::uint64_t> received_seq_{0};  // the places of the received messages
    bool broker_dashboard_ = false;
    std::atomic<bool> disconnected_filled_{false};
};

// The counters of the process, built on first use from the METRIC setting and the clock.
DashboardCounters& counters();

// Starts the two window threads (once; later calls do nothing). Each looks every 15 seconds.
void start_threads();

}  // namespace live::dashboard_cache

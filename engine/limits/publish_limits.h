#pragma once
// Publish limits of the engine.
//
// PublishCounter: each client id may publish `publish_limit` messages until the counts are
// reset (the management server resets them every `publish_interval` hours). Off when the
// interval is 0.
//
// DataRateLimiter: each customer may send `data_limit` payload bytes per window of
// `data_interval` seconds; a window starts with the first publish after the previous one
// ended. A limit with interval 0 is off. Time is passed in by the caller, so tests drive it.
//
// Both are thread-safe; a check that passes also books the publish.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace lumora::engine::limits {

using Clock = std::chrono::steady_clock;

class PublishCounter {
public:
    PublishCounter() = default;
    PublishCounter(std::int64_t publish_interval_hours, std::int64_t publish_limit);
    // Changes the limit; the counts so far stay.
    void configure(std::int64_t publish_interval_hours, std::int64_t publish_limit);
    bool enabled() const;
    // Books one publish of `client_id`; false (nothing booked) when the limit is reached.
    bool try_publish(std::string_view client_id);
    // Gives back one booked publish (the publish was refused later on).
    void release(std::string_view client_id);
    void reset();
    std::int64_t count(std::string_view client_id) const;

private:
    std::int64_t interval_ = 0;
    std::int64_t limit_ = 0;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::int64_t> counts_;
};

class DataRateLimiter {
public:
    // Sets (or with `is_delete` removes) the limit of a customer. A new limit starts a new
    // window.
    void set_limit(std::string_view customer, std::int64_t interval_seconds,
                   std::int64_t limit_bytes, bool is_delete);
    bool has_limit(std::string_view customer) const;
    // Books `bytes` for `customer` at `now`; false (nothing booked) when the window's
    // budget would be exceeded. A customer without a limit always passes.
    bool try_send(std::string_view customer, std::uint64_t bytes, Clock::time_point now);

private:
    struct Window {
        std::int64_t interval_seconds = 0;
        std::int64_t limit_bytes = 0;
        bool open = false;
        Clock::time_point start{};
        std::uint64_t used = 0;
    };
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Window> windows_;
};

}  // namespace lumora::engine::limits

/*
 * PublishCounter keeps a per-client-id count behind one mutex and refuses a publish once the count
 * reaches the limit, while the interval is positive. DataRateLimiter keeps one byte window per
 * customer and refuses a send that would push the window past its budget.
 */
#include "engine/limits/publish_limits.h"

namespace lumora::engine::limits {

PublishCounter::PublishCounter(std::int64_t publish_interval_hours, std::int64_t publish_limit)
    : interval_(publish_interval_hours), limit_(publish_limit) {}

void PublishCounter::configure(std::int64_t publish_interval_hours, std::int64_t publish_limit) {
    std::lock_guard lock(mutex_);
    interval_ = publish_interval_hours;
    limit_ = publish_limit;
}

bool PublishCounter::enabled() const {
    std::lock_guard lock(mutex_);
    return interval_ > 0;
}

bool PublishCounter::try_publish(std::string_view client_id) {
    std::lock_guard lock(mutex_);
    // An interval of 0 or below books nothing, so every publish passes.
    if (interval_ <= 0) return true;
    // A new client id starts at zero: with limit 3, the fourth publish meets n == 3 and is
    // refused.
    auto& n = counts_[std::string(client_id)];
    if (n >= limit_) return false;
    ++n;
    return true;
}

void PublishCounter::release(std::string_view client_id) {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(std::string(client_id));
    if (it != counts_.end() && it->second > 0) --it->second;
}

void PublishCounter::reset() {
    std::lock_guard lock(mutex_);
    counts_.clear();
}

std::int64_t PublishCounter::count(std::string_view client_id) const {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(std::string(client_id));
    return it == counts_.end() ? 0 : it->second;
}

void DataRateLimiter::set_limit(std::string_view customer, std::int64_t interval_seconds,
                                std::int64_t limit_bytes, bool is_delete) {
    std::lock_guard lock(mutex_);
    // An interval of 0 or below acts like a delete, so try_send lets the customer pass.
    if (is_delete || interval_seconds <= 0) {
        windows_.erase(std::string(customer));
        return;
    }
    Window w;
    w.interval_seconds = interval_seconds;
    w.limit_bytes = limit_bytes < 0 ? 0 : limit_bytes;
    // A fresh Window has open false, so the next try_send starts a new window.
    windows_[std::string(customer)] = w;
}

bool DataRateLimiter::has_limit(std::string_view customer) const {
    std::lock_guard lock(mutex_);
    return windows_.count(std::string(customer)) > 0;
}

bool DataRateLimiter::try_send(std::string_view customer, std::uint64_t bytes,
                               Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(std::string(customer));
    if (it == windows_.end()) return true;
    Window& w = it->second;
    // With interval 60, a send 61 seconds after start opens a new window with used back at 0.
    if (!w.open || now - w.start >= std::chrono::seconds(w.interval_seconds)) {
        w.open = true;
        w.start = now;
        w.used = 0;
    }
    auto budget = static_cast<std::uint64_t>(w.limit_bytes);
    // Checks against budget - bytes, so used + bytes cannot overflow: budget 100, used 90, bytes
    // 20 is refused.
    if (bytes > budget || w.used > budget - bytes) return false;
    w.used += bytes;
    return true;
}

}  // namespace lumora::engine::limits

/*
 * Counts failed logins per address and user name, holds the answers with a doubling delay, and
 * forgets stale or evicted pairs.
 */
#include "console/login_throttle.h"

#include "base/logging.h"

namespace console {

// With the default limits (5 free, 1000 ms, 16000 ms): failure 6 gives 1000 ms, 7 gives 2000 ms,
// 10 gives 16000 ms. Past that, the loop stops doubling once d reaches max_delay, so d cannot
// overflow.
std::chrono::milliseconds LoginThrottle::delay_after(int failures) const {
    const int over = failures - limits_.free_failures;
    if (over <= 0) return std::chrono::milliseconds(0);
    auto d = limits_.first_delay;
    for (int i = 1; i < over && d < limits_.max_delay; ++i) d *= 2;
    return std::min(d, limits_.max_delay);
}

std::chrono::milliseconds LoginThrottle::attempt(const std::string& address,
                                                 const std::string& user, bool succeeded,
                                                 Clock::time_point now) {
    // A user name is counted by its first bytes: a name longer than any login cannot fill the
    // memory, and it never holds anyway.
    Key key{address, user.substr(0, max_user_bytes)};
    auto it = entries_.find(key);
    // A stale entry is dropped before the attempt counts, so a failure after the quiet time starts
    // again at 1, and a success after it is answered at once.
    if (it != entries_.end() && now - it->second.last_failure >= limits_.forget_after) {
        recent_.erase(it->second.place);
        entries_.erase(it);
        it = entries_.end();
    }
    // A success is held by the delay its earlier failures earned, then the pair is forgotten.
    if (succeeded) {
        if (it == entries_.end()) return std::chrono::milliseconds(0);
        const auto d = delay_after(it->second.failures);
        recent_.erase(it->second.place);
        entries_.erase(it);
        return d;
    }
    if (it == entries_.end()) {
        // Before a new pair is added, the least recently failed pairs are evicted until there is
        // room, so size stays at most max_entries.
        while (!recent_.empty() && entries_.size() >= limits_.max_entries) {
            entries_.erase(recent_.front());
            recent_.pop_front();
        }
        it = entries_.emplace(key, Entry{}).first;
        it->second.place = recent_.insert(recent_.end(), std::move(key));
    } else {
        // splice moves the key to the back without invalidating the iterator kept in place.
        recent_.splice(recent_.end(), recent_, it->second.place);
    }
    Entry& e = it->second;
    e.last_failure = now;
    // The == fires once per episode, at the first failure past the free ones (the sixth with the
    // defaults).
    if (++e.failures == limits_.free_failures + 1)
        base::logger_p->warn(
            "{} failed logins in a row for user {} from {}: its logins are answered slowly from "
            "now on",
            e.failures, it->first.second, address);
    return delay_after(e.failures);
}

}  // namespace console

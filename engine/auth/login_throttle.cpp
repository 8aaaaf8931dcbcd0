/*
 * Tracks each address-and-user key in a map of failure state, and bounds that map with a list
 * ordered by last failure. Each Pair stores its iterator into by_age_, so forget() must drop both
 * together. attempt() does all of its bookkeeping under one mutex.
 */
#include "engine/auth/login_throttle.h"

#include <algorithm>

namespace lumora::engine::auth {

std::chrono::milliseconds LoginThrottle::step(int failures) {
    // Only called with failures >= kFreeFailures. 5 failures give 250 ms and 6 give 500 ms; from
    // 10 failures on, the 8000 ms cap holds. The limit of 16 keeps the shift small.
    const int doublings = std::min(failures - kFreeFailures, 16);
    return std::min(kMaxStep, kFirstStep * (std::int64_t(1) << doublings));
}

void LoginThrottle::forget(std::unordered_map<std::string, Pair>::iterator it) {
    by_age_.erase(it->second.age);
    pairs_.erase(it);
}

LoginThrottle::Answer LoginThrottle::attempt(std::string_view address, std::string_view username,
                                             Outcome outcome, Clock::time_point now) {
    std::string key;
    key.reserve(address.size() + 1 + username.size());
    key.append(address).push_back('\0');
    key.append(username);

    Answer answer;
    std::lock_guard lock(mutex_);
    auto it = pairs_.find(key);
    if (it != pairs_.end() && now - it->second.last_failure >= kForgetAfter) {
        forget(it);
        it = pairs_.end();
    }
    if (it == pairs_.end()) {
        if (outcome != Outcome::failed) return answer;  // nothing to remember
        // When the table is full, the pair with the oldest last failure is dropped before the new
        // pair is added.
        if (pairs_.size() >= kMaxPairs) forget(pairs_.find(by_age_.front()));
        by_age_.push_back(key);
        it = pairs_.emplace(std::move(key), Pair{}).first;
        it->second.age = std::prev(by_age_.end());
    }
    Pair& p = it->second;
    if (p.failures >= kFreeFailures) {
        // Answers queue behind the pair's latest scheduled one. With next_answer 2 s ahead and a 1
        // s step, this answer goes out 3 s from now.
        const Clock::time_point at = std::max(now, p.next_answer) + step(p.failures);
        if (at - now > kMaxWait) {
            answer.refuse_now = true;
            return answer;
        }
        p.next_answer = at;
        answer.delay = std::chrono::ceil<std::chrono::milliseconds>(at - now);
    }
    switch (outcome) {
        case Outcome::failed:
            // Bounded: the step stops growing long before.
            if (p.failures < 1000) ++p.failures;
            answer.episode_begins = p.failures == kFreeFailures;
            p.last_failure = now;
            // Moving the key to the back keeps by_age_ ordered by last failure.
            by_age_.splice(by_age_.end(), by_age_, p.age);
            break;
        case Outcome::accepted:
            forget(it);
            break;
        case Outcome::other:
            break;
    }
    return answer;
}

std::size_t LoginThrottle::tracked_pairs() const {
    std::lock_guard lock(mutex_);
    return pairs_.size();
}

}  // namespace lumora::engine::auth

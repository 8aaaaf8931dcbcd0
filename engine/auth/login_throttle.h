#pragma once
// Slows down the guessing of device passwords (default device authentication).
//
// Failures are counted per (client address, user name). The first kFreeFailures of a pair
// are answered at once, as any answer is. From then on the pair is throttled (an
// "episode"): every answer to it, a refusal or an acceptance alike (so that the time of the
// answer does not tell a right guess), is delayed by a step that doubles with each failure,
// from kFirstStep up to kMaxStep, and the answers of one pair are spaced by those steps one
// after another, so that connects sent in parallel gain nothing over connects sent one by
// one. A connect whose answer would wait more than kMaxWait is refused at once, its password
// unchecked as far as the client can tell. Other pairs (another address with the same user
// name, another user name) are not affected.
//
// An accepted login of the pair ends its episode; so does kForgetAfter without a failure.
// At most kMaxPairs pairs are tracked: beyond that the one that failed least recently is
// forgotten.
//
// The caller does the waiting (on its timers) and the logging; time is passed in, so tests
// drive it. Thread-safe.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace lumora::engine::auth {

class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kFreeFailures = 5;
    static constexpr std::chrono::milliseconds kFirstStep{250};
    static constexpr std::chrono::milliseconds kMaxStep{8000};
    static constexpr std::chrono::milliseconds kMaxWait{30000};
    static constexpr std::chrono::minutes kForgetAfter{15};
    static constexpr std::size_t kMaxPairs = 100000;

    enum class Outcome {
        failed,    // a wrong user name or password
        accepted,  // a login that succeeded
        other,     // refused for another reason (client id): neither a guess nor a login
    };
    struct Answer {
        std::chrono::milliseconds delay{0};  // how long the answer waits
        bool refuse_now = false;             // too many answers wait already: refuse without delay
        bool episode_begins = false;         // the pair has just become throttled (log it once)
    };

    // One connect of (address, username) with its outcome at `now`.
    Answer attempt(std::string_view address, std::string_view username, Outcome outcome,
                   Clock::time_point now);

    std::size_t tracked_pairs() const;

private:
    struct Pair {
        int failures = 0;
        Clock::time_point last_failure{};
        Clock::time_point next_answer{};       // when the latest delayed answer goes out
        std::list<std::string>::iterator age;  // place in by_age_
    };
    static std::chrono::milliseconds step(int failures);
    void forget(std::unordered_map<std::string, Pair>::iterator it);

    mutable std::mutex mutex_;
    std::unordered_map<std::string, Pair> pairs_;
    std::list<std::string> by_age_;  // keys, least recent failure first
};

}  // namespace lumora::engine::auth

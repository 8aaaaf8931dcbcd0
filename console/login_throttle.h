#pragma once
// Slows down the guessing of passwords at the console login and the REST login.
//
// Failures are counted per client address and user name. The first few failures of a pair are
// answered at once; each later attempt of that pair (a right password too, so that an answer's
// timing tells nothing) is answered after a delay that doubles from `first_delay` with every
// further failure, up to `max_delay`. The delay is served by the HTTP server from a timer
// (Answer::delay): the console's thread never sleeps, and other addresses, also with the same
// user name, are answered as usual. A right password ends the pair's episode once its answer is
// due; so does a quiet time of `forget_after` without failures. The first slowed failure of an
// episode logs one WARNING with the address and the user name.
//
// The table keeps at most `max_entries` pairs (the least recently failed goes first), and a user
// name counts by its first 256 bytes, so a flood of user names cannot fill the memory.
//
// Threads: the console thread only (no lock).
#include <chrono>
#include <cstddef>
#include <list>
#include <map>
#include <string>
#include <utility>

namespace console {

class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t max_user_bytes = 256;

    struct Limits {
        int free_failures = 5;
        std::chrono::milliseconds first_delay{1000};
        std::chrono::milliseconds max_delay{16000};
        std::chrono::seconds forget_after{900};
        std::size_t max_entries = 10000;
    };

    LoginThrottle() = default;
    explicit LoginThrottle(Limits limits) : limits_(limits) {}

    // Counts one login attempt of `user` from `address` at `now` that `succeeded` or failed, and
    // answers how long its answer is to be held.
    std::chrono::milliseconds attempt(const std::string& address, const std::string& user,
                                      bool succeeded, Clock::time_point now);

    const Limits& limits() const { return limits_; }
    std::size_t size() const { return entries_.size(); }

private:
    using Key = std::pair<std::string, std::string>;  // address, user name
    struct Entry {
        int failures = 0;
        Clock::time_point last_failure;
        std::list<Key>::iterator place;  // in recent_
    };

    // The delay after `failures` failures.
    std::chrono::milliseconds delay_after(int failures) const;

    Limits limits_;
    std::map<Key, Entry> entries_;
    std::list<Key> recent_;  // least recently failed first
};

}  // namespace console

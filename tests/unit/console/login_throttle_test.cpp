#include "console/login_throttle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using console::LoginThrottle;
using std::chrono::milliseconds;
using std::chrono::seconds;

LoginThrottle::Limits limits() {
    LoginThrottle::Limits l;
    l.free_failures = 3;
    l.first_delay = milliseconds(100);
    l.max_delay = milliseconds(1000);
    l.forget_after = seconds(60);
    l.max_entries = 4;
    return l;
}

TEST(LoginThrottle, DelayGrowsPerAddressAndUserUpToItsBound) {
    LoginThrottle t(limits());
    const auto t0 = LoginThrottle::Clock::time_point{} + seconds(1000);
    std::vector<long> delays;
    for (int i = 0; i < 9; ++i)
        delays.push_back(t.attempt("10.0.0.1", "admin", false, t0 + seconds(i)).count());
    EXPECT_EQ(delays, (std::vector<long>{0, 0, 0, 100, 200, 400, 800, 1000, 1000}));
    // Another address, and another user name from the same address, are answered at once;
    // the right password from another address too.
    EXPECT_EQ(t.attempt("10.0.0.2", "admin", true, t0 + seconds(9)).count(), 0);
    EXPECT_EQ(t.attempt("10.0.0.2", "admin", false, t0 + seconds(9)).count(), 0);
    EXPECT_EQ(t.attempt("10.0.0.1", "other", false, t0 + seconds(9)).count(), 0);
    // The right password of a slowed pair is held like a failure, then ends the episode.
    EXPECT_EQ(t.attempt("10.0.0.1", "admin", true, t0 + seconds(10)).count(), 1000);
    EXPECT_EQ(t.attempt("10.0.0.1", "admin", false, t0 + seconds(11)).count(), 0);
    EXPECT_EQ(t.attempt("10.0.0.1", "admin", true, t0 + seconds(11)).count(), 0);
}

TEST(LoginThrottle, QuietTimeEndsAnEpisodeAndTheTableStaysBounded) {
    LoginThrottle t(limits());
    const auto t0 = LoginThrottle::Clock::time_point{} + seconds(1000);
    for (int i = 0; i < 5; ++i) t.attempt("10.0.0.1", "admin", false, t0);
    EXPECT_EQ(t.attempt("10.0.0.1", "admin", false, t0 + seconds(59)).count(), 400);
    EXPECT_EQ(t.attempt("10.0.0.1", "admin", false, t0 + seconds(59 + 60)).count(), 0);

    // Many user names: the least recently failed pairs go; a long name counts by its first
    // bytes.
    for (int i = 0; i < 100; ++i) t.attempt("10.0.0.9", "user" + std::to_string(i), false, t0);
    EXPECT_EQ(t.size(), 4u);
    const std::string long_name(LoginThrottle::max_user_bytes, 'x');
    for (int i = 0; i < 4; ++i) t.attempt("10.0.0.9", long_name + std::to_string(i), false, t0);
    EXPECT_EQ(t.attempt("10.0.0.9", long_name + "z", false, t0).count(), 200);
    EXPECT_EQ(t.size(), 4u);
}

}  // namespace

#include "engine/auth/login_throttle.h"

#include <gtest/gtest.h>

using namespace lumora::engine::auth;
using namespace std::chrono_literals;
using Outcome = LoginThrottle::Outcome;

namespace {
const auto t0 = LoginThrottle::Clock::time_point{} + 1000s;
}

TEST(LoginThrottle, FreeFailuresThenGrowingBoundedDelaysAndOneEpisode) {
    LoginThrottle t;
    for (int i = 0; i < LoginThrottle::kFreeFailures; ++i) {
        auto a = t.attempt("10.0.0.1", "dev", Outcome::failed, t0);
        EXPECT_EQ(a.delay, 0ms) << i;
        EXPECT_EQ(a.episode_begins, i == LoginThrottle::kFreeFailures - 1) << i;
    }
    // One after another, each answered before the next: the step doubles up to its bound.
    auto now = t0;
    std::chrono::milliseconds last{0};
    int episodes = 0;
    for (int i = 0; i < 12; ++i) {
        auto a = t.attempt("10.0.0.1", "dev", Outcome::failed, now);
        EXPECT_FALSE(a.refuse_now);
        episodes += a.episode_begins;
        EXPECT_GE(a.delay, last) << i;
        EXPECT_LE(a.delay, LoginThrottle::kMaxStep) << i;
        if (i < 3) {
            EXPECT_EQ(a.delay, LoginThrottle::kFirstStep * (1 << i)) << i;
        }
        last = a.delay;
        now += a.delay;
    }
    EXPECT_EQ(last, LoginThrottle::kMaxStep);
    EXPECT_EQ(episodes, 0);
}

TEST(LoginThrottle, OtherPairsAreNotSlowedAndRightPasswordEndsTheEpisode) {
    LoginThrottle t;
    for (int i = 0; i < LoginThrottle::kFreeFailures; ++i)
        t.attempt("10.0.0.1", "dev", Outcome::failed, t0);
    EXPECT_EQ(t.attempt("10.0.0.2", "dev", Outcome::accepted, t0).delay, 0ms);
    EXPECT_EQ(t.attempt("10.0.0.1", "other", Outcome::failed, t0).delay, 0ms);
    // The right password from the throttled pair waits like a wrong one (the time of the
    // answer tells nothing), then the pair starts afresh.
    EXPECT_EQ(t.attempt("10.0.0.1", "dev", Outcome::accepted, t0).delay, LoginThrottle::kFirstStep);
    EXPECT_EQ(t.attempt("10.0.0.1", "dev", Outcome::failed, t0 + 1s).delay, 0ms);
    // A client-id refusal neither counts nor ends anything.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(t.attempt("10.0.0.3", "x", Outcome::other, t0).delay, 0ms);
    EXPECT_EQ(t.tracked_pairs(), 2u);  // 10.0.0.1/dev (one failure) and 10.0.0.1/other
}

TEST(LoginThrottle, ParallelAttemptsAreSpacedAndTheQueueIsBounded) {
    LoginThrottle t;
    for (int i = 0; i < LoginThrottle::kFreeFailures; ++i)
        t.attempt("10.0.0.1", "dev", Outcome::failed, t0);
    // Many at the same moment: answers one after another, never two at once.
    std::chrono::milliseconds prev{0};
    int refused = 0, delayed = 0;
    for (int i = 0; i < 100; ++i) {
        auto a = t.attempt("10.0.0.1", "dev", Outcome::failed, t0);
        if (a.refuse_now) {
            ++refused;
            continue;
        }
        ++delayed;
        EXPECT_GT(a.delay, prev) << i;
        EXPECT_LE(a.delay, LoginThrottle::kMaxWait) << i;
        prev = a.delay;
    }
    EXPECT_GT(refused, 80);
    EXPECT_LT(delayed, 20);
    // Once the waiting answers are out, the pair is answered (after its step) again.
    auto a = t.attempt("10.0.0.1", "dev", Outcome::failed, t0 + LoginThrottle::kMaxWait);
    EXPECT_FALSE(a.refuse_now);
    EXPECT_GT(a.delay, 0ms);
}

TEST(LoginThrottle, ForgottenAfterQuietTimeAndBoundedInPairs) {
    LoginThrottle t;
    for (int i = 0; i < LoginThrottle::kFreeFailures; ++i)
        t.attempt("10.0.0.1", "dev", Outcome::failed, t0);
    auto later = t0 + LoginThrottle::kForgetAfter;
    auto a = t.attempt("10.0.0.1", "dev", Outcome::failed, later);
    EXPECT_EQ(a.delay, 0ms);
    EXPECT_FALSE(a.episode_begins);

    LoginThrottle many;
    for (std::size_t i = 0; i < LoginThrottle::kMaxPairs + 10; ++i)
        many.attempt("10.0.0.9", std::to_string(i), Outcome::failed, t0);
    EXPECT_EQ(many.tracked_pairs(), LoginThrottle::kMaxPairs);
}

/*
 * Tests the per-client publish counter, the per-customer data-rate limiter and the clamping of
 * configured server properties. The counter and the limiter keep one budget per key. The limiter
 * takes the current time as an argument, so its windows are driven here by fixed time points
 * instead of the real clock.
 */
#include "engine/limits/publish_limits.h"
#include "engine/limits/server_properties.h"

#include <gtest/gtest.h>

using namespace lumora::engine::limits;
using namespace std::chrono_literals;

TEST(PublishCounter, CountsPerClientUntilReset) {
    PublishCounter c(1, 3);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(c.try_publish("a"));
    EXPECT_FALSE(c.try_publish("a"));
    EXPECT_EQ(c.count("a"), 3);
    EXPECT_TRUE(c.try_publish("b"));  // each device has its own count
    // release gives back one publish and allows exactly one more; reset clears every client's
    // count.
    c.release("a");
    EXPECT_TRUE(c.try_publish("a"));
    EXPECT_FALSE(c.try_publish("a"));
    c.reset();
    EXPECT_EQ(c.count("a"), 0);
    EXPECT_TRUE(c.try_publish("a"));
}

TEST(PublishCounter, OffWithIntervalZeroAndStrictWithLimitZero) {
    PublishCounter off(0, 0);
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(off.try_publish("a"));
    PublishCounter none(2, 0);
    EXPECT_FALSE(none.try_publish("a"));
    none.configure(0, 0);
    EXPECT_TRUE(none.try_publish("a"));
}

TEST(DataRateLimiter, BudgetPerWindowDrivenByTheClock) {
    DataRateLimiter d;
    const auto t0 = Clock::time_point{} + 1000s;
    EXPECT_TRUE(d.try_send("cust", 1 << 30, t0));  // no limit set: everything passes
    // A 10-second window with a 100-byte budget, starting at t0: 60 and then 40 bytes fill it by
    // t0+5s. One more byte at t0+9s is refused while an empty send still passes, and at t0+10s a
    // fresh window opens.
    d.set_limit("cust", 10, 100, false);
    EXPECT_TRUE(d.try_send("cust", 60, t0));
    EXPECT_TRUE(d.try_send("cust", 40, t0 + 5s));
    EXPECT_FALSE(d.try_send("cust", 1, t0 + 9s));
    EXPECT_TRUE(d.try_send("cust", 0, t0 + 9s));
    EXPECT_TRUE(d.try_send("cust", 100, t0 + 10s));  // a new window
    EXPECT_FALSE(d.try_send("cust", 1, t0 + 19s));
    EXPECT_FALSE(d.try_send("cust", 101, t0 + 40s));  // larger than the whole budget
    EXPECT_TRUE(d.try_send("other", 1000, t0));       // another customer
    // A true last argument removes the limit instead of setting it.
    d.set_limit("cust", 10, 100, true);
    EXPECT_FALSE(d.has_limit("cust"));
    EXPECT_TRUE(d.try_send("cust", 1000, t0 + 41s));
}

TEST(DataRateLimiter, NewLimitStartsAFreshWindowAndIntervalZeroRemoves) {
    DataRateLimiter d;
    const auto t0 = Clock::time_point{} + 50s;
    d.set_limit("c", 60, 10, false);
    EXPECT_TRUE(d.try_send("c", 10, t0));
    EXPECT_FALSE(d.try_send("c", 1, t0 + 1s));
    d.set_limit("c", 60, 20, false);
    // The window started by the new limit does not count the 10 bytes sent under the old one, so
    // all 20 bytes fit.
    EXPECT_TRUE(d.try_send("c", 20, t0 + 2s));
    d.set_limit("c", 0, 20, false);
    EXPECT_FALSE(d.has_limit("c"));
}

TEST(ServerProperties, OutOfRangeSettingsAreBroughtIntoRange) {
    ServerPropertySettings s;
    s.session_expiry_interval = -5;
    s.server_receive_maximum = 0;
    s.maximum_qos = 7;
    s.server_maximum_packet_size = 0;
    s.server_topic_alias_maximum = 70000;
    s.server_keep_alive = -1;
    s.retain_available = 5;
    s.wildcard_subscription_available = 0;
    s.subscription_identifiers_available = -1;
    s.shared_subscription_available = 0;
    auto p = normalize_server_properties(s);
    // Worked clamps: -5 becomes 0, a receive maximum of 0 and a topic alias maximum of 70000
    // become 65535, QoS 7 becomes 2, a packet size of 0 becomes largest_mqtt_packet, and any
    // nonzero flag such as 5 or -1 becomes 1.
    EXPECT_EQ(p.session_expiry_interval, 0u);
    EXPECT_EQ(p.receive_maximum, 65535);
    EXPECT_EQ(p.maximum_qos, 2);
    EXPECT_EQ(p.maximum_packet_size, largest_mqtt_packet);
    EXPECT_EQ(p.topic_alias_maximum, 65535);
    EXPECT_EQ(p.server_keep_alive, 0);
    EXPECT_EQ(p.retain_available, 1);
    EXPECT_EQ(p.wildcard_subscription_available, 0);
    EXPECT_EQ(p.subscription_identifiers_available, 1);
    EXPECT_EQ(p.shared_subscription_available, 0);

    // Resetting to defaults keeps values from the first round out of the second.
    s = {};
    s.session_expiry_interval = 1ll << 40;
    s.server_receive_maximum = 70000;
    s.maximum_qos = -1;
    s.server_maximum_packet_size = 1ll << 40;
    s.server_keep_alive = 120;
    p = normalize_server_properties(s);
    EXPECT_EQ(p.session_expiry_interval, 0xFFFFFFFFu);
    EXPECT_EQ(p.receive_maximum, 65535);
    EXPECT_EQ(p.maximum_qos, 0);
    EXPECT_EQ(p.maximum_packet_size, largest_mqtt_packet);
    EXPECT_EQ(p.server_keep_alive, 120);
    // bounded_session_expiry keeps the smaller of the requested interval and the server's: 3600
    // under 0xFFFFFFFF, then 60.
    EXPECT_EQ(bounded_session_expiry(3600, p), 3600u);
    p.session_expiry_interval = 60;
    EXPECT_EQ(bounded_session_expiry(3600, p), 60u);
}

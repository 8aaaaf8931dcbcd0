/*
 * Checks that build_messages turns a Figures snapshot and a version text into ordered (topic,
 * payload) pairs for the broker's $SYS topics. The thirteen topics come in the order of
 * topic_names, and the dropped-publish count follows as a fourteenth. Time and uptime are cut to
 * whole seconds, and uptime is held at zero or above.
 */
#include "engine/systopics/systopics.h"

#include <gtest/gtest.h>

using namespace lumora::engine::systopics;

TEST(SysTopics, ThirteenListedTopicsThenTheDroppedCount) {
    Figures f;
    f.clients_connected = 3;
    f.clients_disconnected = 2;
    f.clients_total = 5;
    f.clients_maximum = 9;
    // This value is above 32 bits, so the expected "1234567890123" shows the count is printed in
    // full as a 64-bit number.
    f.messages_received = 1234567890123ull;
    f.messages_sent = 11;
    f.publish_received = 7;
    f.publish_sent = 8;
    f.publish_dropped = 12;
    f.retained_count = 4;
    f.subscriptions_count = 6;
    // Uptime is now minus start_time, 1700000100.5 − 1700000000.75 = 99.75, expected as "99"; the
    // time 1700000100.5 is expected as "1700000100". Both are cut, not rounded.
    f.start_time = 1700000000.75;
    f.now = 1700000100.5;
    auto m = build_messages(f, "Lumora 5.0");
    ASSERT_EQ(m.size(), 14u);
    const std::pair<std::string, std::string> expected[] = {
        {"$SYS/broker/clients/connected", "3"},
        {"$SYS/broker/clients/disconnected", "2"},
        {"$SYS/broker/clients/total", "5"},
        {"$SYS/broker/clients/maximum", "9"},
        {"$SYS/broker/messages/received", "1234567890123"},
        {"$SYS/broker/messages/sent", "11"},
        {"$SYS/broker/messages/publish/received", "7"},
        {"$SYS/broker/messages/publish/sent", "8"},
        {"$SYS/broker/messages/retained/count", "4"},
        {"$SYS/broker/subscriptions/count", "6"},
        {"$SYS/broker/time", "1700000100"},
        {"$SYS/broker/uptime", "99"},
        {"$SYS/broker/version", "Lumora 5.0"},
        {"$SYS/broker/messages/publish/dropped", "12"},
    };
    for (std::size_t i = 0; i < 14; ++i) EXPECT_EQ(m[i], expected[i]) << i;
    // Only the first 13 pairs are checked against topic_names; the dropped count at index 13 comes
    // after that list.
    for (std::size_t i = 0; i < 13; ++i) EXPECT_EQ(m[i].first, topic_names[i]) << i;
}

TEST(SysTopics, UptimeNeverNegative) {
    Figures f;
    f.start_time = 200;
    f.now = 100;
    // Index 11 is the uptime entry; start_time after now would give −100 seconds, which must show
    // as "0".
    EXPECT_EQ(build_messages(f, "v")[11].second, "0");
}

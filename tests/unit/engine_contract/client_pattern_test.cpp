#include "engine/auth/client_pattern.h"

#include <gtest/gtest.h>

#include <string>

using lumora::engine::auth::match_client_pattern;

TEST(ClientPattern, FullMatchWithDotAndStar) {
    struct Case {
        const char* pattern;
        const char* id;
        bool match;
    } cases[] = {
        {"*", "", true},
        {"*", "anything/at all", true},
        {"sensor", "sensor", true},
        {"sensor", "sensor1", false},  // a full match, not a search
        {"sensor", "xsensor", false},
        {"sensor.", "sensor1", true},
        {"sensor.", "sensor", false},
        {"sensor.", "sensor12", false},
        {"sensor*", "sensor", true},
        {"sensor*", "sensor-42", true},
        {"*-42", "sensor-42", true},
        {"*-42", "sensor-420", false},
        {"a*b*c", "abc", true},
        {"a*b*c", "aXXbYYc", true},
        {"a*b*c", "aXXbYY", false},
        {"a*b*c", "acb", false},
        {"..", "ab", true},
        {"..", "a", false},
        {"", "", true},
        {"", "a", false},
        {"**", "", true},
        {"*a", "bbbba", true},
        {"*a*", "bbb", false},
        // Every other character is literal: no character classes, anchors or escapes.
        {"dev[0-9]", "dev[0-9]", true},
        {"dev[0-9]", "dev5", false},
        {"^dev$", "^dev$", true},
        {"^dev$", "dev", false},
        {"a+", "aa", false},
        {"a+", "a+", true},
        {"a\\.b", "a\\xb", true},  // backslash is a literal, "." still any character
        {"a?b", "axb", false},
        {"CaSe", "case", false},
        // Characters are UTF-8 code points.
        {"g.t", "g\xc3\xa4t", true},
        {"\xc3\xa4*", "\xc3\xa4rger", true},
        {"\xc3\xa4", "a", false},
        {"x.y", "x\xffy", true},  // an invalid byte counts as one character
    };
    for (const auto& c : cases)
        EXPECT_EQ(match_client_pattern(c.pattern, c.id), c.match) << c.pattern << " ~ " << c.id;
}

TEST(ClientPattern, HostilePatternsStayCheap) {
    // A back-tracking matcher would need exponential time here; ours answers at once.
    std::string pattern;
    for (int i = 0; i < 200; ++i) pattern += "*a";
    pattern += "b";
    std::string id(5000, 'a');
    EXPECT_FALSE(match_client_pattern(pattern, id));
    EXPECT_TRUE(match_client_pattern(pattern, id + "b"));
}

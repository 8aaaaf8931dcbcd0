// Topic trie and single-filter matching: wildcards, $-topics, shared groups.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "engine/topic_tree.h"

using lumora::engine::topic_matches;
using lumora::engine::TopicTree;

// Each row is checked twice, by the single-filter matcher and by a trie holding only that filter,
// so the two must agree. Worked rows: "a/+" matches "a/" because an empty level still fills "+",
// "a/#" matches "a" because "#" also covers its parent level, and neither "#" nor "+/x" reaches a
// topic that starts with "$".
TEST(TopicMatch, Table) {
    struct Case {
        const char* filter;
        const char* topic;
        bool match;
    };
    const Case cases[] = {
        {"a/b", "a/b", true},
        {"a/b", "a/c", false},
        {"a/+", "a/b", true},
        {"a/+", "a/b/c", false},
        {"a/+", "a", false},
        {"a/+", "a/", true},
        {"a/#", "a", true},
        {"a/#", "a/b/c", true},
        {"#", "a/b", true},
        {"+/+", "/x", true},
        {"+", "", true},
        {"#", "$SYS/x", false},
        {"+/x", "$SYS/x", false},
        {"$SYS/#", "$SYS/x", true},
        {"$SYS/+", "$SYS/x", true},
        {"a/+/c", "a/b/c", true},
        {"a/+/c", "a/b/d", false},
        {"a//b", "a//b", true},
        {"a/b/#", "a/b", true},
        {"a/b/#", "a/bc", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(topic_matches(c.filter, c.topic), c.match) << c.filter << " ~ " << c.topic;
        // The trie agrees with the single matcher.
        TopicTree<std::string, int> t;
        // An empty group makes this a plain subscription, so a match reaches the first callback
        // and never the group callback.
        t.subscribe(c.filter, {}, "s", 1);
        int n = 0;
        t.match(
            c.topic, [&](const std::string&, int) { ++n; }, [&](const auto&) {});
        EXPECT_EQ(n, c.match ? 1 : 0) << c.filter << " ~ " << c.topic;
    }
}

TEST(TopicTree, SubscribeUnsubscribeAndGroups) {
    TopicTree<std::string, int> t;
    // subscribe returns true only when the same filter, group and key already held an entry, and
    // then it replaces the value; c1 is therefore counted once in the size of 4.
    EXPECT_FALSE(t.subscribe("a/+", {}, "c1", 1));
    EXPECT_TRUE(t.subscribe("a/+", {}, "c1", 2)) << "replaces";
    EXPECT_FALSE(t.subscribe("a/#", {}, "c2", 0));
    EXPECT_FALSE(t.subscribe("a/b", "g", "c3", 1));
    EXPECT_FALSE(t.subscribe("a/b", "g", "c4", 1));
    EXPECT_EQ(t.size(), 4u);
    std::set<std::string> plain;
    std::set<std::string> groups;
    // The group "g" is delivered once as a whole, with both members, and not once per member
    // through the plain callback.
    t.match(
        "a/b",
        [&](const std::string& k, int v) {
            plain.insert(k);
            if (k == "c1") {
                EXPECT_EQ(v, 2);
            }
        },
        [&](const auto& g) {
            groups.insert(g.name);
            EXPECT_EQ(g.members.size(), 2u);
        });
    EXPECT_EQ(plain, (std::set<std::string>{"c1", "c2"}));
    EXPECT_EQ(groups, (std::set<std::string>{"g"}));
    EXPECT_TRUE(t.unsubscribe("a/+", {}, "c1"));
    EXPECT_FALSE(t.unsubscribe("a/+", {}, "c1"));
    EXPECT_FALSE(t.unsubscribe("x/y", {}, "c1"));
    // Removing the last member of "g" removes the group too, so the second match sees no group.
    EXPECT_TRUE(t.unsubscribe("a/b", "g", "c3"));
    EXPECT_TRUE(t.unsubscribe("a/b", "g", "c4"));
    groups.clear();
    plain.clear();
    t.match(
        "a/b", [&](const std::string& k, int) { plain.insert(k); },
        [&](const auto& g) { groups.insert(g.name); });
    EXPECT_EQ(plain, (std::set<std::string>{"c2"}));
    EXPECT_TRUE(groups.empty());
    EXPECT_EQ(t.size(), 1u);
}

/*
 * Tests the topic-filter helpers and AclTable, which keeps rules keyed by client id or by
 * username, each with an allow or deny filter list for publish and another for subscribe. Filter
 * lists are parsed from comma-separated text. may_publish matches a concrete topic against the
 * publish list, while may_subscribe judges a whole filter: an allow list must cover it, and a deny
 * list refuses it if any deny filter overlaps it. A client-id rule wins over a username rule, and
 * a client with neither is refused.
 */
#include "engine/acl/topic_acl.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace lumora::engine::acl;

TEST(TopicFilters, ListParsingTrimsDropsEmptyAndRejectsInvalid) {
    std::vector<std::string> out;
    // Each entry is trimmed of spaces, and empty entries between commas are dropped; the call
    // replaces the contents of out.
    ASSERT_TRUE(parse_filter_list(" a/b , c/+/d,,#  ", out));
    EXPECT_EQ(out, (std::vector<std::string>{"a/b", "c/+/d", "#"}));
    ASSERT_TRUE(parse_filter_list("", out));
    EXPECT_TRUE(out.empty());
    ASSERT_TRUE(parse_filter_list(" , ", out));
    EXPECT_TRUE(out.empty());
    // "#" may only stand as a whole last level and "+" only as a whole level; one bad entry fails
    // the whole list, as "ok,a/#/b" shows.
    for (const char* bad : {"a/#/b", "a#", "a/b+", "+a", "ok,a/#/b"})
        EXPECT_FALSE(parse_filter_list(bad, out)) << bad;
}

// matches treats b as a concrete topic, covers asks whether every topic matched by b is matched by
// a, and overlap asks whether some topic could match both.
TEST(TopicFilters, MatchCoverAndOverlap) {
    struct Case {
        const char *a, *b;
        bool matches, covers,
            overlap;  // filter_matches(a, b as topic), filter_covers(a, b), filters_overlap(a, b)
    } cases[] = {
        {"a/b", "a/b", true, true, true},
        {"a/b", "a/c", false, false, false},
        {"a/+", "a/b", true, true, true},
        {"a/+", "a/+", true, true, true},
        {"a/#", "a", true, true, true},  // "#" also matches the parent level
        {"a/#", "a/b/c", true, true, true},
        {"a/#", "a/+/c", true, true, true},
        {"#", "$SYS/broker/time", true, true, true},  // rule filters also match "$" topics
        {"+/b", "$x/b", true, true, true},
        {"a/b", "a/+", false, false, true},
        {"a/b", "#", false, false, true},
        {"a/b/c", "a/b", false, false, false},
        {"a/b", "a/b/c", false, false, false},
        {"+", "a/b", false, false, false},
        {"a/+/c", "a/b/+", false, false, true},
        {"a//b", "a//b", true, true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(filter_matches(c.a, c.b), c.matches) << c.a << " matches " << c.b;
        EXPECT_EQ(filter_covers(c.a, c.b), c.covers) << c.a << " covers " << c.b;
        EXPECT_EQ(filters_overlap(c.a, c.b), c.overlap) << c.a << " overlaps " << c.b;
        // Overlap must give the same answer both ways round, so each case is also checked with its
        // arguments swapped.
        EXPECT_EQ(filters_overlap(c.b, c.a), c.overlap) << c.b << " overlaps " << c.a;
    }
    // "a/+" does not cover "a/#", because "a/#" also matches "a" and "a/x/y"; they still overlap,
    // since "a/x" matches both.
    EXPECT_FALSE(filter_covers("a/+", "a/#"));
    EXPECT_TRUE(filters_overlap("a/+", "a/#"));
}

TEST(TopicAcl, AllowAndDenyListsForPublishAndSubscribe) {
    AclTable t;
    // The arguments are: keyed by client id, name, publish list is an allow list, publish filters,
    // subscribe list is an allow list, subscribe filters. Here dev1 may publish only under its
    // allow list and may subscribe to anything the deny list "secret/#" does not touch.
    ASSERT_TRUE(t.update(true, "dev1", true, "sensors/dev1/#, cmd/+", false, "secret/#"));
    struct Pub {
        const char* topic;
        bool ok;
    } pubs[] = {{"sensors/dev1/temp", true},  {"sensors/dev1", true},
                {"sensors/dev2/temp", false}, {"cmd/x", true},
                {"cmd/x/y", false},           {"other", false}};
    for (const auto& p : pubs) EXPECT_EQ(t.may_publish("dev1", "", p.topic), p.ok) << p.topic;
    struct Sub {
        const char* filter;
        bool ok;
    } subs[] = {{"public/#", true},
                {"secret/a", false},
                {"secret/#", false},
                {"#", false},
                {"+/a", false},
                {"$share/g/secret/x", false},
                {"$share/g/public/x", true},
                {"secretive", true}};
    // "#" and "+/a" are refused because they overlap "secret/#". "$share/g/..." is judged by the
    // filter after the share group, so "secret/x" is refused and "public/x" allowed. "secretive"
    // is a different first level, so it is allowed.
    for (const auto& s : subs) EXPECT_EQ(t.may_subscribe("dev1", "", s.filter), s.ok) << s.filter;
}

TEST(TopicAcl, AllowListForSubscribeNeedsACoveringFilter) {
    AclTable t;
    // A username rule with an empty publish deny list and a subscribe allow list of "a/#" and
    // "b/+".
    ASSERT_TRUE(t.update(false, "alice", false, "", true, "a/#,b/+"));
    for (auto [f, ok] : std::vector<std::pair<const char*, bool>>{{"a/#", true},
                                                                  {"a/x/y", true},
                                                                  {"b/x", true},
                                                                  {"b/#", false},
                                                                  {"#", false},
                                                                  {"+/x", false}})
        EXPECT_EQ(t.may_subscribe("any", "alice", f), ok) << f;
    // A deny list with no filters denies nothing.
    EXPECT_TRUE(t.may_publish("any", "alice", "whatever/topic"));
}

TEST(TopicAcl, ClientIdRuleWinsAndUnknownClientsAreRefused) {
    AclTable t;
    // alice may publish and subscribe anywhere, while the client id "locked" may use only
    // "only/this".
    ASSERT_TRUE(t.update(false, "alice", true, "#", true, "#"));
    ASSERT_TRUE(t.update(true, "locked", true, "only/this", true, "only/this"));
    EXPECT_TRUE(t.may_publish("free", "alice", "x/y"));
    EXPECT_FALSE(t.may_publish("locked", "alice", "x/y"));  // client-id rule, not the user's
    EXPECT_TRUE(t.may_publish("locked", "alice", "only/this"));
    EXPECT_FALSE(t.may_publish("stranger", "", "x/y"));  // no rule at all: fail closed
    EXPECT_FALSE(t.may_subscribe("stranger", "bob", "x/y"));
    EXPECT_EQ(t.rule_for("stranger", ""), nullptr);

    // remove returns true only when a rule existed, so the second removal of the same key gives
    // false.
    EXPECT_TRUE(t.remove(true, "locked"));
    EXPECT_FALSE(t.remove(true, "locked"));
    // With the client-id rule gone, the username rule for alice applies to the "locked" client.
    EXPECT_TRUE(t.may_publish("locked", "alice", "x/y"));  // falls back to the user's rule
    EXPECT_TRUE(t.remove(false, "alice"));
    EXPECT_FALSE(t.may_publish("locked", "alice", "x/y"));
}

TEST(TopicAcl, InvalidUpdateLeavesTheOldRule) {
    AclTable t;
    ASSERT_TRUE(t.update(true, "dev", true, "a", true, "a"));
    // A list with an invalid filter is refused as a whole, and the existing rule for "dev" must
    // stay in force.
    EXPECT_FALSE(t.update(true, "dev", true, "b/#/c", true, "#"));
    // An empty name is refused, even with valid lists.
    EXPECT_FALSE(t.update(true, "", true, "#", true, "#"));
    EXPECT_TRUE(t.may_publish("dev", "", "a"));
    EXPECT_FALSE(t.may_publish("dev", "", "b"));
}

// Three writers keep adding and removing their own rules while a reader checks an unrelated rule;
// the reader must never see the "steady" rule missing or wrong.
TEST(TopicAcl, ConcurrentUpdatesAndChecks) {
    AclTable t;
    ASSERT_TRUE(t.update(true, "steady", true, "#", true, "#"));
    std::vector<std::thread> threads;
    for (int w = 0; w < 3; ++w)
        threads.emplace_back([&t, w] {
            for (int i = 0; i < 1000; ++i) {
                auto name = fmt::format("c{}", w);
                // Every third pass removes the writer's rule; the other passes set it again, with
                // the publish list switching between allow (even i) and deny (odd i).
                if (i % 3 == 2)
                    t.remove(true, name);
                else
                    t.update(true, name, i % 2 == 0, "x/#", true, "#");
            }
        });
    bool ok = true;
    threads.emplace_back([&] {
        // Once ok turns false, the && skips later checks, so a single wrong answer is enough to
        // fail.
        for (int i = 0; i < 3000; ++i) ok = ok && t.may_publish("steady", "", "any/topic");
    });
    for (auto& th : threads) th.join();
    EXPECT_TRUE(ok);
}

/*
 * Checks live::match_filter_topic against a table of filter/topic pairs, with 1 for a match and 0
 * for none.
 */
#include <gtest/gtest.h>

#include "live/topic_match.h"

namespace {

struct Case {
    const char* filter;
    const char* topic;
    int expected;
};

// '#' and '+' are wildcards only as a whole level, so "a+" and "a/#/c" match only themselves; '+'
// matches an empty level; "a/#" also matches "a".
const Case cases[] = {
    {"#", "a/b", 1},
    {"#", "", 1},
    {"#", "$SYS/broker/time", 1},
    {"a/#", "a", 1},
    {"a/#", "a/", 1},
    {"a/#", "a/b", 1},
    {"a/#", "a/b/c", 1},
    {"a/#", "ab", 0},
    {"a/#", "b", 0},
    {"/#", "/a", 1},
    {"/#", "a", 1},
    {"/#", "ab/c", 1},
    {"/#", "", 1},
    {"+", "a", 1},
    {"+", "", 1},
    {"+", "a/b", 0},
    {"+", "/", 0},
    {"+/b", "a/b", 1},
    {"+/b", "/b", 1},
    {"+/b", "a/c", 0},
    {"+/b", "a/b/c", 0},
    {"+/+", "a/b", 1},
    {"+/+", "/", 1},
    {"+/+", "a", 0},
    {"a/+", "a/b", 1},
    {"a/+", "a/", 1},
    {"a/+", "a", 0},
    {"a/+", "a/b/c", 0},
    {"a/+/c", "a/b/c", 1},
    {"a/+/c", "a//c", 1},
    {"a/+/#", "a/b", 1},
    {"a/+/#", "a/b/c/d", 1},
    {"a/+/#", "a", 0},
    {"a/b", "a/b/c", 0},
    {"a/b/c", "a/b", 0},
    {"a+", "a+", 1},
    {"a+", "ab", 0},
    {"a/#/c", "a/#/c", 1},
    {"a/#/c", "a/b/c", 0},
    {"", "", 1},
    {"", "a", 0},
};

// Each failure message names the filter and topic of the failing row.
TEST(MatchFilterTopic, Table) {
    for (const auto& c : cases)
        EXPECT_EQ(live::match_filter_topic(c.filter, c.topic), c.expected)
            << "filter '" << c.filter << "' topic '" << c.topic << "'";
}

}  // namespace

// The check of a rule before it is stored, and the load refusing what it refuses.
#include <gtest/gtest.h>

#include "rules/rule_check.h"
#include "rules/rule_engine.h"

namespace {

// Tests rule_refusal over a table of condition text, action text and type text, where a case
// counts as stored exactly when no refusal reason comes back. The cases cover known and unknown
// spellings of the type, texts that are not JSON objects, missing keys, non-string values, and a
// word given to a numeric type.
TEST(RuleCheck, Table) {
    const std::string one = R"({"publisher": "dev", "publishedtopic": "t"})";
    const std::string any = R"({"publishedtopic": "t", "publishedmsg": "5"})";
    const std::string act = R"({"forwardingtopic": "out", "forwardingmsg": "hi"})";
    struct Case {
        std::string condition, action, type;
        bool stored;
    };
    // The word "warm" is refused under type 5 but stored under type 4, so whether the condition
    // value must be a number depends on the type.
    const std::vector<Case> table{
        {one, act, "1", true},
        {one, act, "2", true},
        {any, act, "3", true},
        {any, act, "5", true},
        {R"({"publishedtopic": "t", "publishedmsg": "warm"})", act, "5", false},  // not a number
        {R"({"publishedtopic": "t", "publishedmsg": "warm"})", act, "4", true},
        {one, act, "99", false},  // no such type
        {one, act, "x", false},
        {one, act, "", false},
        {one, act, " 1", false},
        {"[1]", act, "1", false},  // not objects
        {one, "not json", "1", false},
        {R"({"publishedtopic": "t"})", act, "1", false},                  // key missing
        {R"({"publisher": 7, "publishedtopic": "t"})", act, "1", false},  // not a string
        {one, R"({"forwardingtopic": "out", "forwardingmsg": null})", "1", false},
    };
    for (const auto& c : table)
        EXPECT_EQ(!rules::rule_refusal(c.condition, c.action, c.type).has_value(), c.stored)
            << c.condition << " " << c.action << " " << c.type;
    // value_or("") turns an unexpected acceptance into an empty text, so find returns npos and the
    // expectation fails instead of throwing.
    EXPECT_NE(rules::rule_refusal(one, act, "99").value_or("").find("no such rule type 99"),
              std::string::npos);
}

}  // namespace

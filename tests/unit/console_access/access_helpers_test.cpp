// The texts the credential and access-rule handlers read before anything is stored: client-id
// pattern lists, topic lists and their check, access words, and the list text of the REST
// messages.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "console/access_handlers.h"

namespace {

using console::access::access_word;
using console::access::pattern_list_without_blanks;
using console::access::quoted_list;
using console::access::topic_list;
using console::access::valid_topic_list;
using Patterns = std::vector<std::string>;

// Items are split at commas and trimmed. Empty items are dropped, and so is any item with an inner
// space or tab: "a\tb,c" keeps only "c", and "dev 1,x y" keeps nothing.
TEST(PatternList, SplitsStripsAndDropsEmptyItemsAndItemsWithBlanks) {
    struct Case {
        const char* text;
        Patterns patterns;
    };
    const Case cases[] = {
        {"a1, b2,,c3", {"a1", "b2", "c3"}},
        {"", {}},
        {" , ,", {}},
        {"dev 1,x y", {}},
        {"bad id", {}},
        {" dev.*\t, *", {"dev.*", "*"}},
        {"a\tb,c", {"c"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pattern_list_without_blanks(c.text), c.patterns) << c.text;
}

TEST(PatternList, RestMessageListText) {
    // Items are single-quoted, joined by ", " and put in brackets; an empty list gives "[]".
    EXPECT_EQ(quoted_list({"dev1", "dev2"}), "['dev1', 'dev2']");
    EXPECT_EQ(quoted_list({"*"}), "['*']");
    EXPECT_EQ(quoted_list({}), "[]");
}

TEST(TopicList, NormalFormAndFilterCheck) {
    struct Case {
        const char* text;
        const char* normal;
        bool valid;
    };
    // topic_list trims items, drops empty ones and joins the rest with commas, and an input with
    // no items becomes "#". '#' is valid only as a whole last level and '+' only as a whole level.
    // One bad filter makes the whole list invalid.
    const Case cases[] = {
        {"", "#", true},
        {" , ", "#", true},
        {" t/1 ,, t/2", "t/1,t/2", true},
        {"a/+/c, #", "a/+/c,#", true},
        {"+", "+", true},
        {"$SYS/#", "$SYS/#", true},
        {"a/#/b", "a/#/b", false},
        {"a+", "a+", false},
        {"a/b#", "a/b#", false},
        {"ok, bad/#/x", "ok,bad/#/x", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(topic_list(c.text), c.normal) << c.text;
        EXPECT_EQ(valid_topic_list(topic_list(c.text)), c.valid) << c.text;
    }
    // A NUL byte inside a topic makes the list invalid.
    EXPECT_FALSE(valid_topic_list(std::string("a\0b", 3)));
}

TEST(AccessWord, AllowAndDenyInAnyCaseOnly) {
    EXPECT_EQ(access_word("allow"), 1);
    EXPECT_EQ(access_word("ALLOW"), 1);
    EXPECT_EQ(access_word("Deny"), 0);
    // Only the whole words count, in any case: allow gives 1 and deny gives 0. A leading blank, a
    // longer word, or a digit gives no value.
    for (const char* other : {"block", "", "allowed", " deny", "0", "1"})
        EXPECT_EQ(access_word(other), std::nullopt) << other;
}

}  // namespace

// What counts as a number in rule values and payloads.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>

#include "rules/rule_number.h"

namespace {

using rules::parse_number;

// Blanks around the number are allowed. An exponent that overflows gives ±infinity and one that
// underflows gives 0. The infinity words match in any letter case. "-0" passes because -0.0 ==
// 0.0.
TEST(RuleNumber, SpellingsThatAreNumbers) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* text;
        double value;
    } cases[] = {
        {"10", 10},        {" 10 ", 10},  {"\t10.0\n", 10}, {"1e1", 10},         {" 1E1 ", 10},
        {"+5", 5},         {"-5", -5},    {"5.", 5},        {".5", 0.5},         {"-.5e-1", -0.05},
        {"2.5E+3", 2500},  {"007", 7},    {"0", 0},         {"-0", 0},           {"1e999", inf},
        {"-1e999", -inf},  {"1e-999", 0}, {"inf", inf},     {"-Infinity", -inf}, {"+INF", inf},
        {"iNfInItY", inf},
    };
    for (const auto& c : cases) {
        auto v = parse_number(c.text);
        // ASSERT stops the loop at the first text that fails to parse, so later cases are not
        // reported after it.
        ASSERT_TRUE(v) << '"' << c.text << '"';
        EXPECT_EQ(*v, c.value) << '"' << c.text << '"';
    }
    // NaN is checked with `isnan`, since NaN never compares equal to itself.
    for (const char* nan : {"nan", "NaN", "-NAN", " nan "}) {
        auto v = parse_number(nan);
        ASSERT_TRUE(v) << nan;
        EXPECT_TRUE(std::isnan(*v)) << nan;
    }
}

// Inner blanks, trailing characters, a lone sign or exponent, hex, digit separators, commas,
// partial words, a NaN payload, non-ASCII symbols and digits, and control characters are all
// refused.
TEST(RuleNumber, SpellingsThatAreNot) {
    for (const char* text : {"",    " ",     "abc", "10a",     "1 0",    "1e",   "1e+",    "e5",
                             ".",   "+",     "-",   "+-1",     "--1",    "0x10", "0x1p3",  "1_000",
                             "1,5", "1,000", "in",  "infinit", "nan(1)", "∞",    "10\x01", "٣"})
        EXPECT_FALSE(parse_number(text)) << '"' << text << '"';
}

TEST(RuleNumber, TheDecimalMarkIsAlwaysAPoint) {
    // A process locale with a decimal comma must not change what a payload means.
    const char* old = std::setlocale(LC_NUMERIC, nullptr);
    // The name is copied because the pointer `setlocale` returns can be overwritten by the next
    // call.
    const std::string saved = old ? old : "C";
    // The test is skipped where this locale is not installed.
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) GTEST_SKIP() << "no de_DE locale";
    EXPECT_EQ(parse_number("1.5"), 1.5);
    EXPECT_FALSE(parse_number("1,5"));
    // Runs even when an EXPECT above failed, since EXPECT does not return; the process locale is
    // restored for later tests.
    std::setlocale(LC_NUMERIC, saved.c_str());
}

}  // namespace

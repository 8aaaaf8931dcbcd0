/*
 * Checks that base::json_object, given a list of members, produces exactly the text that
 * nlohmann's ordered_json dump gives for the same object. Members are plain values,
 * JsonMember::utf8 for text, or JsonMember::raw for an already serialized JSON value placed as is.
 * Because ordered_json keeps insertion order, the comparison also checks member order. Text that
 * is not valid UTF-8 must fail with the library's own type_error.
 */
#include "base/json_members.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

namespace {

using namespace std::string_literals;
using base::JsonMember;
using ordered_json = nlohmann::ordered_json;

// Every kind of member comes out as the library writes the same object: strings with every
// escape, numbers at their edges (the library's float form), raw JSON values, member order.
TEST(JsonMembers, WritesWhatTheLibraryWrites) {
    std::string controls;
    // Every byte from 0x00 to 0x1f, each of which JSON output must escape.
    for (int b = 0; b < 0x20; ++b) controls += static_cast<char>(b);
    for (const std::string& text : {""s, "plain"s, controls, "q\"uo\\te/\x7f"s,
                                    "caf\xc3\xa9 \xf0\x9f\x98\x80"s, std::string(5000, 'y')}) {
        ordered_json expected;
        expected["a"] = text;
        expected["k\"\n"] = 1;
        expected["utf8"] = text;
        EXPECT_EQ(base::json_object({{"a", text}, {"k\"\n", 1}, JsonMember::utf8("utf8", text)}),
                  expected.dump());
    }
    // Edge values, NaN and infinity included, are compared against whatever form the library
    // writes for them.
    for (double x : {0.0, -0.0, 1.0, 0.1, 1702745599.125, 1e16, 1e-5, -123456789.5e200,
                     std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(),
                     std::nan(""), std::numeric_limits<double>::infinity()}) {
        EXPECT_EQ(base::json_object({{"x", x}}), ordered_json({{"x", x}}).dump()) << x;
    }
    for (std::int64_t n :
         {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min(),
          std::numeric_limits<std::int64_t>::max()}) {
        EXPECT_EQ(base::json_object({{"n", n}}), ordered_json({{"n", n}}).dump()) << n;
    }
    const ordered_json list = ordered_json::array({"c1", 2, ordered_json::object()});
    ordered_json expected;
    expected["z"] = "first";
    expected["list"] = list;
    expected["a"] = -7;
    EXPECT_EQ(base::json_object({{"z", "first"}, JsonMember::raw("list", list.dump()), {"a", -7}}),
              expected.dump());
    EXPECT_EQ(base::json_object({}), ordered_json::object().dump());
}

TEST(JsonMembers, TextThatIsNotUtf8FailsAsInTheLibrary) {
    // Bad text throws even when an earlier member is valid.
    EXPECT_THROW(base::json_object({{"ok", "x"}, {"bad", "\xff"}}), nlohmann::json::type_error);
    EXPECT_THROW(base::json_object({{"bad", "\xed\xa0\x80"}}), nlohmann::json::type_error);
}

}  // namespace

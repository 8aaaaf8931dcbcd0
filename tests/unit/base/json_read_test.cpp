// The bounded JSON reader: what it reads equals nlohmann's own parse, and nesting beyond the
// bound is refused before it is built, for arrays, objects and their mixtures.
#include "base/json_read.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// `depth` arrays or objects, one inside the other, around `core`.
std::string nested(std::size_t depth, bool objects, const std::string& core = "1") {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += objects ? "{\"k\":" : "[";
    text += core;
    for (std::size_t i = 0; i < depth; ++i) text += objects ? "}" : "]";
    return text;
}

TEST(JsonRead, ReadsWhatTheLibraryReads) {
    // Duplicate keys keep their first place and their last value, as in the library's parse.
    for (const std::string text :
         {"{\"b\":1,\"a\":[true,null,\"x\"],\"b\":2}", "  [1.5e3, -0, \"\\u00e9\"]  ", "\"t\"",
          "{}", "[]", "18446744073709551615"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(base::parse_json<ordered_json>(text), ordered_json::parse(text));
        EXPECT_EQ(base::parse_json<json>(text), json::parse(text));
        EXPECT_EQ(base::parse_json<ordered_json>(text).dump(), ordered_json::parse(text).dump());
    }
}

TEST(JsonRead, NotJsonThrowsTheParseErrorOrIsDiscarded) {
    for (const std::string text : {"", "{", "[1,]", "{\"a\":1} x", "tru", "{\"a\" 1}"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(base::parse_json<ordered_json>(text), json::parse_error);
        EXPECT_TRUE(base::parse_json<ordered_json>(text, false).is_discarded());
        EXPECT_FALSE(base::json_too_deep(text));
    }
}

TEST(JsonRead, DepthAtTheBoundIsReadOneMoreIsRefused) {
    const std::size_t bound = base::kMaxJsonDepth;
    for (bool objects : {false, true}) {
        SCOPED_TRACE(objects ? "objects" : "arrays");
        const std::string at_bound = nested(bound, objects);
        EXPECT_EQ(base::parse_json<ordered_json>(at_bound), ordered_json::parse(at_bound));
        EXPECT_FALSE(base::json_too_deep(at_bound));

        for (const std::size_t depth : {bound + 1, std::size_t{60000}}) {
            const std::string deep = nested(depth, objects);
            EXPECT_THROW(base::parse_json<ordered_json>(deep), base::JsonTooDeep);
            EXPECT_THROW(base::parse_json<json>(deep), base::JsonTooDeep);
            EXPECT_TRUE(base::parse_json<json>(deep, false).is_discarded());
            EXPECT_TRUE(base::json_too_deep(deep));
        }
    }
    // Depth counts nesting, not containers side by side; mixtures count every level.
    std::string wide = "[";
    for (std::size_t i = 0; i < 2 * bound; ++i) wide += nested(bound - 1, i % 2 == 0) + ",";
    wide += "0]";
    EXPECT_FALSE(base::json_too_deep(wide));
    EXPECT_EQ(base::parse_json<json>(wide).size(), 2 * bound + 1);
    const std::string mixed = nested(bound / 2, true, nested(bound / 2 + 1, false));
    EXPECT_THROW(base::parse_json<json>(mixed), base::JsonTooDeep);
    // A text cut short inside a deep nesting is too deep as soon as the bound is passed.
    EXPECT_TRUE(base::json_too_deep(std::string(bound + 1, '[')));
    EXPECT_FALSE(base::json_too_deep(std::string(bound, '[')));
}

}  // namespace

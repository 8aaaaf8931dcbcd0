// The payload literal grammar as a table: accepted payloads with their JSON, refused payloads,
// key paths, and nesting far past the limit without a crash.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "console_queries/payload_literal.h"

namespace {

using console_queries::getJsonKeys;
using console_queries::literal_json;
using console_queries::read_literal;

// An accepted payload becomes its dumped JSON text, and a refused one becomes nullopt, so one
// table column can state both outcomes.
std::optional<std::string> json_of(const std::string& payload) {
    auto v = read_literal(payload);
    if (!v) return std::nullopt;
    return console_queries::dump(literal_json(*v));
}

// Rows pair a payload with its JSON or nullopt for a refusal; in the map rows a repeated key keeps
// its first place and takes the last value, and True collides with 1, so {1: 'a', ..., True: 'c'}
// gives "1":"c".
TEST(PayloadLiteral, GrammarTable) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> table{
        // integers
        {"42", "42"},
        {" \t42", "42"},
        {"42 \n\r\t", "42"},
        {"\n42", std::nullopt},
        {"0", "0"},
        {"000", "0"},
        {"007", std::nullopt},
        {"-5", "-5"},
        {"+5", "5"},
        {"- 5", "-5"},
        {"-0", "0"},
        {"--5", std::nullopt},
        {"+-5", std::nullopt},
        {"123456789012345678901", "1.2345678901234568e+20"},
        // beyond a double's range: the digits as written, not a failure
        {std::string(400, '4'), '"' + std::string(400, '4') + '"'},
        {"-" + std::string(400, '9'), "\"-" + std::string(400, '9') + '"'},
        // decimals keep their point
        {"21.5", "21.5"},
        {"1.", "1.0"},
        {".5", "0.5"},
        {"01.5", "1.5"},
        {"1.10", "1.1"},
        {"1e3", "1000.0"},
        {"1E-2", "0.01"},
        {"1.e3", "1000.0"},
        {"-0.0", "-0.0"},
        {"1e-999", "0.0"},
        {"1e999", std::nullopt},
        {"1e", std::nullopt},
        {".", std::nullopt},
        {"1.2.3", std::nullopt},
        {"0x10", std::nullopt},
        {"1_000", std::nullopt},
        {"1j", std::nullopt},
        {"1 + 2", std::nullopt},
        // texts
        {"'a'", R"("a")"},
        {R"("a")", R"("a")"},
        {R"('a' "b")", R"("ab")"},
        {R"('a''b')", R"("ab")"},
        {R"('it\'s')", R"("it's")"},
        {R"('\n\t\\')", R"("\n\t\\")"},
        {R"('\x41\101')", R"("AA")"},
        {R"('\u00e9')", "\"\xc3\xa9\""},
        {R"('\U0001F600')", "\"\xf0\x9f\x98\x80\""},
        {R"('\ud83d\ude00')", "\"\xf0\x9f\x98\x80\""},
        {R"('\d')", R"("\\d")"},
        {"'\xc3\xa9t\xc3\xa9'", "\"\xc3\xa9t\xc3\xa9\""},
        {"'a", std::nullopt},
        {"'a\nb'", std::nullopt},
        {"b'a'", std::nullopt},
        {R"('\N{DASH}')", std::nullopt},
        {R"('\x4')", std::nullopt},
        // words
        {"True", "true"},
        {"False", "false"},
        {"None", "null"},
        {"true", std::nullopt},
        {"false", std::nullopt},
        {"null", std::nullopt},
        {"hello", std::nullopt},
        {"Truex", std::nullopt},
        {"set()", std::nullopt},
        {"", std::nullopt},
        {"  ", std::nullopt},
        // lists
        {"[1, 'a', None]", R"([1,"a",null])"},
        {"[]", "[]"},
        {"[1,]", "[1]"},
        {"[\n1,\n2\n]", "[1,2]"},
        {"[,]", std::nullopt},
        {"[1 2]", std::nullopt},
        {"[1", std::nullopt},
        {"(1, 2)", "[1,2]"},
        {"(1,)", "[1]"},
        {"()", "[]"},
        {"(1)", "1"},
        {"((1))", "1"},
        {"1, 2", "[1,2]"},
        {"1,", "[1]"},
        {"(1), 2", "[1,2]"},
        {"[1][0]", std::nullopt},
        {"1,\n2", std::nullopt},
        // maps
        {"{}", "{}"},
        {R"({"t": 21.5, "h": 40, "n": {"x": [1, 2]}})", R"({"t":21.5,"h":40,"n":{"x":[1,2]}})"},
        {"{'a': 1, 'a': 2, 'b': 3}", R"({"a":2,"b":3})"},
        {"{1: 'a', 2.5: 'b', True: 'c', None: 'd', False: 'e'}",
         R"({"1":"c","2.5":"b","null":"d","false":"e"})"},
        {"{'a': 1,}", R"({"a":1})"},
        {R"({"a": true})", std::nullopt},
        {R"({"a": null})", std::nullopt},
        {"{1, 2}", std::nullopt},
        {"{(1, 2): 3}", std::nullopt},
        {"{[1]: 2}", std::nullopt},
        {"{'a' 1}", std::nullopt},
        {"{'a': }", std::nullopt},
    };
    // The payload streamed with a failure names the row that failed.
    for (const auto& [payload, expected] : table) EXPECT_EQ(json_of(payload), expected) << payload;
}

// Nesting is read up to the limit and refused beyond it, however deep the payload goes.
TEST(PayloadLiteral, DeepNesting) {
    // kMaxDepth levels are accepted and one level more is refused, whether the levels are lists,
    // tuples or maps.
    const int limit = console_queries::kMaxDepth;
    // Builds depth openers followed by as many closers; for example depth 2 with '[' gives "[[]]".
    auto nested = [](int depth, char open, char close) {
        return std::string(depth, open) + std::string(depth, close);
    };
    EXPECT_TRUE(read_literal(nested(limit, '[', ']')));
    EXPECT_FALSE(read_literal(nested(limit + 1, '[', ']')));
    EXPECT_FALSE(read_literal(nested(limit + 1, '(', ')')));
    std::string maps;
    // Builds limit+1 maps, each holding the next under key 'a', so the innermost 1 lies one level
    // past the limit.
    for (int i = 0; i <= limit; ++i) maps += "{'a': ";
    maps += "1" + std::string(limit + 1, '}');
    EXPECT_FALSE(read_literal(maps));
    // Runs of 2^20 openers that are never closed must be refused, and must not crash; for lists
    // the reason written to why must say the input is too deep.
    std::string why;
    EXPECT_FALSE(read_literal(std::string(1 << 20, '['), &why));
    EXPECT_NE(why.find("deep"), std::string::npos) << why;
    EXPECT_FALSE(read_literal(std::string(1 << 20, '(')));
    EXPECT_FALSE(read_literal(std::string(1 << 20, '{')));
}

TEST(PayloadLiteral, KeyPaths) {
    // Collects the dotted paths of a map's values, starting from an empty prefix.
    auto paths = [](const std::string& payload) {
        std::vector<std::string> out;
        getJsonKeys(*read_literal(payload), "", out);
        return out;
    };
    // A list ends its path ("f" is listed but not entered), a nested map adds its keys after a
    // dot, and an empty map adds nothing, as "g" shows.
    EXPECT_EQ(paths("{'a': 1, 'b': {'c': 'x', 'd': {'e': 2}}, 'f': [1], 'g': {}}"),
              (std::vector<std::string>{"a", "b.c", "b.d.e", "f"}));
    EXPECT_EQ(paths("{}"), std::vector<std::string>{});
    // A key that is not a text throws, both at the top level and when nested.
    EXPECT_THROW(paths("{'a': {1: 2}}"), std::invalid_argument);
    EXPECT_THROW(paths("{2: 'x'}"), std::invalid_argument);

    // The map holds a nested 'a' with 'b' and also a literal key "a.b"; follow_path("a.b") reaches
    // the nested 5, not the 9.
    const auto v = *read_literal("{'a': {'b': 5, 1: 'one'}, 'l': [1], 'a.b': 9}");
    EXPECT_EQ(literal_json(*console_queries::follow_path(v, "a.b")), 5);
    EXPECT_EQ(console_queries::follow_path(v, "a.1"), nullptr);  // a number key is no name
    // List items cannot be reached by index, so "l.0" finds nothing.
    EXPECT_EQ(console_queries::follow_path(v, "l.0"), nullptr);
    EXPECT_EQ(console_queries::follow_path(v, "a.c"), nullptr);
    // A missing key and a path that goes on past a leaf both give nullptr.
    EXPECT_EQ(console_queries::follow_path(v, "a.b.c"), nullptr);
}

}  // namespace

#include <gtest/gtest.h>

#include <string>

#include "console_queries/json_text.h"

namespace {

using console_queries::JsonAppender;
using console_queries::ObjectBuilder;
using console_queries::ordered_json;
using console_queries::parse_ordered;

// The linear-time reader gives what ordered_json::parse gives, member order and duplicates
// included.
TEST(JsonText, ParseOrderedMatchesTheLibrarysReader) {
    const char* texts[] = {
        R"({"z":1,"a":{"y":[1,2,{"b":null,"a":true}],"x":"t"},"m":[]})",
        R"({"k":1,"j":2,"k":3})",  // a duplicate keeps its place and the last value
        R"([{"b":1,"a":2},[],[[{}]],"s",-5,18446744073709551615,1.5e3,false])",
        R"("just a text")",
        R"({"\u00e9t\u00e9":"\ud83d\ude00","":{"":[]}})",
    };
    for (const char* t : texts) {
        const ordered_json ours = parse_ordered(t);
        const ordered_json theirs = ordered_json::parse(t);
        EXPECT_EQ(ours.dump(), theirs.dump()) << t;
    }
}

TEST(JsonText, ParseOrderedRefusesWhatIsNotJson) {
    for (const char* t : {"", "{", R"({"a":})", "[1,]", R"({"a":1}x)", "nul"})
        EXPECT_THROW(parse_ordered(t), std::invalid_argument) << t;
}

TEST(JsonText, BuilderKeepsFirstPlaceAndFindsExistingMembers) {
    ordered_json o = {{"first", 1}};
    ObjectBuilder b(o);
    b["second"] = 2;
    b["first"] = 10;  // found, not added again
    b["third"]["inner"] = 3;
    b["second"] = 20;
    EXPECT_EQ(o.dump(), R"({"first":10,"second":20,"third":{"inner":3}})");
}

// Past the few members it walks, the builder finds members through its index: those added
// before the index and after it, in an object that had members before the builder came.
TEST(JsonText, BuilderFindsMembersAcrossItsIndex) {
    ordered_json o = {{"k0", 0}};
    {
        ObjectBuilder b(o);
        for (int i = 1; i < 20; ++i) b["k" + std::to_string(i)] = i;
        for (int i = 0; i < 20; ++i)
            b["k" + std::to_string(i)] = b["k" + std::to_string(i)].get<int>() * 10;
    }
    ObjectBuilder again(o);
    again["k3"] = -3;
    again["new"] = true;
    EXPECT_EQ(o.size(), 21u);
    EXPECT_EQ(o.begin().key(), "k0");
    EXPECT_EQ(o["k19"], 190);
    EXPECT_EQ(o["k3"], -3);
    EXPECT_EQ((--o.end()).key(), "new");
}

// Values written one after another read as dump() writes each: escapes, invalid UTF-8 replaced.
TEST(JsonText, AppenderWritesAsDump) {
    const ordered_json values[] = {"plain",
                                   "q\"\\\n\x01\x7f",
                                   "\xff\xfeok",
                                   "\xc3\xa9",
                                   12,
                                   -7,
                                   1.5,
                                   nullptr,
                                   true,
                                   ordered_json{{"z", 1}, {"a", {1, "x"}}},
                                   ordered_json::array()};
    std::string out = "[";
    std::string expected = "[";
    JsonAppender json(out);
    for (const auto& v : values) {
        if (out.size() > 1) json.raw(",");
        json.value(v);
        if (expected.size() > 1) expected += ',';
        expected += console_queries::dump(v);
    }
    json.raw("]");
    expected += ']';
    EXPECT_EQ(out, expected);
    EXPECT_NE(out.find("\xef\xbf\xbdok"), std::string::npos);  // the replacement character
}

// 10^5 clients, the shape of the subscription and will answers, read back whole and in order.
TEST(JsonText, ManyMembersInOrder) {
    ordered_json o = ordered_json::object();
    ObjectBuilder b(o);
    const int n = 100000;
    for (int i = n; i > 0; --i) b["client-" + std::to_string(i)]["subscriptions"].push_back(i);
    const ordered_json back = parse_ordered(o.dump());
    ASSERT_EQ(back.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(back.begin().key(), "client-" + std::to_string(n));
    EXPECT_EQ((--back.end()).key(), "client-1");
    EXPECT_EQ(back.dump(), o.dump());
}

}  // namespace

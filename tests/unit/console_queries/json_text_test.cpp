#include <gtest/gtest.h>

#include <string>

#include "console_queries/json_text.h"

namespace {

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

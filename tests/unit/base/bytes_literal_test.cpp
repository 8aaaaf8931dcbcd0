#include <gtest/gtest.h>

#include "base/bytes_literal.h"

namespace {

using namespace std::string_literals;

TEST(BytesLiteral, Texts) {
    struct Case {
        std::string bytes;
        std::string literal;
    } cases[] = {
        {"\xff"
         "A"s,
         "b'\\xffA'"},
        {""s, "b''"},
        {"it's"s, "b\"it's\""},
        {"it's \"q\""s, "b'it\\'s \"q\"'"},
        {"a\\b"s, "b'a\\\\b'"},
        {"\t\n\r\x01\x7f\x80"s, "b'\\t\\n\\r\\x01\\x7f\\x80'"},
        {"\0"s, "b'\\x00'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bytes_literal(c.bytes), c.literal);
        auto back = parse_bytes_literal(c.literal);
        ASSERT_TRUE(back) << c.literal;
        EXPECT_EQ(*back, c.bytes) << c.literal;
    }
}

TEST(BytesLiteral, RoundTripOfEveryByte) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    for (const std::string& s : {all, all + "'", all + "'\""}) {
        auto back = parse_bytes_literal(bytes_literal(s));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, s);
    }
}

TEST(BytesLiteral, TextsThatAreNotLiterals) {
    for (const char* t : {"123", "b'", "b'abc", "'abc'", "b'a'b'", "b'\\q'", "b'\\x4'", "b'\\xzz'",
                          "b'caf\xc3\xa9'", "b'trailing\\'", "B'x'", "b'x\""})
        EXPECT_FALSE(parse_bytes_literal(t)) << t;
    EXPECT_EQ(payload_bytes("123"), "123");
    EXPECT_EQ(payload_bytes("b'\\xffA'"),
              "\xff"
              "A"s);
    EXPECT_EQ(payload_bytes("b\"it's\""), "it's");
}

TEST(Utf8, PayloadAndTopicTexts) {
    EXPECT_EQ(payload_text("caf\xc3\xa9"), "caf\xc3\xa9");
    EXPECT_EQ(payload_text("\xff"
                           "A"),
              "b'\\xffA'");
    // Overlong forms, surrogates and code points above U+10FFFF are not UTF-8.
    for (const char* bad : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82"})
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
    EXPECT_TRUE(is_valid_utf8("\xf0\x9f\x98\x80"));
    EXPECT_EQ(topic_text("a/\xff"
                         "b"),
              "a/b");
    EXPECT_EQ(topic_text("x\xe2\x82y\xc3\xa9"), "xy\xc3\xa9");
}

}  // namespace

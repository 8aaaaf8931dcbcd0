#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "base/bytes_literal.h"
#include "base/payload.h"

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
        EXPECT_EQ(base::bytes_literal(c.bytes), c.literal);
        auto back = base::parse_bytes_literal(c.literal);
        ASSERT_TRUE(back) << c.literal;
        EXPECT_EQ(*back, c.bytes) << c.literal;
    }
}

TEST(BytesLiteral, RoundTripOfEveryByte) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    for (const std::string& s : {all, all + "'", all + "'\""}) {
        auto back = base::parse_bytes_literal(base::bytes_literal(s));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, s);
    }
}

TEST(BytesLiteral, TextsThatAreNotLiterals) {
    for (const char* t : {"123", "b'", "b'abc", "'abc'", "b'a'b'", "b'\\q'", "b'\\x4'", "b'\\xzz'",
                          "b'caf\xc3\xa9'", "b'trailing\\'", "B'x'", "b'x\""})
        EXPECT_FALSE(base::parse_bytes_literal(t)) << t;
    EXPECT_EQ(base::payload_bytes("123"), "123");
    EXPECT_EQ(base::payload_bytes("b'\\xffA'"),
              "\xff"
              "A"s);
    EXPECT_EQ(base::payload_bytes("b\"it's\""), "it's");
}

// What a payload is written as, and that reading the written text back (as the delivery of a
// stored message and a forward rule do) always gives the payload's own bytes.
TEST(BytesLiteral, PayloadTextReadsBackAsThePayload) {
    struct Case {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"hello"s, "hello"},
        {"caf\xc3\xa9"s, "caf\xc3\xa9"},
        {""s, ""},
        {"b''"s, "b\"b''\""},
        {"b'abc'"s, "b\"b'abc'\""},
        {"b'\\x41'"s, "b\"b'\\\\x41'\""},
        {"b\"it's\""s, "b'b\"it\\'s\"'"},
        {"b'a\\tb'"s, "b\"b'a\\\\tb'\""},
        // not literals: stay as they are
        {"b'abc"s, "b'abc"},
        {"B'abc'"s, "B'abc'"},
        {"b'\\q'"s, "b'\\q'"},
        {"b'caf\xc3\xa9'"s, "b'caf\xc3\xa9'"},
        {"x b'abc'"s, "x b'abc'"},
        {"b'a\tb'"s, "b'a\tb'"},  // a tab itself is no part of a literal
        // a NUL byte: the literal (no stored text can hold it)
        {"a\0b"s, "b'a\\x00b'"},
        {"\0"s, "b'\\x00'"},
        // not UTF-8: the literal, as before
        {"\xff"
         "A"s,
         "b'\\xffA'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::payload_text(c.bytes), c.text) << c.bytes;
        EXPECT_EQ(base::payload_bytes(base::payload_text(c.bytes)), c.bytes) << c.bytes;
    }
    // A literal-looking text stored by an earlier version as itself reads back decoded, and so
    // does what an operator types; topics and property values are not literals.
    EXPECT_EQ(base::payload_bytes("b'abc'"), "abc");
    EXPECT_EQ(base::utf8_or_literal("b'abc'"), "b'abc'");
    EXPECT_EQ(base::utf8_or_literal("\xff"), "b'\\xff'");
}

TEST(Utf8, PayloadAndTopicTexts) {
    EXPECT_EQ(base::payload_text("caf\xc3\xa9"), "caf\xc3\xa9");
    EXPECT_EQ(base::payload_text("\xff"
                                 "A"),
              "b'\\xffA'");
    // Overlong forms, surrogates and code points above U+10FFFF are not UTF-8.
    for (const char* bad : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82"})
        EXPECT_FALSE(base::is_valid_utf8(bad)) << bad;
    EXPECT_TRUE(base::is_valid_utf8("\xf0\x9f\x98\x80"));
    EXPECT_EQ(base::topic_text("a/\xff"
                               "b"),
              "a/b");
    EXPECT_EQ(base::topic_text("x\xe2\x82y\xc3\xa9"), "xy\xc3\xa9");
    // A topic that is UTF-8 throughout is itself, past a long ASCII run too; a bad byte after
    // such a run is still dropped.
    for (const std::string& good :
         {std::string("sensors/bench/run-0001/\xc3\xa9t\xc3\xa9"), std::string()})
        EXPECT_EQ(base::topic_text(good), good);
    EXPECT_EQ(base::topic_text("sensors/bench/run-0001/\xf4\x90\x80\x80x"),
              "sensors/bench/run-0001/x");
}

// Long ASCII runs are checked a word at a time: a bad or a good sequence at any offset after
// such a run is still found as such, and so is one cut off at the end.
TEST(Utf8, SequencesAfterAsciiRuns) {
    for (std::size_t run = 0; run < 20; ++run) {
        const std::string pad(run, 'a');
        EXPECT_FALSE(base::is_valid_utf8(pad + "\xff" + pad)) << run;
        EXPECT_FALSE(base::is_valid_utf8(pad + "\xe2\x82")) << run;
        EXPECT_FALSE(base::is_valid_utf8(pad + "\xed\xa0\x80" + pad)) << run;
        EXPECT_TRUE(base::is_valid_utf8(pad + "\xf0\x9f\x98\x80" + pad)) << run;
        EXPECT_TRUE(base::is_valid_utf8(pad + "\xc3\xa9")) << run;
    }
}

// A payload taken as raw bytes gives the payload text of those bytes, made once and shared by
// every copy, whichever thread asks first; a payload given as a text is that text.
TEST(Payload, TextOfRawBytesMadeOnceAndShared) {
    for (const std::string& bytes : {"hello"s, "b'abc'"s,
                                     "\xff"
                                     "A"s,
                                     ""s, std::string(100000, 'x') + "\x01"}) {
        const base::Payload p = base::Payload::of_bytes(bytes);
        EXPECT_EQ(p.size(), bytes.size());
        std::vector<const std::string*> seen(8);
        std::vector<std::thread> threads;
        for (auto& s : seen) threads.emplace_back([copy = p, &s] { s = &copy.text(); });
        for (auto& t : threads) t.join();
        EXPECT_EQ(std::set<const std::string*>(seen.begin(), seen.end()).size(), 1u);
        EXPECT_EQ(p.text(), base::payload_text(bytes));
    }
    EXPECT_EQ(base::Payload("b'abc'").text(), "b'abc'");
    EXPECT_EQ(base::Payload().text(), "");
}

}  // namespace

#include <gtest/gtest.h>

#include "mqtt5_props.h"

namespace {

using bridge::user_properties_utf8todct;
using json = nlohmann::ordered_json;
using namespace std::string_literals;

std::string pair_bytes(const std::string& name, const std::string& value) {
    std::string out(1, '\x26');
    out += static_cast<char>(name.size() >> 8);
    out += static_cast<char>(name.size() & 0xff);
    out += name;
    out += static_cast<char>(value.size() >> 8);
    out += static_cast<char>(value.size() & 0xff);
    out += value;
    return out;
}

json record(const std::string& user_property) {
    json j;
    j["content_type"] = "text";
    j["user_property"] = user_property;
    return j;
}

TEST(UserProperties, Decoding) {
    struct Case {
        std::string bytes;
        std::string expected;  // the user_property text afterwards
    } cases[] = {
        {pair_bytes("name1", "value1") + pair_bytes("name2", "value2"),
         R"({"name1":"value1","name2":"value2"})"},
        {pair_bytes("a", "x&y"), R"({"a":"x&y"})"},
        {pair_bytes("a", "1") + pair_bytes("b", ""), R"({"a":"1","b":""})"},
        {pair_bytes("a", "1") + pair_bytes("b", "2") + pair_bytes("a", "3"), R"({"a":"3","b":"2"})"},
        {"xx"s + pair_bytes("a", "1"), R"({"a":"1"})"},
        // The last value's stated length runs past the end: dropped, the first pair stays.
        {pair_bytes("a", "1") + "\x26\x00\x01" "b\x00\x09" "ab"s, R"({"a":"1"})"},
        // Likewise a name whose stated length runs past the end.
        {pair_bytes("a", "1") + "\x26\x00\x09" "ab"s, R"({"a":"1"})"},
    };
    for (const auto& c : cases) {
        json out = user_properties_utf8todct(record(c.bytes));
        EXPECT_EQ(out["user_property"], c.expected);
        EXPECT_EQ(out.begin().key(), "content_type");  // member order kept
    }
}

TEST(UserProperties, UnchangedRecords) {
    json no_member = {{"content_type", "x"}};
    EXPECT_EQ(user_properties_utf8todct(no_member), no_member);
    json null_member = {{"user_property", nullptr}};
    EXPECT_EQ(user_properties_utf8todct(null_member), null_member);
    EXPECT_EQ(user_properties_utf8todct(json("text")), json("text"));
    // A length field cut short is a failure: the record comes back as it was.
    json cut = record("\x26\x00"s);
    EXPECT_EQ(user_properties_utf8todct(cut), cut);
    json value_length_cut = record(pair_bytes("a", "1") + "\x26\x00\x01" "b\x00"s);
    EXPECT_EQ(user_properties_utf8todct(value_length_cut), value_length_cut);
    json not_utf8 = record(pair_bytes("a", "\xff"));
    EXPECT_EQ(user_properties_utf8todct(not_utf8), not_utf8);
}

TEST(PropertiesText, EngineRecords) {
    EXPECT_EQ(bridge::properties_text(nullptr), "None");
    EXPECT_EQ(bridge::properties_plain_text(nullptr), "None");
    mqttbroker_properties p{};
    EXPECT_EQ(bridge::properties_text(&p), "{}");

    const std::string up = pair_bytes("k", "v");
    p.present = MQTTBROKER_PROP_USER_PROPERTY | MQTTBROKER_PROP_CONTENT_TYPE |
                MQTTBROKER_PROP_PAYLOAD_FORMAT_INDICATOR | MQTTBROKER_PROP_CORRELATION_DATA;
    p.payload_format_indicator = 1;
    p.content_type = "text";
    p.content_type_len = 4;
    p.user_property = reinterpret_cast<const uint8_t*>(up.data());
    p.user_property_len = up.size();
    const std::string corr = "\x01\xff"s;
    p.correlation_data = reinterpret_cast<const uint8_t*>(corr.data());
    p.correlation_data_len = corr.size();
    EXPECT_EQ(bridge::properties_text(&p),
              R"({"payload_format_indicator":1,"correlation_data":"b'\\x01\\xff'",)"
              R"("content_type":"text","user_property":"&\u0000\u0001k\u0000\u0001v"})");
    // The text decodes back to the pairs.
    json parsed = json::parse(bridge::properties_text(&p));
    EXPECT_EQ(user_properties_utf8todct(parsed)["user_property"], R"({"k":"v"})");

    const std::string bad = "\x26\x00\x01\xff\x00\x00"s;
    p.user_property = reinterpret_cast<const uint8_t*>(bad.data());
    p.user_property_len = bad.size();
    EXPECT_THROW(bridge::properties_text(&p), bridge::PropertiesError);
    EXPECT_EQ(bridge::properties_plain_text(&p),
              "{'payload_format_indicator': 1, 'correlation_data': b'\\x01\\xff', "
              "'content_type': 'text', 'user_property': b'&\\x00\\x01\\xff\\x00\\x00'}");
}

}  // namespace

#include <gtest/gtest.h>

#include "mqtt/mqtt5_props.h"

namespace {

using mqtt::user_properties_utf8todct;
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
        {pair_bytes("a", "1") + pair_bytes("b", "2") + pair_bytes("a", "3"),
         R"({"a":"3","b":"2"})"},
        {"xx"s + pair_bytes("a", "1"), R"({"a":"1"})"},
        // The last value's stated length runs past the end: dropped, the first pair stays.
        {pair_bytes("a", "1") + "\x26\x00\x01"
                                "b\x00\x09"
                                "ab"s,
         R"({"a":"1"})"},
        // Likewise a name whose stated length runs past the end.
        {pair_bytes("a", "1") + "\x26\x00\x09"
                                "ab"s,
         R"({"a":"1"})"},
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
    json value_length_cut = record(pair_bytes("a", "1") +
                                   "\x26\x00\x01"
                                   "b\x00"s);
    EXPECT_EQ(user_properties_utf8todct(value_length_cut), value_length_cut);
    json not_utf8 = record(pair_bytes("a", "\xff"));
    EXPECT_EQ(user_properties_utf8todct(not_utf8), not_utf8);
}

TEST(PropertiesText, EngineRecords) {
    EXPECT_EQ(mqtt::properties_text(nullptr), "None");
    EXPECT_EQ(mqtt::properties_plain_text(nullptr), "None");
    mqttbroker_properties p{};
    EXPECT_EQ(mqtt::properties_text(&p), "{}");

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
    EXPECT_EQ(mqtt::properties_text(&p),
              R"({"payload_format_indicator":1,"correlation_data":"b'\\x01\\xff'",)"
              R"("content_type":"text","user_property":{"k":"v"}})");
    // The console's decoding shows the same pairs.
    json parsed = json::parse(mqtt::properties_text(&p));
    EXPECT_EQ(user_properties_utf8todct(parsed)["user_property"], R"({"k":"v"})");

    // A pair that is not UTF-8 costs only itself: the other pairs and fields stay.
    const std::string bad =
        pair_bytes("ok", "1") + "\x26\x00\x01\xff\x00\x00"s + pair_bytes("b", "2");
    p.user_property = reinterpret_cast<const uint8_t*>(bad.data());
    p.user_property_len = bad.size();
    EXPECT_EQ(mqtt::properties_text(&p, "dev1"),
              R"({"payload_format_indicator":1,"correlation_data":"b'\\x01\\xff'",)"
              R"("content_type":"text","user_property":{"ok":"1","b":"2"}})");
    EXPECT_EQ(mqtt::properties_plain_text(&p),
              "{'payload_format_indicator': 1, 'correlation_data': b'\\x01\\xff', "
              "'content_type': 'text', 'user_property': b'&\\x00\\x02ok\\x00\\x011&\\x00\\x01"
              "\\xff\\x00\\x00&\\x00\\x01b\\x00\\x012'}");
}

// A delivery that matched several subscriptions keeps every identifier in its text (the first
// also as subscription_identifier); one identifier alone is its own member only.
TEST(PropertiesText, SubscriptionIdentifiersOfADelivery) {
    const uint32_t ids[] = {7, 9};
    mqttbroker_properties p{};
    p.present = MQTTBROKER_PROP_SUBSCRIPTION_IDENTIFIER;
    p.subscription_identifier = 7;
    p.subscription_identifiers = ids;
    p.subscription_identifier_count = 2;
    EXPECT_EQ(mqtt::properties_text(&p),
              R"({"subscription_identifier":7,"subscription_identifiers":[7,9]})");
    p.subscription_identifier_count = 1;
    EXPECT_EQ(mqtt::properties_text(&p), R"({"subscription_identifier":7})");
}

// Names and values of every length MQTT allows (a length byte of 0x80 or more included), and
// repeated names, survive the properties text and come back as the same raw bytes.
TEST(PropertiesText, UserPropertiesOfEveryLengthRoundTrip) {
    std::vector<std::string> raws;
    for (std::size_t n : {0u, 1u, 127u, 128u, 200u, 255u, 256u, 384u, 511u, 65535u})
        raws.push_back(pair_bytes("len", std::string(n, 'x')) +
                       pair_bytes(std::string(n, 'n'), "v"));
    raws.push_back(pair_bytes("a", "1") + pair_bytes("a", "2") + pair_bytes("b", "\xc3\xa9\n\x01"));
    for (const std::string& raw : raws) {
        mqttbroker_properties p{};
        p.present = MQTTBROKER_PROP_USER_PROPERTY;
        p.user_property = reinterpret_cast<const uint8_t*>(raw.data());
        p.user_property_len = raw.size();
        const json text = json::parse(mqtt::properties_text(&p));
        EXPECT_EQ(mqtt::user_property_bytes(text["user_property"]), raw) << raw.size();
        // The decoding the console makes agrees with the stored object.
        EXPECT_EQ(json::parse(user_properties_utf8todct(text)["user_property"].get<std::string>()),
                  text["user_property"]);
    }
    mqttbroker_properties p{};
    p.present = MQTTBROKER_PROP_USER_PROPERTY;
    p.user_property = reinterpret_cast<const uint8_t*>(raws.back().data());
    p.user_property_len = raws.back().size();
    EXPECT_EQ(mqtt::properties_text(&p), R"({"user_property":{"a":["1","2"],"b":"é\n\u0001"}})");
}

}  // namespace

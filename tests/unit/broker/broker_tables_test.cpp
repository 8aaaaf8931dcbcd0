// Pure helpers of the broker object, as tables of cases.
#include <gtest/gtest.h>

#include "broker/broker_object.h"
#include "broker/extension_threads.h"
#include "broker/startup_load.h"

using namespace bridge;
using namespace broker;
using namespace events;
using namespace std::string_literals;

// Only b'...' or b"..." texts whose escapes are all known become bytes. Any other text, including
// an unterminated literal, an unknown escape, an unescaped inner quote or an uppercase B, is
// returned unchanged.
TEST(PreparePayload, BytesLiteralTextsBecomeTheirBytes) {
    struct Case {
        std::string text, bytes;
    };
    const Case cases[] = {
        {R"(b'\xffA')", std::string("\xff"
                                    "A")},
        {"123", "123"},
        {R"(b"it's")", "it's"},
        {R"(b'a\'b')", "a'b"},
        {R"(b'\\')", "\\"},
        {R"(b'\x00\t\n\r')", std::string("\0\t\n\r", 4)},
        {"b''", ""},
        {"b'unterminated", "b'unterminated"},
        {R"(b'\q')", R"(b'\q')"},  // unknown escape: an ordinary text
        {"b'a'b'", "b'a'b'"},      // unescaped quote
        {"B'abc'", "B'abc'"},
        {"h\xc3\xa9llo", "h\xc3\xa9llo"},  // UTF-8 text stays as it is
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(prepare_payload(c.text), c.bytes) << c.text;
}

TEST(PublishProperties, ParsedFromTheirJsonText) {
    struct Case {
        std::optional<std::string> text;
        PublishProperties expected;
        bool fails;
    };
    // Setting every member checks that each one is read from its JSON key.
    PublishProperties full;
    full.subscription_identifier = 7;
    full.payload_format_indicator = 1;
    full.topic_alias = 3;
    full.message_expiry_interval = 60;
    // The raw form of a user property: byte 0x26, then name "k" and value "v", each with a
    // two-byte length.
    full.user_property = std::string("\x26\x00\x01k\x00\x01v", 7);
    full.correlation_data = "cd";
    full.content_type = "text/plain";
    full.response_topic = "reply/1";
    // Numbers written as text ("5") or as whole floats (10.0) are accepted.
    PublishProperties numbers_as_text;
    numbers_as_text.topic_alias = 5;
    numbers_as_text.message_expiry_interval = 10;
    // An empty string or null for a text member leaves that member unset, so only content_type
    // differs from the defaults.
    PublishProperties some;
    some.content_type = "json";
    PublishProperties several;  // a stored delivery that matched two subscriptions
    several.subscription_identifier = 7;
    several.subscription_identifiers = {7, 9};
    const Case cases[] = {
        {std::nullopt, {}, false},
        {"", {}, false},
        {"None", {}, true},  // an MQTT 3.1.1 message's properties text
        {R"({"subscription_identifier": 7, "payload_format_indicator": 1, "topic_alias": 3,
             "message_expiry_interval": 60, "user_property": "\u0026\u0000\u0001k\u0000\u0001v",
             "correlation_data": "cd", "content_type": "text/plain",
             "response_topic": "reply/1"})",
         full, false},
        {R"({"topic_alias": "5", "message_expiry_interval": 10.0})", numbers_as_text, false},
        {R"({"content_type": "json", "response_topic": "", "correlation_data": null})", some,
         false},
        {R"({"subscription_identifier": 7, "subscription_identifiers": [7, 9]})", several, false},
        {R"({"subscription_identifiers": 7})", {}, true},
        {R"({"subscription_identifiers": [7, -1]})", {}, true},
        {R"({"topic_alias": -1})", {}, true},
        {R"({"topic_alias": 70000})", {}, true},
        {R"({"message_expiry_interval": "soon"})", {}, true},
        {"[1, 2]", {}, true},
        {"{broken", {}, true},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(parse_publish_properties(c.text, &error), c.expected)
            << c.text.value_or("<none>");
        // The error text is filled exactly in the failing cases.
        EXPECT_EQ(!error.empty(), c.fails) << c.text.value_or("<none>") << ": " << error;
    }
}

// A non-text value of a text member is kept as its compact JSON, with no spaces.
TEST(PublishProperties, NonTextValuesOfTextMembersAreTakenAsTheirJson) {
    std::string error;
    auto p = parse_publish_properties(R"({"content_type": {"a": "b"}})", &error);
    EXPECT_TRUE(error.empty());
    EXPECT_EQ(p.content_type, R"({"a":"b"})");
}

// The user properties of a properties text, in each form the system has stored, go out as the
// raw bytes of their pairs; a form that cannot be turned into well-formed bytes is a failure.
TEST(PublishProperties, UserPropertiesBecomeTheirRawBytes) {
    // Builds one raw pair. A 300-byte value gets the length bytes 01 2C (300 = 0x012C), which the
    // long_pair case relies on.
    const auto pair = [](const std::string& name, const std::string& value) {
        return "\x26"s + char(name.size() >> 8) + char(name.size() & 0xff) + name +
               char(value.size() >> 8) + char(value.size() & 0xff) + value;
    };
    const std::string ab = pair("a", "b"), a2 = pair("a", "2");
    const std::string long_value(300, 'v');
    const std::string long_pair = pair("k", long_value);
    struct Case {
        std::string text;
        std::string expected;
        bool fails;
    } cases[] = {
        {R"({"user_property": {"a": "b"}})", ab, false},
        {R"({"user_property": {"a": ["b", "2"]}})", ab + a2, false},
        {R"({"user_property": {}})", "", false},
        {R"({"user_property": null})", "", false},
        // What the console's decoding gives: the object's JSON text.
        {R"({"user_property": "{\"a\":\"b\"}"})", ab, false},
        // Rows stored earlier: the raw bytes as text.
        {R"({"user_property": "\u0026\u0000\u0001a\u0000\u0001b"})", ab, false},
        {R"({"user_property": {"k": ")" + long_value + R"("}})", long_pair, false},
        {R"({"user_property": "\u0026\u0000\u0009ab"})", "", true},
        {R"({"user_property": {"a": 1}})", "", true},
        {R"({"user_property": {"a": ["b", null]}})", "", true},
        {R"({"user_property": [["a", "b"]]})", "", true},
        {R"({"user_property": {"k": ")" + std::string(65536, 'v') + R"("}})", "", true},
    };
    for (const auto& c : cases) {
        std::string error;
        const PublishProperties p = parse_publish_properties(c.text, &error);
        // Messages are cut to 80 characters because some texts are 65536 bytes long.
        EXPECT_EQ(p.user_property, c.expected) << c.text.substr(0, 80);
        EXPECT_EQ(!error.empty(), c.fails) << c.text.substr(0, 80) << ": " << error;
    }
}

// The expected hours are the smallest multiple of the interval that is greater than the hour,
// taken modulo 24. For example, hour 22 every 5 gives 25, which is 1; hour 12 every 12 gives 24,
// which is 0; hour 5 every 48 gives 48, which is 0.
TEST(PublishCountReset, FirstResetHourTable) {
    struct Case {
        int hour, interval, expected;
    };
    const Case cases[] = {
        {22, 5, 1}, {19, 6, 0},  {0, 24, 0},   {13, 24, 0}, {23, 24, 0}, {0, 1, 1},
        {23, 1, 0}, {10, 3, 12}, {11, 12, 12}, {12, 12, 0}, {5, 48, 0},  {7, 7, 14},
    };
    for (const auto& c : cases)
        EXPECT_EQ(first_reset_hour(c.hour, c.interval), c.expected)
            << c.hour << " every " << c.interval;
    // A zero or negative interval throws instead of returning an hour.
    EXPECT_THROW(first_reset_hour(10, 0), std::invalid_argument);
    EXPECT_THROW(first_reset_hour(10, -2), std::invalid_argument);
}

TEST(UpdateAcl, ActionMatchingTable) {
    struct Case {
        const char* action;
        AclAction expected;
    };
    // Case is ignored; the empty text and the pieces "date" and "up" still mean update, while
    // "del" means delete. Longer words such as "updates", or others such as "remove", give none.
    const Case cases[] = {
        {"update", AclAction::update}, {"UPDATE", AclAction::update}, {"UpDate", AclAction::update},
        {"", AclAction::update},       {"date", AclAction::update},   {"up", AclAction::update},
        {"delete", AclAction::remove}, {"DELETE", AclAction::remove}, {"del", AclAction::remove},
        {"remove", AclAction::none},   {"updates", AclAction::none},  {"add", AclAction::none},
    };
    for (const auto& c : cases) EXPECT_EQ(acl_action(c.action), c.expected) << c.action;
}

TEST(PrivateAck, NamesOfTheFourTypes) {
    using mqtt::PacketType;
    // These are packet types 4 to 7 of the standard; 0, 3, 8, 9 and 11 are outside that set and
    // throw.
    EXPECT_STREQ(ack_name(PacketType::puback), "PUBACK");
    EXPECT_STREQ(ack_name(PacketType::pubrec), "PUBREC");
    EXPECT_STREQ(ack_name(PacketType::pubrel), "PUBREL");
    EXPECT_STREQ(ack_name(PacketType::pubcomp), "PUBCOMP");
    for (int other : {0, 3, 8, 9, 11})
        EXPECT_THROW(ack_name(static_cast<PacketType>(other)), std::invalid_argument) << other;
}

TEST(ClientPatterns, JsonArrayTextsOnly) {
    std::string error;
    // Only a JSON array of strings is accepted, and an empty array is a valid empty list.
    EXPECT_EQ(parse_client_patterns(R"(["dev.*", "x"])", &error),
              (std::vector<std::string>{"dev.*", "x"}));
    EXPECT_EQ(parse_client_patterns("[]", &error), std::vector<std::string>{});
    // The empty text, a bare word, a JSON string, a numeric or null element and a truncated array
    // each give a value that tests false and set the error.
    for (const char* bad : {"", "*", R"("*")", "[1]", R"(["a", null])", "[\"a\""}) {
        error.clear();
        EXPECT_FALSE(parse_client_patterns(bad, &error)) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
}

TEST(CustomAuthentication, RequestTags) {
    // A will takes precedence over the protocol level; only level 5 without a will gives v5, and
    // levels 3 and 4 without a will give withoutwill.
    EXPECT_EQ(auth_request_tag(true, 5), AuthRequest::Tag::withwill);
    EXPECT_EQ(auth_request_tag(true, 4), AuthRequest::Tag::withwill);
    EXPECT_EQ(auth_request_tag(false, 5), AuthRequest::Tag::v5);
    EXPECT_EQ(auth_request_tag(false, 4), AuthRequest::Tag::withoutwill);
    EXPECT_EQ(auth_request_tag(false, 3), AuthRequest::Tag::withoutwill);
}

TEST(CustomAuthentication, VerdictTable) {
    AuthRequest with_will;
    with_will.tag = AuthRequest::Tag::withwill;
    with_will.willtopic_name = "w/t";
    with_will.willmessage = "bye";
    with_will.willtopic_qos = 1;
    with_will.willretain = 1;
    // v5 and without are copies of with_will, so they still carry will data; the table shows that
    // the tag alone decides whether the will fields are passed on.
    AuthRequest v5 = with_will;
    v5.tag = AuthRequest::Tag::v5;
    AuthRequest without = with_will;
    without.tag = AuthRequest::Tag::withoutwill;

    struct Case {
        const AuthRequest* request;
        bool accepted;
        int auth_failed, status;
        bool will_sent;
    };
    // auth_failed is 1 exactly when the request is rejected. Status is 0 for v5 either way, 0 or 2
    // for withoutwill, and 1 or 2 for withwill; the will fields go out only for withwill, even
    // when it is rejected.
    const Case cases[] = {
        {&v5, true, 0, 0, false},       {&v5, false, 1, 0, false},
        {&without, true, 0, 0, false},  {&without, false, 1, 2, false},
        {&with_will, true, 0, 1, true}, {&with_will, false, 1, 2, true},
    };
    for (const auto& c : cases) {
        const AuthVerdictArgs v = auth_verdict(*c.request, c.accepted);
        const int tag = static_cast<int>(c.request->tag);
        EXPECT_EQ(v.auth_failed, c.auth_failed) << tag << c.accepted;
        EXPECT_EQ(v.status, c.status) << tag << c.accepted;
        EXPECT_EQ(v.willtopic_name, c.will_sent ? "w/t" : "") << tag;
        EXPECT_EQ(v.willmessage, c.will_sent ? "bye" : "") << tag;
        EXPECT_EQ(v.willtopic_qos, c.will_sent ? 1 : 0) << tag;
        EXPECT_EQ(v.willretain, c.will_sent ? 1 : 0) << tag;
    }
}

TEST(StartupLoadSql, DialectDifferences) {
    // Selecting the database is the store's lease's work (store_test.cpp).
    const auto my = startup_load_sql(datastore::db::Dialect::mysql);
    // Only MySQL and SQL Server get a system-topic insert, each in its own insert-if-absent form;
    // SQLite and PostgreSQL get an empty statement.
    EXPECT_NE(my.systopic_insert.find("ON DUPLICATE KEY"), std::string::npos);
    const auto ms = startup_load_sql(datastore::db::Dialect::mssql);
    EXPECT_NE(ms.systopic_insert.find("IF NOT EXISTS"), std::string::npos);
    for (auto d : {datastore::db::Dialect::sqlite, datastore::db::Dialect::postgres}) {
        const auto s = startup_load_sql(d);
        EXPECT_TRUE(s.systopic_insert.empty());
        EXPECT_EQ(s.credentials, my.credentials);  // the reads are the same everywhere
        EXPECT_EQ(s.client_rules, my.client_rules);
        EXPECT_EQ(s.user_rules, my.user_rules);
    }
    // The list holds 13 topics, starting with the connected-clients count and ending with the
    // version topic.
    EXPECT_EQ(lst_systopics.size(), 13u);
    EXPECT_EQ(lst_systopics.front(), "$SYS/broker/clients/connected");
    EXPECT_EQ(lst_systopics.back(), "$SYS/broker/version");
}

// Byte-exact tables for the MQTT codec: every packet type, both versions,
// every property, and the refusals of malformed input.
#include <gtest/gtest.h>

#include <string>

#include "engine/codec/codec.h"

using namespace lumora::engine::mqtt;

namespace {

// Turns lower-case hex text into bytes two digits at a time and skips every other character, so
// spaces and grouping in the tables cost nothing. Upper-case digits are skipped too, and an odd
// digit left at the end is dropped. For "10 1c" it yields the bytes 0x10 and 0x1c.
std::string H(std::string_view hex) {
    std::string out;
    int hi = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else
            continue;
        // hi is -1 while no high digit is pending; the second digit of a pair completes the byte.
        if (hi < 0)
            hi = v;
        else {
            out.push_back(char(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

// A whole packet from its first byte and body, with the remaining length
// computed here.
std::string P(std::string_view hex) {
    // The first byte is kept as the fixed header and the rest is counted as the body, so the
    // refusal tables need not carry remaining lengths; P("c0") gives c0 00.
    std::string b = H(hex);
    std::string out(1, b[0]);
    // put_varint writes the remaining length in the codec's own encoding, so a body over 127 bytes
    // gets a multi-byte length.
    put_varint(out, uint32_t(b.size() - 1));
    return out + b.substr(1);
}

// Renders bytes as spaced lower-case hex pairs, so a failed comparison shows a readable
// difference; both sides of each byte check go through it.
std::string hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string o;
    for (unsigned char c : s) {
        o.push_back(d[c >> 4]);
        o.push_back(d[c & 15]);
        o.push_back(' ');
    }
    // Drops the trailing space; empty input stays empty.
    if (!o.empty()) o.pop_back();
    return o;
}

// Splits a whole packet into header byte and body after checking the frame.
uint8_t decode_whole(const std::string& bytes, int version, AnyPacket& out, std::string& detail) {
    // These checks are EXPECTs because gtest's ASSERT macros need a void function, so decoding
    // goes on even when the frame check fails.
    Frame f;
    EXPECT_EQ(read_frame(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), f),
              FrameStatus::complete);
    // The frame must span exactly the given bytes, so a wrong remaining length in a table fails
    // here rather than in the decoder.
    EXPECT_EQ(f.total(), bytes.size());
    // The body starts after the fixed header and its length bytes; the result is a reason code,
    // with 0 meaning success.
    return decode_packet(f.header, std::string_view(bytes).substr(f.header_size), version, out,
                         detail);
}

}  // namespace

// Remaining length is a base-128 varint, low seven bits first, with the top bit meaning more
// follows: ff 7f is 127 + 127*128 = 16383, and 80 80 01 is 1*128*128 = 16384.
TEST(Frame, RemainingLengthEncodings) {
    struct Case {
        std::string bytes;
        FrameStatus st;
        uint32_t remaining;
        size_t header;
    };
    // A fifth length byte and a zero final continuation byte are malformed, while a length byte
    // still pending, or none at all, is only incomplete.
    const Case cases[] = {
        {H("30 00"), FrameStatus::complete, 0, 2},
        {H("30 7f"), FrameStatus::complete, 127, 2},
        {H("30 80 01"), FrameStatus::complete, 128, 3},
        {H("30 ff 7f"), FrameStatus::complete, 16383, 3},
        {H("30 80 80 01"), FrameStatus::complete, 16384, 4},
        {H("30 ff ff ff 7f"), FrameStatus::complete, 268435455, 5},
        {H("30 ff ff ff ff 01"), FrameStatus::malformed, 0, 0},
        {H("30 80 00"), FrameStatus::malformed, 0, 0},  // non-minimal
        {H("30"), FrameStatus::incomplete, 0, 0},
        {H("30 80"), FrameStatus::incomplete, 0, 0},
    };
    for (const auto& c : cases) {
        Frame f;
        auto st = read_frame(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), f);
        EXPECT_EQ(st, c.st) << hex(c.bytes);
        // Remaining and header size are only compared for complete frames; the other rows' values
        // are not checked.
        if (st == FrameStatus::complete) {
            EXPECT_EQ(f.remaining, c.remaining) << hex(c.bytes);
            EXPECT_EQ(f.header_size, c.header) << hex(c.bytes);
        }
    }
}

// Decodes a 3.1.1 CONNECT field by field, then checks that re-encoding gives the same bytes; a v5
// CONNECT then goes the other way.
TEST(Connect, DecodesBothVersions) {
    // MQTT 3.1.1: clean session, keep-alive 60, id "c1", user "u", password "p",
    // will QoS 1 retained on "w" with "bye".
    std::string v4 =
        H("10 1c 0004 4d515454 04 ee 003c 0002 6331 0001 77 0003 627965 0001 75 0001 70");
    AnyPacket p;
    std::string detail;
    ASSERT_EQ(decode_whole(v4, 4, p, detail), 0) << detail;
    auto& c = std::get<Connect>(p);
    EXPECT_EQ(c.version, 4);
    EXPECT_TRUE(c.clean_start);
    EXPECT_EQ(c.keep_alive, 60);
    EXPECT_EQ(c.client_id, "c1");
    ASSERT_TRUE(c.will);
    EXPECT_EQ(c.will->topic, "w");
    EXPECT_EQ(c.will->payload, "bye");
    EXPECT_EQ(c.will->qos, 1);
    EXPECT_TRUE(c.will->retain);
    EXPECT_EQ(c.username, "u");
    EXPECT_EQ(c.password, "p");
    std::string again;
    encode_connect(c, again);
    // Round trip: the decoded fields hold everything needed to rebuild the packet byte for byte.
    EXPECT_EQ(hex(again), hex(v4));

    // MQTT 5 with session expiry 120, receive maximum 10, a user property and
    // a will with delay 5.
    Connect c5;
    c5.version = 5;
    c5.clean_start = false;
    c5.keep_alive = 30;
    c5.client_id = "x";
    c5.properties.session_expiry_interval = 120;
    c5.properties.receive_maximum = 10;
    append_user_property(c5.properties.user_properties, "a", "b");
    Will w;
    w.topic = "t";
    w.payload = "x";
    w.properties.will_delay_interval = 5;
    c5.will = w;
    std::string b5;
    encode_connect(c5, b5);
    EXPECT_EQ(hex(b5),
              hex(H("10 29 0004 4d515454 05 04 001e 0f 11 00000078 21 000a 26 0001 61 0001 62"
                    " 0001 78 05 18 00000005 0001 74 0001 78")));
    AnyPacket p5;
    ASSERT_EQ(decode_whole(b5, 5, p5, detail), 0) << detail;
    auto& d5 = std::get<Connect>(p5);
    EXPECT_EQ(d5.properties.session_expiry_interval, 120u);
    EXPECT_EQ(d5.properties.receive_maximum, 10);
    EXPECT_EQ(d5.properties.user_properties, c5.properties.user_properties);
    EXPECT_EQ(d5.will->properties.will_delay_interval, 5u);
}

// Each malformed CONNECT must map to its own reason code, not just to some failure.
TEST(Connect, Refusals) {
    struct Case {
        const char* what;
        std::string bytes;
        uint8_t code;
    };
    const Case cases[] = {
        {"protocol level 6", P("10 0004 4d515454 06 02 003c 0001 61"),
         rc::unsupported_protocol_version},
        {"unknown protocol name", P("10 0004 4d515458 04 02 003c 0001 61"),
         rc::unsupported_protocol_version},
        {"reserved flag", P("10 0004 4d515454 04 03 003c 0001 61"), rc::malformed_packet},
        {"will QoS 3", P("10 0004 4d515454 04 1e 003c 0001 61"), rc::malformed_packet},
        {"will QoS without will", P("10 0004 4d515454 04 0a 003c 0001 61"), rc::malformed_packet},
        {"password without user 3.1.1", P("10 0004 4d515454 04 42 003c 0001 61 0001 70"),
         rc::malformed_packet},
        {"trailing byte", P("10 0004 4d515454 04 02 003c 0001 61 00"), rc::malformed_packet},
        {"client id with NUL", P("10 0004 4d515454 04 02 003c 0001 00"),
         rc::client_identifier_not_valid},
        {"truncated", P("10 0004 4d515454 04 02"), rc::malformed_packet},
        {"v5 duplicate session expiry",
         P("10 0004 4d515454 05 02 003c 0a 11 00000001 11 00000002 0001 61"), rc::protocol_error},
        {"v5 receive maximum 0", P("10 0004 4d515454 05 02 003c 03 21 0000 0001 61"),
         rc::protocol_error},
        {"v5 property not for CONNECT", P("10 0004 4d515454 05 02 003c 03 23 0001 0001 61"),
         rc::protocol_error},
        {"v5 unknown property", P("10 0004 4d515454 05 02 003c 02 7f 00 0001 61"),
         rc::malformed_packet},
        {"will topic with wildcard", P("10 0004 4d515454 04 06 003c 0001 61 0001 23 0000"),
         rc::topic_name_invalid},
    };
    for (const auto& c : cases) {
        AnyPacket p;
        std::string detail;
        // Version 4 is passed for every row, yet the v5 rows expect v5 refusals, so CONNECT
        // decoding follows the protocol level inside the packet.
        EXPECT_EQ(decode_whole(c.bytes, 4, p, detail), c.code) << c.what;
    }
}

// Sets every PUBLISH property, then checks the exact v5 bytes, publish_size, the decode and the v4
// bytes.
TEST(Publish, EncodesAndDecodesEveryProperty) {
    Publish p;
    p.qos = 1;
    p.retain = true;
    p.dup = true;
    p.topic = "a/b";
    p.packet_id = 7;
    p.payload = "hi";
    p.properties.payload_format_indicator = 1;
    p.properties.message_expiry_interval = 60;
    p.properties.content_type = "t";
    p.properties.response_topic = "r";
    p.properties.correlation_data = std::string("\x00\x01", 2);
    p.properties.subscription_identifiers = {1, 300};
    p.properties.topic_alias = 2;
    append_user_property(p.properties.user_properties, "k", "v");
    std::string b;
    encode_publish(p, 5, b);
    EXPECT_EQ(hex(b),
              hex(H("3b 2d 0003 612f62 0007 23 01 01 02 0000003c 03 0001 74 08 0001 72 09 0002 0001"
                    " 0b 01 0b ac02 23 0002 26 0001 6b 0001 76 6869")));
    // publish_size must match the written length exactly.
    EXPECT_EQ(publish_size(p, 5), b.size());
    AnyPacket out;
    std::string detail;
    // Subscription identifiers are valid in a PUBLISH to a client.
    ASSERT_EQ(decode_whole(b, 5, out, detail), 0) << detail;
    auto& d = std::get<Publish>(out);
    // Both identifiers come back in order; 300 takes two varint bytes, ac 02, that is 44 + 2*128.
    EXPECT_EQ(d.properties.subscription_identifiers, (std::vector<uint32_t>{1, 300}));
    EXPECT_EQ(d.properties.correlation_data, p.properties.correlation_data);
    EXPECT_EQ(d.payload, "hi");

    std::string b4;
    encode_publish(p, 4, b4);
    // The v4 bytes keep the flags, topic, packet id and payload but carry no properties, so the
    // remaining length falls to 9.
    EXPECT_EQ(hex(b4), hex(H("3b 09 0003 612f62 0007 6869")));
    Publish q0;
    q0.topic = "x";
    q0.dup = true;  // never written for QoS 0
    std::string b0;
    encode_publish(q0, 4, b0);
    // With QoS 0 neither the DUP flag nor a packet id is written.
    EXPECT_EQ(hex(b0), hex(H("30 03 0001 78")));
}

// The head alone, followed by the payload from elsewhere (a gather write),
// makes the same bytes as the whole packet, with a remaining length that
// spans several bytes for a large payload.
TEST(Publish, HeadThenPayloadIsTheWholePacket) {
    // Properties shared by the v5 rows, including a subscription identifier.
    Properties props;
    props.subscription_identifiers = {5};
    props.content_type = "bin";
    struct Case {
        int version;
        uint8_t qos;
        size_t size;
        const Properties* props;
    };
    // Sizes of 0, 200, 70000 and 3 MiB make the remaining length one, two, three and four bytes
    // long.
    const Case cases[] = {
        {4, 0, 0, nullptr},    {4, 1, 200, nullptr},
        {5, 2, 70000, &props}, {5, 0, 3 * 1024 * 1024, &props},
        {5, 1, 10, nullptr},
    };
    for (const auto& c : cases) {
        const std::string payload(c.size, 'p');
        std::string whole, head;
        // DUP is set only with QoS above 0, since DUP on QoS 0 is refused by the decoder; every
        // row retains and uses packet id 9.
        encode_publish_view("t/x", payload, c.qos, true, c.qos > 0, 9, c.props, c.version, whole);
        encode_publish_head("t/x", payload.size(), c.qos, true, c.qos > 0, 9, c.props, c.version,
                            head);
        // The head must be exactly the whole packet minus its payload, so writing the head and
        // then the payload gives the same stream.
        EXPECT_EQ(head + payload, whole) << c.version << " " << int(c.qos) << " " << c.size;
        AnyPacket out;
        std::string detail;
        // Decoding head plus payload shows that the remaining length in the head covers the
        // payload it did not contain.
        ASSERT_EQ(decode_whole(head + payload, c.version, out, detail), 0) << detail;
        EXPECT_EQ(std::get<Publish>(out).payload.size(), c.size);
    }
}

// Each malformed PUBLISH maps to its reason code for the version given in its row.
TEST(Publish, Refusals) {
    struct Case {
        const char* what;
        std::string bytes;
        int version;
        uint8_t code;
    };
    const Case cases[] = {
        {"QoS 3", P("36 0001 61 0001"), 4, rc::malformed_packet},
        {"DUP on QoS 0", P("38 0001 61"), 4, rc::malformed_packet},
        {"packet id 0", P("32 0001 61 0000"), 4, rc::malformed_packet},
        {"wildcard in topic", P("30 0001 2b"), 4, rc::topic_name_invalid},
        {"empty topic 3.1.1", P("30 0000"), 4, rc::topic_name_invalid},
        {"empty topic v5 without alias", P("30 0000 00"), 5, rc::topic_name_invalid},
        {"invalid UTF-8 topic", P("30 0001 ff"), 4, rc::topic_name_invalid},
        {"payload not UTF-8 with format 1", P("30 0001 61 02 01 01 ff"), 5,
         rc::payload_format_invalid},
        {"property length past end", P("30 0001 61 09"), 5, rc::malformed_packet},
        {"session expiry in PUBLISH", P("30 0001 61 05 11 00000001"), 5, rc::protocol_error},
        {"payload format 2", P("30 0001 61 02 01 02"), 5, rc::protocol_error},
        {"truncated topic", P("30 0005"), 4, rc::malformed_packet},
    };
    for (const auto& c : cases) {
        AnyPacket p;
        std::string detail;
        EXPECT_EQ(decode_whole(c.bytes, c.version, p, detail), c.code) << c.what;
    }
    // An empty topic is allowed in v5 when a topic alias property is present.
    AnyPacket p;
    std::string detail;
    EXPECT_EQ(decode_whole(P("30 0000 03 23 0001"), 5, p, detail), 0) << "empty topic with alias";
}

// Encodes each acknowledgment and decodes it back; in v5 a success code is left out and any other
// code adds one byte.
TEST(Acks, EncodeTable) {
    struct Case {
        PacketType type;
        uint16_t id;
        uint8_t reason;
        int version;
        std::string bytes;
    };
    const Case cases[] = {
        {PacketType::puback, 1, 0, 4, H("40 02 0001")},
        {PacketType::pubrec, 2, 0, 4, H("50 02 0002")},
        {PacketType::pubrel, 3, 0, 4, H("62 02 0003")},
        {PacketType::pubcomp, 4, 0, 4, H("70 02 0004")},
        {PacketType::puback, 1, 0, 5, H("40 02 0001")},
        {PacketType::puback, 1, rc::not_authorized, 5, H("40 03 0001 87")},
        {PacketType::pubrec, 9, rc::quota_exceeded, 5, H("50 03 0009 97")},
        {PacketType::pubcomp, 9, rc::packet_identifier_not_found, 5, H("70 03 0009 92")},
        {PacketType::puback, 1, rc::not_authorized, 4, H("40 02 0001")},
    };
    for (const auto& c : cases) {
        Ack a;
        a.type = c.type;
        a.packet_id = c.id;
        // Only v5 carries a reason code, so a v4 row expects 0 whatever the table holds; the last
        // row shows not_authorized dropped in v4.
        a.reason_code = c.version == 5 ? c.reason : 0;
        std::string b;
        encode_ack(a, c.version, b);
        EXPECT_EQ(hex(b), hex(c.bytes));
        AnyPacket p;
        std::string detail;
        ASSERT_EQ(decode_whole(b, c.version, p, detail), 0) << detail;
        EXPECT_EQ(std::get<Ack>(p).packet_id, c.id);
        EXPECT_EQ(std::get<Ack>(p).reason_code, a.reason_code);
    }
    AnyPacket p;
    std::string detail;
    // PUBREL's fixed header must carry flags 2, as 62 above, so 60 is refused.
    EXPECT_EQ(decode_whole(P("60 0001"), 4, p, detail), rc::malformed_packet) << "PUBREL flags 0";
    EXPECT_EQ(decode_whole(P("40 0000"), 4, p, detail), rc::malformed_packet) << "packet id 0";
    // A 3.1.1 acknowledgment holds only a packet id, while v5 accepts a reason code and properties
    // such as a reason string after it.
    EXPECT_EQ(decode_whole(P("40 0001 00"), 4, p, detail), rc::malformed_packet)
        << "3.1.1 trailing";
    EXPECT_EQ(decode_whole(P("40 0001 10 03 1f 0000"), 5, p, detail), 0) << "reason string";
}

// Encodes a v5 SUBSCRIBE with a subscription identifier and two filters, decodes it back, then
// runs the refusals.
TEST(Subscribe, OptionsAndRefusals) {
    Subscribe s;
    s.packet_id = 10;
    s.properties.subscription_identifiers = {5};
    // The fields in order are filter, QoS, no_local, retain_as_published and retain_handling, as
    // the asserts after decoding confirm.
    s.topics.push_back({"a/+", 1, true, true, 2});
    s.topics.push_back({"$share/g/b/#", 2, false, false, 0});
    std::string b;
    // The option byte keeps QoS in its two low bits and the other options above them: 2d is QoS 1,
    // no local, retain as published and retain handling 2.
    encode_subscribe(s, 5, b);
    EXPECT_EQ(hex(b),
              hex(H("82 1a 000a 02 0b 05 0003 612f2b 2d 000c 2473686172652f672f622f23 02")));
    AnyPacket p;
    std::string detail;
    ASSERT_EQ(decode_whole(b, 5, p, detail), 0) << detail;
    auto& d = std::get<Subscribe>(p);
    ASSERT_EQ(d.topics.size(), 2u);
    EXPECT_TRUE(d.topics[0].no_local);
    EXPECT_TRUE(d.topics[0].retain_as_published);
    EXPECT_EQ(d.topics[0].retain_handling, 2);
    EXPECT_EQ(d.topics[1].qos, 2);

    struct Case {
        const char* what;
        std::string bytes;
        int version;
        uint8_t code;
    };
    const Case cases[] = {
        {"flags 0", P("80 0001 0001 61 00"), 4, rc::malformed_packet},
        {"no filter", P("82 0001"), 4, rc::protocol_error},
        {"QoS 3", P("82 0001 0001 61 03"), 4, rc::malformed_packet},
        {"3.1.1 option bits", P("82 0001 0001 61 04"), 4, rc::malformed_packet},
        {"retain handling 3", P("82 0001 00 0001 61 30"), 5, rc::malformed_packet},
        {"reserved bits v5", P("82 0001 00 0001 61 40"), 5, rc::malformed_packet},
        {"two subscription ids", P("82 0001 04 0b 01 0b 02 0001 61 00"), 5, rc::protocol_error},
        {"subscription id 0", P("82 0001 02 0b 00 0001 61 00"), 5, rc::protocol_error},
        {"packet id 0", P("82 0000 0001 61 00"), 4, rc::malformed_packet},
    };
    for (const auto& c : cases) {
        AnyPacket q;
        // detail is shared, and each decode overwrites it.
        EXPECT_EQ(decode_whole(c.bytes, c.version, q, detail), c.code) << c.what;
    }
}

// SUBACK codes are written in both versions, with v5 adding a property length; a 3.1.1 UNSUBACK
// has no payload, so its codes are dropped.
TEST(SubAck, UnsubscribeAndAcksBothVersions) {
    SubAck sa{PacketType::suback, 3, {}, {0, 1, 2, 0x80}};
    std::string b;
    encode_suback(sa, 4, b);
    EXPECT_EQ(hex(b), hex(H("90 06 0003 00 01 02 80")));
    b.clear();
    encode_suback(sa, 5, b);
    EXPECT_EQ(hex(b), hex(H("90 07 0003 00 00 01 02 80")));
    SubAck ua{PacketType::unsuback, 4, {}, {0, 0x11}};
    b.clear();
    encode_suback(ua, 4, b);
    EXPECT_EQ(hex(b), hex(H("b0 02 0004")));
    b.clear();
    encode_suback(ua, 5, b);
    // The v5 UNSUBACK carries a zero property length and then each code.
    EXPECT_EQ(hex(b), hex(H("b0 05 0004 00 00 11")));

    Unsubscribe u;
    u.packet_id = 5;
    u.filters = {"a", "b/#"};
    b.clear();
    encode_unsubscribe(u, 4, b);
    EXPECT_EQ(hex(b), hex(H("a2 0a 0005 0001 61 0003 622f23")));
    AnyPacket p;
    std::string detail;
    ASSERT_EQ(decode_whole(b, 4, p, detail), 0);
    EXPECT_EQ(std::get<Unsubscribe>(p).filters, u.filters);
    // An UNSUBSCRIBE with no filter is a protocol error, and a0 lacks the required flag bits, so
    // it is malformed.
    EXPECT_EQ(decode_whole(P("a2 0005"), 4, p, detail), rc::protocol_error);
    EXPECT_EQ(decode_whole(P("a0 0005 0001 61"), 4, p, detail), rc::malformed_packet);
}

// Covers the packets with little or no variable part: CONNACK in both versions, PINGREQ and
// PINGRESP, DISCONNECT and AUTH.
TEST(Connack, PingDisconnectAuth) {
    Connack c;
    c.session_present = true;
    std::string b;
    encode_connack(c, 4, b);
    // Session present sets the acknowledge flags byte to 01, followed by return code 0.
    EXPECT_EQ(hex(b), hex(H("20 02 01 00")));
    Connack c5;
    c5.code = 0;
    c5.properties.assigned_client_identifier = "id";
    c5.properties.maximum_qos = 1;
    c5.properties.retain_available = 0;
    c5.properties.topic_alias_maximum = 10;
    c5.properties.server_keep_alive = 20;
    b.clear();
    encode_connack(c5, 5, b);
    // Each v5 CONNACK property set in code appears after the zero reason code, preceded by its
    // identifier byte.
    EXPECT_EQ(hex(b), hex(H("20 12 00 00 0f 12 0002 6964 13 0014 22 000a 24 01 25 00")));
    AnyPacket p;
    std::string detail;
    ASSERT_EQ(decode_whole(b, 5, p, detail), 0) << detail;
    EXPECT_EQ(std::get<Connack>(p).properties.server_keep_alive, 20);

    b.clear();
    // Both pings append to the same buffer, giving c0 00 d0 00.
    encode_pingreq(b);
    encode_pingresp(b);
    EXPECT_EQ(hex(b), hex(H("c0 00 d0 00")));
    EXPECT_EQ(decode_whole(P("c0"), 4, p, detail), 0);
    // Any flag bit set on PINGREQ makes it malformed.
    EXPECT_EQ(decode_whole(P("c1"), 4, p, detail), rc::malformed_packet);

    Disconnect d;
    b.clear();
    encode_disconnect(d, 5, b);
    // A normal v5 DISCONNECT leaves out both the reason code and the properties.
    EXPECT_EQ(hex(b), hex(H("e0 00")));
    d.reason_code = rc::session_taken_over;
    b.clear();
    encode_disconnect(d, 5, b);
    EXPECT_EQ(hex(b), hex(H("e0 01 8e")));
    b.clear();
    encode_disconnect(d, 4, b);
    // v4 has no reason code, so session_taken_over is not written.
    EXPECT_EQ(hex(b), hex(H("e0 00")));
    ASSERT_EQ(decode_whole(P("e0 04 05 11 0000000a"), 5, p, detail), 0) << detail;
    EXPECT_EQ(std::get<Disconnect>(p).reason_code, rc::disconnect_with_will);
    EXPECT_EQ(std::get<Disconnect>(p).properties.session_expiry_interval, 10u);
    // P adds the remaining length, so P("e0 00") is a one-byte body, which 3.1.1 refuses.
    EXPECT_EQ(decode_whole(P("e0 00"), 4, p, detail), rc::malformed_packet);

    Auth a;
    a.reason_code = 0x18;
    a.properties.authentication_method = "m";
    b.clear();
    encode_auth(a, b);
    EXPECT_EQ(hex(b), hex(H("f0 06 18 04 15 0001 6d")));
    ASSERT_EQ(decode_whole(b, 5, p, detail), 0);
    // AUTH is accepted only in v5, so the same bytes are malformed for version 4.
    EXPECT_EQ(decode_whole(b, 4, p, detail), rc::malformed_packet);
    // P("00") is packet type 0 with an empty body.
    EXPECT_EQ(decode_whole(P("00"), 4, p, detail), rc::malformed_packet) << "reserved type 0";
}

// Each string is checked for UTF-8 validity, topic-name rules and topic-filter rules all at once.
TEST(Text, Utf8AndTopicRules) {
    struct Case {
        std::string s;
        bool utf8;
        bool name;
        bool filter;
    };
    // Wildcards are allowed only as whole levels in filters, with # last. $share filters need a
    // non-empty group without wildcards and a filter after it. Names never hold wildcards or NUL.
    const Case cases[] = {
        {"a/b", true, true, true},
        {"a/+/c", true, false, true},
        {"a/#", true, false, true},
        {"#", true, false, true},
        {"a/#/c", true, false, false},
        {"a+/b", true, false, false},
        {"a/b#", true, false, false},
        {"", true, false, false},
        {"$share/g/a/+", true, false, true},
        {"$share/g", true, true, false},
        {"$share//a", true, true, false},
        {"$share/g+/a", true, false, false},
        {"\xc3\xa4/x", true, true, true},
        {std::string("a\0b", 3), false, false, false},
        {"\xc0\xaf", false, false, false},          // overlong
        {"\xed\xa0\x80", false, false, false},      // surrogate
        {"\xf4\x90\x80\x80", false, false, false},  // above U+10FFFF
        {"\xe2\x82", false, false, false},          // truncated
    };
    for (const auto& c : cases) {
        EXPECT_EQ(valid_utf8(c.s), c.utf8) << hex(c.s);
        EXPECT_EQ(valid_topic_name(c.s), c.name) << c.s;
        EXPECT_EQ(valid_topic_filter(c.s), c.filter) << c.s;
    }
}

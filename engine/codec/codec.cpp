// codec.cpp - MQTT 3.1.1 / 5 packet decoding, validation and encoding.
#include "engine/codec/codec.h"

#include <cstring>

namespace lumora::engine::mqtt {

// True only when no property is set, whether an optional or a list. encode_ack and
// encode_disconnect rely on it to choose their short forms, so any new property field must be
// tested here as well.
bool Properties::empty() const {
    return !payload_format_indicator && !message_expiry_interval && !content_type &&
           !response_topic && !correlation_data && subscription_identifiers.empty() &&
           !session_expiry_interval && !assigned_client_identifier && !server_keep_alive &&
           !authentication_method && !authentication_data && !request_problem_information &&
           !will_delay_interval && !request_response_information && !response_information &&
           !server_reference && !reason_string && !receive_maximum && !topic_alias_maximum &&
           !topic_alias && !maximum_qos && !retain_available && user_properties.empty() &&
           !maximum_packet_size && !wildcard_subscription_available &&
           !subscription_identifier_available && !shared_subscription_available;
}

// ---------------------------------------------------------------------------
// Text validation

bool valid_utf8(std::string_view s) {
    // Walks the text one code point at a time. It rejects U+0000, bytes that cannot start a
    // sequence (0x80-0xBF, 0xF8-0xFF), truncated or broken continuations, overlong forms,
    // surrogates and values above U+10FFFF.
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        unsigned c = *p;
        if (c < 0x80) {
            if (c == 0) return false;
            ++p;
            continue;
        }
        // n counts the continuation bytes after the lead, and cp starts with the lead byte's
        // payload bits.
        int n;
        uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // end - p includes the lead byte, so n continuation bytes need end - p > n. For example,
        // the three bytes E2 82 AC give n = 2 and end - p = 3.
        if (end - p <= n) return false;
        for (int i = 1; i <= n; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // Each sequence length has a smallest code point it may carry. C0 80 would decode to 0
        // with n = 1, so it is refused as overlong.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000))
            return false;  // overlong
        // F4 90 80 80 decodes to 0x110000 and ED A0 80 to 0xD800, and both are refused.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        p += n + 1;
    }
    return true;
}

bool valid_topic_name(std::string_view topic) {
    // Wildcards are forbidden anywhere in a name, not only as whole levels. An empty topic is
    // refused here even though decode_publish accepts one that comes with an alias.
    if (topic.empty() || !valid_utf8(topic)) return false;
    return topic.find_first_of("+#") == std::string_view::npos;
}

// Checks a filter level by level between slashes: a level holding + or # must be exactly that one
// character, and # must be the last level. "a/+/b", "a//b" and "#" pass, while "a+", "a/#b" and
// "#/a" fail.
static bool valid_plain_filter(std::string_view f) {
    if (f.empty()) return false;
    size_t start = 0;
    while (true) {
        size_t slash = f.find('/', start);
        std::string_view level =
            f.substr(start, slash == std::string_view::npos ? f.npos : slash - start);
        if (level.find_first_of("+#") != std::string_view::npos) {
            if (level.size() != 1) return false;
            if (level == "#" && slash != std::string_view::npos) return false;
        }
        // The last level has no slash after it, so the loop ends here after checking that level.
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return true;
}

// Splits "$share/g/a/b" into group "g" and inner "a/b"; without a further slash, as in "$share/g",
// inner is empty. Returns false and leaves both outputs untouched when the prefix is absent. It
// validates neither part.
bool split_shared(std::string_view filter, std::string_view& group, std::string_view& inner) {
    constexpr std::string_view prefix = "$share/";
    if (filter.substr(0, prefix.size()) != prefix) return false;
    std::string_view rest = filter.substr(prefix.size());
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
        group = rest;
        inner = {};
    } else {
        group = rest.substr(0, slash);
        inner = rest.substr(slash + 1);
    }
    return true;
}

bool valid_topic_filter(std::string_view filter) {
    if (filter.empty() || !valid_utf8(filter)) return false;
    std::string_view group, inner;
    if (split_shared(filter, group, inner)) {
        // A shared filter needs a non-empty group without wildcards and a valid inner filter, so
        // "$share//a" and "$share/g" are both refused.
        if (group.empty() || group.find_first_of("+#/") != std::string_view::npos) return false;
        return valid_plain_filter(inner);
    }
    return valid_plain_filter(filter);
}

// ---------------------------------------------------------------------------
// Fixed header

FrameStatus read_frame(const uint8_t* data, size_t size, Frame& frame) {
    // Needs the header byte plus at least one length byte. incomplete tells the caller to wait for
    // more bytes, while malformed means the stream cannot be parsed.
    if (size < 2) return FrameStatus::incomplete;
    uint32_t value = 0;
    // The remaining length takes at most four bytes after the header, 7 bits each, least
    // significant first. 30 C1 02 gives 0x41 + (2 << 7) = 321, with header_size 3.
    for (size_t i = 1; i < 5; ++i) {
        if (i >= size) return FrameStatus::incomplete;
        uint8_t b = data[i];
        value |= uint32_t(b & 0x7F) << (7 * (i - 1));
        if ((b & 0x80) == 0) {
            // A multi-byte encoding must not end in a zero byte (non-minimal).
            if (i > 1 && b == 0) return FrameStatus::malformed;
            frame.header = data[0];
            frame.remaining = value;
            frame.header_size = i + 1;
            return FrameStatus::complete;
        }
    }
    // A fourth length byte with its continuation bit set ends the loop, and the frame is
    // malformed.
    return FrameStatus::malformed;
}

// ---------------------------------------------------------------------------
// Reader

namespace {

// Bounds-checked cursor over a byte view. No read moves p past end, each read returns false on a
// shortfall, and the decoders turn that false into an error.
struct Reader {
    const uint8_t* p;
    const uint8_t* end;
    explicit Reader(std::string_view s)
        : p(reinterpret_cast<const uint8_t*>(s.data())), end(p + s.size()) {}
    size_t left() const { return size_t(end - p); }
    bool u8(uint8_t& v) {
        if (left() < 1) return false;
        v = *p++;
        return true;
    }
    bool u16(uint16_t& v) {
        if (left() < 2) return false;
        // Integers are big-endian, so bytes 01 02 read as 258.
        v = uint16_t(p[0] << 8 | p[1]);
        p += 2;
        return true;
    }
    bool u32(uint32_t& v) {
        if (left() < 4) return false;
        v = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
        p += 4;
        return true;
    }
    bool varint(uint32_t& v) {
        v = 0;
        for (int i = 0; i < 4; ++i) {
            uint8_t b;
            if (!u8(b)) return false;
            v |= uint32_t(b & 0x7F) << (7 * i);
            // Same rule as read_frame: at most four bytes, and a multi-byte value may not end in a
            // zero byte.
            if ((b & 0x80) == 0) return !(i > 0 && b == 0);
        }
        return false;
    }
    bool binary(std::string& v) {
        uint16_t n;
        // A two-byte length followed by that many bytes. Strings and binary data are both read
        // this way, and UTF-8 is checked by the caller.
        if (!u16(n) || left() < n) return false;
        v.assign(reinterpret_cast<const char*>(p), n);
        p += n;
        return true;
    }
    bool bytes(size_t n, std::string& v) {
        if (left() < n) return false;
        v.assign(reinterpret_cast<const char*>(p), n);
        p += n;
        return true;
    }
    // Returns everything not yet read, without consuming it.
    std::string_view rest() const { return {reinterpret_cast<const char*>(p), left()}; }
};

// Where a property may appear.
enum Where : uint16_t {
    // One bit per packet kind, so a property's allowed places can be OR-ed together and tested
    // against the single bit that read_properties is given.
    W_CONNECT = 1 << 0,
    W_CONNACK = 1 << 1,
    W_PUBLISH = 1 << 2,
    W_WILL = 1 << 3,
    W_ACK = 1 << 4,  // PUBACK, PUBREC, PUBREL, PUBCOMP
    W_SUBSCRIBE = 1 << 5,
    W_SUBACK = 1 << 6,  // SUBACK, UNSUBACK
    W_UNSUBSCRIBE = 1 << 7,
    W_DISCONNECT = 1 << 8,
    W_AUTH = 1 << 9,
};

enum Kind { K_BYTE, K_U16, K_U32, K_VARINT, K_UTF8, K_BINARY, K_PAIR };

struct PropDef {
    uint8_t id;
    Kind kind;
    uint16_t where;
};

// All ten Where bits (0x3FF = 1023), used for the user property, which may appear in every packet
// kind.
constexpr uint16_t kAll = 0x3FF;
// Wire kind and allowed places of each known property identifier. find_prop scans the table
// linearly, and an identifier missing from it is rejected as unknown.
constexpr PropDef kPropDefs[] = {
    {kPayloadFormatIndicator, K_BYTE, W_PUBLISH | W_WILL},
    {kMessageExpiryInterval, K_U32, W_PUBLISH | W_WILL},
    {kContentType, K_UTF8, W_PUBLISH | W_WILL},
    {kResponseTopic, K_UTF8, W_PUBLISH | W_WILL},
    {kCorrelationData, K_BINARY, W_PUBLISH | W_WILL},
    {kSubscriptionIdentifier, K_VARINT, W_PUBLISH | W_SUBSCRIBE},
    {kSessionExpiryInterval, K_U32, W_CONNECT | W_CONNACK | W_DISCONNECT},
    {kAssignedClientIdentifier, K_UTF8, W_CONNACK},
    {kServerKeepAlive, K_U16, W_CONNACK},
    {kAuthenticationMethod, K_UTF8, W_CONNECT | W_CONNACK | W_AUTH},
    {kAuthenticationData, K_BINARY, W_CONNECT | W_CONNACK | W_AUTH},
    {kRequestProblemInformation, K_BYTE, W_CONNECT},
    {kWillDelayInterval, K_U32, W_WILL},
    {kRequestResponseInformation, K_BYTE, W_CONNECT},
    {kResponseInformation, K_UTF8, W_CONNACK},
    {kServerReference, K_UTF8, W_CONNACK | W_DISCONNECT},
    {kReasonString, K_UTF8, W_CONNACK | W_ACK | W_SUBACK | W_DISCONNECT | W_AUTH},
    {kReceiveMaximum, K_U16, W_CONNECT | W_CONNACK},
    {kTopicAliasMaximum, K_U16, W_CONNECT | W_CONNACK},
    {kTopicAlias, K_U16, W_PUBLISH},
    {kMaximumQos, K_BYTE, W_CONNACK},
    {kRetainAvailable, K_BYTE, W_CONNACK},
    {kUserProperty, K_PAIR, kAll},
    {kMaximumPacketSize, K_U32, W_CONNECT | W_CONNACK},
    {kWildcardSubscriptionAvailable, K_BYTE, W_CONNACK},
    {kSubscriptionIdentifierAvailable, K_BYTE, W_CONNACK},
    {kSharedSubscriptionAvailable, K_BYTE, W_CONNACK},
};

const PropDef* find_prop(uint8_t id) {
    for (const auto& d : kPropDefs)
        if (d.id == id) return &d;
    return nullptr;
}

template <typename T>
bool set_once(std::optional<T>& slot, T value) {
    // Stores the value only into an empty slot. On a repeat it returns false and keeps the first
    // value.
    if (slot) return false;
    slot = std::move(value);
    return true;
}

// Reads a property block (its length first). Returns 0 or a reason code.
uint8_t read_properties(Reader& r, uint16_t where, Properties& props, std::string& detail) {
    uint32_t len;
    // The block length must fit in what is left of the packet. The sub-reader pr is then confined
    // to the block and r skips past it at once, so a property can never read into the fields that
    // follow.
    if (!r.varint(len) || r.left() < len) {
        detail = "bad property length";
        return rc::malformed_packet;
    }
    Reader pr(std::string_view(reinterpret_cast<const char*>(r.p), len));
    r.p += len;
    while (pr.left() > 0) {
        uint32_t id32;
        if (!pr.varint(id32)) {
            detail = "bad property identifier";
            return rc::malformed_packet;
        }
        // Identifiers are read as variable byte integers. One of 256 or more, or one not in the
        // table, is malformed; a known one in the wrong packet is a protocol error.
        const PropDef* def = id32 < 256 ? find_prop(uint8_t(id32)) : nullptr;
        if (!def) {
            detail = "unknown property " + std::to_string(id32);
            return rc::malformed_packet;
        }
        if (!(def->where & where)) {
            detail = "property " + std::to_string(id32) + " not allowed here";
            return rc::protocol_error;
        }
        // Scratch slots for the raw value. The first switch reads by kind, and the second stores
        // and range-checks by identifier.
        uint8_t b = 0;
        uint16_t s = 0;
        uint32_t l = 0;
        std::string str;
        bool ok = true;
        switch (def->kind) {
            case K_BYTE:
                ok = pr.u8(b);
                break;
            case K_U16:
                ok = pr.u16(s);
                break;
            case K_U32:
                ok = pr.u32(l);
                break;
            case K_VARINT:
                ok = pr.varint(l);
                break;
            case K_UTF8:
                ok = pr.binary(str);
                if (ok && !valid_utf8(str)) {
                    detail = "property string is not UTF-8";
                    return rc::malformed_packet;
                }
                break;
            case K_BINARY:
                ok = pr.binary(str);
                break;
            case K_PAIR: {
                std::string name, value;
                ok = pr.binary(name) && pr.binary(value);
                if (ok && (!valid_utf8(name) || !valid_utf8(value))) {
                    detail = "user property is not UTF-8";
                    return rc::malformed_packet;
                }
                // User properties are kept already encoded, appended to one string in arrival
                // order. They may repeat, and put_props_body writes them back unchanged.
                if (ok) append_user_property(props.user_properties, name, value);
                break;
            }
        }
        if (!ok) {
            detail = "truncated property";
            return rc::malformed_packet;
        }
        // once turns false on a repeated property, and valid turns false on an out-of-range value.
        bool once = true;
        bool valid = true;
        switch (def->id) {
            case kPayloadFormatIndicator:
                valid = b <= 1;
                once = set_once(props.payload_format_indicator, b);
                break;
            case kMessageExpiryInterval:
                once = set_once(props.message_expiry_interval, l);
                break;
            case kContentType:
                once = set_once(props.content_type, str);
                break;
            case kResponseTopic:
                valid = valid_topic_name(str);
                once = set_once(props.response_topic, str);
                break;
            case kCorrelationData:
                once = set_once(props.correlation_data, str);
                break;
            case kSubscriptionIdentifier:
                valid = l != 0 && l <= kMaxRemainingLength;
                // In SUBSCRIBE a second identifier counts as a repeat; in PUBLISH every occurrence
                // is appended. The value must lie between 1 and kMaxRemainingLength.
                if (where == W_SUBSCRIBE && !props.subscription_identifiers.empty()) once = false;
                props.subscription_identifiers.push_back(l);
                break;
            case kSessionExpiryInterval:
                once = set_once(props.session_expiry_interval, l);
                break;
            case kAssignedClientIdentifier:
                once = set_once(props.assigned_client_identifier, str);
                break;
            case kServerKeepAlive:
                once = set_once(props.server_keep_alive, s);
                break;
            case kAuthenticationMethod:
                once = set_once(props.authentication_method, str);
                break;
            case kAuthenticationData:
                once = set_once(props.authentication_data, str);
                break;
            case kRequestProblemInformation:
                valid = b <= 1;
                once = set_once(props.request_problem_information, b);
                break;
            case kWillDelayInterval:
                once = set_once(props.will_delay_interval, l);
                break;
            case kRequestResponseInformation:
                valid = b <= 1;
                once = set_once(props.request_response_information, b);
                break;
            case kResponseInformation:
                once = set_once(props.response_information, str);
                break;
            case kServerReference:
                once = set_once(props.server_reference, str);
                break;
            case kReasonString:
                once = set_once(props.reason_string, str);
                break;
            case kReceiveMaximum:
                // Zero is out of range for the receive maximum, as it is for the maximum packet
                // size below.
                valid = s != 0;
                once = set_once(props.receive_maximum, s);
                break;
            case kTopicAliasMaximum:
                once = set_once(props.topic_alias_maximum, s);
                break;
            case kTopicAlias:
                once = set_once(props.topic_alias, s);
                break;
            case kMaximumQos:
                valid = b <= 1;
                once = set_once(props.maximum_qos, b);
                break;
            case kRetainAvailable:
                valid = b <= 1;
                once = set_once(props.retain_available, b);
                break;
            case kUserProperty:
                break;
            case kMaximumPacketSize:
                valid = l != 0;
                once = set_once(props.maximum_packet_size, l);
                break;
            case kWildcardSubscriptionAvailable:
                valid = b <= 1;
                once = set_once(props.wildcard_subscription_available, b);
                break;
            case kSubscriptionIdentifierAvailable:
                valid = b <= 1;
                once = set_once(props.subscription_identifier_available, b);
                break;
            case kSharedSubscriptionAvailable:
                valid = b <= 1;
                once = set_once(props.shared_subscription_available, b);
                break;
            default:
                break;
        }
        // A repeat is reported before an invalid value, so a duplicated bad value yields
        // protocol_error.
        if (!once) {
            detail = "property " + std::to_string(def->id) + " given twice";
            return rc::protocol_error;
        }
        if (!valid) {
            detail = "invalid value of property " + std::to_string(def->id);
            // An invalid response topic is the one value error reported as malformed_packet; every
            // other value error is a protocol_error.
            return def->id == kResponseTopic ? rc::malformed_packet : rc::protocol_error;
        }
    }
    return 0;
}

bool read_utf8(Reader& r, std::string& out) {
    // A string that reads but is not UTF-8 makes this false, just as a truncated one does.
    return r.binary(out) && valid_utf8(out);
}

}  // namespace

// ---------------------------------------------------------------------------
// Decoders

#define FAIL(code, text) \
    do {                 \
        detail = text;   \
        return rc::code; \
    } while (0)

// Reads fields in wire order: protocol name, level, flags, keep alive, MQTT 5 properties, client
// id, will, user name, password. Any byte left over is malformed, and on failure out holds the
// fields read so far.
uint8_t decode_connect(std::string_view body, Connect& out, std::string& detail) {
    Reader r(body);
    if (!r.binary(out.protocol_name)) FAIL(malformed_packet, "truncated CONNECT");
    uint8_t level;
    if (!r.u8(level)) FAIL(malformed_packet, "truncated CONNECT");
    // "MQTT" must carry kMqtt311 or kMqtt5, and "MQIsdp" must carry kMqtt31.
    if (out.protocol_name == "MQTT") {
        if (level != kMqtt311 && level != kMqtt5) {
            // out.version is set before failing, so it holds the level the client sent even on
            // this error.
            out.version = level;
            FAIL(unsupported_protocol_version, "unsupported protocol level");
        }
    } else if (out.protocol_name == "MQIsdp") {
        if (level != kMqtt31) {
            out.version = level;
            FAIL(unsupported_protocol_version, "unsupported protocol level");
        }
    } else {
        FAIL(unsupported_protocol_version, "unknown protocol name");
    }
    out.version = level;
    uint8_t flags;
    if (!r.u8(flags) || !r.u16(out.keep_alive)) FAIL(malformed_packet, "truncated CONNECT");
    // Flag bits: 0x01 reserved, 0x02 clean start, 0x04 will, 0x18 will QoS, 0x20 will retain, 0x40
    // password, 0x80 user name.
    if (flags & 0x01) FAIL(malformed_packet, "reserved CONNECT flag set");
    out.clean_start = flags & 0x02;
    bool will = flags & 0x04;
    uint8_t will_qos = (flags >> 3) & 0x03;
    bool will_retain = flags & 0x20;
    bool has_password = flags & 0x40;
    bool has_username = flags & 0x80;
    if (!will && (will_qos || will_retain))
        FAIL(malformed_packet, "will QoS or retain without will");
    if (will_qos == 3) FAIL(malformed_packet, "will QoS 3");
    // Only before MQTT 5 does a password require a user name.
    if (level != kMqtt5 && has_password && !has_username)
        FAIL(malformed_packet, "password without user name");
    if (level == kMqtt5) {
        if (uint8_t e = read_properties(r, W_CONNECT, out.properties, detail)) return e;
    }
    if (!r.binary(out.client_id)) FAIL(malformed_packet, "truncated client id");
    // A client id that reads but is not UTF-8 gets client_identifier_not_valid instead of
    // malformed_packet.
    if (!valid_utf8(out.client_id)) FAIL(client_identifier_not_valid, "client id is not UTF-8");
    if (will) {
        Will w;
        w.qos = will_qos;
        w.retain = will_retain;
        if (level == kMqtt5) {
            if (uint8_t e = read_properties(r, W_WILL, w.properties, detail)) return e;
        }
        if (!r.binary(w.topic)) FAIL(malformed_packet, "truncated will topic");
        if (!valid_topic_name(w.topic)) FAIL(topic_name_invalid, "invalid will topic");
        if (!r.binary(w.payload)) FAIL(malformed_packet, "truncated will payload");
        // With payload format indicator 1 the will payload must be UTF-8; any other value skips
        // the check.
        if (w.properties.payload_format_indicator.value_or(0) == 1 && !valid_utf8(w.payload))
            FAIL(payload_format_invalid, "will payload is not UTF-8");
        out.will = std::move(w);
    }
    if (has_username) {
        std::string u;
        // The user name must be UTF-8, while the password is read as binary with no check.
        if (!read_utf8(r, u)) FAIL(malformed_packet, "bad user name");
        out.username = std::move(u);
    }
    if (has_password) {
        std::string p;
        if (!r.binary(p)) FAIL(malformed_packet, "truncated password");
        out.password = std::move(p);
    }
    if (r.left()) FAIL(malformed_packet, "trailing bytes in CONNECT");
    return 0;
}

uint8_t decode_connack(std::string_view body, int version, Connack& out, std::string& detail) {
    Reader r(body);
    uint8_t flags;
    // The connect code is taken as sent, and only bit 0 of the flags may be set.
    if (!r.u8(flags) || !r.u8(out.code)) FAIL(malformed_packet, "short CONNACK");
    if (flags & 0xFE) FAIL(malformed_packet, "reserved CONNACK flags");
    out.session_present = flags & 1;
    if (version == kMqtt5) {
        if (uint8_t e = read_properties(r, W_CONNACK, out.properties, detail)) return e;
    }
    if (r.left()) FAIL(malformed_packet, "trailing bytes in CONNACK");
    return 0;
}

uint8_t decode_publish(uint8_t flags, std::string_view body, int version, Publish& out,
                       std::string& detail) {
    // The flags are the low nibble of the fixed header, so 0x0B means DUP, QoS 1 and retain.
    out.dup = flags & 0x08;
    out.qos = (flags >> 1) & 0x03;
    out.retain = flags & 0x01;
    if (out.qos == 3) FAIL(malformed_packet, "PUBLISH with QoS 3");
    if (out.qos == 0 && out.dup) FAIL(malformed_packet, "DUP set on QoS 0");
    Reader r(body);
    if (!r.binary(out.topic)) FAIL(malformed_packet, "truncated topic");
    // Only QoS 1 and 2 carry a packet id, and that id must not be 0.
    if (out.qos > 0) {
        if (!r.u16(out.packet_id)) FAIL(malformed_packet, "missing packet id");
        if (out.packet_id == 0) FAIL(malformed_packet, "packet id 0");
    }
    if (version == kMqtt5) {
        if (uint8_t e = read_properties(r, W_PUBLISH, out.properties, detail)) return e;
    }
    // An empty topic is allowed only with a topic alias (resolved by the
    // session, which also validates the alias value).
    if (out.topic.empty()) {
        if (version != kMqtt5 || !out.properties.topic_alias)
            FAIL(topic_name_invalid, "empty topic");
    } else if (!valid_topic_name(out.topic)) {
        FAIL(topic_name_invalid, "invalid topic name");
    }
    // The payload is every byte after the properties and may be empty.
    out.payload.assign(r.rest());
    if (out.properties.payload_format_indicator.value_or(0) == 1 && !valid_utf8(out.payload))
        FAIL(payload_format_invalid, "payload is not UTF-8");
    return 0;
}

uint8_t decode_ack(PacketType type, uint8_t flags, std::string_view body, int version, Ack& out,
                   std::string& detail) {
    out.type = type;
    // PUBREL must have flags 0x02, and the other acknowledgements must have 0.
    uint8_t want = type == PacketType::pubrel ? 0x02 : 0x00;
    if (flags != want) FAIL(malformed_packet, "bad fixed header flags");
    Reader r(body);
    if (!r.u16(out.packet_id)) FAIL(malformed_packet, "missing packet id");
    if (out.packet_id == 0) FAIL(malformed_packet, "packet id 0");
    if (version == kMqtt5) {
        // MQTT 5 may stop after the packet id, leaving reason_code as it was, or after the reason
        // code, leaving the properties empty.
        if (r.left() == 0) return 0;
        if (!r.u8(out.reason_code)) FAIL(malformed_packet, "truncated ack");
        if (r.left() > 0) {
            if (uint8_t e = read_properties(r, W_ACK, out.properties, detail)) return e;
        }
    }
    // Before MQTT 5 the body must be exactly the two-byte packet id.
    if (r.left()) FAIL(malformed_packet, "trailing bytes in ack");
    return 0;
}

uint8_t decode_subscribe(uint8_t flags, std::string_view body, int version, Subscribe& out,
                         std::string& detail) {
    if (flags != 0x02) FAIL(malformed_packet, "bad SUBSCRIBE flags");
    Reader r(body);
    if (!r.u16(out.packet_id)) FAIL(malformed_packet, "missing packet id");
    if (out.packet_id == 0) FAIL(malformed_packet, "packet id 0");
    if (version == kMqtt5) {
        if (uint8_t e = read_properties(r, W_SUBSCRIBE, out.properties, detail)) return e;
    }
    // At least one filter is required. Filter syntax beyond UTF-8 is not checked here.
    if (r.left() == 0) FAIL(protocol_error, "SUBSCRIBE without topic filter");
    while (r.left()) {
        SubscribeTopic t;
        uint8_t opts;
        if (!r.binary(t.filter) || !r.u8(opts)) FAIL(malformed_packet, "truncated topic filter");
        if (!valid_utf8(t.filter)) FAIL(malformed_packet, "filter is not UTF-8");
        // Options byte: bits 0-1 QoS, bit 2 no local, bit 3 retain as published, bits 4-5 retain
        // handling, bits 6-7 reserved. Before MQTT 5 only the QoS bits may be set.
        t.qos = opts & 0x03;
        if (t.qos == 3) FAIL(malformed_packet, "requested QoS 3");
        if (version == kMqtt5) {
            t.no_local = opts & 0x04;
            t.retain_as_published = opts & 0x08;
            t.retain_handling = (opts >> 4) & 0x03;
            if (t.retain_handling == 3) FAIL(malformed_packet, "retain handling 3");
            if (opts & 0xC0) FAIL(malformed_packet, "reserved option bits set");
        } else if (opts & 0xFC) {
            FAIL(malformed_packet, "reserved option bits set");
        }
        out.topics.push_back(std::move(t));
    }
    return 0;
}

uint8_t decode_suback(PacketType type, std::string_view body, int version, SubAck& out,
                      std::string& detail) {
    // The fixed-header flags are checked by decode_packet. Every byte after the properties becomes
    // one code, so an MQTT 3.1.1 UNSUBACK yields no codes.
    out.type = type;
    Reader r(body);
    if (!r.u16(out.packet_id)) FAIL(malformed_packet, "missing packet id");
    if (version == kMqtt5) {
        if (uint8_t e = read_properties(r, W_SUBACK, out.properties, detail)) return e;
    }
    while (r.left()) {
        uint8_t c;
        // This read cannot fail, because the loop runs only while a byte is left.
        r.u8(c);
        out.codes.push_back(c);
    }
    return 0;
}

uint8_t decode_unsubscribe(uint8_t flags, std::string_view body, int version, Unsubscribe& out,
                           std::string& detail) {
    if (flags != 0x02) FAIL(malformed_packet, "bad UNSUBSCRIBE flags");
    Reader r(body);
    if (!r.u16(out.packet_id)) FAIL(malformed_packet, "missing packet id");
    if (out.packet_id == 0) FAIL(malformed_packet, "packet id 0");
    if (version == kMqtt5) {
        if (uint8_t e = read_properties(r, W_UNSUBSCRIBE, out.properties, detail)) return e;
    }
    if (r.left() == 0) FAIL(protocol_error, "UNSUBSCRIBE without topic filter");
    while (r.left()) {
        std::string f;
        if (!r.binary(f)) FAIL(malformed_packet, "truncated topic filter");
        if (!valid_utf8(f)) FAIL(malformed_packet, "filter is not UTF-8");
        out.filters.push_back(std::move(f));
    }
    return 0;
}

uint8_t decode_disconnect(uint8_t flags, std::string_view body, int version, Disconnect& out,
                          std::string& detail) {
    if (flags != 0) FAIL(malformed_packet, "bad DISCONNECT flags");
    Reader r(body);
    // In MQTT 5 the reason code, and then the properties, are each optional. Before MQTT 5 the
    // body must be empty.
    if (version == kMqtt5 && r.left() > 0) {
        r.u8(out.reason_code);
        if (r.left() > 0) {
            if (uint8_t e = read_properties(r, W_DISCONNECT, out.properties, detail)) return e;
        }
    }
    if (r.left()) FAIL(malformed_packet, "trailing bytes in DISCONNECT");
    return 0;
}

uint8_t decode_auth(uint8_t flags, std::string_view body, int version, Auth& out,
                    std::string& detail) {
    // AUTH exists only in MQTT 5, where an empty body is allowed.
    if (version != kMqtt5) FAIL(malformed_packet, "AUTH before MQTT 5");
    if (flags != 0) FAIL(malformed_packet, "bad AUTH flags");
    Reader r(body);
    if (r.left() > 0) {
        r.u8(out.reason_code);
        if (r.left() > 0) {
            if (uint8_t e = read_properties(r, W_AUTH, out.properties, detail)) return e;
        }
    }
    if (r.left()) FAIL(malformed_packet, "trailing bytes in AUTH");
    return 0;
}

uint8_t decode_packet(uint8_t header, std::string_view body, int version, AnyPacket& out,
                      std::string& detail) {
    // The packet type is the high nibble of the header byte and the flags are the low nibble. The
    // flags of CONNECT, CONNACK, SUBACK and UNSUBACK must be 0 and are checked here; the other
    // decoders check their own.
    auto type = static_cast<PacketType>(header >> 4);
    uint8_t flags = header & 0x0F;
    switch (type) {
        case PacketType::connect: {
            if (flags) FAIL(malformed_packet, "bad CONNECT flags");
            Connect p;
            uint8_t e = decode_connect(body, p, detail);
            // out receives the packet even when decoding failed, holding whatever was read before
            // the error.
            out = std::move(p);
            return e;
        }
        case PacketType::connack: {
            if (flags) FAIL(malformed_packet, "bad CONNACK flags");
            Connack p;
            uint8_t e = decode_connack(body, version, p, detail);
            out = std::move(p);
            return e;
        }
        case PacketType::publish: {
            Publish p;
            uint8_t e = decode_publish(flags, body, version, p, detail);
            out = std::move(p);
            return e;
        }
        case PacketType::puback:
        case PacketType::pubrec:
        case PacketType::pubrel:
        case PacketType::pubcomp: {
            Ack p;
            uint8_t e = decode_ack(type, flags, body, version, p, detail);
            out = std::move(p);
            return e;
        }
        case PacketType::subscribe: {
            Subscribe p;
            uint8_t e = decode_subscribe(flags, body, version, p, detail);
            out = std::move(p);
            return e;
        }
        case PacketType::suback:
        case PacketType::unsuback: {
            if (flags) FAIL(malformed_packet, "bad SUBACK flags");
            SubAck p;
            uint8_t e = decode_suback(type, body, version, p, detail);
            out = std::move(p);
            return e;
        }
        case PacketType::unsubscribe: {
            Unsubscribe p;
            uint8_t e = decode_unsubscribe(flags, body, version, p, detail);
            out = std::move(p);
            return e;
        }
        case PacketType::pingreq:
        case PacketType::pingresp:
            if (flags || !body.empty()) FAIL(malformed_packet, "bad PING packet");
            out = std::monostate{};
            return 0;
        case PacketType::disconnect: {
            Disconnect p;
            uint8_t e = decode_disconnect(flags, body, version, p, detail);
            out = std::move(p);
            return e;
        }
        case PacketType::auth: {
            Auth p;
            uint8_t e = decode_auth(flags, body, version, p, detail);
            out = std::move(p);
            return e;
        }
    }
    // Reached for a type that matches none of the cases above.
    FAIL(malformed_packet, "reserved packet type");
}

#undef FAIL

// ---------------------------------------------------------------------------
// Encoders

void put_varint(std::string& out, uint32_t value) {
    // Writes 7 bits per byte, least significant first, with 0x80 on every byte but the last. 321
    // gives C1 02, and 0 gives a single 00.
    do {
        uint8_t b = value & 0x7F;
        value >>= 7;
        if (value) b |= 0x80;
        out.push_back(char(b));
    } while (value);
}

namespace {

size_t varint_size(uint32_t v) {
    // The number of bytes put_varint writes for values of up to four bytes, with thresholds 2^7,
    // 2^14 and 2^21.
    return v < 128 ? 1 : v < 16384 ? 2 : v < 2097152 ? 3 : 4;
}

void put_u8(std::string& out, uint8_t v) {
    out.push_back(char(v));
}
void put_u16(std::string& out, uint16_t v) {
    out.push_back(char(v >> 8));
    out.push_back(char(v & 0xFF));
}
void put_u32(std::string& out, uint32_t v) {
    put_u16(out, uint16_t(v >> 16));
    put_u16(out, uint16_t(v & 0xFFFF));
}
void put_str(std::string& out, std::string_view s) {
    // A two-byte big-endian length, then the bytes themselves: the form Reader::binary reads back.
    put_u16(out, uint16_t(s.size()));
    out.append(s);
}

// Encodes the property block (without its length).
void put_props_body(std::string& o, const Properties& p) {
    // Each helper writes an identifier and a value only for a set optional. Unset properties
    // produce no bytes, and an empty Properties gives an empty body.
    auto b = [&](uint8_t id, const std::optional<uint8_t>& v) {
        if (v) {
            put_u8(o, id);
            put_u8(o, *v);
        }
    };
    auto s16 = [&](uint8_t id, const std::optional<uint16_t>& v) {
        if (v) {
            put_u8(o, id);
            put_u16(o, *v);
        }
    };
    auto s32 = [&](uint8_t id, const std::optional<uint32_t>& v) {
        if (v) {
            put_u8(o, id);
            put_u32(o, *v);
        }
    };
    auto str = [&](uint8_t id, const std::optional<std::string>& v) {
        if (v) {
            put_u8(o, id);
            put_str(o, *v);
        }
    };
    b(kPayloadFormatIndicator, p.payload_format_indicator);
    s32(kMessageExpiryInterval, p.message_expiry_interval);
    str(kContentType, p.content_type);
    str(kResponseTopic, p.response_topic);
    str(kCorrelationData, p.correlation_data);
    // Every subscription identifier is written, each as a variable byte integer.
    for (uint32_t id : p.subscription_identifiers) {
        put_u8(o, kSubscriptionIdentifier);
        put_varint(o, id);
    }
    s32(kSessionExpiryInterval, p.session_expiry_interval);
    str(kAssignedClientIdentifier, p.assigned_client_identifier);
    s16(kServerKeepAlive, p.server_keep_alive);
    str(kAuthenticationMethod, p.authentication_method);
    str(kAuthenticationData, p.authentication_data);
    b(kRequestProblemInformation, p.request_problem_information);
    s32(kWillDelayInterval, p.will_delay_interval);
    b(kRequestResponseInformation, p.request_response_information);
    str(kResponseInformation, p.response_information);
    str(kServerReference, p.server_reference);
    str(kReasonString, p.reason_string);
    s16(kReceiveMaximum, p.receive_maximum);
    s16(kTopicAliasMaximum, p.topic_alias_maximum);
    s16(kTopicAlias, p.topic_alias);
    b(kMaximumQos, p.maximum_qos);
    b(kRetainAvailable, p.retain_available);
    // User properties were already encoded by append_user_property and go in as stored.
    o.append(p.user_properties);
    s32(kMaximumPacketSize, p.maximum_packet_size);
    b(kWildcardSubscriptionAvailable, p.wildcard_subscription_available);
    b(kSubscriptionIdentifierAvailable, p.subscription_identifier_available);
    b(kSharedSubscriptionAvailable, p.shared_subscription_available);
}

void put_props(std::string& out, const Properties& p) {
    // The body is built first because its length, which comes before it on the wire, must be
    // known.
    std::string body;
    put_props_body(body, p);
    put_varint(out, uint32_t(body.size()));
    out.append(body);
}

// Writes fixed header + body.
void finish(std::string& out, uint8_t header, const std::string& body) {
    // Writes the header byte, the body's remaining length, then the body.
    put_u8(out, header);
    put_varint(out, uint32_t(body.size()));
    out.append(body);
}

}  // namespace

// Produces the form read_properties keeps for user properties: the identifier, then the name and
// the value, each as a length-prefixed string.
void append_user_property(std::string& raw, std::string_view name, std::string_view value) {
    put_u8(raw, kUserProperty);
    put_str(raw, name);
    put_str(raw, value);
}

void encode_connect(const Connect& p, std::string& out) {
    std::string b;
    // An empty protocol name is filled in from the version: "MQIsdp" for kMqtt31, "MQTT"
    // otherwise.
    put_str(b,
            p.protocol_name.empty() ? (p.version == kMqtt31 ? "MQIsdp" : "MQTT") : p.protocol_name);
    put_u8(b, uint8_t(p.version));
    uint8_t flags = 0;
    if (p.clean_start) flags |= 0x02;
    if (p.will) {
        // Will QoS goes into bits 3-4. The field order below mirrors decode_connect.
        flags |= 0x04 | uint8_t(p.will->qos << 3);
        if (p.will->retain) flags |= 0x20;
    }
    if (p.password) flags |= 0x40;
    if (p.username) flags |= 0x80;
    put_u8(b, flags);
    put_u16(b, p.keep_alive);
    if (p.version == kMqtt5) put_props(b, p.properties);
    put_str(b, p.client_id);
    if (p.will) {
        if (p.version == kMqtt5) put_props(b, p.will->properties);
        put_str(b, p.will->topic);
        put_str(b, p.will->payload);
    }
    if (p.username) put_str(b, *p.username);
    if (p.password) put_str(b, *p.password);
    // 0x10 is CONNECT, type 1 in the high nibble, with flags 0.
    finish(out, 0x10, b);
}

void encode_connack(const Connack& p, int version, std::string& out) {
    std::string b;
    put_u8(b, p.session_present ? 1 : 0);
    put_u8(b, p.code);
    if (version == kMqtt5) put_props(b, p.properties);
    finish(out, 0x20, b);
}

size_t publish_size(const Publish& p, int version) {
    // Predicts the full encoded size without building the packet. It adds the topic's length
    // prefix and topic, a packet id when QoS > 0, the payload and, in MQTT 5, the property block
    // with its length, then the header byte and remaining-length bytes. MQTT 3.1.1, topic "a/b",
    // QoS 0 and 10 payload bytes give n = 15 and 17 bytes in all.
    size_t n = 2 + p.topic.size() + (p.qos ? 2 : 0) + p.payload.size();
    if (version == kMqtt5) {
        std::string props;
        put_props_body(props, p.properties);
        n += varint_size(uint32_t(props.size())) + props.size();
    }
    return 1 + varint_size(uint32_t(n)) + n;
}

void encode_publish(const Publish& p, int version, std::string& out) {
    encode_publish_view(p.topic, p.payload, p.qos, p.retain, p.dup, p.packet_id, &p.properties,
                        version, out);
}

void encode_publish_view(std::string_view topic, std::string_view payload, uint8_t qos, bool retain,
                         bool dup, uint16_t packet_id, const Properties* properties, int version,
                         std::string& out) {
    out.reserve(out.size() + topic.size() + payload.size() + 16);
    // The head is written first and the payload appended after it, so the view and head encoders
    // produce the same bytes.
    encode_publish_head(topic, payload.size(), qos, retain, dup, packet_id, properties, version,
                        out);
    out.append(payload);
}

void encode_publish_head(std::string_view topic, size_t payload_size, uint8_t qos, bool retain,
                         bool dup, uint16_t packet_id, const Properties* properties, int version,
                         std::string& out) {
    // Writes everything up to the payload, with a remaining length that already counts
    // payload_size, so the caller may send the payload bytes from elsewhere. In MQTT 5 a null
    // properties pointer still writes a zero-length property block.
    std::string props;
    if (version == kMqtt5 && properties) put_props_body(props, *properties);
    size_t n = 2 + topic.size() + (qos ? 2 : 0) + payload_size;
    if (version == kMqtt5) n += varint_size(uint32_t(props.size())) + props.size();
    // 0x30 is PUBLISH, with QoS in bits 1-2. DUP is set only for QoS 1 and 2.
    uint8_t header = 0x30 | uint8_t(qos << 1);
    if (dup && qos) header |= 0x08;
    if (retain) header |= 0x01;
    out.reserve(out.size() + (n - payload_size) + 5);
    put_u8(out, header);
    put_varint(out, uint32_t(n));
    put_str(out, topic);
    if (qos) put_u16(out, packet_id);
    if (version == kMqtt5) {
        put_varint(out, uint32_t(props.size()));
        out.append(props);
    }
}

void encode_ack(const Ack& p, int version, std::string& out) {
    uint8_t header = uint8_t(uint8_t(p.type) << 4);
    if (p.type == PacketType::pubrel) header |= 0x02;
    put_u8(out, header);
    // The long form is used only in MQTT 5 with a non-zero reason code or properties; otherwise
    // the ack is just the packet id with remaining length 2. With a reason code and no properties,
    // the property block is left out.
    if (version == kMqtt5 && (p.reason_code != 0 || !p.properties.empty())) {
        std::string b;
        put_u16(b, p.packet_id);
        put_u8(b, p.reason_code);
        if (!p.properties.empty()) put_props(b, p.properties);
        put_varint(out, uint32_t(b.size()));
        out.append(b);
        return;
    }
    put_u8(out, 2);
    put_u16(out, p.packet_id);
}

void encode_subscribe(const Subscribe& p, int version, std::string& out) {
    std::string b;
    put_u16(b, p.packet_id);
    if (version == kMqtt5) put_props(b, p.properties);
    for (const auto& t : p.topics) {
        put_str(b, t.filter);
        uint8_t o = t.qos;
        // Only in MQTT 5 are no local, retain as published and retain handling added to the QoS
        // bits.
        if (version == kMqtt5) {
            if (t.no_local) o |= 0x04;
            if (t.retain_as_published) o |= 0x08;
            o |= uint8_t(t.retain_handling << 4);
        }
        put_u8(b, o);
    }
    // 0x82 is SUBSCRIBE, type 8, with the flags 0x02 that decode_subscribe requires.
    finish(out, 0x82, b);
}

void encode_suback(const SubAck& p, int version, std::string& out) {
    std::string b;
    put_u16(b, p.packet_id);
    if (version == kMqtt5) put_props(b, p.properties);
    // An MQTT 3.1.1 UNSUBACK carries no codes.
    if (version == kMqtt5 || p.type == PacketType::suback)
        for (uint8_t c : p.codes) put_u8(b, c);
    // The type of p picks SUBACK or UNSUBACK for the high nibble, with flags 0.
    finish(out, uint8_t(uint8_t(p.type) << 4), b);
}

void encode_unsubscribe(const Unsubscribe& p, int version, std::string& out) {
    std::string b;
    put_u16(b, p.packet_id);
    if (version == kMqtt5) put_props(b, p.properties);
    for (const auto& f : p.filters) put_str(b, f);
    // 0xA2 is UNSUBSCRIBE, type 10, with flags 0x02, matching decode_unsubscribe.
    finish(out, 0xA2, b);
}

void encode_pingreq(std::string& out) {
    // A fixed header with remaining length 0 is the whole packet.
    out.append("\xC0\x00", 2);
}
void encode_pingresp(std::string& out) {
    out.append("\xD0\x00", 2);
}

void encode_disconnect(const Disconnect& p, int version, std::string& out) {
    // Header E0 with remaining length 0 is sent before MQTT 5, and whenever neither a reason code
    // nor properties need sending.
    if (version != kMqtt5 || (p.reason_code == 0 && p.properties.empty())) {
        out.append("\xE0\x00", 2);
        return;
    }
    std::string b;
    put_u8(b, p.reason_code);
    if (!p.properties.empty()) put_props(b, p.properties);
    finish(out, 0xE0, b);
}

void encode_auth(const Auth& p, std::string& out) {
    std::string b;
    put_u8(b, p.reason_code);
    // AUTH always carries the reason code and a property block, even an empty one.
    put_props(b, p.properties);
    finish(out, 0xF0, b);
}

}  // namespace lumora::engine::mqtt

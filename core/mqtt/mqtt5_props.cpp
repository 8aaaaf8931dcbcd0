/*
 * Turns the engine's MQTT 5 property record into JSON text or a plain Python-like rendering, and
 * converts user properties between raw packet bytes, decoded name/value pairs and the JSON object
 * form. for_each_field is the one walk over present fields that both renderers share, so both list
 * fields in the same order. user_property_pairs is the one decoder of raw bytes; properties_text,
 * user_property_bytes and user_properties_utf8todct all call it and differ only in how they treat
 * a scan fault. Encoding back to bytes goes through append_pair, which writes the identifier byte
 * 38 and then two length-prefixed strings.
 */
#include "mqtt/mqtt5_props.h"

#include <functional>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "base/bytes_literal.h"
#include "base/json_read.h"
#include "base/logging.h"

namespace mqtt {

namespace {

// A null pointer gives an empty view whatever `n` is, so a field flagged present but holding no
// data renders as empty bytes instead of reading through null.
std::string_view bytes_of(const void* p, std::size_t n) {
    return p ? std::string_view(static_cast<const char*>(p), n) : std::string_view();
}

// One present field of a record, as a number or as bytes.
struct Field {
    // `number` is used only when is_bytes is false and `bytes` only when it is true; the unused
    // one stays 0 or empty.
    const char* name;
    bool is_bytes;
    std::int64_t number;
    std::string_view bytes;
};

// Visits the present fields in the engine's order.
void for_each_field(const mqttbroker_properties& p, const std::function<void(const Field&)>& f) {
    // A field is reported only when its bit is set in `present`, so an absent field never appears
    // even if its member holds a value; the order of the calls below fixes the key order of every
    // output.
    auto num = [&](std::uint32_t bit, const char* name, std::int64_t v) {
        if (p.present & bit) f(Field{name, false, v, {}});
    };
    auto bin = [&](std::uint32_t bit, const char* name, const void* data, std::size_t len) {
        if (p.present & bit) f(Field{name, true, 0, bytes_of(data, len)});
    };
    num(MQTTBROKER_PROP_PAYLOAD_FORMAT_INDICATOR, "payload_format_indicator",
        p.payload_format_indicator);
    num(MQTTBROKER_PROP_MESSAGE_EXPIRY_INTERVAL, "message_expiry_interval",
        p.message_expiry_interval);
    num(MQTTBROKER_PROP_TOPIC_ALIAS, "topic_alias", p.topic_alias);
    num(MQTTBROKER_PROP_SUBSCRIPTION_IDENTIFIER, "subscription_identifier",
        p.subscription_identifier);
    bin(MQTTBROKER_PROP_CORRELATION_DATA, "correlation_data", p.correlation_data,
        p.correlation_data_len);
    bin(MQTTBROKER_PROP_CONTENT_TYPE, "content_type", p.content_type, p.content_type_len);
    bin(MQTTBROKER_PROP_RESPONSE_TOPIC, "response_topic", p.response_topic, p.response_topic_len);
    bin(MQTTBROKER_PROP_USER_PROPERTY, "user_property", p.user_property, p.user_property_len);
    num(MQTTBROKER_PROP_SESSION_EXPIRY_INTERVAL, "session_expiry_interval",
        p.session_expiry_interval);
    num(MQTTBROKER_PROP_REASON_CODE, "reason_code", p.reason_code);
    num(MQTTBROKER_PROP_WILL_DELAY_INTERVAL, "will_delay_interval", p.will_delay_interval);
    num(MQTTBROKER_PROP_RECEIVE_MAXIMUM, "receive_maximum", p.receive_maximum);
    num(MQTTBROKER_PROP_MAXIMUM_PACKET_SIZE, "maximum_packet_size", p.maximum_packet_size);
    num(MQTTBROKER_PROP_TOPIC_ALIAS_MAXIMUM, "topic_alias_maximum", p.topic_alias_maximum);
    num(MQTTBROKER_PROP_REQUEST_RESPONSE_INFORMATION, "request_response_information",
        p.request_response_information);
    num(MQTTBROKER_PROP_REQUEST_PROBLEM_INFORMATION, "request_problem_information",
        p.request_problem_information);
    bin(MQTTBROKER_PROP_AUTHENTICATION_METHOD, "authentication_method", p.authentication_method,
        p.authentication_method_len);
    bin(MQTTBROKER_PROP_REASON_STRING, "reason_string", p.reason_string, p.reason_string_len);
}

// A Python-like repr of a text: single quotes unless it holds one and no double quote.
std::string plain_str(std::string_view s) {
    std::string lit = base::bytes_literal(s);
    if (base::is_valid_utf8(s)) {
        // Keep non-ASCII characters as they are: rebuild from the literal only for ASCII bytes.
        std::string out;
        // The quote is taken from the literal's second character, so the rebuilt text uses the
        // same quote that bytes_literal chose for these bytes.
        char quote = lit[1];
        out += quote;
        for (char c : s) {
            // Backslashes and the chosen quote are escaped; a'b"c, which holds both quotes, gets
            // single quotes and comes out as 'a\'b"c'.
            if (c == '\\' || c == quote) out += '\\';
            if (c == '\n') {
                out += "\\n";
                continue;
            }
            if (c == '\r') {
                out += "\\r";
                continue;
            }
            if (c == '\t') {
                out += "\\t";
                continue;
            }
            out += c;
        }
        out += quote;
        return out;
    }
    // Text that is not valid UTF-8 is returned as the bytes literal itself.
    return lit;
}

// The length-prefixed string at `p`, moving `p` past it; nothing (with the reason in `end`)
// when the length field or the string runs past the end.
std::optional<std::string> read_string(std::string_view b, std::size_t& p, ScanEnd& end) {
    // Two bytes are needed for the length; p = 5 in a 6-byte buffer gives cut_length.
    if (p + 2 > b.size()) {
        end = ScanEnd::cut_length;
        return std::nullopt;
    }
    // Big-endian: the bytes 0x01 0x2C give a length of 300.
    const std::size_t len = (static_cast<std::size_t>(static_cast<unsigned char>(b[p])) << 8) |
                            static_cast<unsigned char>(b[p + 1]);
    p += 2;
    // On this failure `p` is already past the length field; the only caller stops its scan and
    // does not use `p` again.
    if (p + len > b.size()) {
        end = ScanEnd::runs_past_end;
        return std::nullopt;
    }
    std::string s(b.substr(p, len));
    p += len;
    return s;
}

void append_string(std::string& out, std::string_view s) {
    // MQTT strings carry a 16-bit length, so 65535 is the longest name or value that can be
    // written.
    if (s.size() > 0xffff)
        throw std::invalid_argument("a user property name or value is longer than 65535 bytes");
    // The length goes out high byte first, matching read_string: 300 bytes become 0x01 0x2C.
    out += static_cast<char>(s.size() >> 8);
    out += static_cast<char>(s.size() & 0xff);
    out += s;
}

void append_pair(std::string& out, std::string_view name, std::string_view value) {
    out += static_cast<char>(USER_PROPERTY_ID);
    append_string(out, name);
    append_string(out, value);
}

// Each pair becomes 38, name, value in vector order, so the result holds exactly the given pairs
// and no stray bytes.
std::string raw_bytes_of(const std::vector<UserProperty>& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) append_pair(out, name, value);
    return out;
}

}  // namespace

std::string properties_text(const mqttbroker_properties* properties, std::string_view clientid) {
    // nullptr means the engine gave no record at all, which differs from a record with nothing
    // present.
    if (!properties) return "None";
    // No field present (most messages): the empty object, without building one.
    if (properties->present == 0) return "{}";
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for_each_field(*properties, [&](const Field& f) {
        if (!f.is_bytes) {
            j[f.name] = f.number;
        } else if (std::string_view(f.name) == "user_property") {
            ScanEnd end = ScanEnd::whole;
            std::vector<UserProperty> pairs = user_property_pairs(f.bytes, &end);
            // The pairs decoded before the fault are still kept; only the error is logged.
            if (end != ScanEnd::whole) LOGP_ERROR("User property format is wrong.");
            std::vector<UserProperty> kept;
            for (auto& pair : pairs) {
                if (base::is_valid_utf8(pair.first) && base::is_valid_utf8(pair.second)) {
                    kept.push_back(std::move(pair));
                } else {
                    // The dropped pair is shown as the bytes literal of its re-encoded bytes,
                    // identifier and length fields included.
                    LOGP_ERROR(
                        "User property of Client:{} is not valid UTF-8, left out of its "
                        "properties: {}",
                        clientid, base::bytes_literal(raw_bytes_of({pair})));
                }
            }
            // Written even when every pair was dropped, giving an empty object.
            j[f.name] = user_property_json(kept);
        } else {
            j[f.name] = base::utf8_or_literal(f.bytes);
        }
    });
    // A delivery that matched several subscriptions: all their identifiers, so that a stored
    // copy is sent again with each of them (subscription_identifier keeps the first).
    if ((properties->present & MQTTBROKER_PROP_SUBSCRIPTION_IDENTIFIER) &&
        properties->subscription_identifiers && properties->subscription_identifier_count > 1)
        j["subscription_identifiers"] = std::vector<std::uint32_t>(
            properties->subscription_identifiers,
            properties->subscription_identifiers + properties->subscription_identifier_count);
    // ordered_json keeps insertion order, so fields come out in engine order with
    // subscription_identifiers last.
    return j.dump();
}

std::string properties_plain_text(const mqttbroker_properties* properties) {
    if (!properties) return "None";
    std::string out = "{";
    bool first = true;
    // There is no shortcut for an empty record here: with nothing present the loop adds nothing
    // and the result is {}.
    for_each_field(*properties, [&](const Field& f) {
        if (!first) out += ", ";
        first = false;
        out += '\'';
        out += f.name;
        out += "': ";
        // Numbers print as decimals; user_property and correlation_data always print as bytes
        // literals, and other byte fields go through plain_str so valid UTF-8 keeps its
        // characters.
        if (!f.is_bytes)
            out += std::to_string(f.number);
        else if (std::string_view(f.name) == "user_property" ||
                 std::string_view(f.name) == "correlation_data")
            out += base::bytes_literal(f.bytes);
        else
            out += plain_str(f.bytes);
    });
    out += "}";
    return out;
}

std::vector<UserProperty> user_property_pairs(std::string_view raw, ScanEnd* end) {
    std::vector<UserProperty> pairs;
    ScanEnd how = ScanEnd::whole;
    std::size_t pos = 0;
    // A byte other than 38 where a pair would start is skipped without changing `how`, so stray
    // bytes between pairs vanish silently.
    while (pos < raw.size()) {
        if (static_cast<unsigned char>(raw[pos]) != USER_PROPERTY_ID) {
            ++pos;
            continue;
        }
        std::size_t p = pos + 1;
        std::optional<std::string> name = read_string(raw, p, how);
        // A failed name read leaves `how` set and skips the value read; either failure ends the
        // scan and drops that incomplete pair. Trace: 26 00 01 61 00 01 62 gives the pair (a, b)
        // and whole; without its last byte it gives no pair and runs_past_end.
        std::optional<std::string> value = name ? read_string(raw, p, how) : std::nullopt;
        if (!value) break;
        pairs.emplace_back(std::move(*name), std::move(*value));
        pos = p;
    }
    // `how` changes only on a fault, so a scan that takes every byte reports whole.
    if (end) *end = how;
    return pairs;
}

nlohmann::ordered_json user_property_json(const std::vector<UserProperty>& pairs) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [name, value] : pairs) {
        // A name's first occurrence stores a string, the second turns it into an array of both,
        // later ones append: (site,north),(unit,C),(site,roof) gives
        // {"site":["north","roof"],"unit":"C"}.
        auto it = out.find(name);
        if (it == out.end()) {
            out[name] = value;
        } else {
            if (!it->is_array()) *it = nlohmann::ordered_json::array({*it});
            it->push_back(value);
        }
    }
    return out;
}

std::string user_property_bytes(const nlohmann::ordered_json& member) {
    // Null stands for no user properties, so no bytes.
    if (member.is_null()) return {};
    if (member.is_object()) {
        std::string out;
        for (const auto& [name, value] : member.items()) {
            if (value.is_string()) {
                append_pair(out, name, value.get_ref<const std::string&>());
            } else if (value.is_array()) {
                // All values of a repeated name are written one after another, so the pairs of one
                // name come out grouped.
                for (const auto& v : value) {
                    if (!v.is_string())
                        throw std::invalid_argument(
                            "user property '" + name +
                            "' has a value that is not a text: " + v.dump());
                    append_pair(out, name, v.get_ref<const std::string&>());
                }
            } else {
                throw std::invalid_argument("user property '" + name +
                                            "' has a value that is not a text: " + value.dump());
            }
        }
        return out;
    }
    if (member.is_string()) {
        const std::string& text = member.get_ref<const std::string&>();
        // Text starting with '{' is tried as the JSON object text; if it does not parse to an
        // object it is decoded as raw bytes below.
        if (!text.empty() && text.front() == '{') {
            nlohmann::ordered_json parsed = base::parse_json<nlohmann::ordered_json>(text, false);
            if (parsed.is_object()) return user_property_bytes(parsed);
        }
        // Raw bytes held as text: taken pair by pair, so that only well-formed bytes go out.
        ScanEnd end = ScanEnd::whole;
        const std::vector<UserProperty> pairs = user_property_pairs(text, &end);
        if (end != ScanEnd::whole) throw std::invalid_argument("User property format is wrong.");
        // Re-encoding the decoded pairs instead of returning the text drops any stray bytes the
        // decoder skipped.
        return raw_bytes_of(pairs);
    }
    // Numbers, booleans and arrays reach here.
    throw std::invalid_argument("user_property is neither an object nor a text: " + member.dump());
}

nlohmann::ordered_json user_properties_utf8todct(nlohmann::ordered_json dct_properties) {
    // Anything but an object is returned untouched.
    if (!dct_properties.is_object()) return dct_properties;
    auto it = dct_properties.find("user_property");
    if (it == dct_properties.end() || it->is_null()) return dct_properties;
    // The object form needs no decoding: its JSON text is the result.
    if (it->is_object()) {
        *it = it->dump();
        return dct_properties;
    }
    try {
        // get<std::string> throws nlohmann's type_error for a member that is neither a string nor
        // an object; the catch below logs it and the record is returned as it was.
        const std::string bytes = it->get<std::string>();
        ScanEnd end = ScanEnd::whole;
        const std::vector<UserProperty> found = user_property_pairs(bytes, &end);
        // A cut length field aborts and leaves the member unchanged; a string running past the end
        // only logs below, keeping the pairs read before it.
        if (end == ScanEnd::cut_length)
            throw std::runtime_error("user property length field is cut short");
        nlohmann::ordered_json pairs = nlohmann::ordered_json::object();
        for (const auto& [name, value] : found) {
            if (!base::is_valid_utf8(name) || !base::is_valid_utf8(value))
                throw std::runtime_error("'utf-8' codec can't decode a user property string");
            // A repeated name overwrites the earlier value but keeps its first key position.
            pairs[name] = value;
        }
        if (end == ScanEnd::runs_past_end) LOGP_ERROR("User property format is wrong.");
        *it = pairs.dump();
    } catch (const std::exception& e) {
        // Every throw happens before the assignment, so the member keeps its original value.
        LOGP_ERROR("{}", e.what());
    }
    return dct_properties;
}

}  // namespace mqtt

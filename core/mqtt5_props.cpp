/*
 * Renders the engine's MQTT 5 property record as JSON text or as a Python-like plain text, and
 * turns a record's raw user-property text into the JSON text of its name/value pairs.
 * for_each_field is the single walk over present fields that both renderers share, so they agree
 * on field order. User properties stay one raw string in the JSON text, and byte faults surface as
 * exceptions: PropertiesError from properties_text, and a runtime_error from read_string that
 * user_properties_utf8todct catches and logs.
 */
#include "mqtt5_props.h"

#include <functional>
#include <optional>
#include <string_view>

#include "bytes_literal.h"
#include "logging.h"

namespace bridge {

namespace {

// Null data gives an empty view whatever the length.
std::string_view bytes_of(const void* p, std::size_t n) {
    return p ? std::string_view(static_cast<const char*>(p), n) : std::string_view();
}

// One present field of a record, as a number or as bytes.
struct Field {
    const char* name;
    bool is_bytes;
    std::int64_t number;
    std::string_view bytes;
};

// Visits the present fields in the engine's order.
void for_each_field(const mqttbroker_properties& p, const std::function<void(const Field&)>& f) {
    auto num = [&](std::uint32_t bit, const char* name, std::int64_t v) {
        // Only fields whose bit is set in `present` are reported; the order of the calls below
        // sets the key order.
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
    std::string lit = bytes_literal(s);
    if (is_valid_utf8(s)) {
        // Keep non-ASCII characters as they are: rebuild from the literal only for ASCII bytes.
        std::string out;
        // The quote is the literal's second character, so the rebuilt text keeps the quote
        // bytes_literal chose.
        char quote = lit[1];
        out += quote;
        for (char c : s) {
            if (c == '\\' || c == quote) out += '\\';
            if (c == '\n') { out += "\\n"; continue; }
            if (c == '\r') { out += "\\r"; continue; }
            if (c == '\t') { out += "\\t"; continue; }
            out += c;
        }
        out += quote;
        return out;
    }
    // Text that is not valid UTF-8 is returned as the bytes literal itself.
    return lit;
}

// The length-prefixed string at `p`, moving `p` past it; nullopt when its bytes run past the
// end. Throws when even the length field is cut short.
std::optional<std::string> read_string(std::string_view b, std::size_t& p) {
    // Fewer than two bytes left for the length throws, while a string running past the end only
    // gives nullopt.
    if (p + 2 > b.size()) throw std::runtime_error("user property length field is cut short");
    // Big-endian: the bytes 0x01 0x2C give a length of 300.
    const std::size_t len = (static_cast<std::size_t>(static_cast<unsigned char>(b[p])) << 8) |
                            static_cast<unsigned char>(b[p + 1]);
    p += 2;
    // `p` is already past the length field here; the caller stops scanning and does not use it
    // again.
    if (p + len > b.size()) return std::nullopt;
    std::string s(b.substr(p, len));
    p += len;
    return s;
}

}  // namespace

std::string properties_text(const mqttbroker_properties* properties) {
    if (!properties) return "None";
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for_each_field(*properties, [&](const Field& f) {
        if (!f.is_bytes) {
            j[f.name] = f.number;
        } else if (std::string_view(f.name) == "user_property") {
            // One invalid byte anywhere in the user-property bytes rejects the whole record; the
            // exception leaves through for_each_field and the partly built object is discarded.
            if (!is_valid_utf8(f.bytes))
                throw PropertiesError("'utf-8' codec can't decode the user property bytes");
            // The raw bytes go in as one JSON string, identifier and length bytes included.
            j[f.name] = std::string(f.bytes);
        } else {
            j[f.name] = payload_text(f.bytes);
        }
    });
    return j.dump();
}

std::string properties_plain_text(const mqttbroker_properties* properties) {
    if (!properties) return "None";
    std::string out = "{";
    bool first = true;
    // An empty record gives {} because the loop adds nothing.
    for_each_field(*properties, [&](const Field& f) {
        if (!first) out += ", ";
        first = false;
        out += '\'';
        out += f.name;
        out += "': ";
        // user_property and correlation_data print as bytes literals, other byte fields through
        // plain_str.
        if (!f.is_bytes)
            out += std::to_string(f.number);
        else if (std::string_view(f.name) == "user_property" ||
                 std::string_view(f.name) == "correlation_data")
            out += bytes_literal(f.bytes);
        else
            out += plain_str(f.bytes);
    });
    out += "}";
    return out;
}

nlohmann::ordered_json user_properties_utf8todct(nlohmann::ordered_json dct_properties) {
    if (!dct_properties.is_object()) return dct_properties;
    auto it = dct_properties.find("user_property");
    if (it == dct_properties.end() || it->is_null()) return dct_properties;
    try {
        // get<std::string> throws nlohmann's type_error for a non-string member; the catch logs it
        // and the record comes back unchanged.
        const std::string bytes = it->get<std::string>();
        nlohmann::ordered_json pairs = nlohmann::ordered_json::object();
        std::size_t pos = 0;
        while (pos < bytes.size()) {
            // A byte other than 38 where a pair would start is skipped.
            if (static_cast<unsigned char>(bytes[pos]) != USER_PROPERTY_ID) {
                ++pos;
                continue;
            }
            std::size_t p = pos + 1;
            const std::optional<std::string> name = read_string(bytes, p);
            const std::optional<std::string> value = name ? read_string(bytes, p) : std::nullopt;
            // The pairs decoded so far are kept and written below. Trace: 26 00 01 61 00 01 gives
            // no pair and this error line.
            if (!value) {
                logger_p->error("User property format is wrong.");
                break;
            }
            // A non-UTF-8 name or value aborts the whole conversion: the throw skips the
            // assignment below, so no pair is written.
            if (!is_valid_utf8(*name) || !is_valid_utf8(*value))
                throw std::runtime_error("'utf-8' codec can't decode a user property string");
            // A repeated name replaces the earlier value and keeps the first key position.
            pairs[*name] = *value;
            pos = p;
        }
        *it = pairs.dump();
    } catch (const std::exception& e) {
        // Every throw happens before the assignment, so the member keeps its original value.
        logger_p->error("{}", e.what());
    }
    return dct_properties;
}

}  // namespace bridge

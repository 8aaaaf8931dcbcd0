// libFuzzer target for MQTT 5 properties: the engine's property parser (the input as the
// property block of a PUBLISH, a SUBSCRIBE, a DISCONNECT and an AUTH), the properties text the
// bridge writes for any property record, and the user-property forms it reads back (the JSON
// object, its text, raw bytes held as text). Checked: user properties survive every form with
// each name's values in order, the properties text is JSON, and the readers that promise not to
// throw do not.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/bytes_literal.h"
#include "base/json_read.h"
#include "base/logging.h"
#include "engine/codec/codec.h"
#include "fuzz_check.h"
#include "mqtt/mqtt5_props.h"

// The management log without sinks: the readers log what they refuse.
std::shared_ptr<base::ManagementLogger> base::logger_p =
    std::make_shared<base::ManagementLogger>(base::module_name_p);
std::shared_ptr<spdlog::logger> base::logger_c =
    std::make_shared<spdlog::logger>(base::module_name_c);

namespace {

using namespace lumora::engine::mqtt;
using mqtt::UserProperty;
using nlohmann::ordered_json;

// The pairs grouped by name, names in the order they first appear: what the JSON form keeps.
std::vector<UserProperty> grouped(const std::vector<UserProperty>& pairs) {
    std::vector<UserProperty> out;
    std::vector<std::string> names;
    for (const auto& p : pairs)
        if (std::find(names.begin(), names.end(), p.first) == names.end()) names.push_back(p.first);
    for (const auto& name : names)
        for (const auto& p : pairs)
            if (p.first == name) out.push_back(p);
    return out;
}

std::vector<UserProperty> pairs_of(const std::string& raw) {
    mqtt::ScanEnd end = mqtt::ScanEnd::whole;
    auto pairs = mqtt::user_property_pairs(raw, &end);
    check(end == mqtt::ScanEnd::whole, "well-formed user-property bytes are read whole");
    return pairs;
}

// Well-formed pairs through the JSON form, its text and back to bytes.
void round_trip(const std::vector<UserProperty>& pairs) {
    const ordered_json j = mqtt::user_property_json(pairs);
    const std::vector<UserProperty> expected = grouped(pairs);
    check(pairs_of(mqtt::user_property_bytes(j)) == expected, "the JSON form keeps the pairs");
    for (const auto& [name, value] : pairs)
        if (!base::is_valid_utf8(name) || !base::is_valid_utf8(value))
            return;  // no JSON text holds them
    check(pairs_of(mqtt::user_property_bytes(ordered_json(j.dump()))) == expected,
          "the JSON text keeps the pairs");
}

void engine_block(const std::string& props) {
    std::string length;
    put_varint(length, static_cast<uint32_t>(props.size()));
    const std::string block = length + props;
    const std::pair<uint8_t, std::string> packets[] = {
        {0x30, std::string("\0\1t", 3) + block + "payload"},
        {0x82, std::string("\0\1", 2) + block + std::string("\0\1a\0", 4)},
        {0xE0, std::string("\0", 1) + block},
        {0xF0, std::string("\x18", 1) + block},
    };
    for (const auto& [header, body] : packets) {
        AnyPacket p;
        std::string detail;
        if (decode_packet(header, body, kMqtt5, p, detail) != 0) continue;
        const Properties* props_read = nullptr;
        std::visit(
            [&](const auto& packet) {
                if constexpr (requires { packet.properties; }) props_read = &packet.properties;
            },
            p);
        if (!props_read) continue;
        const std::vector<UserProperty> pairs = pairs_of(props_read->user_properties);
        for (const auto& [name, value] : pairs)
            check(valid_utf8(name) && valid_utf8(value), "the engine admits UTF-8 pairs only");
        round_trip(pairs);
    }
}

void record(FuzzedDataProvider& in) {
    mqttbroker_properties r{};
    r.present = in.ConsumeIntegral<uint32_t>();
    r.payload_format_indicator = in.ConsumeIntegral<uint8_t>();
    r.message_expiry_interval = in.ConsumeIntegral<uint32_t>();
    r.topic_alias = in.ConsumeIntegral<uint16_t>();
    r.subscription_identifier = in.ConsumeIntegral<uint32_t>();
    r.session_expiry_interval = in.ConsumeIntegral<uint32_t>();
    r.reason_code = in.ConsumeIntegral<uint8_t>();
    std::string texts[6];
    for (auto& t : texts) t = in.ConsumeRandomLengthString(300);
    const std::string user = in.ConsumeRemainingBytesAsString();
    auto text = [](const std::string& s, const char*& p, size_t& n) {
        p = s.data();
        n = s.size();
    };
    r.correlation_data = reinterpret_cast<const uint8_t*>(texts[0].data());
    r.correlation_data_len = texts[0].size();
    text(texts[1], r.content_type, r.content_type_len);
    text(texts[2], r.response_topic, r.response_topic_len);
    text(texts[3], r.authentication_method, r.authentication_method_len);
    text(texts[4], r.reason_string, r.reason_string_len);
    r.user_property = reinterpret_cast<const uint8_t*>(user.data());
    r.user_property_len = user.size();

    (void)mqtt::properties_plain_text(&r);
    const ordered_json j = base::parse_json<ordered_json>(mqtt::properties_text(&r, "fuzz"));
    check(j.is_object(), "the properties text is a JSON object");
    const ordered_json dct = mqtt::user_properties_utf8todct(j);
    if (auto it = j.find("user_property"); it != j.end()) {
        mqtt::ScanEnd end = mqtt::ScanEnd::whole;
        std::vector<UserProperty> kept;
        for (auto& pair : mqtt::user_property_pairs(user, &end))
            if (base::is_valid_utf8(pair.first) && base::is_valid_utf8(pair.second))
                kept.push_back(pair);
        check(pairs_of(mqtt::user_property_bytes(*it)) == grouped(kept),
              "the properties text keeps the UTF-8 pairs");
        check(pairs_of(mqtt::user_property_bytes(dct["user_property"])) == grouped(kept),
              "the dictionary form keeps the UTF-8 pairs");
    }
}

void stored_forms(const std::string& text) {
    // A stored properties text, or any text as a stored `user_property` member.
    ordered_json j = base::parse_json<ordered_json>(text, false);
    if (j.is_discarded()) j = ordered_json{{"user_property", text}};
    (void)mqtt::user_properties_utf8todct(j);
    for (const ordered_json& member :
         {j, j.is_object() && j.contains("user_property") ? j["user_property"] : ordered_json()}) {
        try {
            round_trip(pairs_of(mqtt::user_property_bytes(member)));
        } catch (const std::invalid_argument&) {
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
        case 0:
            engine_block(in.ConsumeRemainingBytesAsString());
            break;
        case 1:
            record(in);
            break;
        default:
            stored_forms(in.ConsumeRemainingBytesAsString());
            break;
    }
    return 0;
}

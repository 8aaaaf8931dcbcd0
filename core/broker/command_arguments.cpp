// How the broker object's commands read their arguments: the payload text, the MQTT 5
// properties and client-id pattern lists given as JSON texts, and the ACL action word.

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/bytes_literal.h"
#include "base/json_read.h"
#include "base/text.h"
#include "broker/broker_internal.h"
#include "mqtt/mqtt5_props.h"

namespace broker {
namespace {

using ordered_json = nlohmann::ordered_json;

// A whole number of a properties member: an integer, or a text of decimal digits.
std::int64_t whole_number(const ordered_json& v) {
    // The kinds are tried in turn, and each accepted kind returns at once; booleans count too, so
    // true gives 1 and false gives 0.
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    // A float passes only when it equals its truncation: 3.0 gives 3, while 3.5 falls through to
    // the failure below.
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (d == static_cast<double>(static_cast<std::int64_t>(d)))
            return static_cast<std::int64_t>(d);
    }
    // std::stoll must consume the whole text: "12" gives 12, but "12ab" stops after 2 of 4
    // characters and fails. A text with no digits throws inside std::stoll, and that is swallowed
    // so it reaches the same failure.
    if (v.is_string()) {
        const std::string s = v.get<std::string>();
        std::size_t used = 0;
        try {
            const long long n = std::stoll(s, &used);
            if (used == s.size()) return n;
        } catch (const std::exception&) {
        }
    }
    // Every other kind of value ends here, including arrays, objects and non-whole floats.
    throw std::invalid_argument(
        fmt::format("invalid literal for int() with base 10: {}", v.dump()));
}

// Rejects negatives and anything above T's maximum, so a topic_alias of 70000 fails against 65535.
// The cast to uint64 is reached only for n >= 0.
template <class T>
T bounded(std::int64_t n, const char* name) {
    if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<T>::max())
        throw std::out_of_range(fmt::format("{} out of range: {}", name, n));
    return static_cast<T>(n);
}

// A value that is not a text is kept as its JSON dump, so 5 becomes "5".
std::string text_member(const ordered_json& v) {
    return v.is_string() ? v.get<std::string>() : v.dump();
}

}  // namespace

std::string prepare_payload(std::string_view message) {
    return base::payload_bytes(message);
}

PublishProperties parse_publish_properties(const std::optional<std::string>& properties,
                                           std::string* error) {
    PublishProperties out;
    // An absent or empty text is not a failure, so `error` stays untouched.
    if (!properties || properties->empty()) return out;
    try {
        const ordered_json j = base::parse_json<ordered_json>(*properties);
        if (!j.is_object())
            throw std::invalid_argument("properties are not a JSON object: " + *properties);
        // Members are parsed into p, which is copied to out only after all of them succeed. One
        // bad member therefore leaves every field at its default rather than half filled.
        PublishProperties p;
        auto number = [&](const char* name) -> std::optional<std::int64_t> {
            auto it = j.find(name);
            // A JSON null counts as absent, just like a missing member.
            if (it == j.end() || it->is_null()) return std::nullopt;
            return whole_number(*it);
        };
        auto text = [&](const char* name, std::string& into) {
            auto it = j.find(name);
            if (it == j.end() || it->is_null()) return;
            std::string t = text_member(*it);
            if (!t.empty()) into = std::move(t);
        };
        if (auto n = number("subscription_identifier"))
            p.subscription_identifier = bounded<std::uint32_t>(*n, "subscription_identifier");
        // Each list entry must pass the same uint32 bounds; a single bad entry fails the whole
        // properties text.
        if (auto it = j.find("subscription_identifiers"); it != j.end() && !it->is_null()) {
            if (!it->is_array())
                throw std::invalid_argument("subscription_identifiers is not a list: " +
                                            it->dump());
            for (const auto& id : *it)
                p.subscription_identifiers.push_back(
                    bounded<std::uint32_t>(whole_number(id), "subscription_identifiers"));
        }
        if (auto n = number("payload_format_indicator"))
            p.payload_format_indicator = bounded<std::uint8_t>(*n, "payload_format_indicator");
        if (auto n = number("topic_alias"))
            p.topic_alias = bounded<std::uint16_t>(*n, "topic_alias");
        if (auto n = number("message_expiry_interval"))
            p.message_expiry_interval = bounded<std::uint32_t>(*n, "message_expiry_interval");
        // Unlike the other members, a null value here is not skipped but handed to
        // user_property_bytes as it is.
        if (auto it = j.find("user_property"); it != j.end())
            p.user_property = mqtt::user_property_bytes(*it);
        text("correlation_data", p.correlation_data);
        text("content_type", p.content_type);
        text("response_topic", p.response_topic);
        out = std::move(p);
    } catch (const std::exception& e) {
        // `error` is written only when a pointer is given; without one the failure yields the
        // defaults silently.
        if (error) *error = e.what();
    }
    return out;
}

std::optional<std::vector<std::string>> parse_client_patterns(std::string_view text,
                                                              std::string* error) {
    try {
        const ordered_json j = base::parse_json<ordered_json>(text);
        // The list is all or nothing: ["a", 1] fails as a whole rather than giving ["a"].
        if (!j.is_array())
            throw std::invalid_argument("client id list is not a JSON array: " + std::string(text));
        std::vector<std::string> out;
        for (const auto& item : j) {
            if (!item.is_string())
                throw std::invalid_argument("client id list holds a non-text item: " + item.dump());
            out.push_back(item.get<std::string>());
        }
        return out;
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return std::nullopt;
    }
}

AclAction acl_action(std::string_view action) {
    const std::string lower = base::lower(action);
    // The test is "action is a substring of", not equality. "UPD" and "date" update, and "e" lies
    // in both words but updates because this check runs first. "del" deletes, and "remove" does
    // nothing.
    if (std::string_view("update").find(lower) != std::string_view::npos) return AclAction::update;
    if (std::string_view("delete").find(lower) != std::string_view::npos) return AclAction::remove;
    return AclAction::none;
}

}  // namespace broker

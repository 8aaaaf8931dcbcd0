#pragma once
// MQTT 5 property helpers: the properties text of an engine property record, the form in which
// that text holds user properties, and the decoder of raw user-property bytes.
//
// Properties text: the JSON object of the record's present fields, keyed by field name in the
// engine's order (mqttbroker.h); or "None" when the engine gave no record (MQTT 3.1.1). Binary
// fields (correlation data, and any text field that is not UTF-8) become their bytes-literal
// text, so that no message is lost for a property the JSON text cannot hold.
//
// User properties in a properties text: `user_property` is a JSON object of the names and
// their values, in the order in which each name first appears in the packet; a name that the
// packet gives more than once has the JSON array of its values, in packet order:
//   {"unit":"C","site":["north","roof"]}
// Every name and value survives, whatever its length (a length byte of 0x80 or more is no
// concern, since the lengths are not held), and the log line, the live feed, the stored row
// and user_properties_utf8todct show the same pairs. user_property_bytes turns it back into
// the raw bytes for a PUBLISH; of the packet order it loses only where the pairs of a repeated
// name stood among the others. Rows written before this form hold `user_property` as the raw
// bytes taken as text; both functions still read those.
//
// All functions are thread-safe; logging goes to logger_p.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/include/mqttbroker.h"

namespace mqtt {

inline constexpr unsigned char USER_PROPERTY_ID = 38;

// One user property as MQTT carries it: a name and a value (UTF-8 strings of at most 65535
// bytes each; the raw decoder does not check UTF-8).
using UserProperty = std::pair<std::string, std::string>;

// The properties text of a record; "None" for nullptr. A user property whose name or value is
// not UTF-8 (MQTT forbids it) is left out of the text with an ERROR line naming `clientid`;
// everything else of the record stays. A record with several subscription identifiers also
// lists them all under `subscription_identifiers` (after the record's fields), the one member
// that is not a field of its own. Throws only what JSON serialisation may throw.
std::string properties_text(const mqttbroker_properties* properties,
                            std::string_view clientid = {});

// The plain rendering of a record, used where the JSON text cannot be made: a Python-like
// {'name': value, ...} with byte fields as bytes-literal texts. "None" for nullptr. Never throws.
std::string properties_plain_text(const mqttbroker_properties* properties);

// How a scan of raw user-property bytes ended.
enum class ScanEnd {
    whole,          // every byte was taken
    runs_past_end,  // a string's stated length runs past the end
    cut_length,     // the bytes end inside a length field
};

// The pairs of raw user-property bytes, in order, up to the first fault (reported in `*end`).
// A byte other than 38 where a pair would begin is skipped. Never throws.
std::vector<UserProperty> user_property_pairs(std::string_view raw, ScanEnd* end);

// The `user_property` value of a properties text for `pairs` (the form described above).
nlohmann::ordered_json user_property_json(const std::vector<UserProperty>& pairs);

// The raw user-property bytes that a properties text's `user_property` member stands for: the
// form above, its JSON object text (what user_properties_utf8todct gives), or raw bytes held
// as text (earlier rows); null gives no bytes. Throws std::invalid_argument for any other
// value, for raw bytes that are not well formed, and for a name or value that MQTT cannot
// carry (over 65535 bytes).
std::string user_property_bytes(const nlohmann::ordered_json& member);

// Takes a properties record (a JSON value) and returns it; when it is an object whose
// `user_property` is present and not null, that member becomes the JSON object text of the
// name/value pairs. Held as an object (the form above), that is the object's text. Held as raw
// bytes (earlier rows), the pairs are decoded: a later pair with the same name replaces the
// value and keeps the first place; a pair whose length runs past the end logs "User property
// format is wrong." and ends the scan; any other failure (a cut length field, a string that
// is not UTF-8) is logged and the record is returned as it was. Never throws.
nlohmann::ordered_json user_properties_utf8todct(nlohmann::ordered_json dct_properties);

}  // namespace mqtt

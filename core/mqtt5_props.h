#pragma once
// MQTT 5 property helpers: the properties text of an engine property record, and the decoder
// of raw user-property bytes.
//
// Properties text: the JSON object of the record's present fields, keyed by field name in the
// engine's order (mqttbroker.h), with `user_property` as the UTF-8 text of its raw bytes; or
// "None" when the engine gave no record (MQTT 3.1.1). Binary fields (correlation data, and any
// text field that is not UTF-8) become their bytes-literal text, so that no message is lost for
// a property the JSON text cannot hold.
//
// All functions are pure and thread-safe; logging goes to logger_p.

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "mqttbroker.h"

namespace bridge {

// User-property bytes that are not valid UTF-8: the record has no properties text.
struct PropertiesError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline constexpr unsigned char USER_PROPERTY_ID = 38;

// The properties text of a record; "None" for nullptr. Throws PropertiesError.
std::string properties_text(const mqttbroker_properties* properties);

// The plain rendering of a record, used where the JSON text cannot be made: a Python-like
// {'name': value, ...} with byte fields as bytes-literal texts. "None" for nullptr. Never throws.
std::string properties_plain_text(const mqttbroker_properties* properties);

// Takes a properties record (a JSON value) and returns it; when it is an object whose
// `user_property` is present and not null, that member becomes the JSON object text of the
// decoded name/value pairs (a later pair with the same name replaces the value and keeps the
// first place). A pair whose length runs past the end logs "User property format is wrong."
// and ends the scan; any other failure (a cut length field, a string that is not UTF-8) is
// logged and the record is returned as it was. Never throws.
nlohmann::ordered_json user_properties_utf8todct(nlohmann::ordered_json dct_properties);

}  // namespace bridge

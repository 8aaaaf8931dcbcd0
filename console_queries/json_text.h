#pragma once
// JSON for the console reads (the two units that answer with JSON include this).
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

#include "base/json_read.h"

namespace console_queries {

using ordered_json = nlohmann::ordered_json;

// The compact text of an answer. Never throws: a text that is not valid UTF-8 is written with
// the replacement character.
inline std::string dump(const ordered_json& j) {
    return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

using lumora::ObjectBuilder;

// Reads a JSON text into an ordered value in linear time, bounded in depth. Duplicate members
// keep the last value, as ordered_json::parse does. Throws std::invalid_argument on a text that
// is not JSON (JsonTooDeep for one nested too deep).
inline ordered_json parse_ordered(const std::string& text) {
    try {
        return lumora::parse_json<ordered_json>(text);
    } catch (const nlohmann::json::exception& e) {
        throw std::invalid_argument(e.what());
    }
}

}  // namespace console_queries

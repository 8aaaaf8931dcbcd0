#pragma once
// JSON for the console reads (the two units that answer with JSON include this).
#include <nlohmann/json.hpp>

#include <string>

namespace console_queries {

using ordered_json = nlohmann::ordered_json;

// The compact text of an answer. Never throws: a text that is not valid UTF-8 is written with
// the replacement character.
inline std::string dump(const ordered_json& j) {
    return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace console_queries

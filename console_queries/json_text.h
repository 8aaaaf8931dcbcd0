#pragma once
// JSON for the console reads (the two units that answer with JSON include this).
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "base/json_read.h"

namespace console_queries {

using ordered_json = nlohmann::ordered_json;

// The compact text of an answer. Never throws: a text that is not valid UTF-8 is written with
// the replacement character.
inline std::string dump(const ordered_json& j) {
    return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

using base::ObjectBuilder;

namespace detail {
inline void put_members(ordered_json::object_t&) {}
template <class Value, class... Rest>
void put_members(ordered_json::object_t& members, const char* key, Value&& value, Rest&&... rest) {
    members.ordered_json::object_t::Container::emplace_back(key, std::forward<Value>(value));
    put_members(members, std::forward<Rest>(rest)...);
}
}  // namespace detail

// An object of the members given as name, value, name, value... in that order (the names
// distinct). Built in place: nlohmann's initializer-list form copies each member through a
// two-element array first, which made an answer of 10^5 entries take half a second to build
// (and its scattered pieces slower to write) against about 10 ms.
template <class... Members>
ordered_json object_of(Members&&... members) {
    static_assert(sizeof...(Members) % 2 == 0, "names and values in pairs");
    ordered_json object(ordered_json::value_t::object);
    auto& m = object.get_ref<ordered_json::object_t&>();
    m.reserve(sizeof...(Members) / 2);
    detail::put_members(m, std::forward<Members>(members)...);
    return object;
}

// Writes JSON values one after the other onto the end of a text, each exactly as dump() writes
// it (compact, invalid UTF-8 as the replacement character). An answer of many entries is
// written entry by entry this way, without a value tree of the whole answer.
class JsonAppender {
public:
    explicit JsonAppender(std::string& out)
        : out_(out),
          serializer_(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                      ordered_json::error_handler_t::replace) {}
    JsonAppender(const JsonAppender&) = delete;
    JsonAppender& operator=(const JsonAppender&) = delete;

    void value(const ordered_json& j) { serializer_.dump(j, false, false, 0); }
    // Text that is already JSON syntax (brackets, commas, a member's quoted name and colon).
    void raw(std::string_view text) { out_.append(text); }

private:
    std::string& out_;
    nlohmann::detail::serializer<ordered_json> serializer_;
};

// Reads a JSON text into an ordered value in linear time, bounded in depth. Duplicate members
// keep the last value, as ordered_json::parse does. Throws std::invalid_argument on a text that
// is not JSON (JsonTooDeep for one nested too deep).
inline ordered_json parse_ordered(const std::string& text) {
    try {
        return base::parse_json<ordered_json>(text);
    } catch (const nlohmann::json::exception& e) {
        throw std::invalid_argument(e.what());
    }
}

}  // namespace console_queries

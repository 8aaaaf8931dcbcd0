#pragma once
// Small text helpers written once for every reader of settings, requests and commands. Header
// only (the fuzz targets compile their readers without the base library). Thread-safe, never
// throw (but for lower's allocation).
#include <cctype>
#include <string>
#include <string_view>

namespace base {

// Blanks: space, tab, line ends, form feed, vertical tab.
inline constexpr std::string_view blanks = " \t\r\n\f\v";
// The blanks HTTP allows around a header's parts: space and tab.
inline constexpr std::string_view http_blanks = " \t";

// `text` without the characters of `set` at both ends.
inline std::string_view trim(std::string_view text, std::string_view set = blanks) {
    const auto first = text.find_first_not_of(set);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(set) - first + 1);
}

// ASCII lower case.
inline std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace base

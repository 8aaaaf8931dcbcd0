#pragma once
// Small text helpers written once for every reader of settings, requests and commands. Header
// only (the fuzz targets compile their readers without the base library). Thread-safe, never
// throw (but for lower's allocation).
#include <cctype>
#include <optional>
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

// The value of the first cookie named `name` in a Cookie header's text, as the header writes it
// (quotes kept), with the blanks HTTP allows around name and value dropped; nothing when no
// cookie has that name. Pieces without "=" are passed over.
inline std::optional<std::string_view> cookie(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        const std::size_t semi = header.find(';');
        const std::string_view piece = trim(header.substr(0, semi), http_blanks);
        header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
        const std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos) continue;
        if (trim(piece.substr(0, eq), http_blanks) == name)
            return trim(piece.substr(eq + 1), http_blanks);
    }
    return std::nullopt;
}

// ASCII lower case.
inline std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace base

#pragma once
// What the engine hands a callback, as the callbacks take it: a text or bytes pointer with its
// length (nullptr for none), and a time stamp in epoch seconds.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace bridge {

inline std::string text_of(const char* p, std::size_t n) {
    return p ? std::string(p, n) : std::string();
}
// A text where the engine has it, valid during the callback only.
inline std::string_view view_of(const char* p, std::size_t n) {
    return p ? std::string_view(p, n) : std::string_view();
}
inline std::string bytes_of(const std::uint8_t* p, std::size_t n) {
    return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}
// The engine's bytes where they are, valid during the callback only.
inline std::string_view bytes_view(const std::uint8_t* p, std::size_t n) {
    return p ? std::string_view(reinterpret_cast<const char*>(p), n) : std::string_view();
}

inline std::int64_t whole_seconds(double t) {
    return static_cast<std::int64_t>(t);
}

}  // namespace bridge

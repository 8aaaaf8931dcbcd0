#include "base/json_members.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "base/bytes_literal.h"

namespace base {

namespace {

// What each byte of a UTF-8 text becomes inside a JSON string as the JSON library writes it
// (no ASCII escaping): 1 itself, 2 a backslash and a letter, 6 \u00XX.
struct JsonWidths {
    std::uint8_t w[256];
    JsonWidths() {
        for (int b = 0; b < 256; ++b) {
            const bool named = b == '"' || b == '\\' || b == '\b' || b == '\t' || b == '\n' ||
                               b == '\f' || b == '\r';
            w[b] = named ? 2 : b < 0x20 ? 6 : 1;
        }
    }
};
const JsonWidths json_widths;

// Bytes `text` (valid UTF-8) takes as a JSON string, quotes included.
std::size_t json_string_size(std::string_view text) {
    std::size_t size = 2;
    for (char ch : text) size += json_widths.w[static_cast<unsigned char>(ch)];
    return size;
}

// Writes `text` as a JSON string at `p`, which has json_string_size(text) bytes; the end.
char* write_json_string(char* p, std::string_view text) {
    static const char digits[] = "0123456789abcdef";
    *p++ = '"';
    for (char ch : text) {
        const auto b = static_cast<unsigned char>(ch);
        switch (json_widths.w[b]) {
            case 1:
                *p++ = ch;
                break;
            case 2:
                *p++ = '\\';
                *p++ = ch == '\b'   ? 'b'
                       : ch == '\t' ? 't'
                       : ch == '\n' ? 'n'
                       : ch == '\f' ? 'f'
                       : ch == '\r' ? 'r'
                                    : ch;
                break;
            default:
                for (char c : {'\\', 'u', '0', '0', digits[b >> 4], digits[b & 0x0F]}) *p++ = c;
        }
    }
    *p++ = '"';
    return p;
}

}  // namespace

JsonMember::JsonMember(std::string_view key, std::int64_t number) : key_(key), kind_(Kind::number) {
    number_size_ = static_cast<std::size_t>(
        std::to_chars(number_.data(), number_.data() + number_.size(), number).ptr -
        number_.data());
}

JsonMember::JsonMember(std::string_view key, double number) : key_(key), kind_(Kind::number) {
    // The library's own shortest round-trip form ("1.5", "2.0", "1e+20", "null" when not
    // finite): at most 24 characters.
    const std::string text = nlohmann::json(number).dump();
    number_size_ = std::min(text.size(), number_.size());
    std::copy_n(text.data(), number_size_, number_.data());
}

std::string json_object(std::initializer_list<JsonMember> members) {
    using Kind = JsonMember::Kind;
    const auto quoted = [](const JsonMember& m) {
        return m.kind_ == Kind::text || m.kind_ == Kind::utf8_text;
    };
    // A text the library would refuse fails with the library's own error.
    for (const JsonMember& m : members)
        if (m.kind_ == Kind::text && !is_valid_utf8(m.text_))
            (void)nlohmann::json(std::string(m.text_)).dump();

    std::size_t size = members.size() > 0 ? members.size() + 1 : 2;  // braces and commas
    for (const JsonMember& m : members) {
        const std::string_view v = m.value();
        size += json_string_size(m.key_) + 1 + (quoted(m) ? json_string_size(v) : v.size());
    }
    std::string out(size, '\0');
    char* p = out.data();
    *p++ = '{';
    for (const JsonMember& m : members) {
        if (&m != members.begin()) *p++ = ',';
        p = write_json_string(p, m.key_);
        *p++ = ':';
        const std::string_view v = m.value();
        p = quoted(m) ? write_json_string(p, v) : std::copy(v.begin(), v.end(), p);
    }
    *p = '}';
    return out;
}

}  // namespace base

#include "base/bytes_literal.h"

#include <cstdint>
#include <cstring>

namespace base {

namespace {

// Length of the well-formed UTF-8 sequence that starts at `pos`, or 0 when the bytes there
// do not start one.
std::size_t utf8_sequence_length(std::string_view s, std::size_t pos) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b0 = byte(pos);
    if (b0 < 0x80) return 1;
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;  // overlong
        if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;  // overlong
        if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    if (pos + len > s.size()) return 0;
    if (byte(pos + 1) < lo || byte(pos + 1) > hi) return 0;
    for (std::size_t i = 2; i < len; ++i)
        if ((byte(pos + i) & 0xC0) != 0x80) return 0;
    return len;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    const std::size_t n = bytes.size();
    for (std::size_t pos = 0; pos < n;) {
        // Runs of ASCII, the bulk of most payloads, eight bytes at a time.
        if (pos + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + pos, 8);
            if ((word & 0x8080808080808080ULL) == 0) {
                pos += 8;
                continue;
            }
        }
        std::size_t len = utf8_sequence_length(bytes, pos);
        if (len == 0) return false;
        pos += len;
    }
    return true;
}

namespace {

// The quote character of the bytes-literal text of `bytes`.
char literal_quote(std::string_view bytes) {
    const bool has_apostrophe = bytes.find('\'') != std::string_view::npos;
    const bool has_double = bytes.find('"') != std::string_view::npos;
    return has_apostrophe && !has_double ? '"' : '\'';
}

// What each byte becomes in a bytes-literal text quoted with `quote`: 1 itself, 2 a backslash
// and a letter, 4 a backslash, x and two hex digits.
struct LiteralWidths {
    std::uint8_t w[256];
    explicit LiteralWidths(char quote) {
        for (int b = 0; b < 256; ++b) {
            const bool named = b == '\\' || b == quote || b == '\t' || b == '\n' || b == '\r';
            w[b] = named ? 2 : (b < 32 || b >= 127) ? 4 : 1;
        }
    }
};

const LiteralWidths& literal_widths(char quote) {
    static const LiteralWidths apostrophe('\''), double_quote('"');
    return quote == '"' ? double_quote : apostrophe;
}

}  // namespace

std::string bytes_literal(std::string_view bytes) {
    const char quote = literal_quote(bytes);
    const LiteralWidths& widths = literal_widths(quote);
    std::size_t size = 3;
    for (char ch : bytes) size += widths.w[static_cast<unsigned char>(ch)];
    static const char digits[] = "0123456789abcdef";
    // Sized once and written in place: a large payload is never moved by growth.
    std::string out(size, '\0');
    char* p = out.data();
    *p++ = 'b';
    *p++ = quote;
    for (char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        switch (widths.w[b]) {
            case 1:
                *p++ = ch;
                break;
            case 2:
                *p++ = '\\';
                *p++ = ch == '\t' ? 't' : ch == '\n' ? 'n' : ch == '\r' ? 'r' : ch;
                break;
            default:
                *p++ = '\\';
                *p++ = 'x';
                *p++ = digits[b >> 4];
                *p++ = digits[b & 0x0F];
        }
    }
    *p = quote;
    return out;
}

std::optional<std::string> parse_bytes_literal(std::string_view text) {
    if (text.size() < 3 || text[0] != 'b') return std::nullopt;
    char quote = text[1];
    if ((quote != '\'' && quote != '"') || text.back() != quote) return std::nullopt;
    std::string_view body = text.substr(2, text.size() - 3);
    std::string out;
    out.reserve(body.size());
    for (std::size_t i = 0; i < body.size(); ++i) {
        char ch = body[i];
        auto b = static_cast<unsigned char>(ch);
        if (ch == quote || b < 32 || b >= 127) return std::nullopt;
        if (ch != '\\') {
            out += ch;
            continue;
        }
        if (++i == body.size()) return std::nullopt;
        switch (body[i]) {
            case '\\':
                out += '\\';
                break;
            case '\'':
                out += '\'';
                break;
            case '"':
                out += '"';
                break;
            case 't':
                out += '\t';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 'x': {
                if (i + 2 >= body.size()) return std::nullopt;
                int hi = hex_value(body[i + 1]);
                int lo = hex_value(body[i + 2]);
                if (hi < 0 || lo < 0) return std::nullopt;
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                break;
            }
            default:
                return std::nullopt;
        }
    }
    return out;
}

std::string utf8_or_literal(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    return bytes_literal(bytes);
}

bool payload_text_is_bytes(std::string_view bytes) {
    // A text that reads as a literal would be decoded where it is read back (payload_bytes);
    // its own literal reads back as the text. A NUL byte, valid UTF-8 as it is, has no place
    // in a stored text (PostgreSQL's text ends at it): such a payload travels as its literal.
    return is_valid_utf8(bytes) && bytes.find('\0') == std::string_view::npos &&
           !parse_bytes_literal(bytes);
}

std::string payload_text(std::string_view bytes) {
    if (payload_text_is_bytes(bytes)) return std::string(bytes);
    return bytes_literal(bytes);
}

std::string topic_text(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);  // nothing to drop: the common case
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        std::size_t len = utf8_sequence_length(bytes, pos);
        if (len == 0) {
            ++pos;  // drop the invalid byte
            continue;
        }
        out.append(bytes.substr(pos, len));
        pos += len;
    }
    return out;
}

std::string payload_bytes(std::string_view text) {
    if (auto bytes = parse_bytes_literal(text)) return *std::move(bytes);
    return std::string(text);
}

}  // namespace base

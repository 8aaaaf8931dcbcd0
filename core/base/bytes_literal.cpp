#include "base/bytes_literal.h"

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
    for (std::size_t pos = 0; pos < bytes.size();) {
        std::size_t len = utf8_sequence_length(bytes, pos);
        if (len == 0) return false;
        pos += len;
    }
    return true;
}

std::string bytes_literal(std::string_view bytes) {
    bool has_apostrophe = bytes.find('\'') != std::string_view::npos;
    bool has_double = bytes.find('"') != std::string_view::npos;
    char quote = has_apostrophe && !has_double ? '"' : '\'';
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() + 3);
    out += 'b';
    out += quote;
    for (char ch : bytes) {
        auto b = static_cast<unsigned char>(ch);
        if (ch == '\\' || ch == quote) {
            out += '\\';
            out += ch;
        } else if (ch == '\t') {
            out += "\\t";
        } else if (ch == '\n') {
            out += "\\n";
        } else if (ch == '\r') {
            out += "\\r";
        } else if (b < 32 || b >= 127) {
            out += "\\x";
            out += digits[b >> 4];
            out += digits[b & 0x0F];
        } else {
            out += ch;
        }
    }
    out += quote;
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

std::string payload_text(std::string_view bytes) {
    // A text that reads as a literal would be decoded where it is read back (payload_bytes);
    // its own literal reads back as the text.
    if (is_valid_utf8(bytes) && !parse_bytes_literal(bytes)) return std::string(bytes);
    return bytes_literal(bytes);
}

std::string topic_text(std::string_view bytes) {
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

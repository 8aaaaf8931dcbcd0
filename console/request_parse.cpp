/*
 * Parsing helpers for the parts of an HTTP request: percent coding, urlencoded and multipart
 * bodies into ArgList name-value pairs, header parameters, cookie values, relative paths for
 * static files, and content types by file extension. Each function works on its own;
 * parse_multipart uses header_parameter for a part's field name, and the Keycloak client uses
 * percent_encode to build its URLs.
 */
#include "console/request_parse.h"

#include <cctype>

#include "base/text.h"

namespace console {

namespace {

// Gives -1 for a character that is not a hex digit; percent_decode then keeps the '%' as it is.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Header parts are trimmed of the blanks HTTP allows around them.
std::string_view trim(std::string_view s) {
    return base::trim(s, base::http_blanks);
}

// Compares ASCII letters without regard to case. The cast to unsigned char keeps tolower defined
// for bytes above 127.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Strips one pair of outer double quotes only. Backslash escapes inside are left as they are, and
// a lone '"' is returned unchanged.
std::string unquote(std::string_view v) {
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
        return std::string(v.substr(1, v.size() - 2));
    return std::string(v);
}

}  // namespace

// A '%' needs two hex digits after it to be decoded: "%41" gives "A", while "%4" at the end or
// "%zz" stays literal. "%00" gives a NUL byte. '+' becomes a space only when plus_is_space is set.
std::string percent_decode(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += (plus_is_space && c == '+') ? ' ' : c;
    }
    return out;
}

// Letters, digits and "-._~" are kept; every other byte becomes an upper-case %XX. A space gives
// "%20", and a two-byte UTF-8 character gives two escapes.
std::string percent_encode(std::string_view text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0x0F];
        }
    }
    return out;
}

// The text is split on '&' before decoding, so "%26" stays inside its value. Empty pieces are
// skipped, and duplicate names are all kept in order. For example, "a=1&&b&=2" gives (a,"1"),
// (b,"") and ("","2").
void parse_urlencoded(std::string_view text, ArgList& out) {
    while (!text.empty()) {
        std::size_t amp = text.find('&');
        std::string_view piece = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
        if (piece.empty()) continue;
        std::size_t eq = piece.find('=');
        std::string_view name = piece.substr(0, eq);
        std::string_view value =
            eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
        out.emplace_back(percent_decode(name, true), percent_decode(value, true));
    }
}

// The search starts after the first ';', so the main value (such as form-data) is never taken for
// a parameter. Names are compared without regard to case, and the first match wins. For
// `form-data; name="a;b"` with name "name", the result is "a;b". An unclosed quote takes the rest
// of the header and ends the search.
std::optional<std::string> header_parameter(std::string_view header_value, std::string_view name) {
    std::size_t pos = header_value.find(';');
    while (pos != std::string_view::npos) {
        std::string_view rest = header_value.substr(pos + 1);
        std::size_t next = std::string_view::npos;
        // A quoted value may hold ';'.
        std::size_t eq = rest.find('=');
        std::string_view key = trim(rest.substr(0, eq));
        std::string_view value;
        if (eq != std::string_view::npos) {
            std::string_view v = rest.substr(eq + 1);
            std::size_t start = v.find_first_not_of(" \t");
            if (start != std::string_view::npos && v[start] == '"') {
                std::size_t close = v.find('"', start + 1);
                value =
                    v.substr(start, close == std::string_view::npos ? v.npos : close - start + 1);
                std::size_t semi = close == std::string_view::npos ? v.npos : v.find(';', close);
                // semi counts from the start of v, and v starts at pos + 1 + eq + 1 in
                // header_value, so next is an offset into header_value.
                next = semi == std::string_view::npos ? semi : pos + 1 + eq + 1 + semi;
            } else {
                std::size_t semi = v.find(';');
                value = trim(v.substr(0, semi));
                next = semi == std::string_view::npos ? semi : pos + 1 + eq + 1 + semi;
            }
        } else {
            std::size_t semi = rest.find(';');
            next = semi == std::string_view::npos ? semi : pos + 1 + semi;
        }
        if (iequals(key, name)) return unquote(trim(value));
        pos = next;
    }
    return std::nullopt;
}

// Any text before the first delimiter is skipped. The result is true only when the closing "--" is
// reached; parts added before a later failure stay in out. A part whose Content-Disposition has no
// name is skipped, and a file's name is not read.
bool parse_multipart(std::string_view body, std::string_view boundary, ArgList& out) {
    if (boundary.empty()) return false;
    const std::string delimiter = "--" + std::string(boundary);
    std::size_t pos = body.find(delimiter);
    if (pos == std::string_view::npos) return false;
    pos += delimiter.size();
    for (;;) {
        if (body.substr(pos, 2) == "--") return true;  // closing delimiter
        if (body.substr(pos, 2) != "\r\n") return false;
        pos += 2;
        std::size_t head_end = body.find("\r\n\r\n", pos);
        if (head_end == std::string_view::npos) return false;
        std::string_view head = body.substr(pos, head_end - pos);
        std::size_t data_start = head_end + 4;
        // The CRLF before the next delimiter ends the data and is not part of the value.
        std::size_t next = body.find("\r\n" + delimiter, data_start);
        if (next == std::string_view::npos) return false;
        std::string_view data = body.substr(data_start, next - data_start);
        std::optional<std::string> name;
        while (!head.empty()) {
            std::size_t eol = head.find("\r\n");
            std::string_view line = head.substr(0, eol);
            head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
            std::size_t colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            if (iequals(trim(line.substr(0, colon)), "content-disposition"))
                name = header_parameter(line.substr(colon + 1), "name");
        }
        if (name) out.emplace_back(*name, std::string(data));
        // next points at that CRLF: skipping it and the delimiter lands on either "--" or the CRLF
        // that starts the next part.
        pos = next + 2 + delimiter.size();
    }
}

// base::cookie's value has its outer quotes removed here; cookie_quoted tells whether they were
// there.
std::optional<std::string> cookie_value(std::string_view cookie_header, std::string_view name) {
    const auto v = base::cookie(cookie_header, name);
    if (!v) return std::nullopt;
    return unquote(*v);
}

bool cookie_quoted(std::string_view cookie_header, std::string_view name) {
    const auto v = base::cookie(cookie_header, name);
    return v && v->size() >= 2 && v->front() == '"' && v->back() == '"';
}

// The path must already be percent-decoded, so "%2e%2e" is seen here as "..". Empty and "."
// segments are dropped, and "..", a backslash or a NUL anywhere refuses the whole path. For
// example, "/css//./site.css" gives "css/site.css", while "a/../b", "/" and "" give nothing.
std::optional<std::string> static_relative_path(std::string_view decoded_path) {
    std::string out;
    while (!decoded_path.empty()) {
        std::size_t slash = decoded_path.find('/');
        std::string_view seg = decoded_path.substr(0, slash);
        decoded_path =
            slash == std::string_view::npos ? std::string_view{} : decoded_path.substr(slash + 1);
        if (seg.empty() || seg == ".") continue;
        if (seg == ".." || seg.find('\\') != std::string_view::npos ||
            seg.find('\0') != std::string_view::npos)
            return std::nullopt;
        if (!out.empty()) out += '/';
        out.append(seg);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::string_view content_type_for(std::string_view file_name) {
    struct Kind {
        std::string_view ext, type;
    };
    static constexpr Kind kinds[] = {
        {".html", "text/html; charset=UTF-8"},
        {".css", "text/css; charset=UTF-8"},
        {".js", "application/javascript; charset=UTF-8"},
        {".mjs", "application/javascript; charset=UTF-8"},
        {".json", "application/json; charset=UTF-8"},
        {".map", "application/json; charset=UTF-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".txt", "text/plain; charset=UTF-8"},
    };
    // The extension is matched at the end of the name without regard to case, so "LOGO.PNG" gets
    // image/png. A name with no listed extension gets application/octet-stream.
    for (const auto& k : kinds)
        if (file_name.size() >= k.ext.size() &&
            iequals(file_name.substr(file_name.size() - k.ext.size()), k.ext))
            return k.type;
    return "application/octet-stream";
}

}  // namespace console

#pragma once
// Pure parsing of what an HTTP request carries: percent-decoding, query strings and urlencoded
// bodies, multipart/form-data bodies, the Cookie header and static-file paths. No I/O, no
// Beast, so every case is unit-tested byte for byte.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace console {

using ArgList = std::vector<std::pair<std::string, std::string>>;

// Percent-decoding; with `plus_is_space` a '+' is a blank (form encoding). A malformed escape
// ("%", "%g1") is kept as it stands.
std::string percent_decode(std::string_view text, bool plus_is_space = false);
// Percent-encoding of everything but unreserved characters (RFC 3986).
std::string percent_encode(std::string_view text);

// "a=1&b=&c" -> (a,1) (b,"") (c,""), in order, names and values form-decoded. Empty pieces are
// skipped.
void parse_urlencoded(std::string_view text, ArgList& out);

// The parameter `name` of a header value such as `multipart/form-data; boundary=xyz`
// (quotes removed); nothing when absent.
std::optional<std::string> header_parameter(std::string_view header_value, std::string_view name);

// The fields of a multipart/form-data body, in order. A part without a name is skipped; a
// malformed body yields the fields read before the fault and false.
bool parse_multipart(std::string_view body, std::string_view boundary, ArgList& out);

// The value of cookie `name` from a Cookie header: the first occurrence, surrounding double
// quotes removed (the session cookie travels quoted); nothing when absent.
std::optional<std::string> cookie_value(std::string_view cookie_header, std::string_view name);
// True when the cookie's value stands in double quotes.
bool cookie_quoted(std::string_view cookie_header, std::string_view name);

// The path of a static file below the ui folder for a request path below /static/ (already
// percent-decoded): the segments joined with '/', "." and empty segments dropped. Nothing
// when a segment is "..", holds a backslash or a NUL, or nothing remains.
std::optional<std::string> static_relative_path(std::string_view decoded_path);

// The Content-Type of a file by its extension.
std::string_view content_type_for(std::string_view file_name);

}  // namespace console

// libFuzzer target for the console's request reader: percent-decoding, query strings and form
// bodies, multipart bodies with the boundary of their Content-Type, cookies and static paths.
// Besides finding crashes it checks what must hold for any input: encoding then decoding gives
// the text back, a form of encoded pairs reads as those pairs, a static path never climbs out
// of the ui folder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "console/request_parse.h"
#include "fuzz_check.h"

using namespace console;

namespace {}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // The first line is a header value (Content-Type or Cookie), the rest a body.
    const std::size_t eol = input.find('\n');
    const std::string_view head = input.substr(0, eol);
    const std::string_view body = eol == input.npos ? std::string_view{} : input.substr(eol + 1);

    check(percent_decode(percent_encode(input)) == input, "percent round trip");
    check(percent_decode(percent_encode(input), true) == input, "form round trip");
    (void)percent_decode(input, true);

    ArgList args;
    parse_urlencoded(input, args);
    for (const auto& [name, value] : args) {
        ArgList again;
        parse_urlencoded(percent_encode(name) + "=" + percent_encode(value), again);
        check(again.size() == 1 && again[0] == std::pair(name, value),
              "an encoded pair reads as that pair");
    }

    if (auto boundary = header_parameter(head, "boundary")) {
        ArgList parts;
        (void)parse_multipart(body, *boundary, parts);
        for (const auto& part : parts)
            check(part.second.size() <= body.size(), "a part lies within its body");
    }
    ArgList parts;
    (void)parse_multipart(body, head, parts);

    (void)cookie_value(head, "lumora");
    (void)cookie_quoted(head, "lumora");
    if (auto path = static_relative_path(percent_decode(input))) {
        check(!path->empty() && path->front() != '/', "a static path is relative");
        std::string_view rest(*path);
        while (!rest.empty()) {
            const std::size_t slash = rest.find('/');
            const std::string_view segment = rest.substr(0, slash);
            check(!segment.empty() && segment != "." && segment != "..", "a clean segment");
            check(segment.find('\\') == segment.npos && segment.find('\0') == segment.npos,
                  "no backslash or NUL");
            rest = slash == rest.npos ? std::string_view{} : rest.substr(slash + 1);
        }
    }
    (void)content_type_for(input);
    return 0;
}

// libFuzzer target for the bytes-literal texts (the printed form of payloads and topics that are
// not UTF-8). Checked for any bytes: their literal reads back to them; a text that reads as a
// literal denotes bytes whose literal reads to the same bytes; a payload that is not UTF-8
// travels as its literal and comes back whole; topic texts are always UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/bytes_literal.h"
#include "fuzz_check.h"

namespace {}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string literal = base::bytes_literal(bytes);
    check(base::is_valid_utf8(literal), "a literal is printable text");
    check(base::parse_bytes_literal(literal) == std::string(bytes), "a literal reads back");
    if (auto denoted = base::parse_bytes_literal(bytes))
        check(base::parse_bytes_literal(base::bytes_literal(*denoted)) == denoted,
              "denoted bytes read back");
    const std::string text = base::payload_text(bytes);
    check(base::is_valid_utf8(text), "a payload text is UTF-8");
    if (!base::is_valid_utf8(bytes))
        check(base::payload_bytes(text) == bytes, "a payload comes back whole");
    check(base::is_valid_utf8(base::topic_text(bytes)), "a topic text is UTF-8");
    return 0;
}

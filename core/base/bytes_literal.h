#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace base {

// Text conversions of what the engine hands over as raw bytes (payloads, topics).
//
// The bytes-literal text is the printed form of a byte string: b'...' with the escapes
// \\ \' (or \") \t \n \r \xHH; the quote is the apostrophe unless the bytes hold an
// apostrophe and no double quote. Payloads that are not valid UTF-8 travel as that text, and
// the publish commands turn such a text back into its bytes.
//
// All functions are pure and thread-safe.

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes-literal text of `bytes`.
std::string bytes_literal(std::string_view bytes);

// The bytes a bytes-literal text denotes, or nothing when `text` is not such a text (wrong
// framing, an unknown escape, an unescaped quote or a character outside printable ASCII).
std::optional<std::string> parse_bytes_literal(std::string_view text);

// Payload text of a message or will message, as it is logged, shown, stored and handed to
// the rules and extensions: the bytes themselves when they are UTF-8 without a NUL byte and
// do not read as a bytes-literal text, otherwise their bytes-literal text. So payload_bytes of it
// always gives the bytes back: a device's text b'abc' is written b"b'abc'". Texts stored by earlier
// versions (a literal-looking text stored as itself) still read back decoded.
std::string payload_text(std::string_view bytes);

// True when payload_text(bytes) is `bytes` itself.
bool payload_text_is_bytes(std::string_view bytes);

// The bytes themselves when they are UTF-8, otherwise their bytes-literal text: for texts
// that are never read back as a literal (a will topic, the values of MQTT 5 properties).
std::string utf8_or_literal(std::string_view bytes);

// Topic text of a topic name or filter: the UTF-8 decoding with invalid bytes dropped.
std::string topic_text(std::string_view bytes);

// The bytes to send for a payload text given to a publish command: a bytes-literal text
// stands for the bytes it denotes, any other text for itself.
std::string payload_bytes(std::string_view text);

}  // namespace base

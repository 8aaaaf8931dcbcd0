#pragma once
// Payload literals: how the widgets read a stored payload text as one value.
//
// Grammar (anything outside it is no literal):
//   - blanks and tabs before the value, any white space after it; inside brackets any white
//     space between the parts;
//   - integer: decimal digits, not beginning with 0 unless all of them are 0;
//   - decimal: digits with a point (digits on either side or both) and/or an exponent
//     (e or E, an optional sign, digits); 1e3 is the decimal 1000;
//   - one '-' or '+' before a number;
//   - text: between single or double quotes, with backslash escapes; texts side by side form
//     one text;
//   - True, False (truth values) and None (the empty value), in exactly that case;
//   - list: [a, b], (a, b), (a,), () and a, b without brackets; a comma may follow the last
//     value; (a) is just a;
//   - map: {key: value, ...}, a key being a text, a number, a truth value or None; a key given
//     twice keeps its first place and its last value (1, 1.0 and True are one key);
//   - values nest up to kMaxDepth brackets deep; deeper is no literal (so that no payload can
//     exhaust the stack of the reader or of anything that walks the value).
// Not read (no literal): JSON's true/false/null, bare words, arithmetic, the empty text,
// number prefixes (0x...), underscores in numbers, text prefixes (b'', r'' ...), triple
// quotes, sets, imaginary numbers, comments, and decimals out of the double range.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console_queries/json_text.h"

namespace console_queries {

inline constexpr int kMaxDepth = 256;

struct LiteralMember;

struct Literal {
    enum class Kind { none, truth, integer, decimal, text, list, map };
    Kind kind = Kind::none;
    bool truth = false;
    std::string digits;  // integer: optional '-' and digits
    double decimal = 0;
    std::string text;
    std::vector<Literal> items;          // list
    std::vector<LiteralMember> members;  // map, in first-insertion order
};

// One member of a map. (A std::pair of Literal inside Literal would name a pair of an
// incomplete type, which the standard library does not allow.)
struct LiteralMember {
    Literal key;
    Literal value;
};

// The literal of `payload`, or nullopt with the reason in `why` (for the log).
std::optional<Literal> read_literal(std::string_view payload, std::string* why = nullptr);

// The JSON counterpart: numbers (a decimal keeps its point), strings, true/false/null, arrays,
// objects whose names are the keys' texts (a number key as its digits, True/False/None as
// true/false/null).
ordered_json literal_json(const Literal& value);

// The key paths of a map: the names on the way down to every value that is not a map, joined
// by points, depth first; a member holding an empty map adds nothing. Throws
// std::invalid_argument for a member key on the way that is not a text.
void getJsonKeys(const Literal& map, const std::string& prefix, std::vector<std::string>& out);

// The value at a point-separated key path (each step a map member with that text key), or
// null when the path cannot be followed.
const Literal* follow_path(const Literal& value, std::string_view path);

}  // namespace console_queries

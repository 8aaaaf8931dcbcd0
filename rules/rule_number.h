#pragma once
// "A number" as the rule engine reads rule values and payloads.
//
// Accepted: optional surrounding white space (space, tab, line end, vertical tab, form feed,
// carriage return); an optional sign; decimal digits with an optional fraction part ("5",
// "5.", ".5", "5.25") and an optional exponent ("1e1", "2.5E-3"); or one of the words
// "inf", "infinity", "nan" in any mix of case, after an optional sign. A value beyond the
// range of a double reads as an infinity of its sign. Nothing else counts: no hexadecimal
// forms, no digit-group separators, no locale-dependent decimal mark.

#include <optional>
#include <string_view>

namespace rules {

std::optional<double> parse_number(std::string_view text);

}  // namespace rules

/*
 * Reads a rule value or payload as a double by a strict grammar of its own. parse_number trims,
 * takes a sign, accepts the words for infinity and NaN, then scans the digits itself and hands
 * only text that passed the scan to strtod_l. Every test here is independent of the process
 * locale.
 */
#include "rules/rule_number.h"

#include <locale.h>
#include <cctype>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace rules {
namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// True when text matches word while ignoring the case of text; word must be given in lower case,
// as every caller here does.
bool equals_word(std::string_view text, std::string_view word) {
    if (text.size() != word.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != word[i]) return false;
    return true;
}

}  // namespace

std::optional<double> parse_number(std::string_view t) {
    while (!t.empty() && is_space(t.front())) t.remove_prefix(1);
    while (!t.empty() && is_space(t.back())) t.remove_suffix(1);
    bool negative = false;
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
        negative = t.front() == '-';
        t.remove_prefix(1);
    }
    // The sign was removed above, so "-Inf" gives minus infinity; a NaN keeps no sign.
    if (equals_word(t, "inf") || equals_word(t, "infinity"))
        return negative ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity();
    if (equals_word(t, "nan")) return std::numeric_limits<double>::quiet_NaN();

    // digits [. digits] [e [sign] digits], at least one digit before the exponent.
    std::size_t i = 0, mantissa_digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++mantissa_digits;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && is_digit(t[i])) ++i, ++mantissa_digits;
    }
    // Refuses "", ".", "e5" and a bare sign: a decimal point with no digit is not a number.
    if (mantissa_digits == 0) return std::nullopt;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        std::size_t exponent_digits = 0;
        while (i < t.size() && is_digit(t[i])) ++i, ++exponent_digits;
        if (exponent_digits == 0) return std::nullopt;
    }
    // Trailing text such as "5x" or "1e5.2" fails here.
    if (i != t.size()) return std::nullopt;

    // The text is checked above; strtod_l in the C locale only converts it (an overflow
    // gives an infinity, an underflow zero or a denormal, as wanted).
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
    const std::string digits(t);
    const double value = strtod_l(digits.c_str(), nullptr, c_locale);
    return negative ? -value : value;
}

}  // namespace rules

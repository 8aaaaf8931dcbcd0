// Reading a payload as a literal (grammar in payload_literal.h). A recursive descent whose
// depth is bounded by kMaxDepth, so a payload of a megabyte of '[' is refused, not followed.
#include "console_queries/payload_literal.h"

#include <charconv>
#include <stdexcept>
#include <unordered_map>

#include "base/utf8.h"

namespace console_queries {

namespace {

// A type of its own, so read_literal turns only the reader's refusals into nullopt; any other
// exception passes through.
class Refused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
// Bytes from 0x80 up count as word characters, so a run of non-ASCII letters is taken as one word
// and refused as a bare word.
bool is_word_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;  // a lone surrogate has no UTF-8 form
    base::append_utf8(out, cp);
}

// The text of a decimal as a JSON member name (the shortest form that reads back).
std::string decimal_text(double d) {
    // Used both for key identities and for JSON member names of decimal keys.
    return ordered_json(d).dump();
}

// Keys that are one key: equal numbers (True is 1) and equal texts.
std::string key_identity(const Literal& k) {
    // The first letter separates the kinds, so the text '1' ("s1") is a different key from the
    // number 1 ("n1"). A truth value and a whole decimal land on the same "n" form as the integer:
    // True, 1 and 1.0 all give "n1".
    switch (k.kind) {
        case Literal::Kind::none:
            return "z";
        case Literal::Kind::truth:
            return k.truth ? "n1" : "n0";
        case Literal::Kind::integer:
            return "n" + k.digits;
        case Literal::Kind::decimal: {
            // -0.0 is folded into 0.0, so -0.0 and 0 are one key.
            const double d = k.decimal == 0 ? 0.0 : k.decimal;
            // The range test keeps the cast to int64 defined. A whole decimal such as 2.0 then
            // gives "n2", the same as the integer 2.
            if (d >= -9.2e18 && d <= 9.2e18) {
                const auto whole = static_cast<std::int64_t>(d);
                if (static_cast<double>(whole) == d) return "n" + std::to_string(whole);
            }
            // A decimal that is not whole, such as 1.5, gives "n1.5".
            return "n" + decimal_text(d);
        }
        case Literal::Kind::text:
            return "s" + k.text;
        default:
            return {};
    }
}

// pos_ always points just past what has been read, and depth_ counts the brackets currently open.
// Each method starts at its first character and leaves pos_ after its value.
class Reader {
public:
    explicit Reader(std::string_view s) : s_(s) {}

    // Before the value only blanks and tabs are skipped. After it, any white space is skipped,
    // newlines included.
    Literal read() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
        if (pos_ == s_.size()) throw Refused("empty payload");
        // The top level is read with inside false, so a newline ends the sequence. For example,
        // "1\n2" stops after 1, the newline is skipped, and "unexpected text" is thrown at the 2.
        Literal v = sequence(false, '\0');
        while (pos_ < s_.size() && is_space(s_[pos_], true)) ++pos_;
        if (pos_ != s_.size()) fail("unexpected text");
        return v;
    }

private:
    // The offset is pos_ at the moment of the throw, which is where the reader stopped.
    [[noreturn]] void fail(const char* what) const {
        throw Refused(std::string(what) + " at offset " + std::to_string(pos_));
    }
    static bool is_space(char c, bool inside) {
        return c == ' ' || c == '\t' || c == '\f' ||
               (inside && (c == '\n' || c == '\r' || c == '\v'));
    }
    void skip(bool inside) {
        while (pos_ < s_.size() && is_space(s_[pos_], inside)) ++pos_;
    }
    bool at(char c) const { return pos_ < s_.size() && s_[pos_] == c; }

    // depth_ rises before the test, so the 257th open bracket is refused. It is lowered only on
    // success; a refusal throws the whole reader away.
    void enter() {
        if (++depth_ > kMaxDepth) fail("nesting too deep");
    }

    // value (',' value)* [','] up to `closer` ('\0': the end of the payload); a single value
    // without a comma is itself, anything with a comma a list.
    Literal sequence(bool inside, char closer) {
        // With a comma, the result becomes a list, and a trailing comma is allowed: "1," is [1]
        // and "1, 2," is [1, 2]. At the top level closer is '\0', so only the end of the payload
        // ends the loop early.
        Literal first = value(inside);
        skip(inside);
        if (!at(',')) return first;
        Literal list;
        list.kind = Literal::Kind::list;
        list.items.push_back(std::move(first));
        while (at(',')) {
            ++pos_;
            skip(inside);
            if (pos_ == s_.size() || (closer && at(closer))) break;
            list.items.push_back(value(inside));
            skip(inside);
        }
        return list;
    }

    // Exactly one sign is read, and white space may follow it, so "- 5" is -5. number() takes no
    // sign, so "--5" fails there.
    Literal value(bool inside) {
        if (pos_ == s_.size()) fail("value missing");
        const char c = s_[pos_];
        if (c == '[') return brackets(']');
        if (c == '(') return brackets(')');
        if (c == '{') return map();
        if (c == '\'' || c == '"') return texts(inside);
        if (c == '-' || c == '+') {
            ++pos_;
            skip(inside);
            if (pos_ == s_.size() || !(is_digit(s_[pos_]) || s_[pos_] == '.'))
                fail("sign without a number");
            Literal n = number();
            // A negative integer gets a '-' in its digits, except 0, so "-0" is the integer 0. A
            // decimal is negated, which keeps -0.0.
            if (c == '-') {
                if (n.kind == Literal::Kind::decimal)
                    n.decimal = -n.decimal;
                else if (n.digits != "0")
                    n.digits.insert(0, 1, '-');
            }
            return n;
        }
        // A leading point, as in ".5", starts a number.
        if (is_digit(c) || c == '.') return number();
        if (is_word_char(c)) return word();
        fail("no value");
    }

    // "()" and "[]" are empty lists. Parentheses go through sequence, so "(a)" is a while "(a,)"
    // is a list. Square brackets always make a list, so "[a]" holds one item.
    Literal brackets(char closer) {
        enter();
        ++pos_;
        skip(true);
        Literal out;
        if (at(closer)) {
            ++pos_;
            out.kind = Literal::Kind::list;
        } else if (closer == ')') {
            out = sequence(true, ')');
            if (!at(')')) fail("')' missing");
            ++pos_;
        } else {
            out.kind = Literal::Kind::list;
            // A comma may come before ']', and it must separate items: "[1 2]" is refused.
            for (;;) {
                out.items.push_back(value(true));
                skip(true);
                if (at(',')) {
                    ++pos_;
                    skip(true);
                    if (at(']')) break;
                    continue;
                }
                if (at(']')) break;
                fail("',' or ']' missing");
            }
            ++pos_;
        }
        --depth_;
        return out;
    }

    // index maps each key's identity to its place in members, so a repeated key keeps its first
    // place and takes the last value. For example, {1: 'a', True: 'b'} is one member, key 1, value
    // 'b'.
    Literal map() {
        enter();
        ++pos_;
        skip(true);
        Literal out;
        out.kind = Literal::Kind::map;
        std::unordered_map<std::string, std::size_t> index;
        while (!at('}')) {
            Literal key = value(true);
            // A bracketed key is refused, so "(1, 2)" cannot be a key either.
            if (key.kind == Literal::Kind::list || key.kind == Literal::Kind::map)
                fail("a map key that is a list or a map");
            skip(true);
            if (!at(':')) fail("':' missing (sets are no literals)");
            ++pos_;
            skip(true);
            Literal v = value(true);
            skip(true);
            auto [it, added] = index.emplace(key_identity(key), out.members.size());
            if (added)
                out.members.push_back({std::move(key), std::move(v)});
            else
                out.members[it->second].value = std::move(v);
            // A comma before '}' is accepted, because the loop tests for '}' again.
            if (at(',')) {
                ++pos_;
                skip(true);
            } else if (!at('}')) {
                fail("',' or '}' missing");
            }
        }
        ++pos_;
        --depth_;
        return out;
    }

    // The whole run of word characters is taken, and only the exact words True, False and None are
    // values. None is the Literal as constructed.
    Literal word() {
        const std::size_t from = pos_;
        while (pos_ < s_.size() && is_word_char(s_[pos_])) ++pos_;
        const std::string_view w = s_.substr(from, pos_ - from);
        // A quote right after a word is a prefixed text, such as b'x'.
        if (at('\'') || at('"')) fail("text prefixes are not read");
        Literal out;
        if (w == "True" || w == "False") {
            out.kind = Literal::Kind::truth;
            out.truth = w == "True";
        } else if (w != "None") {
            // pos_ is moved back so the offset in the message names the word's start.
            pos_ = from;
            fail("bare word");
        }
        return out;
    }

    Literal number() {
        const std::size_t from = pos_;
        auto digits = [&] {
            const std::size_t f = pos_;
            while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
            return s_.substr(f, pos_ - f);
        };
        const std::string_view whole = digits();
        bool decimal = false;
        std::string_view fraction;
        if (at('.')) {
            ++pos_;
            fraction = digits();
            decimal = true;
            if (whole.empty() && fraction.empty()) fail("a point without digits");
        }
        long exponent = 0;
        if (at('e') || at('E')) {
            ++pos_;
            bool negative = false;
            if (at('-') || at('+')) negative = s_[pos_++] == '-';
            const std::string_view e = digits();
            if (e.empty()) fail("an exponent without digits");
            // The exponent is capped at 100000, so a long run of digits cannot overflow the long.
            for (char ch : e) exponent = std::min(exponent * 10 + (ch - '0'), 100000L);
            if (negative) exponent = -exponent;
            decimal = true;
        }
        // A trailing word character or a second point is refused, which covers "1.2.3", "1_000",
        // "0x1" and "5j".
        if (pos_ < s_.size() && (is_word_char(s_[pos_]) || s_[pos_] == '.')) fail("not a number");
        Literal out;
        if (!decimal) {
            // "007" is refused, but "000" is allowed and becomes "0".
            if (whole.size() > 1 && whole[0] == '0' &&
                whole.find_first_not_of('0') != std::string_view::npos)
                fail("an integer with a leading 0");
            const std::size_t nz = whole.find_first_not_of('0');
            out.kind = Literal::Kind::integer;
            out.digits = nz == std::string_view::npos ? "0" : std::string(whole.substr(nz));
            return out;
        }
        // The sign was consumed before number(), so the text is unsigned; value() negates it
        // afterwards.
        const std::string_view text = s_.substr(from, pos_ - from);
        double d = 0;
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
        // The order of magnitude is estimated to tell overflow from underflow. It is the count of
        // whole digits after leading zeros, or minus the count of leading zeros in the fraction.
        // Then "1e400" gives 1 + 400 > 0 and is refused, while "1e-400" gives 1 - 400 and reads as
        // 0.
        if (ec == std::errc::result_out_of_range) {
            // Too small reads as 0; too large has no counterpart.
            const std::size_t nz = whole.find_first_not_of('0');
            long magnitude =
                nz == std::string_view::npos ? 0 : static_cast<long>(whole.size() - nz);
            if (nz == std::string_view::npos) {
                const std::size_t fz = fraction.find_first_not_of('0');
                magnitude = fz == std::string_view::npos ? -100000 : -static_cast<long>(fz);
            }
            if (magnitude + exponent > 0) fail("a decimal out of range");
            d = 0;
        } else if (ec != std::errc{} || p != text.data() + text.size()) {
            fail("not a number");
        }
        out.kind = Literal::Kind::decimal;
        out.decimal = d;
        return out;
    }

    // Adjacent texts form one text: 'a' "b" is "ab". At the top level a newline between them ends
    // the value.
    Literal texts(bool inside) {
        Literal out;
        out.kind = Literal::Kind::text;
        do {
            text(out.text);
            skip(inside);
        } while (at('\'') || at('"'));
        return out;
    }

    // Only the opening quote closes the text, so the other kind of quote is kept as written. A raw
    // line end inside is refused.
    void text(std::string& out) {
        const char quote = s_[pos_++];
        for (;;) {
            if (pos_ == s_.size()) fail("text not closed");
            const char c = s_[pos_++];
            if (c == quote) return;
            if (c == '\n' || c == '\r') fail("line end inside a text");
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ == s_.size()) fail("text not closed");
            const char e = s_[pos_++];
            switch (e) {
                // A backslash before a line end, or before \r\n, continues the text and adds
                // nothing.
                case '\n':
                    break;
                case '\r':
                    if (at('\n')) ++pos_;
                    break;
                case '\\':
                case '\'':
                case '"':
                    out += e;
                    break;
                case 'a':
                    out += '\a';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'v':
                    out += '\v';
                    break;
                // Exactly two hex digits give a code point up to 0xFF. It is written as that
                // character's UTF-8, not as a single raw byte.
                case 'x':
                    append_utf8(out, hex_escape(2));
                    break;
                case 'u': {
                    std::uint32_t cp = hex_escape(4);
                    // A pair of escaped surrogates is the one character they stand for.
                    if (cp >= 0xD800 && cp <= 0xDBFF && pos_ + 6 <= s_.size() && s_[pos_] == '\\' &&
                        s_[pos_ + 1] == 'u') {
                        const std::size_t back = pos_;
                        pos_ += 2;
                        const std::uint32_t low = hex_escape(4);
                        if (low >= 0xDC00 && low <= 0xDFFF)
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        else
                            pos_ = back;
                    }
                    append_utf8(out, cp);
                    break;
                }
                case 'U': {
                    const std::uint32_t cp = hex_escape(8);
                    if (cp > 0x10FFFF) fail("an escape beyond Unicode");
                    append_utf8(out, cp);
                    break;
                }
                case 'N':
                    fail("named escapes are not read");
                default:
                    // An octal escape takes one to three digits, so its largest value is \777 =
                    // 511.
                    if (e >= '0' && e <= '7') {
                        std::uint32_t cp = e - '0';
                        for (int k = 0;
                             k < 2 && pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '7'; ++k)
                            cp = cp * 8 + (s_[pos_++] - '0');
                        append_utf8(out, cp);
                    } else {
                        out += '\\';  // an unknown escape stays as written
                        out += e;
                    }
            }
        }
    }

    // Exactly n hex digits are required; fewer, or the end of the text, is refused.
    std::uint32_t hex_escape(int n) {
        std::uint32_t cp = 0;
        for (int k = 0; k < n; ++k) {
            const int h = pos_ < s_.size() ? hex_value(s_[pos_]) : -1;
            if (h < 0) fail("a short hex escape");
            cp = cp * 16 + static_cast<std::uint32_t>(h);
            ++pos_;
        }
        return cp;
    }

    std::string_view s_;
    std::size_t pos_ = 0;
    int depth_ = 0;
};

// A key's JSON member name: the text itself, the integer's digits, the decimal's shortest form, or
// null/true/false.
std::string key_text(const Literal& k) {
    switch (k.kind) {
        case Literal::Kind::none:
            return "null";
        case Literal::Kind::truth:
            return k.truth ? "true" : "false";
        case Literal::Kind::integer:
            return k.digits;
        case Literal::Kind::decimal:
            return decimal_text(k.decimal);
        default:
            return k.text;
    }
}

}  // namespace

// Only the reader's own refusals are caught. why is written only on refusal.
std::optional<Literal> read_literal(std::string_view payload, std::string* why) {
    try {
        return Reader(payload).read();
    } catch (const Refused& e) {
        if (why) *why = e.what();
        return std::nullopt;
    }
}

ordered_json literal_json(const Literal& v) {
    switch (v.kind) {
        case Literal::Kind::none:
            return nullptr;
        case Literal::Kind::truth:
            return v.truth;
        // int64 is tried first, then uint64, so 18446744073709551615 stays exact. A negative
        // number beyond int64 fails both, because uint64 does not read the '-'.
        case Literal::Kind::integer: {
            std::int64_t i = 0;
            auto [p, ec] = std::from_chars(v.digits.data(), v.digits.data() + v.digits.size(), i);
            if (ec == std::errc{}) return i;
            std::uint64_t u = 0;
            auto [p2, ec2] = std::from_chars(v.digits.data(), v.digits.data() + v.digits.size(), u);
            if (ec2 == std::errc{}) return u;
            // Beyond 64 bits: the nearest double; beyond a double's range the digits as they
            // were written (no JSON number holds them).
            try {
                return ordered_json::parse(v.digits);
            } catch (const ordered_json::out_of_range&) {
                return v.digits;
            }
        }
        case Literal::Kind::decimal:
            return v.decimal;
        case Literal::Kind::text:
            return v.text;
        case Literal::Kind::list: {
            ordered_json a = ordered_json::array();
            for (const auto& item : v.items) a.push_back(literal_json(item));
            return a;
        }
        case Literal::Kind::map: {
            ordered_json o = ordered_json::object();
            // Keys that differ as literals but share a text, such as 1 and '1', meet in one
            // member. It keeps the first one's place and the later value.
            for (const auto& [k, val] : v.members) o[key_text(k)] = literal_json(val);
            return o;
        }
    }
    // Reached by no kind named above.
    return nullptr;
}

// Example: {'a': {'b': 1}, 'c': 2} gives "a.b" and then "c". A member holding {} recurses over no
// members and adds no path.
void getJsonKeys(const Literal& map, const std::string& prefix, std::vector<std::string>& out) {
    for (const auto& [k, val] : map.members) {
        if (k.kind != Literal::Kind::text)
            throw std::invalid_argument("a map key that is not a text: " + key_text(k));
        // The top level adds no point before its names.
        const std::string path = prefix.empty() ? k.text : prefix + "." + k.text;
        if (val.kind == Literal::Kind::map)
            getJsonKeys(val, path, out);
        else
            out.push_back(path);
    }
}

// Each step must name a text key of a map. For example, "a.b" on {'a': {'b': 1}} gives the 1. A
// step into a value that is not a map gives null, and a path that ends on a map returns that map.
const Literal* follow_path(const Literal& value, std::string_view path) {
    const Literal* at = &value;
    for (;;) {
        const std::size_t dot = path.find('.');
        const std::string_view step = path.substr(0, dot);
        if (at->kind != Literal::Kind::map) return nullptr;
        const Literal* next = nullptr;
        for (const auto& [k, val] : at->members)
            if (k.kind == Literal::Kind::text && k.text == step) next = &val;
        if (!next) return nullptr;
        at = next;
        if (dot == std::string_view::npos) return at;
        path.remove_prefix(dot + 1);
    }
}

}  // namespace console_queries

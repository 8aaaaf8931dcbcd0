/*
 * Parses INI text into the reader's section list and converts value texts to booleans and whole
 * numbers. read_file loads a whole file into memory and hands it to read_string. read_string
 * parses every line into a separate list first and only then merges that list into sections_.
 * Lookups through section and get walk the sections and their entries one by one, and find_section
 * gives the merge step a writable pointer through the same search.
 */
#include "base/ini_reader.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>
#include <utility>

namespace base {

namespace ini {

// The text is lower-cased once, so "YES", "Yes" and "yes" all give true; any other word gives
// nullopt.
std::optional<bool> parse_boolean(std::string_view text) {
    const std::string l = lower(text);
    if (l == "1" || l == "yes" || l == "true" || l == "on") return true;
    if (l == "0" || l == "no" || l == "false" || l == "off") return false;
    return std::nullopt;
}

// The sign is stripped by hand because from_chars for an unsigned type takes none, and the rest
// must be all digits. "-42" gives magnitude 42 and then -42, while "+", "", "4x" and "--4" give
// nullopt.
std::optional<std::int64_t> parse_whole(std::string_view digits) {
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    // digits.empty() catches a lone sign. Capping the magnitude at INT64_MAX keeps the cast and
    // the negation in range, so results lie between -INT64_MAX and INT64_MAX.
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() ||
        magnitude > static_cast<std::uint64_t>(INT64_MAX))
        return std::nullopt;
    const auto value = static_cast<std::int64_t>(magnitude);
    return negative ? -value : value;
}

}  // namespace ini

using ini::lower;
using ini::trim;

// Linear search with an exact, case-sensitive name comparison; the returned pointer stays valid
// only until sections_ next grows.
const IniReader::Section* IniReader::section(std::string_view name) const {
    for (const auto& s : sections_)
        if (s.name == name) return &s;
    return nullptr;
}

// Reuses the const lookup; casting the const away is sound because the object reached here is
// itself non-const.
IniReader::Section* IniReader::find_section(std::string_view name) {
    return const_cast<Section*>(std::as_const(*this).section(name));
}

std::optional<std::string> IniReader::get(std::string_view section_name,
                                          std::string_view key) const {
    const Section* s = section(section_name);
    if (!s) return std::nullopt;
    // Keys are held lower-cased, so only the key is folded; the section name must match exactly.
    const std::string k = lower(key);
    for (const auto& e : s->entries)
        if (e.key == k) return e.value;
    return std::nullopt;
}

bool IniReader::read_file(const std::string& path) {
    // Binary mode keeps the bytes as they are, with no newline translation.
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    // A read error after a successful open also answers false; a ParseError from read_string
    // passes through to the caller.
    if (in.bad()) return false;
    read_string(text.str(), path);
    return true;
}

void IniReader::read_string(std::string_view text, std::string_view source) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // UTF-8 byte order mark

    // Parse the whole text first: a failing text changes nothing in the reader.
    std::vector<Section> parsed;
    // Counts from 1 for the line being parsed, so error texts name lines as an editor numbers
    // them.
    std::size_t line_no = 0;
    auto fail = [&](const std::string& what) {
        throw ParseError("File contains parsing errors: " + std::string(source) + ": line " +
                         std::to_string(line_no) + ": " + what);
    };
    while (!text.empty()) {
        ++line_no;
        const auto eol = text.find('\n');
        std::string_view raw = text.substr(0, eol);
        // The last line needs no trailing newline; an empty remainder ends the loop.
        text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
        std::string_view line = trim(raw);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        // At least three characters are needed, so "[]" is not a header and instead fails as a
        // line without separator, or as a key before any section. The name inside the brackets is
        // kept untrimmed.
        if (line.front() == '[' && line.back() == ']' && line.size() >= 3) {
            std::string name(line.substr(1, line.size() - 2));
            if (std::any_of(parsed.begin(), parsed.end(),
                            [&](const Section& s) { return s.name == name; }))
                fail("section '" + name + "' already exists");
            parsed.push_back({std::move(name), {}});
            continue;
        }
        if (parsed.empty()) fail("key before any section header: '" + std::string(line) + "'");
        // The first '=' or ':' wins: "a:b=c" gives key "a" and value "b=c".
        const auto sep = line.find_first_of("=:");
        if (sep == std::string_view::npos)
            fail("not a section header, key or comment: '" + std::string(line) + "'");
        std::string key = lower(trim(line.substr(0, sep)));
        if (key.empty()) fail("empty key name: '" + std::string(line) + "'");
        // Keys belong to the section most recently opened in this text.
        auto& entries = parsed.back().entries;
        if (std::any_of(entries.begin(), entries.end(),
                        [&](const Entry& e) { return e.key == key; }))
            fail("key '" + key + "' already exists in section '" + parsed.back().name + "'");
        entries.push_back({std::move(key), std::string(trim(line.substr(sep + 1)))});
    }

    // A section not yet held is moved in whole. For a section already held, a known key takes the
    // new value in its old place and a new key is appended.
    for (auto& s : parsed) {
        Section* existing = find_section(s.name);
        if (!existing) {
            sections_.push_back(std::move(s));
            continue;
        }
        for (auto& e : s.entries) {
            auto it = std::find_if(existing->entries.begin(), existing->entries.end(),
                                   [&](const Entry& x) { return x.key == e.key; });
            if (it != existing->entries.end())
                it->value = std::move(e.value);
            else
                existing->entries.push_back(std::move(e));
        }
    }
}

}  // namespace base

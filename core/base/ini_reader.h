#pragma once
// The INI reader of the settings files and of the logging set-up.
//
// Format: "[name]" opens a section (name compared exactly); "key = value" or "key: value" gives
// a key (the first '=' or ':' separates; blanks around key and value are dropped; key names are
// kept in lower case, so lookups ignore case); lines whose first non-blank character is '#' or
// ';' are comments; blank lines are ignored. No inline comments, no substitutions ('%' is an
// ordinary character). Anything else (a key before the first section, a line without separator,
// an empty key name) is a parse error. Naming a section twice, or a key twice within one section,
// in one file is an error. Reading a second file adds to / overrides the sections already held.
//
// It knows nothing of the settings or the loggers: both build on it. Not thread-safe; a reader
// that is no longer changed may be read from any thread.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace base {

class IniReader {
public:
    // Thrown for a file that cannot be parsed or names a section or key twice.
    struct ParseError : std::runtime_error {
        using std::runtime_error::runtime_error;
    };

    struct Entry {
        std::string key;    // lower case
        std::string value;  // raw text, blanks around it removed
    };
    struct Section {
        std::string name;
        std::vector<Entry> entries;  // in file order; an overridden key keeps its first place
    };

    // Reads a file into the reader. Returns false (and changes nothing) when the file does not
    // exist or cannot be opened; throws ParseError when it cannot be parsed.
    bool read_file(const std::string& path);
    // Reads text into the reader; `source` names it in error texts.
    void read_string(std::string_view text, std::string_view source = "<string>");
    void clear() { sections_.clear(); }

    // Sections in file order (first appearance across all files read). Iterate:
    //   for (const auto& s : reader.sections())
    //       for (const auto& e : s.entries) use(s.name, e.key, e.value);
    const std::vector<Section>& sections() const { return sections_; }
    const Section* section(std::string_view name) const;
    bool has_section(std::string_view name) const { return section(name) != nullptr; }
    // Raw text of a key (key compared without case); nullopt when section or key is missing.
    std::optional<std::string> get(std::string_view section, std::string_view key) const;

private:
    Section* find_section(std::string_view name);
    std::vector<Section> sections_;
};

// Texts of INI files.
namespace ini {

// Blanks removed at both ends; ASCII lower case, the form in which the reader holds key names
// (base/text.h).
using base::lower;
using base::trim;

// Value conversions: a boolean is 1/yes/true/on or 0/no/false/off in any case; a whole number is
// a decimal integer with an optional sign. nullopt when malformed.
std::optional<bool> parse_boolean(std::string_view text);
std::optional<std::int64_t> parse_whole(std::string_view text);

}  // namespace ini

}  // namespace base

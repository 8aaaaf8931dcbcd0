// libFuzzer target for the INI reader of the settings files. A text either fails with a
// ParseError and leaves the reader as it was, or reads into sections whose keys are found by
// get() in any letter case; the sections written back as an INI text read again to the same.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/ini_reader.h"
#include "fuzz_check.h"

namespace {

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool same(const base::IniReader& a, const base::IniReader& b) {
    if (a.sections().size() != b.sections().size()) return false;
    for (std::size_t i = 0; i < a.sections().size(); ++i) {
        const auto& x = a.sections()[i];
        const auto& y = b.sections()[i];
        if (x.name != y.name || x.entries.size() != y.entries.size()) return false;
        for (std::size_t k = 0; k < x.entries.size(); ++k)
            if (x.entries[k].key != y.entries[k].key || x.entries[k].value != y.entries[k].value)
                return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    base::IniReader reader;
    reader.read_string("[kept]\nkey = value\n", "first");
    try {
        reader.read_string(text, "fuzz");
    } catch (const base::IniReader::ParseError&) {
        base::IniReader untouched;
        untouched.read_string("[kept]\nkey = value\n", "first");
        check(same(reader, untouched), "a failing text changes nothing");
        return 0;
    }
    std::string written;
    for (const auto& s : reader.sections()) {
        written += "[" + s.name + "]\n";
        for (const auto& e : s.entries) {
            check(e.key == base::ini::lower(e.key), "keys are held in lower case");
            check(reader.get(s.name, upper(e.key)) == e.value, "get() finds a key in any case");
            (void)base::ini::parse_boolean(e.value);
            (void)base::ini::parse_whole(e.value);
            written += e.key + " = " + e.value + "\n";
        }
    }
    base::IniReader again;
    try {
        again.read_string(written, "written");
    } catch (const base::IniReader::ParseError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        check(false, "what was read writes back as a text that reads");
    }
    check(same(reader, again), "what was read writes back to the same");
    return 0;
}

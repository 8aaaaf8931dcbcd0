#pragma once
// Small helpers of the foundation tests: a private temporary folder, whole-file reads and
// writes, and edits of INI texts by section and key.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/clock.h"

namespace testfiles {

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "lumora_base_XXXXXX").string();
        path_ = mkdtemp(tmpl.data());
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Sets `key` in `[section]` (replacing the line of that key, or adding it after the header).
inline std::string set_key(const std::string& text, const std::string& section,
                           const std::string& key, const std::string& value) {
    std::vector<std::string> ls = lines(text);
    bool in = false, done = false;
    for (std::size_t i = 0; i < ls.size() && !done; ++i) {
        if (!ls[i].empty() && ls[i][0] == '[')
            in = ls[i] == "[" + section + "]";
        else if (in && ls[i].rfind(key + " ", 0) == 0) {
            ls[i] = key + " = " + value;
            done = true;
        }
    }
    for (std::size_t i = 0; i < ls.size() && !done; ++i)
        if (ls[i] == "[" + section + "]") {
            ls.insert(ls.begin() + i + 1, key + " = " + value);
            done = true;
        }
    if (!done) {
        ls.push_back("[" + section + "]");
        ls.push_back(key + " = " + value);
    }
    std::string out;
    for (auto& l : ls) out += l + "\n";
    return out;
}

// Removes the line of `key` in `[section]`, or with an empty key the whole section.
inline std::string remove_key(const std::string& text, const std::string& section,
                              const std::string& key = "") {
    std::string out;
    bool in = false;
    for (auto& l : lines(text)) {
        if (!l.empty() && l[0] == '[') in = l == "[" + section + "]";
        if (in && (key.empty() || l.rfind(key + " ", 0) == 0)) continue;
        out += l + "\n";
    }
    return out;
}

// A local date and time.
inline std::chrono::system_clock::time_point at(int y, int mo, int d, int h = 12, int mi = 0,
                                                int s = 0) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return base::from_local_tm(tm);
}

}  // namespace testfiles

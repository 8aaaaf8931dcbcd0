#include "engine/auth/client_pattern.h"

#include <vector>

namespace lumora::engine::auth {
namespace {

// Length in bytes of the UTF-8 sequence that starts at `pos`, or 1 when it is not valid.
std::size_t utf8_unit_length(std::string_view s, std::size_t pos) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char lead = byte(pos);
    std::size_t len = lead < 0x80           ? 1
                      : (lead >> 5) == 0x6  ? 2
                      : (lead >> 4) == 0xe  ? 3
                      : (lead >> 3) == 0x1e ? 4
                                            : 0;
    if (len <= 1 || pos + len > s.size()) return 1;
    for (std::size_t i = 1; i < len; ++i)
        if ((byte(pos + i) & 0xc0) != 0x80) return 1;
    return len;
}

std::vector<std::string_view> split_characters(std::string_view s) {
    std::vector<std::string_view> out;
    out.reserve(s.size());
    for (std::size_t pos = 0; pos < s.size();) {
        std::size_t len = utf8_unit_length(s, pos);
        out.push_back(s.substr(pos, len));
        pos += len;
    }
    return out;
}

}  // namespace

bool match_client_pattern(std::string_view pattern, std::string_view client_id) {
    const auto p = split_characters(pattern);
    const auto s = split_characters(client_id);
    // Classic wildcard matching with one back-track point: the last "*" seen. A later "*"
    // supersedes an earlier one, so the work stays bounded by |p| x |s|.
    std::size_t pi = 0, si = 0;
    std::size_t star = p.size(), star_si = 0;
    while (si < s.size()) {
        if (pi < p.size() && p[pi] == "*") {
            star = pi++;
            star_si = si;
        } else if (pi < p.size() && (p[pi] == "." || p[pi] == s[si])) {
            ++pi;
            ++si;
        } else if (star != p.size()) {
            pi = star + 1;
            si = ++star_si;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == "*") ++pi;
    return pi == p.size();
}

}  // namespace lumora::engine::auth

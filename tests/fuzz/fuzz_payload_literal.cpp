// libFuzzer target for the widgets' payload-literal reader: any stored payload is read, and what
// reads as a literal is turned into its JSON form, written, and walked for its key paths (the
// widget form's key list), each of which must lead back to a value that is not a map.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "console_queries/payload_literal.h"
#include "fuzz_check.h"

using namespace console_queries;

namespace {

int depth_of(const Literal& v) {
    int deepest = 0;
    for (const auto& item : v.items) deepest = std::max(deepest, depth_of(item));
    for (const auto& [key, value] : v.members)
        deepest = std::max({deepest, depth_of(key), depth_of(value)});
    const bool nested = v.kind == Literal::Kind::list || v.kind == Literal::Kind::map;
    return nested ? deepest + 1 : deepest;
}

// True when a map key anywhere in `v` is a text holding a point (its paths are ambiguous).
bool dotted_key(const Literal& v) {
    for (const auto& item : v.items)
        if (dotted_key(item)) return true;
    for (const auto& [key, value] : v.members)
        if ((key.kind == Literal::Kind::text && key.text.find('.') != std::string::npos) ||
            dotted_key(value))
            return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string payload(reinterpret_cast<const char*>(data), size);
    std::string why;
    const std::optional<Literal> v = read_literal(payload, &why);
    if (!v) {
        check(!why.empty(), "a refusal says why");
        return 0;
    }
    check(depth_of(*v) <= kMaxDepth + 1, "nesting within the bound");
    const ordered_json j = literal_json(*v);
    (void)dump(j);
    if (v->kind != Literal::Kind::map) return 0;
    std::vector<std::string> paths;
    try {
        getJsonKeys(*v, "", paths);
    } catch (const std::invalid_argument&) {
        return 0;  // a key on the way that is not a text: no key list
    }
    if (dotted_key(*v)) return 0;
    for (const auto& path : paths) {
        const Literal* at = follow_path(*v, path);
        check(at && at->kind != Literal::Kind::map, "a key path leads to a value");
    }
    return 0;
}

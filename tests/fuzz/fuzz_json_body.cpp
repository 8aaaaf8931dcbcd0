// libFuzzer target for the JSON bodies of the console and the REST API: the depth-bounded
// reader (lumora::parse_json and json_too_deep) and the REST login's field reader. Checked for
// any input: within the bound the reader gives exactly what nlohmann's own parse gives
// (duplicate keys included), beyond it the text is refused and said too deep, what was read
// writes and reads back to the same value, and the login's fields are those of the parsed
// object.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json_read.h"
#include "console/login_body.h"
#include "fuzz_check.h"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The nesting of a parsed value ("[]" is 1).
std::size_t depth_of(const ordered_json& j) {
    std::size_t deepest = 0;
    if (j.is_structured())
        for (const auto& item : j) deepest = std::max(deepest, depth_of(item));
    return j.is_structured() ? deepest + 1 : 0;
}

template <class Json>
void compare_with_library(const std::string& text, bool too_deep) {
    const Json bounded = base::parse_json<Json>(text, false);
    const Json library = Json::parse(text, nullptr, false);
    if (too_deep) {
        check(bounded.is_discarded(), "a text nested too deep is refused");
        return;
    }
    check(bounded.is_discarded() == library.is_discarded(), "refused exactly when not JSON");
    if (bounded.is_discarded()) return;
    check(bounded == library, "the same value as the library's parse");
    const std::string written = bounded.dump(-1, ' ', false, Json::error_handler_t::replace);
    check(base::parse_json<Json>(written) == bounded, "what is written reads back");
}

void check_login(const std::string& text) {
    const ordered_json parsed = base::parse_json<ordered_json>(text, false);
    bool refused = false;
    console::LoginFields fields;
    try {
        fields = console::read_login_fields(text);
    } catch (const std::runtime_error&) {
        refused = true;
    }
    if (text.size() > console::kLoginBodyLimit) {
        check(refused, "a login body above the limit is refused");
        return;
    }
    check(refused == (parsed.is_discarded() || !parsed.is_object()),
          "a login body is refused exactly when it is no JSON object");
    if (refused) return;
    auto same = [&](const console::LoginFields::Field& f, const char* key) {
        const auto it = parsed.find(key);
        check(f.given == (it != parsed.end()), "a field is given when the object has it");
        if (!f.given) return;
        check(f.text == it->is_string(), "a field is a text when the object's value is");
        if (f.text) check(f.value == it->template get<std::string>(), "a field's last value");
    };
    same(fields.username, "username");
    same(fields.password, "password");
    same(fields.use_old_token, "use_old_token");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const bool too_deep = base::json_too_deep(text);
    const ordered_json value = base::parse_json<ordered_json>(text, false);
    if (!value.is_discarded()) {
        check(!too_deep, "a value read is not too deep");
        check(depth_of(value) <= base::kMaxJsonDepth, "a value read is within the bound");
    }
    compare_with_library<ordered_json>(text, too_deep);
    compare_with_library<json>(text, too_deep);
    try {
        (void)base::parse_json<json>(text);
    } catch (const base::JsonTooDeep&) {
        check(too_deep, "JsonTooDeep only for a text too deep");
    } catch (const json::exception&) {  // parse_error, or out_of_range for a number beyond double
        check(!too_deep, "a parse error only for a text within the bound");
    }
    check_login(text);
    return 0;
}

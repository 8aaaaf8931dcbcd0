#pragma once
// The fields of the REST login's JSON body, taken while the text streams past: nothing but
// the three texts is built, so a body costs one pass over its bytes, and the pass stops at the
// first byte that shows the body is no JSON object (or nests too deep). Each field keeps its
// last value at the top level of the object, as a parsed object would. A body above
// kLoginBodyLimit is refused before it is read: no login needs more.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

namespace console {

inline constexpr std::size_t kLoginBodyLimit = 64 * 1024;

// The handler of nlohmann's SAX interface that takes the fields.
class LoginFields {
public:
    using json = nlohmann::json;

    struct Field {
        bool given = false;
        bool text = false;  // false: given with a value that is not a text
        std::string value;
    };
    Field username, password, use_old_token;

    bool null() { return scalar(); }
    bool boolean(bool) { return scalar(); }
    bool number_integer(json::number_integer_t) { return scalar(); }
    bool number_unsigned(json::number_unsigned_t) { return scalar(); }
    bool number_float(json::number_float_t, const std::string&) { return scalar(); }
    bool binary(json::binary_t&) { return scalar(); }
    bool string(std::string& v) {
        if (depth_ == 0) return false;
        if (depth_ == 1 && current_) *current_ = Field{true, true, std::move(v)};
        current_ = nullptr;
        return true;
    }
    bool key(std::string& k) {
        if (depth_ == 1)
            current_ = k == "username"        ? &username
                       : k == "password"      ? &password
                       : k == "use_old_token" ? &use_old_token
                                              : nullptr;
        return true;
    }
    bool start_object(std::size_t) { return open(); }
    bool start_array(std::size_t) { return depth_ > 0 && open(); }
    bool end_object() { return --depth_, true; }
    bool end_array() { return --depth_, true; }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception&) {
        return false;
    }

private:
    // A value that is not a text: fine inside the object, the end of the pass at the top.
    bool scalar() {
        if (depth_ == 0) return false;
        if (depth_ == 1 && current_) *current_ = Field{true, false, {}};
        current_ = nullptr;
        return true;
    }
    bool open() {
        if (depth_ == 1 && current_) *current_ = Field{true, false, {}};
        current_ = nullptr;
        ++depth_;
        return true;
    }

    std::size_t depth_ = 0;
    Field* current_ = nullptr;  // the field whose value comes next, at the top level
};

// The fields of `body`; std::runtime_error for a body above kLoginBodyLimit, one that is no
// JSON object, or one nested deeper than the JSON bound.
LoginFields read_login_fields(const std::string& body);

}  // namespace console

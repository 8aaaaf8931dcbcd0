#pragma once
// One JSON object text from a list of "key": value members, written in the order given and
// byte for byte as the JSON library's dump() writes the same object (no indentation, no ASCII
// escaping of UTF-8): the texts are measured first and the object is written into one string
// of exactly that size, with no JSON value tree and no growth by appending. For the messages
// made once per published message (the live feed's) and the small notices next to them.
//
//     std::string text = lumora::json_object({{"work", "send"}, {"qos", 1}, {"time", t}});
//
// The keys are the caller's own UTF-8 texts. A text member that is not valid UTF-8 fails as the
// JSON library fails it (it throws the library's type_error). Pure and thread-safe.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace base {

class JsonMember {
public:
    // A string value (checked for UTF-8).
    JsonMember(std::string_view key, std::string_view text) : key_(key), text_(text) {}
    JsonMember(std::string_view key, const char* text) : key_(key), text_(text) {}
    JsonMember(std::string_view key, const std::string& text) : key_(key), text_(text) {}
    JsonMember(std::string_view key, int number) : JsonMember(key, std::int64_t{number}) {}
    JsonMember(std::string_view key, std::int64_t number);
    JsonMember(std::string_view key, double number);

    // A string value the caller knows to be valid UTF-8 (made so): it is not checked again.
    static JsonMember utf8(std::string_view key, std::string_view text) {
        JsonMember m(key, text);
        m.kind_ = Kind::utf8_text;
        return m;
    }
    // A value that is already a JSON text (an array or object the library wrote), as it is.
    static JsonMember raw(std::string_view key, std::string_view json_text) {
        JsonMember m(key, json_text);
        m.kind_ = Kind::json_text;
        return m;
    }

private:
    friend std::string json_object(std::initializer_list<JsonMember> members);
    enum class Kind { text, utf8_text, json_text, number };

    std::string_view value() const {
        return kind_ == Kind::number ? std::string_view(number_.data(), number_size_) : text_;
    }

    std::string_view key_;
    std::string_view text_;
    Kind kind_ = Kind::text;
    std::array<char, 32> number_{};  // a number's text (a copy of the member keeps its own)
    std::size_t number_size_ = 0;
};

// The object {members...} as one text.
std::string json_object(std::initializer_list<JsonMember> members);

}  // namespace base

#include "base/payload.h"

#include <mutex>
#include <ostream>

#include "base/bytes_literal.h"

namespace lumora {

struct Payload::State {
    std::string bytes;
    bool is_text = true;  // `bytes` is the text (given as such, or found so)
    std::string literal;  // the text when it is not the bytes themselves
    std::once_flag made;
};

Payload::Payload(std::shared_ptr<State> state) : s_(std::move(state)) {}

Payload::Payload() : s_(empty_state()) {}

Payload::Payload(std::string text) : s_(std::make_shared<State>()) {
    s_->bytes = std::move(text);
    std::call_once(s_->made, [] {});
}

Payload::Payload(const char* text) : Payload(std::string(text ? text : "")) {}

Payload Payload::of_bytes(std::string_view bytes) {
    auto s = std::make_shared<State>();
    s->bytes.assign(bytes.data(), bytes.size());
    s->is_text = false;
    return Payload(std::move(s));
}

const std::string& Payload::text() const {
    State& s = *s_;
    std::call_once(s.made, [&s] {
        if (payload_text_is_bytes(s.bytes))
            s.is_text = true;
        else
            s.literal = bytes_literal(s.bytes);
    });
    return s.is_text ? s.bytes : s.literal;
}

std::size_t Payload::size() const {
    return s_->bytes.size();
}

std::ostream& operator<<(std::ostream& out, const Payload& p) {
    return out << p.text();
}

const std::shared_ptr<Payload::State>& Payload::empty_state() {
    static const std::shared_ptr<State> empty = [] {
        auto s = std::make_shared<State>();
        std::call_once(s->made, [] {});
        return s;
    }();
    return empty;
}

}  // namespace lumora

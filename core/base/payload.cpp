#include "base/payload.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <ostream>

#include "base/bytes_literal.h"

namespace base {

struct Payload::State {
    std::string bytes;
    bool is_text = true;            // `bytes` is the text (given as such, or found so)
    std::string literal;            // the text when it is not the bytes themselves
    std::atomic<bool> made{false};  // is_text and literal are final
};

namespace {

// The text is made under one of a few locks shared by all payloads, taken only by the first
// users of a payload (a flag once per payload would cost a system call to wake possible
// waiters each time).
std::mutex& making_lock(const void* state) {
    static std::mutex locks[16];
    return locks[std::hash<const void*>{}(state) % 16];
}

}  // namespace

Payload::Payload(std::shared_ptr<State> state) : s_(std::move(state)) {}

Payload::Payload() : s_(empty_state()) {}

Payload::Payload(std::string text) : s_(std::make_shared<State>()) {
    s_->bytes = std::move(text);
    s_->made.store(true, std::memory_order_release);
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
    if (!s.made.load(std::memory_order_acquire)) {
        std::lock_guard lock(making_lock(&s));
        if (!s.made.load(std::memory_order_relaxed)) {
            if (payload_text_is_bytes(s.bytes))
                s.is_text = true;
            else
                s.literal = bytes_literal(s.bytes);
            s.made.store(true, std::memory_order_release);
        }
    }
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
        s->made.store(true, std::memory_order_release);
        return s;
    }();
    return empty;
}

}  // namespace base

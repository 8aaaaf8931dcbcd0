#pragma once
// A message payload handed on from an engine callback, and its payload text (payload_text,
// bytes_literal.h).
//
// The callback copies the engine's bytes once; every record, log line, feed message and
// dashboard entry of that message then shares them. The payload text is made on first use, by
// whichever thread needs it first (the event writer for its rows, the live feed for its frames,
// the callback itself only for a log line at its level or a rule check), and is then kept for
// every other user: at most once per payload, never on the engine's thread unless asked there.
// When the bytes are their own text (UTF-8 that does not read as a bytes literal, the common
// case) the text is the bytes themselves, with no second copy.
//
// A Payload given as a finished text (a publish command's, a test's) is that text. Copies are
// cheap (a shared pointer) and safe to use from any thread at once.

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

namespace base {

class Payload {
public:
    // The empty text.
    Payload();
    // A finished payload text.
    Payload(std::string text);  // NOLINT(google-explicit-constructor): a text is a payload
    Payload(const char* text);  // NOLINT(google-explicit-constructor)

    // Raw payload bytes as the engine gave them (nullptr: none); the text is made on first use.
    static Payload of_bytes(std::string_view bytes);

    // The payload text, made at the first call.
    const std::string& text() const;
    // The number of raw bytes (or of the text's bytes, for a text given as such); never makes
    // the text.
    std::size_t size() const;

    friend bool operator==(const Payload& a, const Payload& b) { return a.text() == b.text(); }
    friend bool operator==(const Payload& a, std::string_view b) { return a.text() == b; }
    friend bool operator==(const Payload& a, const std::string& b) { return a.text() == b; }
    friend bool operator==(const Payload& a, const char* b) { return a.text() == b; }

private:
    struct State;
    explicit Payload(std::shared_ptr<State> state);
    static const std::shared_ptr<State>& empty_state();
    std::shared_ptr<State> s_;
};

// Prints the payload text (test failure messages).
std::ostream& operator<<(std::ostream& out, const Payload& p);

}  // namespace base

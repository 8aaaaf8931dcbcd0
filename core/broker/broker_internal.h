#pragma once
// What the broker object's source files share among themselves (not part of its interface):
// calling an engine entry point that may be missing, and the bytes of a text.

#include <stdexcept>
#include <string>

#include "broker/broker_object.h"

namespace broker {

// An entry point of the table, or a failure when the engine does not have it.
template <class Fn>
Fn need(Fn fn) {
    if (fn == nullptr) throw std::runtime_error("the MQTT engine is not loaded");
    return fn;
}

inline const uint8_t* bytes_of(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

}  // namespace broker

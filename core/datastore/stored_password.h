// The stored-password form and its check.
//
// Form: 32 lowercase hex digits of a 16-byte random salt, ":", and 64 lowercase hex digits
// of SHA-256(salt bytes + UTF-8 password): 97 characters. Each call draws a new salt.
// Used for console logins always, and for MQTT credentials when secure passwords are on.
// Any thread may call these.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace datastore::stored_password {

// The stored form of `password`. Throws std::runtime_error when no secure random bytes
// can be had.
std::string make(std::string_view password);

// The stored form when `hashed` is true, else the password itself (MQTT credentials).
std::string make_for_mqtt(std::string_view password, bool hashed);

// Whether `stored` has the shape of the stored form.
bool is_stored_form(std::string_view stored);

// A typed password against a stored one: for a stored text in the stored form, the digest
// of its salt and `typed` must match (compared in constant time); any other stored text
// must equal `typed`.
bool check(std::string_view typed, std::string_view stored);

}  // namespace datastore::stored_password

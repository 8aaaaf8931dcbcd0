#pragma once
// Verification of stored MQTT passwords.
//
// A stored password is either in the salted form -- 32 lowercase hex digits of a 16-byte
// salt, ":", 64 lowercase hex digits of SHA-256(salt bytes + password bytes), 97 characters
// in all -- or a text kept in clear. Pure functions, safe from any thread.
#include <string>
#include <string_view>

namespace lumora::engine::auth {

// True when `stored` has exactly the salted form (lowercase hex only).
bool is_salted_form(std::string_view stored);

// Checks the password a client sent against a stored password. With `is_password_hashed`
// a stored text in the salted form is verified by digest; any other stored text (and every
// stored text when hashing is off) must equal the given password byte for byte.
// An empty password never matches: neither an empty stored text nor an empty given password
// (so no stored form of the empty password admits a client either).
// Comparisons take the same time whatever bytes differ.
bool verify_password(std::string_view stored, std::string_view given, bool is_password_hashed);

// Makes the salted form of `password` with a fresh random salt; empty when the random
// source fails.
std::string make_salted_form(std::string_view password);

// Byte comparison whose running time depends only on the lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace lumora::engine::auth

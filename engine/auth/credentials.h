#pragma once
// The MQTT credentials of default device authentication: user name, stored password and
// one client-id pattern per entry. A user may have several entries (one per pattern).
//
// Thread-safe: every member may be called from any thread at any time. No lock is held
// while a password digest is computed.
#include <cstddef>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lumora::engine::auth {

enum class CredentialCheck {
    accepted,
    bad_user_or_password,   // no entry for the user name, or the password does not verify
    client_id_not_allowed,  // the password verifies but no pattern of the user matches
};

class CredentialTable {
public:
    // Adds one (stored password, pattern) entry of `username`; an equal entry is not added
    // twice.
    void add(std::string_view username, std::string_view stored_password, std::string_view pattern);
    // Drops every entry of `username`.
    void remove(std::string_view username);

    CredentialCheck check(std::string_view username, std::string_view password,
                          std::string_view client_id, bool is_password_hashed) const;

    std::size_t entry_count(std::string_view username) const;

private:
    struct Entry {
        std::string stored_password;
        std::string pattern;
        bool operator==(const Entry&) const = default;
    };
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::string, std::vector<Entry>> entries_;
};

}  // namespace lumora::engine::auth

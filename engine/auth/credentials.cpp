/*
 * Keeps, for each user name, a list of (stored password, pattern) entries behind one shared mutex.
 * add and remove take the mutex exclusively, while entry_count and check share it. check copies
 * the user's list under the lock, then verifies passwords and matches client-id patterns with no
 * lock held, so a slow digest never blocks writers.
 */
#include "engine/auth/credentials.h"

#include "engine/auth/client_pattern.h"
#include "engine/auth/password.h"

#include <algorithm>

namespace lumora::engine::auth {

void CredentialTable::add(std::string_view username, std::string_view stored_password,
                          std::string_view pattern) {
    Entry entry{std::string(stored_password), std::string(pattern)};
    std::unique_lock lock(mutex_);
    auto& list = entries_[std::string(username)];
    // Duplicates are found by Entry's defaulted ==, so the same password with a different pattern
    // becomes a second entry.
    if (std::find(list.begin(), list.end(), entry) == list.end()) list.push_back(std::move(entry));
}

void CredentialTable::remove(std::string_view username) {
    std::unique_lock lock(mutex_);
    entries_.erase(std::string(username));
}

std::size_t CredentialTable::entry_count(std::string_view username) const {
    std::shared_lock lock(mutex_);
    auto it = entries_.find(std::string(username));
    return it == entries_.end() ? 0 : it->second.size();
}

CredentialCheck CredentialTable::check(std::string_view username, std::string_view password,
                                       std::string_view client_id, bool is_password_hashed) const {
    std::vector<Entry> list;
    {
        std::shared_lock lock(mutex_);
        auto it = entries_.find(std::string(username));
        if (it == entries_.end()) return CredentialCheck::bad_user_or_password;
        // The copy keeps the entries alive once the lock is released, and the string_views in
        // verified and failed point into it.
        list = it->second;
    }
    bool password_ok = false;
    // Each distinct stored password is verified once.
    std::vector<std::string_view> verified, failed;
    for (const auto& entry : list) {
        bool ok;
        if (std::find(verified.begin(), verified.end(), entry.stored_password) != verified.end()) {
            ok = true;
        } else if (std::find(failed.begin(), failed.end(), entry.stored_password) != failed.end()) {
            ok = false;
        } else {
            ok = verify_password(entry.stored_password, password, is_password_hashed);
            (ok ? verified : failed).push_back(entry.stored_password);
        }
        if (!ok) continue;
        password_ok = true;
        // The first entry whose password verifies and whose pattern matches wins. A verified
        // password with no matching pattern only changes which failure is reported.
        if (match_client_pattern(entry.pattern, client_id)) return CredentialCheck::accepted;
    }
    return password_ok ? CredentialCheck::client_id_not_allowed
                       : CredentialCheck::bad_user_or_password;
}

}  // namespace lumora::engine::auth

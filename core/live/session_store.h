#pragma once
// Console sessions and REST tokens (module `sessions`), in memory only, and the signed value of
// the console's session cookie `lumora`.
//
// Session ids are random version-4 UUIDs (36 characters). A REST token is an ordinary session
// whose id is also listed under its user name in `api_tokens`; at most one per user.
//
// Signed cookie value: V "|" S with V the Base64 of the value and S the Base64 of the
// HMAC-SHA256 over the cookie name followed by V, keyed with the cookie secret. For a session
// id that is 48 + 1 + 44 = 93 characters.
//
// Cookie secret: the setting UI.COOKIE_SECRET (its UTF-8 bytes are the key). When that is
// empty, a random key of 32 hex digits is made once per process (and the fact, never the key,
// is logged); sessions then end with the process anyway.
//
// Threads: one lock guards both maps; every operation holds it for its whole run, so the
// token operations are each seen whole. Nothing here throws; failures are logged on logger_p.

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace sessions {

// Session data: a JSON object whose members come in the order the creator wrote them.
using SessionData = nlohmann::ordered_json;

inline constexpr char cookie_name[] = "lumora";

class SessionStore {
public:
    // At most this many sessions (console sessions and tokens) are kept: a new one beyond it
    // evicts the oldest, so a flood of logins can neither fill the memory nor lock anyone out.
    static constexpr std::size_t max_sessions = 10000;

    explicit SessionStore(std::size_t bound = max_sessions) : bound_(bound) {}

    // Stores `data` under a fresh session id and returns the id.
    std::string create_session(SessionData data);
    // Removes every session whose `exp` lies before `now_s` (expired tokens with their
    // api_tokens entry). The number removed.
    std::size_t purge_expired(std::int64_t now_s);
    // Removes the console sessions (not the REST token) whose `user` is `user`.
    std::size_t delete_user_sessions(const std::string& user);
    std::size_t size() const;
    std::optional<SessionData> get_session(const std::optional<std::string>& id) const;
    bool delete_session(const std::string& id);

    // REST tokens (90 days from creation).
    std::optional<std::string> create_token(const std::string& user, const std::string& name);
    bool update_token(const std::string& user, bool active);
    std::optional<std::string> get_token(const std::string& user);
    std::optional<SessionData> get_token_info(const std::string& token) const;
    bool delete_token(const std::string& user);

    // True while the session exists and its `exp`, if it has one, is not earlier than
    // `now_s` (epoch seconds). The live feed asks this before every message to a console.
    bool session_alive(const std::string& id, std::int64_t now_s) const;

private:
    bool delete_token_locked(const std::string& user);
    // Registers a new id in creation order and evicts the oldest beyond the bound.
    void insert_locked(const std::string& id, SessionData data);
    void erase_locked(const std::string& id);

    std::size_t bound_;
    std::deque<std::string> order_;  // ids in creation order (ids already gone are skipped)
    mutable std::mutex mutex_;
    std::map<std::string, SessionData> sessions_;
    std::map<std::string, std::string> api_tokens_;
};

// The one store of the process; nullptr until createSessionStore() has run.
SessionStore* sessionStore();
// Makes the store (once; later calls return the same store) and logs "Created Session Store".
SessionStore& createSessionStore();

// A fresh random version-4 UUID text.
std::string new_session_id();

// The cookie-signing key of this process (see above).
const std::string& cookie_secret();

// Base64 of the HMAC-SHA256 under `key` over the parts, in order.
std::string _cookie_signature(std::string_view key, std::initializer_list<std::string_view> parts);

// The signed value of `value` for cookie `name`, and its inverse (nothing when malformed or
// when the signature does not match). The overloads with a key are for tests.
std::string create_signed_value(std::string_view name, std::string_view value);
std::optional<std::string> decode_signed_value(std::string_view name,
                                               std::string_view signed_value);
std::string create_signed_value(std::string_view name, std::string_view value,
                                std::string_view key);
std::optional<std::string> decode_signed_value(std::string_view name, std::string_view signed_value,
                                               std::string_view key);

}  // namespace sessions

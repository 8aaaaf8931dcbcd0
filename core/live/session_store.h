#pragma once
// Console sessions and REST tokens (module `sessions`), in memory only, and the signed value of
// the console's session cookie `lumora`.
//
// Session ids are random version-4 UUIDs (36 characters). A REST token is a session of its own
// kind, listed under its user name in `api_tokens`; at most one per user.
//
// Signed cookie value: V "|" S with V the Base64 of the value and S the Base64 of the
// HMAC-SHA256 over the cookie name followed by V, keyed with the cookie secret. For a session
// id that is 48 + 1 + 44 = 93 characters.
//
// Cookie secret: the setting UI.COOKIE_SECRET (its UTF-8 bytes are the key). When that is
// empty, a random key of 32 hex digits is made once per process (and the fact, never the key,
// is logged); sessions then end with the process anyway.
//
// Threads: one lock guards every map; every operation holds it for its whole run, so the
// token operations are each seen whole. Nothing here throws; failures are logged on logger_p.

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace live::sessions {

// Session data: a JSON object whose members come in the order the creator wrote them.
using SessionData = nlohmann::ordered_json;

inline constexpr char cookie_name[] = "lumora";

class SessionStore {
public:
    // Bounds: at most this many console sessions, and separately this many REST tokens, are
    // kept. A console session beyond its bound evicts the oldest console session of the same
    // login when that login has another one, else the oldest console session of all; a token
    // beyond its bound evicts the oldest token. A console session never evicts a token, so a
    // flood of logins can neither fill the memory nor end anyone's REST access, and a login is
    // never refused.
    static constexpr std::size_t max_sessions = 10000;
    static constexpr std::size_t max_tokens = 10000;

    explicit SessionStore(std::size_t session_bound = max_sessions,
                          std::size_t token_bound = max_tokens)
        : session_bound_(session_bound), token_bound_(token_bound) {}

    // Stores `data` (a console session; its `user` names its login) under a fresh session id
    // and returns the id.
    std::string create_session(SessionData data);
    // Removes every session and token whose `exp` lies before `now_s` (tokens with their
    // api_tokens entry). The number removed.
    std::size_t purge_expired(std::int64_t now_s);
    // Removes the console sessions (not the REST token) whose `user` is `user`.
    std::size_t delete_user_sessions(const std::string& user);
    // Console sessions and tokens together, and the tokens alone.
    std::size_t size() const;
    std::size_t token_count() const;
    // A console session, or a token by its id.
    std::optional<SessionData> get_session(const std::optional<std::string>& id) const;
    bool delete_session(const std::string& id);

    // REST tokens (90 days from creation).
    std::optional<std::string> create_token(const std::string& user, const std::string& name);
    bool update_token(const std::string& user, bool active);
    std::optional<std::string> get_token(const std::string& user);
    std::optional<SessionData> get_token_info(const std::string& token) const;
    bool delete_token(const std::string& user);

    // True while the session (or token) exists and its `exp`, if it has one, is not earlier
    // than `now_s` (epoch seconds). The live feed asks this before every message to a console.
    bool session_alive(const std::string& id, std::int64_t now_s) const;

private:
    struct Entry {
        SessionData data;
        std::uint64_t seq = 0;  // creation order
        std::string user;       // the login (console sessions) or the token's owner
    };
    using Order = std::map<std::uint64_t, std::string>;  // creation order -> id

    const Entry* find_locked(const std::string& id) const;
    void insert_session_locked(const std::string& id, SessionData data);
    void erase_session_locked(const std::string& id);
    void erase_token_locked(const std::string& id);
    bool delete_token_locked(const std::string& user);

    std::size_t session_bound_;
    std::size_t token_bound_;
    std::uint64_t next_seq_ = 0;
    mutable std::mutex mutex_;
    std::map<std::string, Entry> sessions_;       // console sessions by id
    Order session_order_;                         // every console session
    std::map<std::string, Order> user_sessions_;  // console sessions by login
    std::map<std::string, Entry> tokens_;         // REST tokens by id
    Order token_order_;
    std::map<std::string, std::string> api_tokens_;  // user -> token id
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

}  // namespace live::sessions

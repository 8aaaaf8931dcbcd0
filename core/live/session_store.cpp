/*
 * Keeps the console's sessions and per-user API tokens in memory under one mutex, and signs and
 * checks cookie values with HMAC-SHA256. Sessions and tokens draw their seq from one shared
 * counter, and session_order_, user_sessions_ and token_order_ map seq to id, so each order's
 * begin() is its oldest entry and eviction beyond a bound takes from there. Every *_locked helper
 * expects mutex_ already held by its caller. An entry ends only through an `exp` number in its
 * data, checked by purge_expired, session_alive and get_token, or by an explicit delete. The
 * process's one store is made by createSessionStore and read without a lock through an atomic
 * pointer.
 */
#include "live/session_store.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <vector>

#include "base/bytes_literal.h"
#include "base/clock.h"
#include "base/logging.h"
#include "base/settings.h"

namespace live::sessions {

namespace {

// 90 days in seconds (7,776,000), added to the current time to give a new token's `exp`.
constexpr std::int64_t token_lifetime_s = 90LL * 24 * 3600;

std::string base64_encode(std::string_view bytes) {
    // Four characters for each three bytes, rounding up: 5 bytes give 4 * ((5 + 2) / 3) = 8.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Strict standard Base64 with padding.
std::string base64_decode(std::string_view text) {
    // Padding is required: '=' may only stand in the last two places, and a '=' in the second-last
    // place needs one in the last.
    if (text.size() % 4 != 0) throw std::runtime_error("Incorrect padding");
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '+' || c == '/' || (c == '=' && i + 2 >= text.size());
        if (!ok) throw std::runtime_error("Invalid base64-encoded string");
    }
    if (text.size() >= 2 && text[text.size() - 2] == '=' && text.back() != '=')
        throw std::runtime_error("Invalid base64-encoded string");
    // EVP_DecodeBlock always yields 3 bytes per 4 characters, counting padding as zero bytes, so
    // the padding count is taken off below: "QQ==" gives n = 3, pad 2, one byte.
    std::string out(text.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0) throw std::runtime_error("Invalid base64-encoded string");
    std::size_t pad = 0;
    if (!text.empty() && text.back() == '=') ++pad;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    // RAND_bytes reports success with 1; any other result throws rather than give weak bytes.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
        throw std::runtime_error("secure random source failed");
    return out;
}

std::string hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        // High nibble first, so byte 0xA5 gives "a5".
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

// A session with an `exp` is over once the time has passed it.
bool expired(const SessionData& data, std::int64_t now_s) {
    // Data without a numeric `exp` never expires; since the test is `>`, a session is still alive
    // during the very second of its `exp`.
    if (!data.is_object() || !data.contains("exp") || !data["exp"].is_number()) return false;
    return static_cast<double>(now_s) > data["exp"].get<double>();
}

// g_store owns the store, g_store_mutex serialises its creation, and g_store_ptr lets
// sessionStore() read it without taking the mutex.
std::unique_ptr<SessionStore> g_store;
std::mutex g_store_mutex;
std::atomic<SessionStore*> g_store_ptr{nullptr};

}  // namespace

std::string new_session_id() {
    std::string b = random_bytes(16);
    // Sets the version nibble to 4 and the variant bits to 10, so the 16 random bytes print as a
    // random UUID in 8-4-4-4-12 hex form.
    b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
    b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
    std::string h = hex(b);
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
           "-" + h.substr(20, 12);
}

// ---- SessionStore ----

const SessionStore::Entry* SessionStore::find_locked(const std::string& id) const {
    // Sessions are searched first, then tokens, so get_session and session_alive also accept an
    // API token id.
    if (auto it = sessions_.find(id); it != sessions_.end()) return &it->second;
    if (auto it = tokens_.find(id); it != tokens_.end()) return &it->second;
    return nullptr;
}

void SessionStore::insert_session_locked(const std::string& id, SessionData data) {
    Entry e;
    // A session without a string "user" gets the empty user, and all such sessions share one
    // per-user order.
    if (data.is_object() && data.contains("user") && data["user"].is_string())
        e.user = data["user"].get<std::string>();
    e.data = std::move(data);
    e.seq = next_seq_++;
    session_order_[e.seq] = id;
    Order& mine = user_sessions_[e.user];
    mine[e.seq] = id;
    sessions_[id] = std::move(e);
    // Beyond session_bound_, the user's own oldest session goes when the user has another, else
    // the oldest of all. With bound 2, A(u1) and B(u2) stored and C(u1) new, mine holds A and C,
    // so A is dropped.
    while (sessions_.size() > session_bound_) {
        // The new session has the newest place in both orders: neither oldest is it unless it
        // is the only one.
        const Order& from = mine.size() > 1 ? mine : session_order_;
        if (from.begin()->second == id) break;
        erase_session_locked(from.begin()->second);
    }
}

// An unknown id is a no-op; a user's order left empty is removed so user_sessions_ does not keep
// dead users.
void SessionStore::erase_session_locked(const std::string& id) {
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    session_order_.erase(it->second.seq);
    if (auto u = user_sessions_.find(it->second.user); u != user_sessions_.end()) {
        u->second.erase(it->second.seq);
        if (u->second.empty()) user_sessions_.erase(u);
    }
    sessions_.erase(it);
}

void SessionStore::erase_token_locked(const std::string& id) {
    auto it = tokens_.find(id);
    if (it == tokens_.end()) return;
    token_order_.erase(it->second.seq);
    // The user's token mapping is cleared only while it still points at this token.
    if (auto a = api_tokens_.find(it->second.user); a != api_tokens_.end() && a->second == id)
        api_tokens_.erase(a);
    tokens_.erase(it);
}

std::string SessionStore::create_session(SessionData data) {
    // The id is drawn before taking the lock, so the random source is not read under the mutex.
    std::string id = new_session_id();
    std::lock_guard lock(mutex_);
    insert_session_locked(id, std::move(data));
    return id;
}

std::size_t SessionStore::purge_expired(std::int64_t now_s) {
    std::lock_guard lock(mutex_);
    // Ids are gathered first because erasing while iterating sessions_ or tokens_ would invalidate
    // the loop's iterators.
    std::vector<std::string> gone_sessions, gone_tokens;
    for (const auto& [id, e] : sessions_)
        if (expired(e.data, now_s)) gone_sessions.push_back(id);
    for (const auto& [id, e] : tokens_)
        if (expired(e.data, now_s)) gone_tokens.push_back(id);
    for (const auto& id : gone_sessions) erase_session_locked(id);
    for (const auto& id : gone_tokens) erase_token_locked(id);
    return gone_sessions.size() + gone_tokens.size();
}

std::size_t SessionStore::delete_user_sessions(const std::string& user) {
    std::lock_guard lock(mutex_);
    auto u = user_sessions_.find(user);
    if (u == user_sessions_.end()) return 0;
    std::vector<std::string> gone;
    // Ids are copied out since erase_session_locked shrinks u->second and erases u itself with the
    // last one.
    for (const auto& [seq, id] : u->second) gone.push_back(id);
    for (const auto& id : gone) erase_session_locked(id);
    return gone.size();
}

std::size_t SessionStore::size() const {
    std::lock_guard lock(mutex_);
    return sessions_.size() + tokens_.size();
}

std::size_t SessionStore::token_count() const {
    std::lock_guard lock(mutex_);
    return tokens_.size();
}

std::optional<SessionData> SessionStore::get_session(const std::optional<std::string>& id) const {
    // An absent id gives nothing without locking; a found one is returned as a copy of its data.
    if (!id) return std::nullopt;
    std::lock_guard lock(mutex_);
    const Entry* e = find_locked(*id);
    if (!e) return std::nullopt;
    return e->data;
}

bool SessionStore::delete_session(const std::string& id) {
    std::lock_guard lock(mutex_);
    // Sessions are tried before tokens; true for either kind.
    if (sessions_.count(id)) {
        erase_session_locked(id);
        return true;
    }
    if (tokens_.count(id)) {
        erase_token_locked(id);
        return true;
    }
    return false;
}

bool SessionStore::delete_token_locked(const std::string& user) {
    auto it = api_tokens_.find(user);
    if (it == api_tokens_.end()) return false;
    // Copied, because erase_token_locked erases the api_tokens_ entry that it->second belongs to.
    erase_token_locked(std::string(it->second));
    return true;
}

std::optional<std::string> SessionStore::create_token(const std::string& user,
                                                      const std::string& name) {
    try {
        // A user holds at most one token: the entry is built outside the lock and the user's
        // previous token is deleted before the new one is stored.
        Entry e;
        e.data = SessionData::object();
        e.data["user"] = user;
        e.data["name"] = name;
        e.data["exp"] = base::epoch_s() + token_lifetime_s;
        e.data["active"] = true;
        e.user = user;
        std::string id = new_session_id();
        std::lock_guard lock(mutex_);
        delete_token_locked(user);
        e.seq = next_seq_++;
        token_order_[e.seq] = id;
        tokens_[id] = std::move(e);
        api_tokens_[user] = id;
        // Oldest tokens are evicted beyond token_bound_, stopping at the new token so it is never
        // removed.
        while (tokens_.size() > token_bound_ && token_order_.begin()->second != id)
            erase_token_locked(std::string(token_order_.begin()->second));
        return id;
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
        return std::nullopt;
    }
}

bool SessionStore::update_token(const std::string& user, bool active) {
    std::lock_guard lock(mutex_);
    auto it = api_tokens_.find(user);
    // False when the user has no token mapping or it names no stored token.
    auto t = it == api_tokens_.end() ? tokens_.end() : tokens_.find(it->second);
    if (t == tokens_.end()) {
        LOGP_ERROR("'{}'", user);
        return false;
    }
    t->second.data["active"] = active;
    return true;
}

std::optional<std::string> SessionStore::get_token(const std::string& user) {
    std::lock_guard lock(mutex_);
    auto it = api_tokens_.find(user);
    if (it == api_tokens_.end()) return std::nullopt;
    auto t = tokens_.find(it->second);
    // An expired token is deleted when read; a mapping whose token is missing still returns its
    // id.
    if (t != tokens_.end() && expired(t->second.data, base::epoch_s())) {
        base::logger_p->info("REST API Token has Expired");
        delete_token_locked(user);
        return std::nullopt;
    }
    return it->second;
}

std::optional<SessionData> SessionStore::get_token_info(const std::string& token) const {
    std::lock_guard lock(mutex_);
    auto t = tokens_.find(token);
    if (t == tokens_.end()) return std::nullopt;
    return t->second.data;
}

bool SessionStore::delete_token(const std::string& user) {
    std::lock_guard lock(mutex_);
    return delete_token_locked(user);
}

// An expired entry not yet purged counts as not alive.
bool SessionStore::session_alive(const std::string& id, std::int64_t now_s) const {
    std::lock_guard lock(mutex_);
    const Entry* e = find_locked(id);
    return e && !expired(e->data, now_s);
}

SessionStore* sessionStore() {
    return g_store_ptr.load();
}

SessionStore& createSessionStore() {
    std::lock_guard lock(g_store_mutex);
    // Only the first call creates the store; later calls return the same one.
    if (!g_store) {
        g_store = std::make_unique<SessionStore>();
        g_store_ptr.store(g_store.get());
        base::logger_p->info("Created Session Store");
    }
    return *g_store;
}

// ---- cookie value ----

const std::string& cookie_secret() {
    // Computed once, thread-safely, on first use; with the random key, cookies signed in one run
    // fail verification in the next.
    static const std::string secret = [] {
        if (!base::globalvar::settings().cookie_secret.empty())
            return base::globalvar::settings().cookie_secret;
        base::logger_p->info(
            "COOKIE_SECRET is not set in the UI section of application.conf: using a random "
            "cookie-signing key for this run");
        // 16 random bytes as 32 hex characters serve as the key.
        return hex(random_bytes(16));
    }();
    return secret;
}

std::string _cookie_signature(std::string_view key, std::initializer_list<std::string_view> parts) {
    std::string data;
    // Name and encoded value are joined with no separator before the HMAC.
    for (auto p : parts) data.append(p);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &mac_len))
        throw std::runtime_error("HMAC-SHA256 failed");
    // SHA-256 gives 32 bytes, so the signature is 44 Base64 characters.
    return base64_encode(std::string_view(reinterpret_cast<const char*>(mac), mac_len));
}

std::string create_signed_value(std::string_view name, std::string_view value,
                                std::string_view key) {
    std::string v = base64_encode(value);
    // Gives "base64(value)|signature"; the name is signed but not carried in the text.
    return v + "|" + _cookie_signature(key, {name, v});
}

std::optional<std::string> decode_signed_value(std::string_view name, std::string_view signed_value,
                                               std::string_view key) {
    try {
        std::size_t bar = signed_value.find('|');
        // Exactly one '|' is required; none or two or more end in the logged error below and
        // nothing.
        if (bar == std::string_view::npos ||
            signed_value.find('|', bar + 1) != std::string_view::npos)
            throw std::runtime_error("not enough values to unpack: the value is not V|S");
        std::string_view v = signed_value.substr(0, bar);
        std::string_view s = signed_value.substr(bar + 1);
        // Any byte of 128 or above, in either part, is refused before any HMAC is computed.
        for (char c : signed_value)
            if (static_cast<unsigned char>(c) >= 128)
                throw std::runtime_error("string argument should contain only ASCII characters");
        std::string expected = _cookie_signature(key, {name, v});
        // The lengths are compared first because CRYPTO_memcmp reads s.size() bytes of both; the
        // comparison takes the same time whatever the bytes.
        if (expected.size() != s.size() ||
            CRYPTO_memcmp(expected.data(), s.data(), s.size()) != 0) {
            base::logger_p->warn("Invalid cookie signature");
            return std::nullopt;
        }
        // Decoding happens only after the signature matched; bad Base64 or text that is not UTF-8
        // throws and is caught below.
        std::string value = base64_decode(v);
        if (!base::is_valid_utf8(value))
            throw std::runtime_error("'utf-8' codec can't decode the value");
        return value;
    } catch (const std::exception& e) {
        LOGP_ERROR("Error decoding signed cookie: {}", e.what());
        return std::nullopt;
    }
}

std::string create_signed_value(std::string_view name, std::string_view value) {
    // These two overloads use the process's cookie_secret() as the key.
    return create_signed_value(name, value, cookie_secret());
}

std::optional<std::string> decode_signed_value(std::string_view name,
                                               std::string_view signed_value) {
    return decode_signed_value(name, signed_value, cookie_secret());
}

}  // namespace live::sessions

/*
 * Decides who is making each console request and builds the cookies the login needs. The
 * constructor picks the login mode from the settings and, in Keycloak mode, builds the Keycloak
 * client. current_user sends REST paths to the bearer-token check. For other paths it works by
 * mode: it reads the signed session cookie, looks the session up in the store, and then either
 * tests its expiry or introspects its Keycloak token and roles. The Keycloak login state is a
 * random value with its issue time, signed into a cookie by new_login_state and checked later by
 * state_matches. Exceptions inside the checks are logged and end as no user.
 */
#include "console/auth.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/clock.h"
#include "base/json_read.h"
#include "base/logging.h"
#include "base/netaddr.h"
#include "base/settings.h"
#include "console/keycloak.h"
#include "console/request_parse.h"
#include "console/routes.h"
#include "datastore/stored_password.h"
#include "live/session_store.h"

namespace console {

namespace {

using json = nlohmann::ordered_json;

// The UTC date in the HTTP form that a cookie's expires attribute takes; gmtime_r fills a local tm
// rather than a shared static one.
std::string http_date(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

// Debug-log form of a user: "None" without one, else a JSON object with only the user and name
// fields.
std::string user_text(const std::optional<User>& u) {
    if (!u) return "None";
    return json{{"user", u->user}, {"name", u->name}}.dump();
}

// Session data as the log may show it: the access token left out.
std::string shown(const live::sessions::SessionData& data) {
    // Works on a copy, so the stored session keeps its token; the replace handler stops bad UTF-8
    // in the data from throwing while logging.
    live::sessions::SessionData copy = data;
    if (copy.is_object()) copy.erase("access_token");
    return copy.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Empty text for a non-object, a missing key or a non-string value, so absent fields give empty
// names instead of throwing.
std::string text_member(const json& j, const char* key) {
    if (j.is_object() && j.contains(key) && j[key].is_string()) return j[key].get<std::string>();
    return {};
}

}  // namespace

// Example: name a, value v, max_age 600 gives a="v"; expires=<now+600 s as an HTTP date>;
// Max-Age=600; Path=/; HttpOnly; SameSite=Lax. Without max_age no expiry is written.
std::string session_cookie_header(std::string_view name, std::string_view value,
                                  std::optional<long long> max_age_s) {
    std::string h = std::string(name) + "=\"" + std::string(value) + "\"";
    if (max_age_s)
        h += "; expires=" + http_date(static_cast<std::time_t>(base::epoch_s() + *max_age_s)) +
             "; Max-Age=" + std::to_string(*max_age_s);
    h += "; Path=/; HttpOnly; SameSite=Lax";
    return h;
}

// An expiry at the epoch plus Max-Age=0 makes the browser drop the cookie. Path=/ matches the set
// header, so it hits the same cookie.
std::string clear_cookie_header(std::string_view name) {
    return std::string(name) +
           "=\"\"; expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; Path=/; HttpOnly; "
           "SameSite=Lax";
}

bool same_origin(const Request& request) {
    const auto host = request.header("host");
    if (!host || host->empty()) return false;
    auto source = request.header("origin");
    // Recorded before the Referer fallback, so the slash continuation is accepted only from a
    // Referer.
    const bool is_origin = source.has_value();
    if (!source) source = request.header("referer");
    if (!source) return false;
    for (const std::string scheme : {"http://", "https://"}) {
        const std::string own = scheme + *host;
        if (source->compare(0, own.size(), own) != 0) continue;
        if (source->size() == own.size()) return true;
        // A Referer goes on with the path; an Origin ends at the host.
        if (!is_origin && (*source)[own.size()] == '/') return true;
    }
    return false;
}

// The mode text must match exactly; anything else falls back to builtin and is logged unless it is
// "default".
Auth::Auth(const base::globalvar::Settings& settings, live::sessions::SessionStore& store)
    : settings_(settings), store_(store) {
    const std::string& m = settings.web_authentication;
    if (m == "keycloak") {
        mode_ = LoginMode::keycloak;
    } else if (m == "disabled") {
        mode_ = LoginMode::disabled;
    } else {
        mode_ = LoginMode::builtin;
        if (m != "default")
            base::logger_p->info(
                "WEB_AUTHENTICATION {} is not default, keycloak or disabled: the console uses the "
                "default login",
                m);
    }
    // The client is built only in Keycloak mode. If building fails, the error is logged and
    // keycloak_ stays null, so every later introspection throws and yields no user.
    if (mode_ == LoginMode::keycloak) {
        try {
            KeycloakConfig c;
            c.server = settings.keycloak_server.value_or("");
            c.realm = settings.keycloak_realm.value_or("");
            c.client_id = settings.keycloak_client_id.value_or("");
            c.client_secret = settings.keycloak_client_secret.value_or("");
            c.redirect_uri = settings.keycloak_redirect_uri.value_or("");
            c.roles_allowed =
                settings.keycloak_roles_allowed_lst.value_or(std::vector<std::string>{});
            c.logout_url = settings.keycloak_logout_url.value_or("");
            keycloak_ = std::make_unique<KeycloakClient>(std::move(c));
        } catch (const std::exception& e) {
            LOGP_ERROR("Keycloak Client Error:{}", e.what());
        }
    }
}

Auth::~Auth() = default;

void Auth::set_keycloak(std::unique_ptr<KeycloakClient> client) {
    keycloak_ = std::move(client);
}

// The builtin mode, and any value outside the switch, report "default".
std::string Auth::mode_text() const {
    switch (mode_) {
        case LoginMode::keycloak:
            return "keycloak";
        case LoginMode::disabled:
            return "disabled";
        case LoginMode::builtin:
            break;
    }
    return "default";
}

// Nothing without a Cookie header, without the session cookie, or when its signed value does not
// decode.
std::optional<std::string> Auth::session_id(const Request& request) const {
    const auto cookie = request.header("cookie");
    if (!cookie) return std::nullopt;
    const auto value = cookie_value(*cookie, live::sessions::cookie_name);
    if (!value) return std::nullopt;
    return live::sessions::decode_signed_value(live::sessions::cookie_name, *value);
}

// The token is the text after "Bearer " up to the next blank: "Bearer abc def" gives abc. Only a
// stored token that is active and not expired gives a user. An expired token is deleted through
// its user name. Any exception leaves no user.
std::optional<User> Auth::rest_user(const Request& request) {
    std::optional<User> user;
    try {
        const auto header = request.header("authorization");
        if (header && header->rfind("Bearer ", 0) == 0) {
            // The token: between the first and the second blank.
            const std::size_t first = header->find(' ');
            const std::size_t second = header->find(' ', first + 1);
            const std::string token = header->substr(
                first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
            if (auto data = store_.get_token_info(token)) {
                base::logger_p->debug("Access Token from REST API Request Header: {}",
                                      shown(*data));
                // exp is compared as seconds in double; a token without a numeric exp never
                // expires here.
                const bool has_exp = data->contains("exp") && (*data)["exp"].is_number();
                if (has_exp &&
                    static_cast<double>(base::epoch_s()) > (*data)["exp"].get<double>()) {
                    base::logger_p->info("REST API Token has Expired");
                    store_.delete_token(text_member(*data, "user"));
                } else if (!(data->contains("active") && (*data)["active"].is_boolean() &&
                             (*data)["active"].get<bool>())) {
                    base::logger_p->info("REST API Token is Disabled");
                } else {
                    base::logger_p->debug("REST API Token Authenticated");
                    user = User{text_member(*data, "user"), text_member(*data, "name")};
                }
            }
        }
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
        user.reset();
    }
    base::logger_p->debug("UserInfo:{}", user_text(user));
    return user;
}

bool Auth::host_allowed(const Request& request) const {
    if (mode_ != LoginMode::disabled) return true;
    return base::host_is_own(request.header("host").value_or(""), settings_.ui_allowed_hosts);
}

Auth::Check Auth::current_user(const Request& request) {
    // REST paths skip the mode and the session cookie entirely and never carry an answer or
    // headers.
    if (is_rest_path(request.path)) return Check{rest_user(request), std::nullopt, {}};
    base::logger_p->debug("BaseHandler");
    Check check;
    try {
        // The fixed user is given without reading any cookie; the Host restriction of this mode is
        // checked separately by host_allowed.
        if (mode_ == LoginMode::disabled) {
            check.user = User{disabled_user_name, disabled_user_name};
        } else {
            const auto sid = session_id(request);
            const auto data = store_.get_session(sid);
            if (data) {
                base::logger_p->debug("Access Token from Cookie: {}", shown(*data));
                // An expired session is deleted and gives no user. A live session without a user
                // field gives no user but is kept.
                if (mode_ == LoginMode::builtin) {
                    const bool has_exp = data->contains("exp") && (*data)["exp"].is_number();
                    if (has_exp &&
                        static_cast<double>(base::epoch_s()) > (*data)["exp"].get<double>()) {
                        base::logger_p->info("Session Expired");
                        store_.delete_session(*sid);
                    } else if (data->contains("user")) {
                        check.user = User{text_member(*data, "user"), text_member(*data, "name")};
                    }
                } else {
                    // Whenever no user results (no token, inactive token, refused role, failed
                    // introspection), the cookie is cleared and the session dropped. A refused
                    // role still keeps its /unauthorized redirect.
                    check = keycloak_user(request);
                    if (!check.user) {
                        check.headers.emplace_back(
                            "Set-Cookie", clear_cookie_header(live::sessions::cookie_name));
                        store_.delete_session(*sid);
                    }
                }
            }
        }
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
        check.user.reset();
    }
    base::logger_p->debug("UserInfo:{}", user_text(check.user));
    return check;
}

// Introspects the session's access token on every call and requires active to be true. Roles come
// from this client's entry; an answer without that list counts as no roles, so it is refused with
// the redirect. Exceptions clear both user and answer, so the caller treats the request as not
// logged in.
Auth::Check Auth::keycloak_user(const Request& request) {
    Check check;
    const auto data = store_.get_session(session_id(request));
    if (!data) return check;
    const std::string token = text_member(*data, "access_token");
    if (token.empty()) {
        base::logger_p->info("Token Unavailable");
        return check;
    }
    try {
        if (!keycloak_) throw std::runtime_error("no Keycloak client");
        const std::string answer = keycloak_->introspect(token);
        base::logger_p->debug("Token Info: {}", answer);
        const json info = base::parse_json<json>(answer);
        if (info.contains("active") && info["active"].is_boolean() && info["active"].get<bool>()) {
            // A token without roles for this client has no allowed role.
            std::vector<std::string> roles;
            try {
                roles = token_roles(answer, keycloak_->config().client_id);
            } catch (const std::exception&) {
            }
            base::logger_p->debug("User Roles:{} Allowed Roles:{}", json(roles).dump(),
                                  json(keycloak_->config().roles_allowed).dump());
            if (first_allowed_role(roles, keycloak_->config().roles_allowed)) {
                check.user =
                    User{text_member(info, "preferred_username"), text_member(info, "name")};
            } else {
                base::logger_p->info("Unauthorized Access by User:{}",
                                     text_member(info, "preferred_username"));
                check.answer = Answer::redirect("/unauthorized");
            }
        } else {
            base::logger_p->info("Token is NOT Active");
        }
    } catch (const std::exception& e) {
        LOGP_ERROR("Unable to get Info using this Token. {}:{}", e.what(), __LINE__);
        check.user.reset();
        check.answer.reset();
    }
    return check;
}

// An empty name or password never holds. Rows are scanned in order, and any row with the name
// whose stored password verifies is enough, even among duplicate names.
bool Auth::login_holds(const std::string& username, const std::string& password,
                       const std::vector<std::pair<std::string, std::string>>& login_rows) const {
    if (username.empty() || password.empty()) return false;
    for (const auto& [name, stored] : login_rows)
        if (name == username && datastore::stored_password::check(password, stored)) return true;
    return false;
}

// The outcome is decided first and then given to the throttle, so successes and failures both
// count for this address and name.
Auth::Attempt Auth::try_login(const std::string& address, const std::string& username,
                              const std::string& password,
                              const std::vector<std::pair<std::string, std::string>>& login_rows) {
    Attempt a;
    a.holds = login_holds(username, password, login_rows);
    a.delay = throttle_.attempt(address, username, a.holds, LoginThrottle::Clock::now());
    return a;
}

// Each of the 16 random bytes becomes two lower-case hex digits, high nibble first (0x3a gives
// 3a). The cookie signs "state:issue seconds". A failing random source throws rather than issuing
// a weak state.
std::pair<std::string, std::string> Auth::new_login_state() const {
    unsigned char raw[16];
    if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("secure random source failed");
    static const char digits[] = "0123456789abcdef";
    std::string state;
    for (unsigned char b : raw) {
        state += digits[b >> 4];
        state += digits[b & 0x0F];
    }
    const std::string value = state + ":" + std::to_string(base::epoch_s());
    return {state,
            session_cookie_header(state_cookie_name,
                                  live::sessions::create_signed_value(state_cookie_name, value),
                                  state_cookie_lifetime_s)};
}

// Any missing piece returns false: no cookie, a bad signature, no colon, or a non-numeric time.
bool Auth::state_matches(const Request& request, std::string_view state) const {
    const auto cookie = request.header("cookie");
    if (!cookie) return false;
    const auto signed_value = cookie_value(*cookie, state_cookie_name);
    if (!signed_value) return false;
    const auto value = live::sessions::decode_signed_value(state_cookie_name, *signed_value);
    if (!value) return false;
    const auto colon = value->find(':');
    if (colon == std::string::npos) return false;
    const std::string remembered = value->substr(0, colon);
    long long issued = 0;
    try {
        issued = std::stoll(value->substr(colon + 1));
    } catch (const std::exception&) {
        return false;
    }
    // A negative age or one above 600 s is refused: issued at 1000 and checked at 1601 gives 601,
    // so false.
    const long long age = base::epoch_s() - issued;
    if (age < 0 || age > state_cookie_lifetime_s) return false;
    // The lengths are compared first because CRYPTO_memcmp needs equal sizes; it then compares in
    // time that does not depend on where the bytes differ.
    return remembered.size() == state.size() &&
           CRYPTO_memcmp(remembered.data(), state.data(), state.size()) == 0;
}

// at() throws when resource_access, the client id or roles is missing, and get throws on a
// non-string role. For {"resource_access":{"c":{"roles":["a","b"]}}} with client c the result is
// a, b.
std::vector<std::string> token_roles(const std::string& introspection_json,
                                     const std::string& client_id) {
    const json info = base::parse_json<json>(introspection_json);
    const json& roles = info.at("resource_access").at(client_id).at("roles");
    std::vector<std::string> out;
    for (const auto& r : roles) out.push_back(r.get<std::string>());
    return out;
}

// The outer loop runs over the token's roles, so its order decides which match is returned. An
// empty allowed list never matches.
std::optional<std::string> first_allowed_role(const std::vector<std::string>& roles,
                                              const std::vector<std::string>& allowed) {
    for (const auto& r : roles)
        for (const auto& a : allowed)
            if (r == a) return r;
    return std::nullopt;
}

}  // namespace console

#pragma once
// Console login: the three login modes, the session cookie, the user check that runs before
// every handler of a route that needs a user, the REST bearer check, the cross-site check of
// state-changing requests and the Keycloak login state.
//
// Login modes (UI.WEB_AUTHENTICATION, lower case):
//   default   the signed session cookie `lumora` names a session of the store; its `exp` is
//             tested on every request.
//   keycloak  the session holds a Keycloak access token, introspected on every request; it
//             must carry one of KEYCLOAK_ROLES_ALLOWED.
//   disabled  every console request has the fixed user "admin", if its Host is this
//             machine's (host_allowed()).
// Any other text is taken as "default" (logged once when the console starts), so a typo in the
// settings never leaves a console that nobody can log in to.
// REST paths (/lumora/api/...) take their user from the bearer token alone, in every mode.
//
// Threads: everything here runs on the console thread; the session store has its own lock.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/handler.h"
#include "console/login_throttle.h"

namespace base::globalvar {
struct Settings;
}
namespace live::sessions {
class SessionStore;
}

namespace console {

class KeycloakClient;

enum class LoginMode { builtin, keycloak, disabled };

// The fixed user of mode "disabled".
inline constexpr char disabled_user_name[] = "admin";
// The Keycloak login state cookie (signed like the session cookie, 10 minutes).
inline constexpr char state_cookie_name[] = "lumora_state";
inline constexpr int state_cookie_lifetime_s = 600;

// The Set-Cookie value that sets cookie `name` to the signed `value` (in double quotes), path
// "/", HttpOnly, SameSite=Lax; with `max_age_s` an expiry that many seconds on, else a cookie
// that lasts while the browser runs.
std::string session_cookie_header(std::string_view name, std::string_view value,
                                  std::optional<long long> max_age_s);
// The Set-Cookie value that clears cookie `name`.
std::string clear_cookie_header(std::string_view name);

// True when the request may change state: its Origin (else its Referer) is "http://" or
// "https://" followed by the request's own Host. GET never needs it; REST paths are exempt.
bool same_origin(const Request& request);

class Auth {
public:
    Auth(const base::globalvar::Settings& settings, live::sessions::SessionStore& store);
    ~Auth();

    LoginMode mode() const { return mode_; }
    // The mode's text as the page receives it ("default", "keycloak", "disabled").
    std::string mode_text() const;
    live::sessions::SessionStore& store() { return store_; }
    KeycloakClient* keycloak() { return keycloak_.get(); }
    // Tests may point the Keycloak client elsewhere.
    void set_keycloak(std::unique_ptr<KeycloakClient> client);

    // Result of the user check: the user, or the answer that stands instead of the handler's
    // (a Keycloak user without an allowed role goes to /unauthorized); `headers` are added to
    // whatever is answered (a cleared cookie).
    struct Check {
        std::optional<User> user;
        std::optional<Answer> answer;
        std::vector<std::pair<std::string, std::string>> headers;
    };
    Check current_user(const Request& request);

    // The signed session id of the request's cookie `lumora`, verified; nothing without one.
    std::optional<std::string> session_id(const Request& request) const;

    // The bearer check of REST paths.
    std::optional<User> rest_user(const Request& request);

    // Whether the console may answer a request with this Host. In mode "disabled" anybody who
    // reaches the port is the console user, so a page whose own name was made to point at the
    // broker (DNS rebinding) would be too: there the Host must be an IP address, localhost or
    // a name of UI_ALLOWED_HOSTS (base/netaddr.h host_is_own). Every other mode accepts any.
    bool host_allowed(const Request& request) const;

    // Whether `password` verifies against the login table's row for `username`.
    bool login_holds(const std::string& username, const std::string& password,
                     const std::vector<std::pair<std::string, std::string>>& login_rows) const;

    // A login attempt of the console or the REST login from `address`: whether it holds
    // (login_holds), and how long its answer is to be held (the throttle; see
    // console/login_throttle.h).
    struct Attempt {
        bool holds = false;
        std::chrono::milliseconds delay{0};
    };
    Attempt try_login(const std::string& address, const std::string& username,
                      const std::string& password,
                      const std::vector<std::pair<std::string, std::string>>& login_rows);
    LoginThrottle& throttle() { return throttle_; }

    // Keycloak login state: a fresh state (128 random bits as 32 hex digits) and the Set-Cookie
    // value that remembers it for this browser.
    std::pair<std::string, std::string> new_login_state() const;
    // True when `state` equals the one the browser's state cookie remembers and that cookie is
    // at most 10 minutes old (compared in constant time).
    bool state_matches(const Request& request, std::string_view state) const;

private:
    Check keycloak_user(const Request& request);

    const base::globalvar::Settings& settings_;
    live::sessions::SessionStore& store_;
    LoginMode mode_ = LoginMode::builtin;
    std::unique_ptr<KeycloakClient> keycloak_;
    LoginThrottle throttle_;
};

// The roles of an introspection answer: resource_access.<client id>.roles; throws when the
// answer has no such list.
std::vector<std::string> token_roles(const std::string& introspection_json,
                                     const std::string& client_id);
// The first of `roles` (in the token's order) that is in `allowed`.
std::optional<std::string> first_allowed_role(const std::vector<std::string>& roles,
                                              const std::vector<std::string>& allowed);

}  // namespace console

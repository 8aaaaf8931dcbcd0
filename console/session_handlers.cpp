// The console's own routes: the main page, login and logout in the three login modes, the
// password change, the current user, the topic count, the unauthorized page, "/#" and the
// custom routes of custom_ui_server.
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/json_read.h"
#include "base/logging.h"
#include "base/settings.h"
#include "console/auth.h"
#include "console/keycloak.h"
#include "console/request_parse.h"
#include "console/services.h"
#include "console/templates.h"
#include "console_queries/queries.h"
#include "exthost/extension_host.h"
#include "live/session_store.h"

namespace console {

namespace {

using json = nlohmann::ordered_json;

// Ten days in seconds (10 × 24 × 3600 = 864000). It is both the "exp" offset of a built-in login's
// session and the Max-Age of its cookie, so the cookie and the session end together.
constexpr long long login_lifetime_s = 10LL * 24 * 3600;

// Renders a template of the ui folder into an answer body. A template that cannot be read or
// parsed becomes a server error answer rather than an empty page.
Answer page(const Services& s, const std::string& name, const TemplateValues& values = {}) {
    auto text = render_template(s.ui_dir, name, values);
    if (!text) return Answer::server_error();
    Answer a;
    a.body = std::move(*text);
    return a;
}

// The login form with empty fields. With `valid` false, the page gets the "invalid" marker it uses
// to show a failed attempt.
Answer login_page(const Services& s, bool valid) {
    return page(s, "login.html",
                {{"username", ""}, {"password", ""}, {"validity", valid ? "valid" : "invalid"}});
}

// Returns the member only when it is a string. A missing member, another type or a non-object
// gives an empty text, so callers can use the result as a name without further checks.
std::string text_member(const json& j, const char* key) {
    if (j.is_object() && j.contains(key) && j[key].is_string()) return j[key].get<std::string>();
    return {};
}

// POST /login: the built-in login (refused in mode keycloak).
Answer builtin_login(const Services& s, const Request& r) {
    // Dereferenced without a check, so this handler needs Services::auth to be set.
    Auth& auth = *s.auth;
    // In identity-server mode the form login is not accepted, so a posted password is answered
    // with the invalid login page.
    if (auth.mode() == LoginMode::keycloak) return login_page(s, false);
    try {
        const auto username = r.arg("username");
        const auto password = r.arg("password");
        if (!username || !password || username->empty() || password->empty())
            return login_page(s, false);
        // The pair is checked against the login rows read at this moment, so a password changed
        // just before applies at once. The attempt's delay is copied onto the answer on both
        // failure and success.
        const Auth::Attempt tried =
            auth.try_login(r.remote_address, *username, *password, login_rows(s.queries));
        if (!tried.holds) {
            Answer refused = login_page(s, false);
            refused.delay = tried.delay;
            return refused;
        }
        const std::int64_t now = base::epoch_s();
        // Expired sessions are purged before each new one is created, which keeps the store from
        // growing with every login.
        auth.store().purge_expired(now);
        live::sessions::SessionData data = live::sessions::SessionData::object();
        data["user"] = *username;
        data["name"] = *username;
        // The session carries its own end time; for example, now = 1000 gives exp = 865000.
        data["exp"] = now + login_lifetime_s;
        const std::string sid = auth.store().create_session(std::move(data));
        // A successful login goes to custom_ui_server's redirect when one is set, else to "/".
        Answer a = Answer::redirect(s.url_redirect.value_or("/"));
        // The cookie holds the session id signed under the cookie name, with a lifetime equal to
        // the session's ten days.
        a.headers.emplace_back(
            "Set-Cookie", session_cookie_header(
                              live::sessions::cookie_name,
                              live::sessions::create_signed_value(live::sessions::cookie_name, sid),
                              login_lifetime_s));
        a.delay = tried.delay;
        return a;
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
        // An exception from reading the arguments, the check or the store ends as the invalid
        // login page, not as an error page that tells what failed.
        return login_page(s, false);
    }
}

// Appends a header that clears the login-state cookie. Every return after the state check goes
// through here, so a state value is used only once.
Answer with_cleared_state(Answer a) {
    a.headers.emplace_back("Set-Cookie", clear_cookie_header(state_cookie_name));
    return a;
}

// GET /login: the login page, or the Keycloak code flow.
Answer login_get(const Services& s, const Request& r) {
    Auth& auth = *s.auth;
    // Outside identity-server mode, a GET of /login only shows the form.
    if (auth.mode() != LoginMode::keycloak) return login_page(s, true);
    KeycloakClient* kc = auth.keycloak();
    const auto code = r.arg("code");
    // With no code argument the flow begins. A fresh state value goes into the authorization URL
    // and into a cookie, and the callback later compares the two.
    if (!code) {
        try {
            if (!kc) throw std::runtime_error("no Keycloak client");
            auto [state, cookie] = auth.new_login_state();
            const std::string url = kc->authorization_url(state);
            base::logger_p->info("Starting keycloak Authentication. Redirecting to {}", url);
            Answer a = Answer::redirect(url);
            a.headers.emplace_back("Set-Cookie", cookie);
            return a;
        } catch (const std::exception& e) {
            LOGP_ERROR("Login Failed {}:{}", e.what(), __LINE__);
            return login_page(s, false);
        }
    }
    base::logger_p->info("Auth Code Received");
    // The state is used once: cleared on every return.
    const auto state = r.arg("state");
    // A missing state, or one that differs from the cookie's, ends the flow before the code is
    // exchanged, so a callback this browser did not start gets no token.
    if (!state || !auth.state_matches(r, *state)) {
        base::logger_p->info("Login state does not match: no token is asked for");
        return with_cleared_state(Answer::redirect("/login"));
    }
    std::string username;
    try {
        if (!kc) throw std::runtime_error("no Keycloak client");
        const std::string token = kc->exchange_code(*code);
        base::logger_p->info("Token Received");
        // The token is checked by introspection. The raw answer text is kept because token_roles
        // reads the roles from it.
        const std::string answer = kc->introspect(token);
        base::logger_p->debug("Token Info:{}", answer);
        const json info = base::parse_json<json>(answer);
        // Only an explicit boolean true counts as active; a missing or non-boolean "active"
        // refuses the login.
        if (!(info.contains("active") && info["active"].is_boolean() &&
              info["active"].get<bool>())) {
            base::logger_p->info("Token is NOT Active");
            return with_cleared_state(Answer::redirect("/login"));
        }
        username = text_member(info, "preferred_username");
        std::optional<std::string> role;
        // A failure while reading the roles is only logged and leaves `role` empty. The user is
        // then sent to the unauthorized page rather than back to the login page.
        try {
            const auto roles = token_roles(answer, kc->config().client_id);
            base::logger_p->debug("User Roles:{} Allowed Roles:{}", json(roles).dump(),
                                  json(kc->config().roles_allowed).dump());
            // The first of the token's roles found in roles_allowed admits the user. For example,
            // roles ["viewer","admin"] with allowed ["admin"] gives "admin".
            role = first_allowed_role(roles, kc->config().roles_allowed);
            if (!role) base::logger_p->info("Role Not Found");
        } catch (const std::exception& e) {
            LOGP_ERROR("{}", e.what());
        }
        if (!role) {
            base::logger_p->info("Unauthorized Access by User:{}", username);
            return with_cleared_state(Answer::redirect("/unauthorized"));
        }
        base::logger_p->info("Role Found");
        auth.store().purge_expired(base::epoch_s());
        live::sessions::SessionData data = live::sessions::SessionData::object();
        // The access token and the subject id are kept in the session, so logout can end the
        // user's identity-server sessions by id without a lookup.
        data["access_token"] = token;
        data["userid"] =
            info.contains("sub") && info["sub"].is_string() ? json(info["sub"]) : json();
        data["user"] = username;
        data["name"] = text_member(info, "name");
        // The session ends when the token does. A missing or non-number exp is stored as null.
        data["exp"] = info.contains("exp") && info["exp"].is_number() ? info["exp"] : json();
        const std::string sid = auth.store().create_session(std::move(data));
        base::logger_p->info("Setting User Cookie");
        Answer a = with_cleared_state(Answer::redirect("/"));
        // This cookie has no lifetime, so it lasts for the browser session, unlike the ten-day
        // cookie of the built-in login.
        a.headers.emplace_back(
            "Set-Cookie", session_cookie_header(
                              live::sessions::cookie_name,
                              live::sessions::create_signed_value(live::sessions::cookie_name, sid),
                              std::nullopt));
        return a;
    } catch (const std::exception& e) {
        LOGP_ERROR("Login Failed {}:{}", e.what(), __LINE__);
        return with_cleared_state(Answer::redirect("/login"));
    }
}

// GET /logout. Keycloak: the user's Keycloak sessions are ended through the admin interface,
// then the browser goes to the realm's logout URL; the local session and the cookie end in
// every case, also when the identity server cannot be reached.
Answer logout(const Services& s, const Request& r) {
    Auth& auth = *s.auth;
    // Read before the mode split because both branches delete this session.
    const auto sid = auth.session_id(r);
    if (auth.mode() != LoginMode::keycloak) {
        try {
            // Store failures are only logged; the cookie is cleared and the browser redirected
            // regardless.
            if (sid) auth.store().delete_session(*sid);
        } catch (const std::exception& e) {
            LOGP_ERROR("Logout Failed {}", e.what());
        }
        Answer a = Answer::redirect("/");
        a.headers.emplace_back("Set-Cookie", clear_cookie_header(live::sessions::cookie_name));
        return a;
    }
    std::string target;
    try {
        // With no session cookie, `data` is empty and no identity-server call is made.
        const auto data = auth.store().get_session(sid);
        const std::string user = data ? text_member(*data, "user") : std::string();
        base::logger_p->debug("Logging out User:{}", user);
        KeycloakClient* kc = auth.keycloak();
        if (kc) target = kc->config().logout_url;
        if (data && kc) {
            try {
                std::optional<std::string> id;
                if (data->contains("userid") && (*data)["userid"].is_string())
                    id = (*data)["userid"].get<std::string>();
                // A session without a stored subject id falls back to a lookup by user name.
                if (!id && !user.empty()) id = kc->find_user_id(user);
                if (id) {
                    kc->logout_user(*id);
                    base::logger_p->info("Logged out User:{} {}", user, *id);
                }
            } catch (const std::exception& e) {
                LOGP_ERROR("Logout Failed {}", e.what());
            }
        }
        if (s.queries) {
            for (const auto& [name, value] : s.queries->get_broker_conf("BROKER_URL")) {
                if (name != "BROKER_URL" || value.empty()) continue;
                std::string url = value;
                if (url.find("https://") == std::string::npos) url = "https://" + url;
                base::logger_p->info("broker_url:{}", url);
                target += "&url=" + percent_encode(url);
                break;
            }
        }
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
    }
    // Placed after the try block, so the local session ends even when the identity server or the
    // queries failed.
    if (sid) auth.store().delete_session(*sid);
    // An empty target, meaning no client and no broker URL row, sends the browser to /login.
    Answer a = Answer::redirect(target.empty() ? "/login" : target);
    a.headers.emplace_back("Set-Cookie", clear_cookie_header(live::sessions::cookie_name));
    return a;
}

// A result of 1 from changeLoginPassword means the password was changed; any other result is
// reported as a wrong current password.
Answer save_password(const Services& s, const Request& r) {
    try {
        const auto old_password = r.arg("oldpassword");
        const auto new_password = r.arg("newpassword");
        if (!old_password || !new_password)
            throw std::runtime_error(std::string("Missing argument ") +
                                     (!old_password ? "oldpassword" : "newpassword"));
        if (!s.queries) throw std::runtime_error("no console queries");
        // Without a current user, the empty name is passed and the query decides.
        const std::string user = r.user ? r.user->user : std::string();
        if (s.queries->changeLoginPassword(user, *old_password, *new_password) == 1) {
            base::logger_p->info("Password is changed");
            // Every console session of this login ends: the user logs in with the new password.
            s.auth->store().delete_user_sessions(user);
            Answer a = Answer::text("Password is changed");
            // Clearing the cookie also ends the caller's session in this browser, matching the
            // deletion above.
            a.headers.emplace_back("Set-Cookie", clear_cookie_header(live::sessions::cookie_name));
            return a;
        }
        base::logger_p->info("Current password is not correct");
        return Answer::text("Current password is not correct");
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
        // Any failure, such as a missing argument or no console queries, gives an empty answer
        // rather than an error text.
        return Answer::empty();
    }
}

Answer get_user(const Request& r) {
    try {
        json user = json::object();
        // Without a current user, "user" is an empty object and the status is still Success.
        if (r.user) user = json{{"user", r.user->user}, {"name", r.user->name}};
        // The replace handler substitutes invalid UTF-8 in names instead of throwing.
        return Answer::json(json{{"user", user}, {"status", "Success"}}.dump(
            -1, ' ', false, nlohmann::json::error_handler_t::replace));
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
        return Answer::json(json{{"status", "Failed"}, {"reason", "Internal Server Error"}}.dump());
    }
}

Answer topic_count(const Services& s) {
    try {
        if (!s.queries) throw std::runtime_error("no console queries");
        // The query's text is passed through unchanged as JSON. An empty result or a failure gives
        // an empty answer.
        if (auto text = s.queries->getactivetopicscount()) return Answer::json(*text);
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
    }
    return Answer::empty();
}

// A custom route of custom_ui_server.
Answer custom_ui(const Services& s, const Request& r) {
    // The extension gets the whole target, query included, unless the first argument turns out to
    // be JSON.
    std::string path_text = r.target;
    std::string data = "{}";
    if (r.method == "GET") {
        if (!r.args.empty()) {
            // A GET whose first argument name parses as JSON sends that JSON, with the path cut at
            // '?'. Otherwise all arguments become members of one object, and a repeated name keeps
            // its last value.
            auto first = base::parse_json<json>(r.args.front().first, false);
            if (!first.is_discarded()) {
                data = first.dump();
                path_text = path_text.substr(0, path_text.find('?'));
            } else {
                json m = json::object();
                for (const auto& [k, v] : r.args) m[k] = v;
                data = m.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            }
        }
    } else {
        // Any other method sends the body when it parses as JSON, else the default "{}".
        auto body = base::parse_json<json>(r.body, false);
        if (body.is_discarded()) {
            // The body may hold a password: never quoted in the log.
            LOGP_ERROR("The request body is not JSON");
        } else {
            data = body.dump();
        }
    }
    const exthost::UrlAnswer answer = exthost::call_custom_url(path_text, data);
    // The answer kind picks the response. Text naming a file of the ui folder renders that
    // template with no values, other text is sent as the body, json and bytes keep their type, and
    // nothing gives an empty answer.
    switch (answer.kind) {
        case exthost::UrlAnswer::Kind::text: {
            // is_ui_file refuses names with a folder part, so an extension's text can only render
            // files directly in the ui folder.
            if (is_ui_file(s.ui_dir, answer.body)) {
                auto text = render_template(s.ui_dir, answer.body);
                if (!text) return Answer::empty();
                Answer a;
                a.body = std::move(*text);
                return a;
            }
            Answer a;
            a.body = answer.body;
            return a;
        }
        case exthost::UrlAnswer::Kind::json:
            return Answer::json(answer.body);
        case exthost::UrlAnswer::Kind::bytes: {
            Answer a;
            a.content_type = "application/octet-stream";
            a.body = answer.body;
            return a;
        }
        case exthost::UrlAnswer::Kind::nothing:
            break;
    }
    return Answer::empty();
}

}  // namespace

// Turns the query rows into plain pairs for Auth::try_login. Without console queries the list is
// empty.
std::vector<std::pair<std::string, std::string>> login_rows(console_queries::Queries* queries) {
    std::vector<std::pair<std::string, std::string>> rows;
    if (!queries) return rows;
    for (auto& r : queries->getLoginCredentials()) rows.emplace_back(r.username, r.password);
    return rows;
}

void add_session_handlers(HandlerSet& set, const Services& services) {
    // The Services are copied here, and each lambda captures that copy, so the handlers do not
    // depend on the caller's object staying alive.
    const Services s = services;
    set.add("RenderPage", [s](const Request&) {
        try {
            // authentication_type 1 shows device authentication as enabled. Settings may be null,
            // which gives "NO" and an empty port.
            const bool device_auth = s.settings && s.settings->authentication_type == 1;
            return page(s, "BrokerUItab.html",
                        {{"created_on", ""},
                         {"edited_on", ""},
                         {"auth_enabled", device_auth ? "YES" : "NO"},
                         {"wsport", s.settings ? std::to_string(s.settings->ui_ws_port) : ""},
                         {"web_auth", s.auth->mode_text()}});
        } catch (const std::exception& e) {
            LOGP_ERROR("{}", e.what());
            return Answer::server_error();
        }
    });
    set.add("LoginHandler", [s](const Request& r) {
        // One handler serves both methods of /login. POST is the form login; any other method gets
        // the page or the identity-server callback.
        return r.method == "POST" ? builtin_login(s, r) : login_get(s, r);
    });
    set.add("LogoutHandler", [s](const Request& r) { return logout(s, r); });
    set.add("UnauthorizedAccessHandler",
            [s](const Request&) { return page(s, "unauthorized.html"); });
    set.add("SavePassword", [s](const Request& r) { return save_password(s, r); });
    set.add("GetUser", [](const Request& r) { return get_user(r); });
    set.add("Graphtopiccountfn", [s](const Request&) { return topic_count(s); });
    set.add("HandleHash", [](const Request&) { return Answer::empty(); });
    set.add("CustomUI", [s](const Request& r) { return custom_ui(s, r); });
}

}  // namespace console

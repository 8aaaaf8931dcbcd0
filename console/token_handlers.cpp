// API tokens: the console's token panel (/api_token, /generate_api_token) and the REST login
// and logout. A token is a session of the store, valid 90 days, one per user name.
//
// In login mode "disabled" anybody who reaches the console port is the console user, so the
// console routes hand out no token there: tokens come from the REST login alone, which checks
// the login table in every mode.
#include <nlohmann/json.hpp>

#include "base/logging.h"
#include "base/text.h"
#include "console/auth.h"
#include "console/login_body.h"
#include "console/services.h"
#include "console_queries/queries.h"
#include "live/session_store.h"

namespace console {

namespace {

using json = nlohmann::ordered_json;

// The message of every answer that hands a token out.
constexpr char use_this_token[] =
    "Use this Access Token in Authorization Header for requests to other REST APIs.";

// Error answers carry the given HTTP status and a JSON body whose status is "error".
Answer error(int status, const std::string& message) {
    return Answer::json(json{{"status", "error"}, {"message", message}}.dump(), status);
}

// Reads exp and active from the store's token info. A token without info still answers success,
// with exp null and active false.
Answer token_answer(live::sessions::SessionStore& store, const std::string& token,
                    const std::string& message) {
    const auto info = store.get_token_info(token);
    json data{{"token", token},
              {"exp", info && info->contains("exp") ? (*info)["exp"] : json()},
              {"active", info && info->contains("active") ? (*info)["active"] : json(false)}};
    return Answer::json(json{{"status", "success"}, {"data", data}, {"message", message}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Answer refused_without_login(const Services& s) {
    (void)s;
    return error(403,
                 "The console hands out no API token while its login is disabled: get a token "
                 "from the REST login (POST /lumora/api/v1/login)");
}

// Dereferences auth, so Services::auth must be set.
bool disabled(const Services& s) {
    return s.auth->mode() == LoginMode::disabled;
}

// GET shows the caller's token. Any other method toggles the token's active flag, and with no
// token yet it answers 500.
Answer api_token(const Services& s, const Request& r) {
    if (disabled(s)) return refused_without_login(s);
    live::sessions::SessionStore& store = s.auth->store();
    try {
        if (!r.user) throw std::runtime_error("no user");
        const auto token = store.get_token(r.user->user);
        if (r.method == "GET") {
            if (token) return token_answer(store, *token, "REST API Token");
            return Answer::json(json{{"status", "success"},
                                     {"data", json::object()},
                                     {"message", "API Token is not available"}}
                                    .dump());
        }
        if (!token) return error(500, "Failed");
        const auto info = store.get_token_info(*token);
        const bool active = info && info->contains("active") && (*info)["active"].is_boolean() &&
                            (*info)["active"].get<bool>();
        // The flag is set to the opposite of its current state. A missing or non-boolean flag
        // counts as inactive, so that token gets enabled.
        if (!store.update_token(r.user->user, !active)) return error(500, "Failed");
        return Answer::json(json{{"status", "success"},
                                 {"message", active ? "Disabled API Token" : "Enabled API Token"}}
                                .dump());
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
        // Every exception here, including the missing user, is answered with 401.
        return error(401, "Unauthorized User");
    }
}

Answer generate_token(const Services& s, const Request& r) {
    if (disabled(s)) return refused_without_login(s);
    try {
        if (!r.user) throw std::runtime_error("no user");
        live::sessions::SessionStore& store = s.auth->store();
        if (auto token = store.create_token(r.user->user, r.user->name))
            return token_answer(store, *token, use_this_token);
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
    }
    return error(500, "Failed");
}

// A missing header never matches.
bool contains(const std::optional<std::string>& text, const char* what) {
    return text && text->find(what) != std::string::npos;
}

Answer rest_login(const Services& s, const Request& r) {
    base::logger_p->info("{}:{}", r.method, r.path);
    try {
        std::optional<std::string> username, password;
        std::string use_old = "false";
        const auto type = r.header("content-type");
        // The content type decides where the fields come from: a JSON body or form arguments. Any
        // other type reads nothing and ends in the missing-parameter 401.
        if (contains(type, "application/json")) {
            if (!r.body.empty()) {
                const LoginFields body = read_login_fields(r.body);
                // A field given with a non-text value throws, which ends as 500 rather than 401.
                // An absent field stays empty.
                auto text = [](const LoginFields::Field& f,
                               const char* key) -> std::optional<std::string> {
                    if (!f.given) return std::nullopt;
                    if (!f.text) throw std::runtime_error(std::string(key) + " is not a text");
                    return f.value;
                };
                username = text(body.username, "username");
                password = text(body.password, "password");
                if (auto u = text(body.use_old_token, "use_old_token")) use_old = *u;
            }
        } else if (contains(type, "application/x-www-form-urlencoded") ||
                   contains(type, "multipart/form-data")) {
            username = r.arg("username");
            password = r.arg("password");
            if (auto u = r.arg("use_old_token")) use_old = *u;
        }
        if (!username || !password || username->empty() || password->empty())
            return error(401, "Missing required parameter: username / password");
        const Auth::Attempt tried =
            s.auth->try_login(r.remote_address, *username, *password, login_rows(s.queries));
        if (!tried.holds) {
            base::logger_p->info("Invalid Login with credentials:{}", *username);
            Answer refused = error(401, "Unauthorized User");
            refused.delay = tried.delay;
            return refused;
        }
        // Lowered first, so "True" also asks for the old token.
        use_old = base::lower(use_old);
        live::sessions::SessionStore& store = s.auth->store();
        std::optional<std::string> token;
        // Reusing the old token also reactivates it. When there is none or the reactivation fails,
        // a new token is made.
        if (use_old == "true") {
            token = store.get_token(*username);
            if (token && !store.update_token(*username, true)) token.reset();
        }
        // A REST login stores the user name as the display name too.
        if (!token) token = store.create_token(*username, *username);
        if (!token) throw std::runtime_error("no token could be made");
        Answer a = token_answer(store, *token, use_this_token);
        // The attempt's delay applies to a successful login as well.
        a.delay = tried.delay;
        return a;
    } catch (const std::exception& e) {
        LOGP_ERROR("{}:{}", e.what(), __LINE__);
        return error(500, "Failed");
    }
}

Answer rest_logout(const Services& s, const Request& r) {
    base::logger_p->info("{}:{}", r.method, r.path);
    try {
        // An empty user name counts as no user.
        if (!r.user || r.user->user.empty()) return error(401, "Unauthorized User");
        // Logout only deactivates the token. It stays in the store, and a later login with
        // use_old_token can reactivate it.
        if (!s.auth->store().update_token(r.user->user, false)) return error(500, "Failed");
        return Answer::json(json{{"status", "success"}, {"message", "Logged Out"}}.dump());
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
        return error(500, "Failed");
    }
}

}  // namespace

void add_token_handlers(HandlerSet& set, const Services& services) {
    // Copied here, and each lambda captures that copy, so the handlers do not depend on the
    // caller's object staying alive.
    const Services s = services;
    set.add("APIToken", [s](const Request& r) { return api_token(s, r); });
    set.add("GenerateToken", [s](const Request& r) { return generate_token(s, r); });
    set.add("APILogin", [s](const Request& r) { return rest_login(s, r); });
    set.add("APILogout", [s](const Request& r) { return rest_logout(s, r); });
}

}  // namespace console

/*
 * Talks to the Keycloak server over HTTP(S) with cpp-httplib and keeps no state between calls
 * apart from the configuration. Each public method does the same steps: split the configured
 * server URL again, build a fresh client with fixed time-outs, and run one POST or GET under
 * bounded(). The answer then passes through body_of and, where a JSON object is expected, json_of,
 * which gives a token, a JSON text or a user id. find_user_id and logout_user first fetch an admin
 * token by client-credentials grant, so each of them costs two requests in a row.
 */
#include "console/keycloak.h"

#include <httplib.h>

#include <future>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/json_read.h"
#include "console/request_parse.h"

namespace console {

namespace {

// The server URL in two parts: the client is built for origin, and every request path starts with
// base.
struct Endpoint {
    std::string origin;  // scheme://host[:port]
    std::string base;    // path prefix, without a trailing '/'
};

Endpoint split_server(std::string server) {
    while (!server.empty() && server.back() == '/') server.pop_back();
    const auto scheme = server.find("://");
    if (scheme == std::string::npos)
        throw std::runtime_error("KEYCLOAK_SERVER is not an http:// or https:// URL");
    const auto path = server.find('/', scheme + 3);
    if (path == std::string::npos) return {server, ""};
    return {server.substr(0, path), server.substr(path)};
}

// Redirects are not followed, so a 3xx answer fails in body_of instead of sending the form, which
// holds the client secret, to another place.
httplib::Client client_for(const Endpoint& e) {
    httplib::Client c(e.origin);
    c.set_connection_timeout(3, 0);
    c.set_read_timeout(5, 0);
    c.set_write_timeout(5, 0);
    c.enable_server_certificate_verification(true);
    c.set_follow_location(false);
    return c;
}

// Runs one request with a bound on its whole time: the read time-out holds per read only, so a
// server that trickles its answer byte by byte is cut off here (the socket is shut down, which
// ends the call at once).
template <class Call>
httplib::Result bounded(httplib::Client& c, Call&& call) {
    // The call runs on its own thread and uses the same client c, captured by reference in the
    // callers' lambdas. If c.stop() is called from here, it shuts that socket down. answer.get()
    // still waits for the call to return and rethrows any exception it threw.
    auto answer = std::async(std::launch::async, std::forward<Call>(call));
    if (answer.wait_for(KeycloakClient::total_timeout) == std::future_status::timeout) c.stop();
    return answer.get();
}

// The answer's body when it came with a status of 200-299; otherwise a failure that names the
// call and the status (never the body: it may echo a secret).
std::string body_of(const httplib::Result& r, const char* what) {
    // An empty result means no answer came at all (connect failure, time-out or stop()); httplib's
    // error name is the text.
    if (!r) throw std::runtime_error(std::string(what) + ": " + httplib::to_string(r.error()));
    if (r->status < 200 || r->status > 299)
        throw std::runtime_error(std::string(what) + ": HTTP status " + std::to_string(r->status));
    return r->body;
}

// With false as its second argument, parse_json's failure shows as a discarded value, which is
// checked here, instead of an exception. Arrays and scalars are refused as well.
nlohmann::json json_of(const std::string& body, const char* what) {
    auto j = base::parse_json<nlohmann::json>(body, false);
    if (j.is_discarded() || !j.is_object())
        throw std::runtime_error(std::string(what) + ": the answer is not a JSON object");
    return j;
}

}  // namespace

// The result is thrown away: only the throw matters, so a server text without "://" fails at
// construction and not at the first login.
KeycloakClient::KeycloakClient(KeycloakConfig config) : config_(std::move(config)) {
    split_server(config_.server);  // fails early on a server that is no URL
}

// Realm, client id, redirect URI and state are each percent-encoded, so a realm "my realm" appears
// as "my%20realm" in the path.
std::string KeycloakClient::authorization_url(const std::string& state) const {
    const Endpoint e = split_server(config_.server);
    return e.origin + e.base + "/realms/" + percent_encode(config_.realm) +
           "/protocol/openid-connect/auth?client_id=" + percent_encode(config_.client_id) +
           "&response_type=code&redirect_uri=" + percent_encode(config_.redirect_uri) +
           "&scope=openid&state=" + percent_encode(state);
}

// The redirect_uri sent here is the same config value that authorization_url put into the URL. Of
// the token answer, only access_token is taken.
std::string KeycloakClient::exchange_code(const std::string& code) {
    const Endpoint e = split_server(config_.server);
    auto c = client_for(e);
    httplib::Params form{{"grant_type", "authorization_code"},
                         {"code", code},
                         {"scope", "openid"},
                         {"redirect_uri", config_.redirect_uri},
                         {"client_id", config_.client_id},
                         {"client_secret", config_.client_secret}};
    const std::string path =
        e.base + "/realms/" + percent_encode(config_.realm) + "/protocol/openid-connect/token";
    // body_of runs before json_of, so an answer with a status outside 200-299 is reported by its
    // status, and its body is never parsed.
    auto j = json_of(body_of(bounded(c, [&] { return c.Post(path, form); }), "Token request"),
                     "Token request");
    if (!j.contains("access_token") || !j["access_token"].is_string())
        throw std::runtime_error("Token request: no access_token in the answer");
    return j["access_token"].get<std::string>();
}

// The answer is parsed only to check that it is a JSON object and is then written out again with
// dump(). Whether the token is active is not looked at here.
std::string KeycloakClient::introspect(const std::string& access_token) {
    const Endpoint e = split_server(config_.server);
    auto c = client_for(e);
    httplib::Params form{{"token", access_token},
                         {"client_id", config_.client_id},
                         {"client_secret", config_.client_secret}};
    const std::string path = e.base + "/realms/" + percent_encode(config_.realm) +
                             "/protocol/openid-connect/token/introspect";
    const std::string body =
        body_of(bounded(c, [&] { return c.Post(path, form); }), "Introspection");
    return json_of(body, "Introspection").dump();
}

// A fresh admin token is fetched for every admin call; none is kept.
std::string KeycloakClient::admin_token() {
    const Endpoint e = split_server(config_.server);
    auto c = client_for(e);
    httplib::Params form{{"grant_type", "client_credentials"},
                         {"client_id", config_.client_id},
                         {"client_secret", config_.client_secret}};
    const std::string path =
        e.base + "/realms/" + percent_encode(config_.realm) + "/protocol/openid-connect/token";
    auto j = json_of(body_of(bounded(c, [&] { return c.Post(path, form); }), "Admin token request"),
                     "Admin token request");
    if (!j.contains("access_token") || !j["access_token"].is_string())
        throw std::runtime_error("Admin token request: no access_token in the answer");
    return j["access_token"].get<std::string>();
}

// The loop compares username again byte for byte even though exact=true is asked for. It returns
// the id of the first entry that is an object, has exactly that name and has a text id, and
// returns nothing for an empty list or no match.
std::optional<std::string> KeycloakClient::find_user_id(const std::string& username) {
    const Endpoint e = split_server(config_.server);
    // The admin token request runs, with its own client and its own bound, before the lookup, so
    // the whole call can take up to twice total_timeout.
    const std::string token = admin_token();
    auto c = client_for(e);
    httplib::Headers h{{"Authorization", "Bearer " + token}};
    const std::string path = e.base + "/admin/realms/" + percent_encode(config_.realm) +
                             "/users?exact=true&username=" + percent_encode(username);
    const std::string body = body_of(bounded(c, [&] { return c.Get(path, h); }), "User lookup");
    auto j = base::parse_json<nlohmann::json>(body, false);
    // Here the answer must be a JSON array, so json_of, which wants an object, is not used.
    if (j.is_discarded() || !j.is_array()) throw std::runtime_error("User lookup: not a JSON list");
    for (const auto& u : j)
        if (u.is_object() && u.value("username", "") == username && u.contains("id") &&
            u["id"].is_string())
            return u["id"].get<std::string>();
    return std::nullopt;
}

void KeycloakClient::logout_user(const std::string& user_id) {
    const Endpoint e = split_server(config_.server);
    const std::string token = admin_token();
    auto c = client_for(e);
    httplib::Headers h{{"Authorization", "Bearer " + token}};
    const std::string path = e.base + "/admin/realms/" + percent_encode(config_.realm) + "/users/" +
                             percent_encode(user_id) + "/logout";
    // The POST has an empty body. Any status from 200 to 299 counts as done and the body is
    // dropped; any other status throws.
    body_of(bounded(c, [&] { return c.Post(path, h, "", "application/json"); }), "User logout");
}

}  // namespace console

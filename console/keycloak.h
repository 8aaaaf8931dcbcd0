#pragma once
// The console's OpenID Connect client of a Keycloak server: the authorization URL, the code
// exchange, token introspection, and through the admin interface (with the console client's
// own credentials, client-credentials grant) the user lookup by name and the logout of a
// user's sessions.
//
// Every call is an HTTPS (or HTTP) request with certificate verification on (the system's
// trust store; SSL_CERT_FILE names another bundle) and bounded time: 3 seconds to connect,
// 5 seconds per read or write and 10 seconds for the whole call, so a hung or trickling
// identity server holds the console thread for seconds, not for ever. A failure throws
// std::runtime_error with a text that never holds a token or the client secret.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace console {

struct KeycloakConfig {
    std::string server;  // base URL, e.g. https://id.example.com (a trailing '/' is dropped)
    std::string realm;
    std::string client_id;
    std::string client_secret;
    std::string redirect_uri;
    std::vector<std::string> roles_allowed;
    std::string logout_url;
};

class KeycloakClient {
public:
    static constexpr std::chrono::seconds total_timeout{10};

    explicit KeycloakClient(KeycloakConfig config);

    const KeycloakConfig& config() const { return config_; }

    // The authorization URL (response type code, scope openid, the redirect URI, `state`).
    std::string authorization_url(const std::string& state) const;
    // The access token for an authorization code.
    std::string exchange_code(const std::string& code);
    // The introspection answer (a JSON object text) of an access token.
    std::string introspect(const std::string& access_token);
    // The Keycloak id of the user with exactly that user name; nothing when there is none.
    std::optional<std::string> find_user_id(const std::string& username);
    // Ends every Keycloak session of the user.
    void logout_user(const std::string& user_id);

private:
    std::string admin_token();

    KeycloakConfig config_;
};

}  // namespace console

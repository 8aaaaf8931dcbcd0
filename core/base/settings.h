#pragma once
// Settings of the process (`globalvar`).
//
// All settings are one value, `Settings`, with its defaults in the member initialisers.
// `read_conf()` fills it once, on the main thread, after the loggers exist and before any other
// module is loaded; afterwards every module reads it through `settings()` (a const reference to
// the one value, no lock needed) and nothing changes it. Modules that keep a setting of their
// own take it from this value (the broker object's BrokerConfig is built from it).
//
// The three files mqtt.conf, application.conf and datastore.conf are read, in this order, into
// one IniReader (the settings reader): one key space in which a section of a later file adds
// to an earlier section of the same name and overrides its keys. keycloak.conf has a reader of
// its own and is not part of the key space.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/conf_paths.h"
#include "base/ini_reader.h"

namespace base::globalvar {

struct CustomHooks {
    // Set to the path of ./../extensions/custom_store when CUSTOM_HOOKS.DATA_INTEGRATION is
    // true; it is the switch of the data-integration hook.
    std::optional<std::string> DATA_INTEGRATION;
    std::optional<std::string> PAYLOAD_PREPROCESSOR;  // always null
};

struct Settings {
    // ---- mqtt.conf ----
    bool topic_acl_enabled = false;      // ACL.TOPIC_ACL
    bool publish_limit_enabled = false;  // LIMITS.MESSAGE_RATE_LIMIT
    int publish_interval = 0;            // LIMITS.MESSAGE_INTERVAL, hours (0 when limit off)
    int publish_limit = 0;               // LIMITS.MESSAGE_PER_INTERVAL (0 when limit off)
    bool data_limit_enabled = false;     // LIMITS.DATA_RATE_LIMIT
    int data_interval = 0;               // LIMITS.DATA_INTERVAL, seconds (0 when limit off)
    std::int64_t data_limit = 0;         // LIMITS.DATA_PER_INTERVAL, held in bytes (KB x 1024)
    std::string clientid_prefix;         // MQTT.CLIENTID_PREFIX
    int clear_session_support = 0;       // MQTT.CLEAR_SESSION: 1 when exactly "DEFAULT", else 0
    bool sparkplug_aware = false;        // MQTT.SPARKPLUG_AWARE
    bool systopic_enabled = false;       // SYS_TOPIC.SYSTOPIC (optional group: false)
    int systopic_timer = 60;             // SYS_TOPIC.SYSTOPIC_INTERVAL (optional group: 60)
    bool clustering_enabled = false;     // CLUSTERING_SETUP.CLUSTERING
    std::string broker_node_ip = "127.0.0.1";  // CLUSTERING_SETUP.BROKER_NODE_IP
    int monitoring_interval = 60;              // CLUSTERING_SETUP.MONITOR_INTERVAL, seconds
    // CLUSTERING_SETUP.HEARTBEAT_INTERVAL (optional), seconds between two cluster heartbeats
    int heartbeat_interval = 10;
    std::string ibc_username;        // CLUSTERING_SETUP.INTER_BROKER_USERNAME
    std::string ibc_plain_password;  // CLUSTERING_SETUP.INTER_BROKER_PASSWORD (clear text)
    bool metric_enabled = false;     // METRIC.METRIC (optional: false)
    bool tls_enabled = false;        // ENCRYPTION.TLS_ENCRYPTION
    int portno = 1883;               // TLS.TLS_PORT or NON_TLS.TCP_PORT
    int wsport = 8083;               // TLS.WSS_PORT or NON_TLS.WS_PORT
    // TLS.LISTEN_ADDRESS or NON_TLS.LISTEN_ADDRESS (optional): the local IP address the MQTT
    // listeners bind, in its usual written form; empty: every interface.
    std::string listen_address;
    std::string Certificate = "./../Certificate/server/server.crt";  // TLS.SERVER_CERTIFICATE
    std::string Key = "./../Certificate/server/server.key";          // TLS.SERVER_KEY
    std::string CertAuth = "./../Certificate/root/root.crt";         // TLS.CA_CERTIFICATE
    // DEVICE_AUTHENTICATION.AUTHENTICATION: 0 off, 1 default, 2 custom
    int authentication_type = 0;
    std::string custom_authentication_handle_path;  // ...CUSTOM_AUTHENTICATION_FILEPATH
    // MQTT5 section, handed unchanged to the engine.
    int session_expiry_interval = 0;
    int server_receive_maximum = 0;
    int maximum_qos = 0;
    int server_maximum_packet_size = 0;
    int server_topic_alias_maximum = 0;
    int server_keep_alive = 0;
    int retain_available = 0;
    int wildcard_subscription_available = 0;
    int subscription_identifiers_available = 0;
    int shared_subscription_available = 0;

    // ---- application.conf ----
    std::string ui_username;                     // UI.WEB_USERNAME
    std::string ui_password;                     // UI.WEB_PASSWORD (clear text)
    std::string web_authentication = "default";  // UI.WEB_AUTHENTICATION, lower case
    int ui_http_port = 8080;                     // UI.UI_HTTP_PORT
    int ui_ws_port = 8081;                       // UI.UI_WEBSOCKET_PORT
    std::string cookie_secret;                   // UI.COOKIE_SECRET, optional: empty when missing
    // UI.UI_LISTEN_ADDRESS, optional: the IP address the console, the REST API and the live
    // feed listen on; empty (missing) means every interface.
    std::string ui_listen_address;
    // UI.UI_ALLOWED_HOSTS, optional: comma-separated host names (lower case, blanks and empty
    // items dropped) that the console accepts as Host in login mode "disabled" besides IP
    // addresses and localhost.
    std::vector<std::string> ui_allowed_hosts;

    // ---- keycloak.conf (only when web_authentication is "keycloak"; else all null) ----
    std::optional<std::string> keycloak_server;
    std::optional<std::string> keycloak_realm;  // key KEYCOAK_REALM
    std::optional<std::string> keycloak_client_id;
    std::optional<std::string> keycloak_client_secret;
    std::optional<std::string> keycloak_redirect_uri;
    std::optional<std::vector<std::string>> keycloak_roles_allowed_lst;
    std::optional<std::string> keycloak_logout_url;

    // ---- datastore.conf ----
    bool persistence_enabled = false;     // RELATIONAL_PERSISTENCE.RELATIONAL_PERSISTENCE_ENABLED
    bool PAYLOAD_TO_DB = false;           // PAYLOAD_TO_DB.PAYLOAD_TO_DB
    CustomHooks custom_hooks;             // CUSTOM_HOOKS
    std::string db_server = "SQLITE";     // CONFIG.DB_SERVER as written
    bool is_password_hashed = false;      // CONFIG.SECURE_MQTT_PASSWORD
    std::string sqlite_db = "qaurnvale";  // SQLITE.SQLITE_DB (optional)
    std::string mysql_host;               // MYSQL.DBHOST
    int mysql_port = 3306;                // MYSQL.DBPORT
    std::string mysql_db;                 // MYSQL.MYSQL_DB
    std::string mysql_user;               // MYSQL.MYSQL_USER
    std::string mysql_password;           // MYSQL.MYSQL_PASSWORD
    std::string mssql_driver;             // MSSQL.DRIVER
    std::string mssql_server;             // MSSQL.SERVER_NAME
    int mssql_port = 1433;                // MSSQL.DBPORT
    std::string mssql_db;                 // MSSQL.MSSQL_DB
    std::string mssql_user;               // MSSQL.MSSQL_USER
    std::string mssql_password;           // MSSQL.MSSQL_PASSWORD
    // POSTGRES group (optional as a whole: one key missing gives all five defaults).
    std::string psql_host = "127.0.0.1";  // POSTGRES.PSQLHOST
    int psql_port = 5432;                 // POSTGRES.PSQLPORT
    std::string psql_db = "quarnvale";    // POSTGRES.PSQL_DB
    std::string psql_user;                // POSTGRES.PSQL_USER
    std::string psql_password;            // POSTGRES.PSQL_PASSWORD

    int multi_tenancy = 0;  // from no file; handed to the engine
};

// The settings of the process: the defaults until read_conf runs, then what it read.
const Settings& settings();

// Reads the settings files at the paths of conf_paths.h into the one value. Returns true when
// every required setting was read; after a failure the settings read before it keep their
// values and the rest their defaults. Prints its status lines after the console time prefix
// and logs them on logger_p; a failure's text is logged at ERROR. Main thread only, once.
bool read_conf();
// Same, with the files given (tests).
bool read_conf(const ConfPaths& paths);

// The settings reader holding the shared key space as read (sections in file order, keys in
// file order, lower-case key names, raw texts). See IniReader::sections() for iteration.
const IniReader& settings_reader();

// ---- tests only ----
// A test that needs other settings replaces the one value, whole or changed in place:
//     globalvar::Settings s;
//     s.persistence_enabled = true;
//     globalvar::set_settings(s);
//     globalvar::change_settings([](globalvar::Settings& s) { s.PAYLOAD_TO_DB = false; });
// None of these may run while another thread reads the settings.
void set_settings(const Settings& s);
template <typename Change>
void change_settings(Change&& change) {
    Settings s = settings();
    change(s);
    set_settings(s);
}
// Puts the default Settings back and empties the settings reader.
void reset_defaults();

}  // namespace base::globalvar

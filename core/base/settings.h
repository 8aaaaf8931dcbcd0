#pragma once
// Settings of the process (`globalvar`).
//
// Every setting is a process-wide value with its default set at load time. `read_conf()` fills
// them once, on the main thread, after the loggers exist and before any other module is loaded;
// afterwards they are only read (no lock needed).
//
// The three files mqtt.conf, application.conf and datastore.conf are read, in this order, into
// one IniReader (the settings reader): one key space in which a section of a later file adds
// to an earlier section of the same name and overrides its keys. keycloak.conf has a reader of
// its own and is not part of the key space.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// INI reader used by the settings and by the logging set-up.
//
// Format: "[name]" opens a section (name compared exactly); "key = value" or "key: value" gives
// a key (the first '=' or ':' separates; blanks around key and value are dropped; key names are
// kept in lower case, so lookups ignore case); lines whose first non-blank character is '#' or
// ';' are comments; blank lines are ignored. No inline comments, no substitutions ('%' is an
// ordinary character). Anything else (a key before the first section, a line without separator,
// an empty key name) is a parse error. Naming a section twice, or a key twice within one section,
// in one file is an error. Reading a second file adds to / overrides the sections already held.
class IniReader {
public:
    // Thrown for a file that cannot be parsed or names a section or key twice.
    struct ParseError : std::runtime_error {
        using std::runtime_error::runtime_error;
    };

    struct Entry {
        std::string key;    // lower case
        std::string value;  // raw text, blanks around it removed
    };
    struct Section {
        std::string name;
        std::vector<Entry> entries;  // in file order; an overridden key keeps its first place
    };

    // Reads a file into the reader. Returns false (and changes nothing) when the file does not
    // exist or cannot be opened; throws ParseError when it cannot be parsed.
    bool read_file(const std::string& path);
    // Reads text into the reader; `source` names it in error texts.
    void read_string(std::string_view text, std::string_view source = "<string>");
    void clear() { sections_.clear(); }

    // Sections in file order (first appearance across all files read). Iterate:
    //   for (const auto& s : globalvar::settings_reader().sections())
    //       for (const auto& e : s.entries) use(s.name, e.key, e.value);
    const std::vector<Section>& sections() const { return sections_; }
    const Section* section(std::string_view name) const;
    bool has_section(std::string_view name) const { return section(name) != nullptr; }
    // Raw text of a key (key compared without case); nullopt when section or key is missing.
    std::optional<std::string> get(std::string_view section, std::string_view key) const;

private:
    Section* find_section(std::string_view name);
    std::vector<Section> sections_;
};

namespace globalvar {

// Paths of the settings files, relative to the working directory (<root>/bin).
inline constexpr const char mqtt_config[] = "./../conf/mqtt.conf";
inline constexpr const char application_config[] = "./../conf/application.conf";
inline constexpr const char broker_db_config[] = "./../conf/datastore.conf";
inline constexpr const char broker_kc_config[] = "./../conf/keycloak.conf";

// The set of files read_conf reads; tests point it at a folder of their own.
struct ConfPaths {
    std::string mqtt = mqtt_config;
    std::string application = application_config;
    std::string datastore = broker_db_config;
    std::string keycloak = broker_kc_config;
    // The four files named mqtt.conf, application.conf, datastore.conf, keycloak.conf in dir.
    static ConfPaths in_folder(const std::string& dir);
};

// ---- mqtt.conf ----
extern bool topic_acl_enabled;        // ACL.TOPIC_ACL
extern bool publish_limit_enabled;    // LIMITS.MESSAGE_RATE_LIMIT
extern int publish_interval;          // LIMITS.MESSAGE_INTERVAL, hours (0 when limit off)
extern int publish_limit;             // LIMITS.MESSAGE_PER_INTERVAL (0 when limit off)
extern bool data_limit_enabled;       // LIMITS.DATA_RATE_LIMIT
extern int data_interval;             // LIMITS.DATA_INTERVAL, seconds (0 when limit off)
extern std::int64_t data_limit;       // LIMITS.DATA_PER_INTERVAL, held in bytes (KB x 1024)
extern std::string clientid_prefix;   // MQTT.CLIENTID_PREFIX
extern int clear_session_support;     // MQTT.CLEAR_SESSION: 1 when exactly "DEFAULT", else 0
extern bool sparkplug_aware;          // MQTT.SPARKPLUG_AWARE
extern bool systopic_enabled;         // SYS_TOPIC.SYSTOPIC (optional group: false)
extern int systopic_timer;            // SYS_TOPIC.SYSTOPIC_INTERVAL (optional group: 60)
extern bool clustering_enabled;       // CLUSTERING_SETUP.CLUSTERING
extern std::string broker_node_ip;    // CLUSTERING_SETUP.BROKER_NODE_IP
extern int monitoring_interval;       // CLUSTERING_SETUP.MONITOR_INTERVAL, seconds
extern std::string ibc_username;      // CLUSTERING_SETUP.INTER_BROKER_USERNAME
extern std::string ibc_plain_password;  // CLUSTERING_SETUP.INTER_BROKER_PASSWORD (clear text)
extern bool metric_enabled;           // METRIC.METRIC (optional: false)
extern bool tls_enabled;              // ENCRYPTION.TLS_ENCRYPTION
extern int portno;                    // TLS.TLS_PORT or NON_TLS.TCP_PORT
extern int wsport;                    // TLS.WSS_PORT or NON_TLS.WS_PORT
extern std::string Certificate;       // TLS.SERVER_CERTIFICATE
extern std::string Key;               // TLS.SERVER_KEY
extern std::string CertAuth;          // TLS.CA_CERTIFICATE
extern int authentication_type;       // DEVICE_AUTHENTICATION.AUTHENTICATION: 0 off, 1 default, 2 custom
extern std::string custom_authentication_handle_path;  // ...CUSTOM_AUTHENTICATION_FILEPATH
// MQTT5 section, handed unchanged to the engine.
extern int session_expiry_interval;
extern int server_receive_maximum;
extern int maximum_qos;
extern int server_maximum_packet_size;
extern int server_topic_alias_maximum;
extern int server_keep_alive;
extern int retain_available;
extern int wildcard_subscription_available;
extern int subscription_identifiers_available;
extern int shared_subscription_available;

// ---- application.conf ----
extern std::string ui_username;         // UI.WEB_USERNAME
extern std::string ui_password;         // UI.WEB_PASSWORD (clear text)
extern std::string web_authentication;  // UI.WEB_AUTHENTICATION, lower case ("default" when missing)
extern int ui_http_port;                // UI.UI_HTTP_PORT
extern int ui_ws_port;                  // UI.UI_WEBSOCKET_PORT
extern std::string cookie_secret;       // UI.COOKIE_SECRET, optional: empty when missing

// ---- keycloak.conf (only when web_authentication is "keycloak"; else all null) ----
extern std::optional<std::string> keycloak_server;
extern std::optional<std::string> keycloak_realm;  // key KEYCOAK_REALM
extern std::optional<std::string> keycloak_client_id;
extern std::optional<std::string> keycloak_client_secret;
extern std::optional<std::string> keycloak_redirect_uri;
extern std::optional<std::vector<std::string>> keycloak_roles_allowed_lst;
extern std::optional<std::string> keycloak_logout_url;

// ---- datastore.conf ----
extern bool persistence_enabled;  // RELATIONAL_PERSISTENCE.RELATIONAL_PERSISTENCE_ENABLED
extern bool PAYLOAD_TO_DB;        // PAYLOAD_TO_DB.PAYLOAD_TO_DB

struct CustomHooks {
    // Set to the path of ./../extensions/custom_store when CUSTOM_HOOKS.DATA_INTEGRATION is
    // true; it is the switch of the data-integration hook.
    std::optional<std::string> DATA_INTEGRATION;
    std::optional<std::string> PAYLOAD_PREPROCESSOR;  // always null
};
extern CustomHooks custom_hooks;

extern std::string db_server;        // CONFIG.DB_SERVER as written
extern bool is_password_hashed;      // CONFIG.SECURE_MQTT_PASSWORD
extern std::string sqlite_db;        // SQLITE.SQLITE_DB (optional: "qaurnvale")
extern std::string mysql_host;       // MYSQL.DBHOST
extern int mysql_port;               // MYSQL.DBPORT
extern std::string mysql_db;         // MYSQL.MYSQL_DB
extern std::string mysql_user;       // MYSQL.MYSQL_USER
extern std::string mysql_password;   // MYSQL.MYSQL_PASSWORD
extern std::string mssql_driver;     // MSSQL.DRIVER
extern std::string mssql_server;     // MSSQL.SERVER_NAME
extern int mssql_port;               // MSSQL.DBPORT
extern std::string mssql_db;         // MSSQL.MSSQL_DB
extern std::string mssql_user;       // MSSQL.MSSQL_USER
extern std::string mssql_password;   // MSSQL.MSSQL_PASSWORD
extern std::string psql_host;        // POSTGRES group (optional as a whole)
extern int psql_port;
extern std::string psql_db;
extern std::string psql_user;
extern std::string psql_password;

extern int multi_tenancy;  // 0, from no file; handed to the engine

// Value conversions of the settings files: a boolean is 1/yes/true/on or 0/no/false/off in any
// case; a whole number is a decimal integer with an optional sign. nullopt when malformed.
std::optional<bool> parse_boolean(std::string_view text);
std::optional<std::int64_t> parse_whole(std::string_view text);

// Reads the settings files at the path constants above. Returns true when every required
// setting was read. Prints its status lines after the console time prefix and logs them on
// logger_p; a failure's text is logged at ERROR. Main thread only, once.
bool read_conf();
// Same, with the files given (tests).
bool read_conf(const ConfPaths& paths);

// Puts every setting back to its load-time default and empties the settings reader (tests).
void reset_defaults();

// The settings reader holding the shared key space as read (sections in file order, keys in
// file order, lower-case key names, raw texts). See IniReader::sections() for iteration.
const IniReader& settings_reader();

}  // namespace globalvar

/*
 * Reads mqtt.conf, application.conf and datastore.conf, in that order, into one function-local
 * IniReader, then fills the one function-local Settings value from it, field by field. Lookup
 * turns each required key into text, a boolean or a bounded whole number. On a missing or bad key
 * it throws ConfError naming the section, key or value. read_conf catches any std::exception, logs
 * it and returns false, so fields set before the failure keep their new values. A few optional
 * groups fall back to the Settings member initialisers. The keycloak file has a reader of its own,
 * and its failure only changes the final result, after every other key has been read.
 */
#include "base/settings.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <optional>
#include <stdexcept>
#include <string_view>

#include "base/console_out.h"
#include "base/logging.h"

namespace base::globalvar {

using ini::lower;
using ini::trim;

namespace {

// Constructed on first use and shared by the three files read in read_all and by settings_reader;
// reset_defaults empties it.
IniReader& reader() {
    static IniReader r;
    return r;
}

// The one Settings value behind settings(). read_all writes into it directly, so a read that fails
// part-way leaves newly read fields beside earlier values.
Settings& value() {
    static Settings s;
    return s;
}

// Stored as the DATA_INTEGRATION hook path when CUSTOM_HOOKS.DATA_INTEGRATION is true; the path is
// relative.
constexpr const char kCustomStorePath[] = "./../extensions/custom_store.py";

// A required setting that is missing or malformed; its text is logged at ERROR.
struct ConfError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Typed look-ups in one reader; every failure names the section, the key or the value.
class Lookup {
public:
    // Holds only a reference, so a Lookup is usable just while its reader lives; in this file each
    // Lookup is scoped inside its reader's lifetime.
    explicit Lookup(const IniReader& r) : r_(r) {}

    // The section is checked before the key so that the message says which of the two is missing;
    // the key appears lower-cased in the message.
    std::string text(std::string_view section, std::string_view key) const {
        if (!r_.has_section(section)) throw ConfError("No section: '" + std::string(section) + "'");
        auto v = r_.get(section, key);
        if (!v)
            throw ConfError("No option '" + lower(key) + "' in section: '" + std::string(section) +
                            "'");
        return *v;
    }

    // Reports presence without throwing, for keys that are optional but must be valid when given.
    bool has(std::string_view section, std::string_view key) const {
        return r_.has_section(section) && r_.get(section, key).has_value();
    }

    // The text is fetched first, so a missing key is reported as missing rather than as not a
    // boolean; which spellings count is up to ini::parse_boolean.
    bool boolean(std::string_view section, std::string_view key) const {
        const std::string v = text(section, key);
        if (auto b = ini::parse_boolean(v)) return *b;
        throw ConfError("Not a boolean: '" + v + "' (key '" + lower(key) + "' in section '" +
                        std::string(section) + "')");
    }

    // Parsed as 64-bit so that callers can apply their own range and report the value in full.
    std::int64_t whole64(std::string_view section, std::string_view key) const {
        return to_whole(text(section, key), section, key);
    }

    // Narrows to int only after the range check: 3000000000 parses as a whole number but exceeds
    // INT32_MAX and throws instead of wrapping.
    int whole(std::string_view section, std::string_view key) const {
        const std::int64_t v = whole64(section, key);
        if (v < INT32_MIN || v > INT32_MAX)
            throw ConfError("Whole number out of range: '" + std::to_string(v) + "' (key '" +
                            lower(key) + "' in section '" + std::string(section) + "')");
        return static_cast<int>(v);
    }

    // Static so that a value already fetched as text (DATA_PER_INTERVAL, logged before parsing)
    // can be parsed with the same kind of message.
    static std::int64_t to_whole(const std::string& v, std::string_view section,
                                 std::string_view key) {
        if (auto n = ini::parse_whole(v)) return *n;
        throw ConfError("Not a whole number: '" + v + "' (key '" + lower(key) + "' in section '" +
                        std::string(section) + "')");
    }

    // An optional IP address (IPv4 dotted or IPv6), blanks removed: empty when the key is
    // missing or empty.
    std::string optional_ip_address(std::string_view section, std::string_view key) const {
        // Uses get instead of text, so a missing section or key yields an empty string rather than
        // an error. Blanks are trimmed before the check. The parsed bytes are discarded: only
        // success counts, and the trimmed text is returned.
        const std::string v(trim(r_.get(section, key).value_or("")));
        in_addr a4{};
        in6_addr a6{};
        if (v.empty() || inet_pton(AF_INET, v.c_str(), &a4) == 1 ||
            inet_pton(AF_INET6, v.c_str(), &a6) == 1)
            return v;
        throw ConfError("Not an IP address: '" + v + "' (key '" + lower(key) + "' in section '" +
                        std::string(section) + "')");
    }

private:
    const IniReader& r_;
};

// Turns a parse error into ConfError so that read_conf logs it like any other settings failure.
void read_into(IniReader& r, const std::string& path) {
    try {
        r.read_file(path);
    } catch (const IniReader::ParseError& ex) {
        throw ConfError(ex.what());
    }
}

// Splits on every comma and trims each item, keeping empty items. So "a, b,,c" gives a, b, an
// empty item and c, and an empty text gives one empty item. The roles list keeps such items; the
// allowed-hosts caller drops them.
std::vector<std::string> split_roles(const std::string& text) {
    std::vector<std::string> items;
    std::size_t start = 0;
    while (true) {
        const auto comma = text.find(',', start);
        items.emplace_back(trim(std::string_view(text).substr(
            start, comma == std::string::npos ? std::string::npos : comma - start)));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return items;
}

// The Keycloak step: every key read up to the first that is missing. Returns false when the
// reading must fail at the end (a server was given but the rest is incomplete).
bool read_keycloak(Settings& out, const std::string& path) {
    // A reader of its own, so keycloak.conf keys never enter the shared key space.
    IniReader kc;
    // Fields are assigned one by one, so on a failure those before the missing key keep their new
    // values and the rest stay as they were.
    try {
        // A missing file is handled like a missing key: the catch below decides whether it counts
        // as a failure.
        if (!kc.read_file(path)) throw ConfError("No keycloak settings file: " + path);
        Lookup k(kc);
        out.keycloak_server = k.text("KEYCLOAK", "KEYCLOAK_SERVER");
        out.keycloak_realm = k.text("KEYCLOAK", "KEYCOAK_REALM");
        out.keycloak_client_id = k.text("KEYCLOAK", "KEYCLOAK_CLIENT_ID");
        out.keycloak_client_secret = k.text("KEYCLOAK", "KEYCLOAK_CLIENT_SECRET");
        out.keycloak_redirect_uri = k.text("KEYCLOAK", "KEYCLOAK_REDIRECT_URI");
        out.keycloak_roles_allowed_lst = split_roles(k.text("KEYCLOAK", "KEYCLOAK_ROLES_ALLOWED"));
        out.keycloak_logout_url = k.text("KEYCLOAK", "KEYCLOAK_LOGOUT_URL");
        return true;
    } catch (const std::exception&) {
        // Only a non-empty keycloak_server makes the incomplete step a failure. When it is unset
        // or empty, the step counts as done and the remaining keys stay as they were.
        if (out.keycloak_server && !out.keycloak_server->empty()) {
            LOGP_ERROR(
                "Missing Keycloak related configurations. Ignore this error if Keycloak based "
                "authentication is not required");
            return false;
        }
        return true;
    }
}

// An IP address literal (checked already) in its usual written form, so that two spellings
// of one address compare equal.
std::string usual_form(const std::string& address) {
    // A 16-byte buffer fits both families, so one buffer serves both inet_pton attempts; IPv4 is
    // tried first.
    unsigned char bytes[sizeof(in6_addr)];
    char out[INET6_ADDRSTRLEN];
    // Round-tripping through binary gives the library's written form: "0:0:0:0:0:0:0:0" becomes
    // "::" and "0:0::1" becomes "::1".
    for (int family : {AF_INET, AF_INET6})
        if (inet_pton(family, address.c_str(), bytes) == 1 &&
            inet_ntop(family, bytes, out, sizeof out) != nullptr)
            return out;
    // Text that parses in neither family comes back unchanged, so it only equals an identical
    // spelling.
    return address;
}

// The optional listen address of the MQTT listeners. In cluster mode the peers connect to
// BROKER_NODE_IP, so a listen address must take connections there: every interface
// ("0.0.0.0", "::") or that address itself.
void read_listen_address(const Lookup& s, const char* section, Settings& out) {
    // Missing or empty means every interface, and listen_address keeps its value.
    const std::string given = s.optional_ip_address(section, "LISTEN_ADDRESS");
    if (given.empty()) return;
    const std::string address = usual_form(given);
    // Uses clustering_enabled and broker_node_ip, so read_all must call this after the
    // CLUSTERING_SETUP keys. BROKER_NODE_IP is trimmed and normalised too, so "::0001" written
    // there matches "::1" here.
    if (out.clustering_enabled && address != "0.0.0.0" && address != "::" &&
        usual_form(std::string(trim(out.broker_node_ip))) != address) {
        const std::string line = "LISTEN_ADDRESS " + address + " (section " + section +
                                 ") does not include BROKER_NODE_IP " + out.broker_node_ip +
                                 ": in cluster mode the peers connect to BROKER_NODE_IP, so "
                                 "listen there or on every interface";
        // Printed to the console as well as thrown; read_conf then logs the same text at ERROR.
        print_status_only(line);
        throw ConfError(line);
    }
    out.listen_address = address;
}

// Each file is read into the same reader before its keys are looked up, and the listen-address
// check relies on the clustering keys read earlier, so the order of steps matters. Any required
// key that is missing or malformed throws out of here.
bool read_all(Settings& out, const ConfPaths& paths) {
    IniReader& r = reader();
    Lookup s(r);

    // mqtt.conf
    read_into(r, paths.mqtt);
    out.topic_acl_enabled = s.boolean("ACL", "TOPIC_ACL");
    out.publish_limit_enabled = s.boolean("LIMITS", "MESSAGE_RATE_LIMIT");
    // Interval and count are read only when the limit is on; otherwise they keep their current
    // values, 0 by default.
    if (out.publish_limit_enabled) {
        out.publish_interval = s.whole("LIMITS", "MESSAGE_INTERVAL");
        // The publish counts are reset every publish_interval hours: a window under one hour
        // has no reset schedule, so it is refused here rather than failing later.
        if (out.publish_interval < 1)
            throw ConfError("Publish interval below 1 hour: '" +
                            std::to_string(out.publish_interval) +
                            "' (key 'message_interval' in section 'LIMITS')");
        out.publish_limit = s.whole("LIMITS", "MESSAGE_PER_INTERVAL");
        logger_p->info("Publish Count Limited for each device: {} messages every {} hour(s)",
                       out.publish_limit, out.publish_interval);
    }
    out.data_limit_enabled = s.boolean("LIMITS", "DATA_RATE_LIMIT");
    if (out.data_limit_enabled) {
        out.data_interval = s.whole("LIMITS", "DATA_INTERVAL");
        // Read as text and logged before parsing, so the value appears in the log as written even
        // when the parse then fails.
        const std::string per_interval = s.text("LIMITS", "DATA_PER_INTERVAL");
        logger_p->info("Data Rate Limit: {} KB every {} second(s)", per_interval,
                       out.data_interval);
        const std::int64_t kb = Lookup::to_whole(per_interval, "LIMITS", "DATA_PER_INTERVAL");
        // Checked before multiplying so that kb * 1024 cannot overflow int64; 512 KB, for example,
        // gives a data_limit of 524288 bytes.
        if (kb > INT64_MAX / 1024 || kb < INT64_MIN / 1024)
            throw ConfError("Whole number out of range: '" + per_interval +
                            "' (key 'data_per_interval' in section 'LIMITS')");
        out.data_limit = kb * 1024;
    }
    out.clientid_prefix = s.text("MQTT", "CLIENTID_PREFIX");
    // An exact, case-sensitive comparison: "DEFAULT" gives 1, while "default" or any other text
    // gives 0.
    out.clear_session_support = s.text("MQTT", "CLEAR_SESSION") == "DEFAULT" ? 1 : 0;
    out.sparkplug_aware = s.boolean("MQTT", "SPARKPLUG_AWARE");
    // Optional as a group: if either key is missing or malformed, both fall back to the member
    // defaults. So SYSTOPIC true with no SYSTOPIC_INTERVAL ends with systopic_enabled false and a
    // timer of 60.
    try {
        out.systopic_enabled = s.boolean("SYS_TOPIC", "SYSTOPIC");
        out.systopic_timer = s.whole("SYS_TOPIC", "SYSTOPIC_INTERVAL");
    } catch (const ConfError&) {
        // A temporary Settings{} supplies the member initialiser's value, so the defaults live in
        // one place.
        out.systopic_enabled = Settings{}.systopic_enabled;
        out.systopic_timer = Settings{}.systopic_timer;
    }
    // Required even when clustering is off.
    out.clustering_enabled = s.boolean("CLUSTERING_SETUP", "CLUSTERING");
    out.broker_node_ip = s.text("CLUSTERING_SETUP", "BROKER_NODE_IP");
    out.monitoring_interval = s.whole("CLUSTERING_SETUP", "MONITOR_INTERVAL");
    // Optional (10 s without it); a value that is given must be a whole number of seconds.
    if (s.has("CLUSTERING_SETUP", "HEARTBEAT_INTERVAL")) {
        // Read as 64-bit so that an oversized value is reported as written in the 1..3600 range
        // error.
        const std::int64_t heartbeat = s.whole64("CLUSTERING_SETUP", "HEARTBEAT_INTERVAL");
        if (heartbeat < 1 || heartbeat > 3600)
            throw ConfError("Heartbeat interval out of range 1..3600: '" +
                            std::to_string(heartbeat) +
                            "' (key 'heartbeat_interval' in section 'CLUSTERING_SETUP')");
        out.heartbeat_interval = static_cast<int>(heartbeat);
    }
    out.ibc_username = s.text("CLUSTERING_SETUP", "INTER_BROKER_USERNAME");
    out.ibc_plain_password = s.text("CLUSTERING_SETUP", "INTER_BROKER_PASSWORD");
    try {
        // Optional: a missing or malformed key gives the member default.
        out.metric_enabled = s.boolean("METRIC", "METRIC");
    } catch (const ConfError&) {
        out.metric_enabled = Settings{}.metric_enabled;
    }
    // Only the chosen mode's section is read, so the other mode's ports may be missing.
    out.tls_enabled = s.boolean("ENCRYPTION", "TLS_ENCRYPTION");
    if (out.tls_enabled) {
        out.portno = s.whole("TLS", "TLS_PORT");
        out.wsport = s.whole("TLS", "WSS_PORT");
        out.Certificate = s.text("TLS", "SERVER_CERTIFICATE");
        out.Key = s.text("TLS", "SERVER_KEY");
        out.CertAuth = s.text("TLS", "CA_CERTIFICATE");
        print_status("TLS Enabled");
    } else {
        out.portno = s.whole("NON_TLS", "TCP_PORT");
        out.wsport = s.whole("NON_TLS", "WS_PORT");
    }
    // LISTEN_ADDRESS is read from the same section as the ports.
    read_listen_address(s, out.tls_enabled ? "TLS" : "NON_TLS", out);
    // Lower-cased first, so "Enabled", "DEFAULT" and "default" all give 1 and "Custom" gives 2.
    // Any other text, a misspelling included, gives 0 (disabled).
    const std::string auth = lower(s.text("DEVICE_AUTHENTICATION", "AUTHENTICATION"));
    out.authentication_type = (auth == "enabled" || auth == "default") ? 1
                              : auth == "custom"                       ? 2
                                                                       : 0;
    // Required in every mode, not only for custom authentication.
    out.custom_authentication_handle_path =
        s.text("DEVICE_AUTHENTICATION", "CUSTOM_AUTHENTICATION_FILEPATH");
    print_status(out.authentication_type == 0   ? "Authentication Disabled"
                 : out.authentication_type == 1 ? "Default Authentication Enabled"
                                                : "Custom Authentication Enabled");
    // All ten MQTT5 keys are required whole numbers; no range beyond int's is applied here.
    out.session_expiry_interval = s.whole("MQTT5", "SESSION_EXPIRY_INTERVAL");
    out.server_receive_maximum = s.whole("MQTT5", "SERVER_RECEIVE_MAXIMUM");
    out.maximum_qos = s.whole("MQTT5", "MAXIMUM_QOS");
    out.server_maximum_packet_size = s.whole("MQTT5", "SERVER_MAXIMUM_PACKET_SIZE");
    out.server_topic_alias_maximum = s.whole("MQTT5", "SERVER_TOPIC_ALIAS_MAXIMUM");
    out.server_keep_alive = s.whole("MQTT5", "SERVER_KEEP_ALIVE");
    out.retain_available = s.whole("MQTT5", "RETAIN_AVAILABLE");
    out.wildcard_subscription_available = s.whole("MQTT5", "WILDCARD_SUBSCRIPTION_AVAILABLE");
    out.subscription_identifiers_available = s.whole("MQTT5", "SUBSCRIPTION_IDENTIFIERS_AVAILABLE");
    out.shared_subscription_available = s.whole("MQTT5", "SHARED_SUBSCRIPTION_AVAILABLE");

    // application.conf
    read_into(r, paths.application);
    out.ui_username = s.text("UI", "WEB_USERNAME");
    out.ui_password = s.text("UI", "WEB_PASSWORD");
    // Set by the keycloak step and returned at the end, so a keycloak failure does not stop the
    // rest from being read.
    bool keycloak_ok = true;
    try {
        out.web_authentication = lower(s.text("UI", "WEB_AUTHENTICATION"));
    } catch (const ConfError&) {
        out.web_authentication = Settings{}.web_authentication;
    }
    if (out.web_authentication == "keycloak") keycloak_ok = read_keycloak(out, paths.keycloak);
    out.ui_http_port = s.whole("UI", "UI_HTTP_PORT");
    out.ui_ws_port = s.whole("UI", "UI_WEBSOCKET_PORT");
    // Read without Lookup, so a missing key or section gives an empty secret, not an error.
    out.cookie_secret = r.get("UI", "COOKIE_SECRET").value_or("");
    out.ui_listen_address = s.optional_ip_address("UI", "UI_LISTEN_ADDRESS");
    // Empty items from the split, such as after a trailing comma, are dropped, and each host is
    // lower-cased.
    for (auto& host : split_roles(r.get("UI", "UI_ALLOWED_HOSTS").value_or("")))
        if (!host.empty()) out.ui_allowed_hosts.push_back(lower(host));

    // datastore.conf
    read_into(r, paths.datastore);
    out.persistence_enabled = s.boolean("RELATIONAL_PERSISTENCE", "RELATIONAL_PERSISTENCE_ENABLED");
    if (!out.persistence_enabled) print_status("Persistence Disabled");
    out.PAYLOAD_TO_DB = s.boolean("PAYLOAD_TO_DB", "PAYLOAD_TO_DB");
    // The hook's switch is the presence of a path; reset clears a path left by an earlier read.
    if (s.boolean("CUSTOM_HOOKS", "DATA_INTEGRATION"))
        out.custom_hooks.DATA_INTEGRATION = kCustomStorePath;
    else
        out.custom_hooks.DATA_INTEGRATION.reset();
    out.db_server = s.text("CONFIG", "DB_SERVER");
    out.is_password_hashed = s.boolean("CONFIG", "SECURE_MQTT_PASSWORD");
    // Optional, but a missing key is still logged at ERROR before the default name is used; the
    // overall result stays true.
    try {
        out.sqlite_db = s.text("SQLITE", "SQLITE_DB");
    } catch (const ConfError& ex) {
        out.sqlite_db = Settings{}.sqlite_db;
        LOGP_ERROR("{}", ex.what());
    }
    out.mysql_host = s.text("MYSQL", "DBHOST");
    out.mysql_port = s.whole("MYSQL", "DBPORT");
    out.mysql_db = s.text("MYSQL", "MYSQL_DB");
    out.mysql_user = s.text("MYSQL", "MYSQL_USER");
    out.mysql_password = s.text("MYSQL", "MYSQL_PASSWORD");
    out.mssql_driver = s.text("MSSQL", "DRIVER");
    out.mssql_server = s.text("MSSQL", "SERVER_NAME");
    out.mssql_port = s.whole("MSSQL", "DBPORT");
    out.mssql_db = s.text("MSSQL", "MSSQL_DB");
    out.mssql_user = s.text("MSSQL", "MSSQL_USER");
    out.mssql_password = s.text("MSSQL", "MSSQL_PASSWORD");
    // Optional as a group: one missing or malformed key puts all five back to their defaults,
    // those already read included.
    try {
        out.psql_host = s.text("POSTGRES", "PSQLHOST");
        out.psql_port = s.whole("POSTGRES", "PSQLPORT");
        out.psql_db = s.text("POSTGRES", "PSQL_DB");
        out.psql_user = s.text("POSTGRES", "PSQL_USER");
        out.psql_password = s.text("POSTGRES", "PSQL_PASSWORD");
    } catch (const ConfError& ex) {
        const Settings defaults;
        out.psql_host = defaults.psql_host;
        out.psql_port = defaults.psql_port;
        out.psql_db = defaults.psql_db;
        out.psql_user = defaults.psql_user;
        out.psql_password = defaults.psql_password;
        LOGP_ERROR("{}", ex.what());
    }
    // True unless the keycloak step failed; every other failure has already thrown.
    return keycloak_ok;
}

}  // namespace

// A reference to the one value; it changes only through read_conf, set_settings and
// reset_defaults.
const Settings& settings() {
    return value();
}

// Replaces the whole value by copy assignment.
void set_settings(const Settings& s) {
    value() = s;
}

// Empties the reader as well, so a following read_conf starts from an empty key space.
void reset_defaults() {
    reader().clear();
    value() = Settings{};
}

// Catches every std::exception, ConfError included, logs its text and reports failure; fields
// already written stay as they are.
bool read_conf(const ConfPaths& paths) {
    try {
        return read_all(value(), paths);
    } catch (const std::exception& ex) {
        LOGP_ERROR("{}", ex.what());
        return false;
    }
}

bool read_conf() {
    return read_conf(ConfPaths{});
}

// The shared key space after reading; keycloak keys are not in it.
const IniReader& settings_reader() {
    return reader();
}

}  // namespace base::globalvar

#include "base/settings.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>

#include "base/console_out.h"
#include "base/logging.h"

// ---------------------------------------------------------------------------------------------
// IniReader

namespace {

std::string_view trim(std::string_view s) {
    constexpr std::string_view blanks = " \t\r\n\f\v";
    const auto first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(blanks);
    return s.substr(first, last - first + 1);
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

const IniReader::Section* IniReader::section(std::string_view name) const {
    for (const auto& s : sections_)
        if (s.name == name) return &s;
    return nullptr;
}

IniReader::Section* IniReader::find_section(std::string_view name) {
    return const_cast<Section*>(std::as_const(*this).section(name));
}

std::optional<std::string> IniReader::get(std::string_view section_name, std::string_view key) const {
    const Section* s = section(section_name);
    if (!s) return std::nullopt;
    const std::string k = lower(key);
    for (const auto& e : s->entries)
        if (e.key == k) return e.value;
    return std::nullopt;
}

bool IniReader::read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return false;
    read_string(text.str(), path);
    return true;
}

void IniReader::read_string(std::string_view text, std::string_view source) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // UTF-8 byte order mark

    // Parse the whole text first: a failing text changes nothing in the reader.
    std::vector<Section> parsed;
    std::size_t line_no = 0;
    auto fail = [&](const std::string& what) {
        throw ParseError("File contains parsing errors: " + std::string(source) + ": line " +
                         std::to_string(line_no) + ": " + what);
    };
    while (!text.empty()) {
        ++line_no;
        const auto eol = text.find('\n');
        std::string_view raw = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
        std::string_view line = trim(raw);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        if (line.front() == '[' && line.back() == ']' && line.size() >= 3) {
            std::string name(line.substr(1, line.size() - 2));
            if (std::any_of(parsed.begin(), parsed.end(),
                            [&](const Section& s) { return s.name == name; }))
                fail("section '" + name + "' already exists");
            parsed.push_back({std::move(name), {}});
            continue;
        }
        if (parsed.empty()) fail("key before any section header: '" + std::string(line) + "'");
        const auto sep = line.find_first_of("=:");
        if (sep == std::string_view::npos)
            fail("not a section header, key or comment: '" + std::string(line) + "'");
        std::string key = lower(trim(line.substr(0, sep)));
        if (key.empty()) fail("empty key name: '" + std::string(line) + "'");
        auto& entries = parsed.back().entries;
        if (std::any_of(entries.begin(), entries.end(), [&](const Entry& e) { return e.key == key; }))
            fail("key '" + key + "' already exists in section '" + parsed.back().name + "'");
        entries.push_back({std::move(key), std::string(trim(line.substr(sep + 1)))});
    }

    for (auto& s : parsed) {
        Section* existing = find_section(s.name);
        if (!existing) {
            sections_.push_back(std::move(s));
            continue;
        }
        for (auto& e : s.entries) {
            auto it = std::find_if(existing->entries.begin(), existing->entries.end(),
                                   [&](const Entry& x) { return x.key == e.key; });
            if (it != existing->entries.end())
                it->value = std::move(e.value);
            else
                existing->entries.push_back(std::move(e));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The settings

namespace globalvar {

bool topic_acl_enabled;
bool publish_limit_enabled;
int publish_interval;
int publish_limit;
bool data_limit_enabled;
int data_interval;
std::int64_t data_limit;
std::string clientid_prefix;
int clear_session_support;
bool sparkplug_aware;
bool systopic_enabled;
int systopic_timer;
bool clustering_enabled;
std::string broker_node_ip;
int monitoring_interval;
std::string ibc_username;
std::string ibc_plain_password;
bool metric_enabled;
bool tls_enabled;
int portno;
int wsport;
std::string Certificate;
std::string Key;
std::string CertAuth;
int authentication_type;
std::string custom_authentication_handle_path;
int session_expiry_interval;
int server_receive_maximum;
int maximum_qos;
int server_maximum_packet_size;
int server_topic_alias_maximum;
int server_keep_alive;
int retain_available;
int wildcard_subscription_available;
int subscription_identifiers_available;
int shared_subscription_available;

std::string ui_username;
std::string ui_password;
std::string web_authentication;
int ui_http_port;
int ui_ws_port;
std::string cookie_secret;

std::optional<std::string> keycloak_server;
std::optional<std::string> keycloak_realm;
std::optional<std::string> keycloak_client_id;
std::optional<std::string> keycloak_client_secret;
std::optional<std::string> keycloak_redirect_uri;
std::optional<std::vector<std::string>> keycloak_roles_allowed_lst;
std::optional<std::string> keycloak_logout_url;

bool persistence_enabled;
bool PAYLOAD_TO_DB;
CustomHooks custom_hooks;
std::string db_server;
bool is_password_hashed;
std::string sqlite_db;
std::string mysql_host;
int mysql_port;
std::string mysql_db;
std::string mysql_user;
std::string mysql_password;
std::string mssql_driver;
std::string mssql_server;
int mssql_port;
std::string mssql_db;
std::string mssql_user;
std::string mssql_password;
std::string psql_host;
int psql_port;
std::string psql_db;
std::string psql_user;
std::string psql_password;
int multi_tenancy;

namespace {

IniReader& reader() {
    static IniReader r;
    return r;
}

constexpr const char kSqliteFallback[] = "qaurnvale";
constexpr const char kCustomStorePath[] = "./../extensions/custom_store.py";

void set_postgres_fallbacks() {
    psql_host = "127.0.0.1";
    psql_port = 5432;
    psql_db = "quarnvale";
    psql_user.clear();
    psql_password.clear();
}

// Defaults as at load time; the settings are defined above without initialisers and get these
// values from the static initialiser below, which runs after them (same translation unit).
struct LoadDefaults {
    LoadDefaults() { reset_defaults(); }
} load_defaults;

// A required setting that is missing or malformed; its text is logged at ERROR.
struct ConfError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Typed look-ups in one reader; every failure names the section, the key or the value.
class Lookup {
public:
    explicit Lookup(const IniReader& r) : r_(r) {}

    std::string text(std::string_view section, std::string_view key) const {
        if (!r_.has_section(section)) throw ConfError("No section: '" + std::string(section) + "'");
        auto v = r_.get(section, key);
        if (!v)
            throw ConfError("No option '" + lower(key) + "' in section: '" + std::string(section) +
                            "'");
        return *v;
    }

    bool boolean(std::string_view section, std::string_view key) const {
        const std::string v = text(section, key);
        if (auto b = parse_boolean(v)) return *b;
        throw ConfError("Not a boolean: '" + v + "' (key '" + lower(key) + "' in section '" +
                        std::string(section) + "')");
    }

    std::int64_t whole64(std::string_view section, std::string_view key) const {
        return to_whole(text(section, key), section, key);
    }

    int whole(std::string_view section, std::string_view key) const {
        const std::int64_t v = whole64(section, key);
        if (v < INT32_MIN || v > INT32_MAX)
            throw ConfError("Whole number out of range: '" + std::to_string(v) + "' (key '" +
                            lower(key) + "' in section '" + std::string(section) + "')");
        return static_cast<int>(v);
    }

    static std::int64_t to_whole(const std::string& v, std::string_view section,
                                 std::string_view key) {
        if (auto n = parse_whole(v)) return *n;
        throw ConfError("Not a whole number: '" + v + "' (key '" + lower(key) + "' in section '" +
                        std::string(section) + "')");
    }

private:
    const IniReader& r_;
};

void read_into(IniReader& r, const std::string& path) {
    try {
        r.read_file(path);
    } catch (const IniReader::ParseError& ex) {
        throw ConfError(ex.what());
    }
}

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
bool read_keycloak(const std::string& path) {
    IniReader kc;
    try {
        if (!kc.read_file(path)) throw ConfError("No keycloak settings file: " + path);
        Lookup k(kc);
        keycloak_server = k.text("KEYCLOAK", "KEYCLOAK_SERVER");
        keycloak_realm = k.text("KEYCLOAK", "KEYCOAK_REALM");
        keycloak_client_id = k.text("KEYCLOAK", "KEYCLOAK_CLIENT_ID");
        keycloak_client_secret = k.text("KEYCLOAK", "KEYCLOAK_CLIENT_SECRET");
        keycloak_redirect_uri = k.text("KEYCLOAK", "KEYCLOAK_REDIRECT_URI");
        keycloak_roles_allowed_lst = split_roles(k.text("KEYCLOAK", "KEYCLOAK_ROLES_ALLOWED"));
        keycloak_logout_url = k.text("KEYCLOAK", "KEYCLOAK_LOGOUT_URL");
        return true;
    } catch (const std::exception&) {
        if (keycloak_server && !keycloak_server->empty()) {
            LOGP_ERROR(
                "Missing Keycloak related configurations. Ignore this error if Keycloak based "
                "authentication is not required");
            return false;
        }
        return true;
    }
}

bool read_all(const ConfPaths& paths) {
    IniReader& r = reader();
    Lookup s(r);

    // mqtt.conf
    read_into(r, paths.mqtt);
    topic_acl_enabled = s.boolean("ACL", "TOPIC_ACL");
    publish_limit_enabled = s.boolean("LIMITS", "MESSAGE_RATE_LIMIT");
    if (publish_limit_enabled) {
        publish_interval = s.whole("LIMITS", "MESSAGE_INTERVAL");
        // The publish counts are reset every publish_interval hours: a window under one hour
        // has no reset schedule, so it is refused here rather than failing later.
        if (publish_interval < 1)
            throw ConfError("Publish interval below 1 hour: '" + std::to_string(publish_interval) +
                            "' (key 'message_interval' in section 'LIMITS')");
        publish_limit = s.whole("LIMITS", "MESSAGE_PER_INTERVAL");
        logger_p->info("Publish Count Limited for each device: {} messages every {} hour(s)",
                       publish_limit, publish_interval);
    }
    data_limit_enabled = s.boolean("LIMITS", "DATA_RATE_LIMIT");
    if (data_limit_enabled) {
        data_interval = s.whole("LIMITS", "DATA_INTERVAL");
        const std::string per_interval = s.text("LIMITS", "DATA_PER_INTERVAL");
        logger_p->info("Data Rate Limit: {} KB every {} second(s)", per_interval, data_interval);
        const std::int64_t kb = Lookup::to_whole(per_interval, "LIMITS", "DATA_PER_INTERVAL");
        if (kb > INT64_MAX / 1024 || kb < INT64_MIN / 1024)
            throw ConfError("Whole number out of range: '" + per_interval +
                            "' (key 'data_per_interval' in section 'LIMITS')");
        data_limit = kb * 1024;
    }
    clientid_prefix = s.text("MQTT", "CLIENTID_PREFIX");
    clear_session_support = s.text("MQTT", "CLEAR_SESSION") == "DEFAULT" ? 1 : 0;
    sparkplug_aware = s.boolean("MQTT", "SPARKPLUG_AWARE");
    try {
        systopic_enabled = s.boolean("SYS_TOPIC", "SYSTOPIC");
        systopic_timer = s.whole("SYS_TOPIC", "SYSTOPIC_INTERVAL");
    } catch (const ConfError&) {
        systopic_enabled = false;
        systopic_timer = 60;
    }
    clustering_enabled = s.boolean("CLUSTERING_SETUP", "CLUSTERING");
    broker_node_ip = s.text("CLUSTERING_SETUP", "BROKER_NODE_IP");
    monitoring_interval = s.whole("CLUSTERING_SETUP", "MONITOR_INTERVAL");
    ibc_username = s.text("CLUSTERING_SETUP", "INTER_BROKER_USERNAME");
    ibc_plain_password = s.text("CLUSTERING_SETUP", "INTER_BROKER_PASSWORD");
    try {
        metric_enabled = s.boolean("METRIC", "METRIC");
    } catch (const ConfError&) {
        metric_enabled = false;
    }
    tls_enabled = s.boolean("ENCRYPTION", "TLS_ENCRYPTION");
    if (tls_enabled) {
        portno = s.whole("TLS", "TLS_PORT");
        wsport = s.whole("TLS", "WSS_PORT");
        Certificate = s.text("TLS", "SERVER_CERTIFICATE");
        Key = s.text("TLS", "SERVER_KEY");
        CertAuth = s.text("TLS", "CA_CERTIFICATE");
        print_status("TLS Enabled");
    } else {
        portno = s.whole("NON_TLS", "TCP_PORT");
        wsport = s.whole("NON_TLS", "WS_PORT");
    }
    const std::string auth = lower(s.text("DEVICE_AUTHENTICATION", "AUTHENTICATION"));
    authentication_type = (auth == "enabled" || auth == "default") ? 1 : auth == "custom" ? 2 : 0;
    custom_authentication_handle_path =
        s.text("DEVICE_AUTHENTICATION", "CUSTOM_AUTHENTICATION_FILEPATH");
    print_status(authentication_type == 0   ? "Authentication Disabled"
                 : authentication_type == 1 ? "Default Authentication Enabled"
                                            : "Custom Authentication Enabled");
    session_expiry_interval = s.whole("MQTT5", "SESSION_EXPIRY_INTERVAL");
    server_receive_maximum = s.whole("MQTT5", "SERVER_RECEIVE_MAXIMUM");
    maximum_qos = s.whole("MQTT5", "MAXIMUM_QOS");
    server_maximum_packet_size = s.whole("MQTT5", "SERVER_MAXIMUM_PACKET_SIZE");
    server_topic_alias_maximum = s.whole("MQTT5", "SERVER_TOPIC_ALIAS_MAXIMUM");
    server_keep_alive = s.whole("MQTT5", "SERVER_KEEP_ALIVE");
    retain_available = s.whole("MQTT5", "RETAIN_AVAILABLE");
    wildcard_subscription_available = s.whole("MQTT5", "WILDCARD_SUBSCRIPTION_AVAILABLE");
    subscription_identifiers_available = s.whole("MQTT5", "SUBSCRIPTION_IDENTIFIERS_AVAILABLE");
    shared_subscription_available = s.whole("MQTT5", "SHARED_SUBSCRIPTION_AVAILABLE");

    // application.conf
    read_into(r, paths.application);
    ui_username = s.text("UI", "WEB_USERNAME");
    ui_password = s.text("UI", "WEB_PASSWORD");
    bool keycloak_ok = true;
    try {
        web_authentication = lower(s.text("UI", "WEB_AUTHENTICATION"));
    } catch (const ConfError&) {
        web_authentication = "default";
    }
    if (web_authentication == "keycloak") keycloak_ok = read_keycloak(paths.keycloak);
    ui_http_port = s.whole("UI", "UI_HTTP_PORT");
    ui_ws_port = s.whole("UI", "UI_WEBSOCKET_PORT");
    cookie_secret = r.get("UI", "COOKIE_SECRET").value_or("");

    // datastore.conf
    read_into(r, paths.datastore);
    persistence_enabled = s.boolean("RELATIONAL_PERSISTENCE", "RELATIONAL_PERSISTENCE_ENABLED");
    if (!persistence_enabled) print_status("Persistence Disabled");
    PAYLOAD_TO_DB = s.boolean("PAYLOAD_TO_DB", "PAYLOAD_TO_DB");
    if (s.boolean("CUSTOM_HOOKS", "DATA_INTEGRATION"))
        custom_hooks.DATA_INTEGRATION = kCustomStorePath;
    else
        custom_hooks.DATA_INTEGRATION.reset();
    db_server = s.text("CONFIG", "DB_SERVER");
    is_password_hashed = s.boolean("CONFIG", "SECURE_MQTT_PASSWORD");
    try {
        sqlite_db = s.text("SQLITE", "SQLITE_DB");
    } catch (const ConfError& ex) {
        sqlite_db = kSqliteFallback;
        LOGP_ERROR("{}", ex.what());
    }
    mysql_host = s.text("MYSQL", "DBHOST");
    mysql_port = s.whole("MYSQL", "DBPORT");
    mysql_db = s.text("MYSQL", "MYSQL_DB");
    mysql_user = s.text("MYSQL", "MYSQL_USER");
    mysql_password = s.text("MYSQL", "MYSQL_PASSWORD");
    mssql_driver = s.text("MSSQL", "DRIVER");
    mssql_server = s.text("MSSQL", "SERVER_NAME");
    mssql_port = s.whole("MSSQL", "DBPORT");
    mssql_db = s.text("MSSQL", "MSSQL_DB");
    mssql_user = s.text("MSSQL", "MSSQL_USER");
    mssql_password = s.text("MSSQL", "MSSQL_PASSWORD");
    try {
        psql_host = s.text("POSTGRES", "PSQLHOST");
        psql_port = s.whole("POSTGRES", "PSQLPORT");
        psql_db = s.text("POSTGRES", "PSQL_DB");
        psql_user = s.text("POSTGRES", "PSQL_USER");
        psql_password = s.text("POSTGRES", "PSQL_PASSWORD");
    } catch (const ConfError& ex) {
        set_postgres_fallbacks();
        LOGP_ERROR("{}", ex.what());
    }
    return keycloak_ok;
}

}  // namespace

std::optional<bool> parse_boolean(std::string_view text) {
    const std::string l = lower(text);
    if (l == "1" || l == "yes" || l == "true" || l == "on") return true;
    if (l == "0" || l == "no" || l == "false" || l == "off") return false;
    return std::nullopt;
}

std::optional<std::int64_t> parse_whole(std::string_view digits) {
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() ||
        magnitude > static_cast<std::uint64_t>(INT64_MAX))
        return std::nullopt;
    const auto value = static_cast<std::int64_t>(magnitude);
    return negative ? -value : value;
}

ConfPaths ConfPaths::in_folder(const std::string& dir) {
    std::string base = dir;
    if (!base.empty() && base.back() != '/') base.push_back('/');
    return ConfPaths{base + "mqtt.conf", base + "application.conf", base + "datastore.conf",
                     base + "keycloak.conf"};
}

void reset_defaults() {
    reader().clear();
    topic_acl_enabled = false;
    publish_limit_enabled = false;
    publish_interval = 0;
    publish_limit = 0;
    data_limit_enabled = false;
    data_interval = 0;
    data_limit = 0;
    clientid_prefix.clear();
    clear_session_support = 0;
    sparkplug_aware = false;
    systopic_enabled = false;
    systopic_timer = 60;
    clustering_enabled = false;
    broker_node_ip = "127.0.0.1";
    monitoring_interval = 60;
    ibc_username.clear();
    ibc_plain_password.clear();
    metric_enabled = false;
    tls_enabled = false;
    portno = 1883;
    wsport = 8083;
    Certificate = "./../Certificate/server/server.crt";
    Key = "./../Certificate/server/server.key";
    CertAuth = "./../Certificate/root/root.crt";
    authentication_type = 0;
    custom_authentication_handle_path.clear();
    session_expiry_interval = 0;
    server_receive_maximum = 0;
    maximum_qos = 0;
    server_maximum_packet_size = 0;
    server_topic_alias_maximum = 0;
    server_keep_alive = 0;
    retain_available = 0;
    wildcard_subscription_available = 0;
    subscription_identifiers_available = 0;
    shared_subscription_available = 0;
    ui_username.clear();
    ui_password.clear();
    web_authentication = "default";
    ui_http_port = 8080;
    ui_ws_port = 8081;
    cookie_secret.clear();
    keycloak_server.reset();
    keycloak_realm.reset();
    keycloak_client_id.reset();
    keycloak_client_secret.reset();
    keycloak_redirect_uri.reset();
    keycloak_roles_allowed_lst.reset();
    keycloak_logout_url.reset();
    persistence_enabled = false;
    PAYLOAD_TO_DB = false;
    custom_hooks = CustomHooks{};
    db_server = "SQLITE";
    is_password_hashed = false;
    sqlite_db = kSqliteFallback;
    mysql_host.clear();
    mysql_port = 3306;
    mysql_db.clear();
    mysql_user.clear();
    mysql_password.clear();
    mssql_driver.clear();
    mssql_server.clear();
    mssql_port = 1433;
    mssql_db.clear();
    mssql_user.clear();
    mssql_password.clear();
    set_postgres_fallbacks();
    multi_tenancy = 0;
}

bool read_conf(const ConfPaths& paths) {
    try {
        return read_all(paths);
    } catch (const std::exception& ex) {
        LOGP_ERROR("{}", ex.what());
        return false;
    }
}

bool read_conf() { return read_conf(ConfPaths{}); }

const IniReader& settings_reader() { return reader(); }

}  // namespace globalvar

// read_conf over the default settings files with one change per case, and the INI reader.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>

#include "base/logging.h"
#include "base/settings.h"
#include "test_files.h"

namespace gv = base::globalvar;
using testfiles::remove_key;
using testfiles::set_key;

namespace {

using Files = std::map<std::string, std::string>;  // file name -> text; absent = no file

// Outcome of one read_conf call: its return value, what it printed while stdout was captured, and
// the whole log file read afterwards.
struct ConfRun {
    bool ok;
    std::string out;  // standard output
    std::string log;  // log file
};

// Each test gets a fresh fixture. SetUp loads the shipped files into `files` and routes logging to
// a temp file, the test edits that map, and run() writes it out and reads it back through
// read_conf. TearDown closes the loggers and resets the global settings so no test sees another's
// values.
class ReadConf : public ::testing::Test {
public:
    void SetUp() override {
        // keycloak.conf is left out of the map, so by default no such file is written; the cases
        // that need it add it themselves.
        for (const char* name : {"mqtt.conf", "application.conf", "datastore.conf"})
            files[name] = testfiles::read(std::string(LUMORA_DEFAULT_CONF) + "/" + name);
        base::LogConf conf;
        conf.log_file_path = dir.file("test.log");
        conf.level = spdlog::level::debug;
        // Logging must point at test.log before read_conf runs, because run() reads that file back
        // as the log text.
        base::setup_loggers(conf);
        // Settings are global, so they are reset before each read as well as after it in TearDown.
        gv::reset_defaults();
    }
    // Both loggers are closed so the next test's SetUp can point them at its own temp file.
    void TearDown() override {
        base::closeLogger(base::logger_p);
        base::closeLogger(base::logger_c);
        gv::reset_defaults();
    }

    ConfRun run() {
        // Only entries still in the map are written, so erasing one, as MissingMqttFileFails does,
        // leaves that file absent from the folder.
        for (const auto& [name, text] : files) testfiles::write(dir.file(name), text);
        // Capture covers only the read_conf call, so `out` holds just the banner lines it prints.
        testing::internal::CaptureStdout();
        const bool ok = gv::read_conf(gv::ConfPaths::in_folder(dir.path().string()));
        std::string out = testing::internal::GetCapturedStdout();
        return {ok, out, testfiles::read(dir.file("test.log"))};
    }

    // files[file] creates an empty text for a file not yet in the map, so editing an absent file
    // creates it.
    void edit(const std::string& file, const std::string& section, const std::string& key,
              const std::string& value) {
        files[file] = set_key(files[file], section, key, value);
    }
    // With the default empty key the cases use it to remove a whole section, as in
    // drop("mqtt.conf", "NON_TLS").
    void drop(const std::string& file, const std::string& section, const std::string& key = "") {
        files[file] = remove_key(files[file], section, key);
    }

    testfiles::TempDir dir;
    Files files;
};

// Counts occurrences by restarting the search one character past each hit, so overlapping matches
// count: count("aaa", "aa") is 2.
int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// Reads the shipped files unchanged and checks the documented ports and modes, the
// disabled-authentication line on stdout and in the log, no TLS line and no error.
TEST_F(ReadConf, DefaultFilesAreCompleteAndGiveTheDocumentedInstallation) {
    ConfRun r = run();
    ASSERT_TRUE(r.ok) << r.log;
    EXPECT_EQ(gv::settings().portno, 1883);
    EXPECT_EQ(gv::settings().wsport, 8083);
    EXPECT_EQ(gv::settings().ui_http_port, 8080);
    EXPECT_EQ(gv::settings().ui_ws_port, 8081);
    EXPECT_TRUE(gv::settings().persistence_enabled);
    EXPECT_EQ(gv::settings().db_server, "SQLITE");
    EXPECT_EQ(gv::settings().authentication_type, 0);
    EXPECT_EQ(gv::settings().web_authentication, "default");
    EXPECT_FALSE(gv::settings().keycloak_server.has_value());
    EXPECT_EQ(gv::settings().cookie_secret, "");
    EXPECT_EQ(gv::settings().multi_tenancy, 0);
    EXPECT_FALSE(gv::settings().custom_hooks.PAYLOAD_PREPROCESSOR.has_value());
    EXPECT_NE(r.out.find(" - Authentication Disabled\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("TLS Enabled"), std::string::npos);
    // Every error line in the log carries this level tag, so zero means read_conf logged no error
    // at all.
    EXPECT_EQ(count(r.log, ":ERROR]"), 0) << r.log;
    EXPECT_NE(r.log.find(":INFO] Authentication Disabled\n"), std::string::npos) << r.log;
}

// A setting's value as text, so that members of every type sit in one table.
std::string text_of(bool v) {
    return v ? "true" : "false";
}
std::string text_of(int v) {
    return std::to_string(v);
}
std::string text_of(std::int64_t v) {
    return std::to_string(v);
}
std::string text_of(const std::string& v) {
    return v;
}
std::string text_of(const std::optional<std::string>& v) {
    return v ? *v : "null";
}
// An absent list prints as "null" and an empty one as "", so the two stay distinct; items join
// with '|', e.g. {"admin", "ops"} gives "admin|ops".
std::string text_of(const std::optional<std::vector<std::string>>& v) {
    if (!v) return "null";
    std::string out;
    for (const auto& item : *v) out += (out.empty() ? "" : "|") + item;
    return out;
}

// Every member of Settings with what the shipped files give and what `flips` below gives: a
// value read into the wrong member or from the wrong key shows here even where it equals a
// default.
struct Member {
    // The member path as written in MEMBER, printed with any mismatch.
    const char* name;
    // Reads the member from a Settings and renders it through the matching text_of overload.
    std::function<std::string(const gv::Settings&)> get;
    // Expected text after reading the shipped files unchanged.
    const char* shipped;
    // Expected text after applying every row of `flips`; it equals `shipped` where no flip reaches
    // the member, as for multi_tenancy and PAYLOAD_PREPROCESSOR.
    const char* flipped;
};
// Expands to the first two initializers of a row, the stringified member path and a lambda reading
// it, so a nested path such as custom_hooks.DATA_INTEGRATION works too.
#define MEMBER(m) #m, [](const gv::Settings& s) { return text_of(s.m); }

// The table is built once on the first call and shared by both column tests.
const std::vector<Member>& members() {
    // Some flipped values are derived rather than written: data_limit 5120 is DATA_PER_INTERVAL 5
    // times 1024, clear_session_support 0 comes from "OTHER", authentication_type 2 from "custom"
    // and the DATA_INTEGRATION path from "true". The keycloak realm, client id and redirect URI
    // come from the shipped keycloak.conf, which no flip touches.
    static const std::vector<Member> table = {
        {MEMBER(topic_acl_enabled), "false", "true"},
        {MEMBER(publish_limit_enabled), "false", "true"},
        {MEMBER(publish_interval), "0", "3"},
        {MEMBER(publish_limit), "0", "77"},
        {MEMBER(data_limit_enabled), "false", "true"},
        {MEMBER(data_interval), "0", "45"},
        {MEMBER(data_limit), "0", "5120"},
        {MEMBER(clientid_prefix), "lumora-", "p-"},
        {MEMBER(clear_session_support), "1", "0"},
        {MEMBER(sparkplug_aware), "false", "true"},
        {MEMBER(systopic_enabled), "false", "true"},
        {MEMBER(systopic_timer), "60", "17"},
        {MEMBER(clustering_enabled), "false", "true"},
        {MEMBER(broker_node_ip), "127.0.0.1", "127.0.0.9"},
        {MEMBER(monitoring_interval), "60", "33"},
        {MEMBER(ibc_username), "lumora_ibc", "ibc-user"},
        {MEMBER(ibc_plain_password), "lumora_ibc_password", "ibc-pass"},
        {MEMBER(metric_enabled), "false", "true"},
        {MEMBER(tls_enabled), "false", "true"},
        {MEMBER(portno), "1883", "8883"},
        {MEMBER(wsport), "8083", "8084"},
        {MEMBER(Certificate), "./../Certificate/server/server.crt", "c.crt"},
        {MEMBER(Key), "./../Certificate/server/server.key", "k.key"},
        {MEMBER(CertAuth), "./../Certificate/root/root.crt", "ca.crt"},
        {MEMBER(authentication_type), "0", "2"},
        {MEMBER(custom_authentication_handle_path), "./../extensions/custom_authentication.py",
         "auth.py"},
        {MEMBER(session_expiry_interval), "86400", "101"},
        {MEMBER(server_receive_maximum), "65535", "102"},
        {MEMBER(maximum_qos), "2", "1"},
        {MEMBER(server_maximum_packet_size), "268435455", "103"},
        {MEMBER(server_topic_alias_maximum), "10", "104"},
        {MEMBER(server_keep_alive), "0", "105"},
        {MEMBER(retain_available), "1", "0"},
        {MEMBER(wildcard_subscription_available), "1", "0"},
        {MEMBER(subscription_identifiers_available), "1", "0"},
        {MEMBER(shared_subscription_available), "1", "0"},
        {MEMBER(ui_username), "admin", "ui-user"},
        {MEMBER(ui_password), "admin", "ui-pass"},
        {MEMBER(web_authentication), "default", "keycloak"},
        {MEMBER(ui_http_port), "8080", "8180"},
        {MEMBER(ui_ws_port), "8081", "8181"},
        {MEMBER(cookie_secret), "", "cookie"},
        {MEMBER(keycloak_server), "null", "https://kc"},
        {MEMBER(keycloak_realm), "null", "lumora"},
        {MEMBER(keycloak_client_id), "null", "lumora-console"},
        {MEMBER(keycloak_client_secret), "null", "secret"},
        {MEMBER(keycloak_redirect_uri), "null", "http://localhost:8080/login"},
        {MEMBER(keycloak_roles_allowed_lst), "null", "admin|ops"},
        {MEMBER(keycloak_logout_url), "null", "https://kc/out"},
        {MEMBER(persistence_enabled), "true", "false"},
        {MEMBER(PAYLOAD_TO_DB), "true", "false"},
        {MEMBER(custom_hooks.DATA_INTEGRATION), "null", "./../extensions/custom_store.py"},
        {MEMBER(custom_hooks.PAYLOAD_PREPROCESSOR), "null", "null"},
        {MEMBER(db_server), "SQLITE", "POSTGRES"},
        {MEMBER(is_password_hashed), "true", "false"},
        {MEMBER(sqlite_db), "lumora.db", "other.db"},
        {MEMBER(mysql_host), "127.0.0.1", "my-host"},
        {MEMBER(mysql_port), "3306", "3307"},
        {MEMBER(mysql_db), "lumora", "my-db"},
        {MEMBER(mysql_user), "lumora", "my-user"},
        {MEMBER(mysql_password), "lumora", "my-pass"},
        {MEMBER(mssql_driver), "FreeTDS", "ms-driver"},
        {MEMBER(mssql_server), "127.0.0.1", "ms-host"},
        {MEMBER(mssql_port), "1433", "1434"},
        {MEMBER(mssql_db), "lumora", "ms-db"},
        {MEMBER(mssql_user), "lumora", "ms-user"},
        {MEMBER(mssql_password), "lumora", "ms-pass"},
        {MEMBER(psql_host), "127.0.0.1", "pg-host"},
        {MEMBER(psql_port), "5432", "5433"},
        {MEMBER(psql_db), "lumora", "pg-db"},
        {MEMBER(psql_user), "lumora", "pg-user"},
        {MEMBER(psql_password), "lumora", "pg-pass"},
        {MEMBER(multi_tenancy), "0", "0"},
        {MEMBER(listen_address), "", "127.0.0.9"},
    };
    return table;
}
#undef MEMBER

// column is a pointer to member that selects the shipped or flipped field; EXPECT_EQ goes on after
// a mismatch, so one run lists every wrong member by name.
void expect_members(const gv::Settings& s, const char* Member::*column) {
    for (const Member& m : members()) EXPECT_EQ(m.get(s), m.*column) << m.name;
}

TEST_F(ReadConf, ShippedFilesGiveEverySetting) {
    ConfRun r = run();
    ASSERT_TRUE(r.ok) << r.log;
    expect_members(gv::settings(), &Member::shipped);
}

// The other side of every switch, and a value of its own in every key that is not a switch.
TEST_F(ReadConf, EveryKeyChangedGivesEverySettingItsOwnValue) {
    // Each row is file, section, key and value for edit(). The values differ from the shipped ones
    // so that each reaches a distinct member, and some are words the reader must convert, such as
    // "custom" and "admin, ops".
    const std::vector<std::array<const char*, 4>> flips = {
        {"mqtt.conf", "ACL", "TOPIC_ACL", "true"},
        {"mqtt.conf", "LIMITS", "MESSAGE_RATE_LIMIT", "true"},
        {"mqtt.conf", "LIMITS", "MESSAGE_INTERVAL", "3"},
        {"mqtt.conf", "LIMITS", "MESSAGE_PER_INTERVAL", "77"},
        {"mqtt.conf", "LIMITS", "DATA_RATE_LIMIT", "true"},
        {"mqtt.conf", "LIMITS", "DATA_INTERVAL", "45"},
        {"mqtt.conf", "LIMITS", "DATA_PER_INTERVAL", "5"},
        {"mqtt.conf", "MQTT", "CLIENTID_PREFIX", "p-"},
        {"mqtt.conf", "MQTT", "CLEAR_SESSION", "OTHER"},
        {"mqtt.conf", "MQTT", "SPARKPLUG_AWARE", "true"},
        {"mqtt.conf", "SYS_TOPIC", "SYSTOPIC", "true"},
        {"mqtt.conf", "SYS_TOPIC", "SYSTOPIC_INTERVAL", "17"},
        {"mqtt.conf", "CLUSTERING_SETUP", "CLUSTERING", "true"},
        {"mqtt.conf", "CLUSTERING_SETUP", "BROKER_NODE_IP", "127.0.0.9"},
        {"mqtt.conf", "CLUSTERING_SETUP", "MONITOR_INTERVAL", "33"},
        {"mqtt.conf", "CLUSTERING_SETUP", "INTER_BROKER_USERNAME", "ibc-user"},
        {"mqtt.conf", "CLUSTERING_SETUP", "INTER_BROKER_PASSWORD", "ibc-pass"},
        {"mqtt.conf", "METRIC", "METRIC", "true"},
        {"mqtt.conf", "ENCRYPTION", "TLS_ENCRYPTION", "true"},
        {"mqtt.conf", "TLS", "SERVER_CERTIFICATE", "c.crt"},
        {"mqtt.conf", "TLS", "SERVER_KEY", "k.key"},
        {"mqtt.conf", "TLS", "CA_CERTIFICATE", "ca.crt"},
        {"mqtt.conf", "TLS", "LISTEN_ADDRESS", "127.0.0.9"},
        {"mqtt.conf", "DEVICE_AUTHENTICATION", "AUTHENTICATION", "custom"},
        {"mqtt.conf", "DEVICE_AUTHENTICATION", "CUSTOM_AUTHENTICATION_FILEPATH", "auth.py"},
        {"mqtt.conf", "MQTT5", "SESSION_EXPIRY_INTERVAL", "101"},
        {"mqtt.conf", "MQTT5", "SERVER_RECEIVE_MAXIMUM", "102"},
        {"mqtt.conf", "MQTT5", "MAXIMUM_QOS", "1"},
        {"mqtt.conf", "MQTT5", "SERVER_MAXIMUM_PACKET_SIZE", "103"},
        {"mqtt.conf", "MQTT5", "SERVER_TOPIC_ALIAS_MAXIMUM", "104"},
        {"mqtt.conf", "MQTT5", "SERVER_KEEP_ALIVE", "105"},
        {"mqtt.conf", "MQTT5", "RETAIN_AVAILABLE", "0"},
        {"mqtt.conf", "MQTT5", "WILDCARD_SUBSCRIPTION_AVAILABLE", "0"},
        {"mqtt.conf", "MQTT5", "SUBSCRIPTION_IDENTIFIERS_AVAILABLE", "0"},
        {"mqtt.conf", "MQTT5", "SHARED_SUBSCRIPTION_AVAILABLE", "0"},
        {"application.conf", "UI", "WEB_USERNAME", "ui-user"},
        {"application.conf", "UI", "WEB_PASSWORD", "ui-pass"},
        {"application.conf", "UI", "WEB_AUTHENTICATION", "keycloak"},
        {"application.conf", "UI", "UI_HTTP_PORT", "8180"},
        {"application.conf", "UI", "UI_WEBSOCKET_PORT", "8181"},
        {"application.conf", "UI", "COOKIE_SECRET", "cookie"},
        {"keycloak.conf", "KEYCLOAK", "KEYCLOAK_SERVER", "https://kc"},
        {"keycloak.conf", "KEYCLOAK", "KEYCLOAK_CLIENT_SECRET", "secret"},
        {"keycloak.conf", "KEYCLOAK", "KEYCLOAK_ROLES_ALLOWED", "admin, ops"},
        {"keycloak.conf", "KEYCLOAK", "KEYCLOAK_LOGOUT_URL", "https://kc/out"},
        {"datastore.conf", "RELATIONAL_PERSISTENCE", "RELATIONAL_PERSISTENCE_ENABLED", "false"},
        {"datastore.conf", "PAYLOAD_TO_DB", "PAYLOAD_TO_DB", "false"},
        {"datastore.conf", "CUSTOM_HOOKS", "DATA_INTEGRATION", "true"},
        {"datastore.conf", "CONFIG", "DB_SERVER", "POSTGRES"},
        {"datastore.conf", "CONFIG", "SECURE_MQTT_PASSWORD", "false"},
        {"datastore.conf", "SQLITE", "SQLITE_DB", "other.db"},
        {"datastore.conf", "MYSQL", "DBHOST", "my-host"},
        {"datastore.conf", "MYSQL", "DBPORT", "3307"},
        {"datastore.conf", "MYSQL", "MYSQL_DB", "my-db"},
        {"datastore.conf", "MYSQL", "MYSQL_USER", "my-user"},
        {"datastore.conf", "MYSQL", "MYSQL_PASSWORD", "my-pass"},
        {"datastore.conf", "MSSQL", "DRIVER", "ms-driver"},
        {"datastore.conf", "MSSQL", "SERVER_NAME", "ms-host"},
        {"datastore.conf", "MSSQL", "DBPORT", "1434"},
        {"datastore.conf", "MSSQL", "MSSQL_DB", "ms-db"},
        {"datastore.conf", "MSSQL", "MSSQL_USER", "ms-user"},
        {"datastore.conf", "MSSQL", "MSSQL_PASSWORD", "ms-pass"},
        {"datastore.conf", "POSTGRES", "PSQLHOST", "pg-host"},
        {"datastore.conf", "POSTGRES", "PSQLPORT", "5433"},
        {"datastore.conf", "POSTGRES", "PSQL_DB", "pg-db"},
        {"datastore.conf", "POSTGRES", "PSQL_USER", "pg-user"},
        {"datastore.conf", "POSTGRES", "PSQL_PASSWORD", "pg-pass"},
    };
    // SetUp does not load keycloak.conf, so the shipped text is added here and the four keycloak
    // flips edit it rather than an empty file.
    files["keycloak.conf"] = testfiles::read(std::string(LUMORA_DEFAULT_CONF) + "/keycloak.conf");
    for (const auto& [file, section, key, value] : flips) edit(file, section, key, value);
    ConfRun r = run();
    ASSERT_TRUE(r.ok) << r.log;
    // Every member must now hold its flipped text. With TLS on, the ports and listen address come
    // from the TLS section, which is why LISTEN_ADDRESS is flipped there and the ports show the
    // TLS section's shipped 8883 and 8084.
    expect_members(gv::settings(), &Member::flipped);
}

// One change to the default files, and what it must give.
struct Case {
    // Also the gtest parameter name, so it must be a unique valid identifier.
    const char* name;
    // Edits the fixture's file map before run().
    std::function<void(ReadConf&)> change;
    // Expected return value of read_conf.
    bool ok;
    // Further checks on the globals and captured output; they run whatever read_conf returned.
    std::function<void(const ConfRun&)> check;
};
// Prints only the name, since the std::function members have no readable form in gtest's messages.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// Built once; each row changes the shipped files from the same starting point. Rows with an empty
// change, like ClearSessionUpperCaseDefaultIsOne, check what the shipped text itself gives, while
// lower-case "default" and the flip "OTHER" both give clear_session_support 0.
const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        {"ListenAddressInItsUsualFormFromTheSectionInUse",
         [](ReadConf& t) {
             // Padding is trimmed and the IPv6 address is held in its usual short form, "::1".
             t.edit("mqtt.conf", "NON_TLS", "LISTEN_ADDRESS", " ::0:1 ");
             // With TLS off only NON_TLS's LISTEN_ADDRESS is read, so this non-address cannot make
             // the read fail.
             t.edit("mqtt.conf", "TLS", "LISTEN_ADDRESS", "not read with TLS off");
         },
         true, [](const ConfRun&) { EXPECT_EQ(gv::settings().listen_address, "::1"); }},
        {"ListenAddressThatIsNoAddressFails",
         [](ReadConf& t) { t.edit("mqtt.conf", "NON_TLS", "LISTEN_ADDRESS", "localhost"); }, false,
         [](const ConfRun& r) {
             // The error quotes the value and names the key in lower case together with its
             // section.
             EXPECT_NE(r.log.find("Not an IP address: 'localhost' (key 'listen_address' in "
                                  "section 'NON_TLS')"),
                       std::string::npos)
                 << r.log;
         }},
        {"ClusterListenAddressMustIncludeTheNodeAddress",
         [](ReadConf& t) {
             t.edit("mqtt.conf", "CLUSTERING_SETUP", "CLUSTERING", "true");
             t.edit("mqtt.conf", "CLUSTERING_SETUP", "BROKER_NODE_IP", "127.0.0.1");
             t.edit("mqtt.conf", "NON_TLS", "LISTEN_ADDRESS", "127.0.0.2");
         },
         false,
         [](const ConfRun& r) {
             const std::string line =
                 "LISTEN_ADDRESS 127.0.0.2 (section NON_TLS) does not include BROKER_NODE_IP "
                 "127.0.0.1";
             // The same line goes to stdout and to the log.
             EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
             EXPECT_NE(r.log.find(line), std::string::npos) << r.log;
         }},
        {"ClusterListenAddressOfEveryInterfaceIncludesTheNodeAddress",
         [](ReadConf& t) {
             t.edit("mqtt.conf", "CLUSTERING_SETUP", "CLUSTERING", "true");
             t.edit("mqtt.conf", "CLUSTERING_SETUP", "BROKER_NODE_IP", "10.1.2.3");
             t.edit("mqtt.conf", "NON_TLS", "LISTEN_ADDRESS", "0.0.0.0");
         },
         true, [](const ConfRun&) { EXPECT_EQ(gv::settings().listen_address, "0.0.0.0"); }},
        {"ClearSessionLowerCaseDefaultIsZero",
         [](ReadConf& t) { t.edit("mqtt.conf", "MQTT", "CLEAR_SESSION", "default"); }, true,
         [](const ConfRun&) { EXPECT_EQ(gv::settings().clear_session_support, 0); }},
        {"ClearSessionUpperCaseDefaultIsOne", [](ReadConf&) {}, true,
         [](const ConfRun&) { EXPECT_EQ(gv::settings().clear_session_support, 1); }},
        {"AuthenticationEnabledIsDefaultMode",
         [](ReadConf& t) {
             // Mixed-case "Enabled" selects default authentication, type 1.
             t.edit("mqtt.conf", "DEVICE_AUTHENTICATION", "AUTHENTICATION", "Enabled");
         },
         true,
         [](const ConfRun& r) {
             EXPECT_EQ(gv::settings().authentication_type, 1);
             EXPECT_NE(r.out.find(" - Default Authentication Enabled\n"), std::string::npos);
         }},
        {"AuthenticationYesIsDisabled",
         [](ReadConf& t) { t.edit("mqtt.conf", "DEVICE_AUTHENTICATION", "AUTHENTICATION", "yes"); },
         true,
         [](const ConfRun& r) {
             // "yes", which parse_boolean reads as true, gives disabled here, so AUTHENTICATION is
             // matched as a mode word, not parsed as a boolean.
             EXPECT_EQ(gv::settings().authentication_type, 0);
             EXPECT_NE(r.out.find(" - Authentication Disabled\n"), std::string::npos);
         }},
        {"AuthenticationCustom",
         [](ReadConf& t) {
             // Upper-case "CUSTOM" gives type 2 just as lower-case "custom" does in the flips.
             t.edit("mqtt.conf", "DEVICE_AUTHENTICATION", "AUTHENTICATION", "CUSTOM");
         },
         true,
         [](const ConfRun& r) {
             EXPECT_EQ(gv::settings().authentication_type, 2);
             EXPECT_NE(r.out.find(" - Custom Authentication Enabled\n"), std::string::npos);
         }},
        {"DataLimitLoggedInKilobytesHeldInBytes",
         [](ReadConf& t) {
             auto& c = t;
             // "on" counts as true; DATA_INTERVAL is left at its shipped text.
             c.edit("mqtt.conf", "LIMITS", "DATA_RATE_LIMIT", "on");
             c.edit("mqtt.conf", "LIMITS", "DATA_PER_INTERVAL", "10");
         },
         true,
         [](const ConfRun& r) {
             // 10 KB is held in bytes, 10 * 1024 = 10240, and the interval 60 is the shipped
             // DATA_INTERVAL, read because the limit is on.
             EXPECT_EQ(gv::settings().data_limit, 10240);
             EXPECT_EQ(gv::settings().data_interval, 60);
             // The log line shows the kilobyte figure as typed, not the converted bytes.
             EXPECT_NE(r.log.find(":INFO] Data Rate Limit: 10 KB every 60 second(s)\n"),
                       std::string::npos)
                 << r.log;
         }},
        {"DataLimitTextLoggedBeforeItFailsConversion",
         [](ReadConf& t) {
             auto& c = t;
             c.edit("mqtt.conf", "LIMITS", "DATA_RATE_LIMIT", "TRUE");
             c.edit("mqtt.conf", "LIMITS", "DATA_PER_INTERVAL", "ten");
         },
         false,
         [](const ConfRun& r) {
             // The info line is built from the raw text before conversion, so "ten" appears in it
             // and again, quoted, in the conversion error.
             EXPECT_NE(r.log.find("Data Rate Limit: ten KB every 60 second(s)"), std::string::npos);
             EXPECT_NE(r.log.find("'ten'"), std::string::npos) << r.log;
         }},
        {"LimitsOffLeaveIntervalsUnreadAndZero",
         [](ReadConf& t) {
             auto& c = t;
             c.drop("mqtt.conf", "LIMITS", "MESSAGE_INTERVAL");
             // With both limits off the interval keys are not read, so removing them is no
             // failure.
             c.drop("mqtt.conf", "LIMITS", "DATA_INTERVAL");
         },
         true,
         [](const ConfRun& r) {
             // Limits that are off keep zero in every field even though the shipped text has
             // values for them; PublishLimitOnLogsItsLine shows the 1000 that the text gives once
             // enabled.
             EXPECT_EQ(gv::settings().publish_interval, 0);
             EXPECT_EQ(gv::settings().publish_limit, 0);
             EXPECT_EQ(gv::settings().data_limit, 0);
             // No Publish Count line is logged while the limit is off.
             EXPECT_EQ(r.log.find("Publish Count"), std::string::npos);
         }},
        {"PublishLimitOnLogsItsLine",
         [](ReadConf& t) { t.edit("mqtt.conf", "LIMITS", "MESSAGE_RATE_LIMIT", "Yes"); }, true,
         [](const ConfRun& r) {
             // "Yes" enables it, and the unedited shipped count and interval give 1000 messages
             // per 1 hour in the log line.
             EXPECT_EQ(gv::settings().publish_limit, 1000);
             EXPECT_NE(r.log.find(":INFO] Publish Count Limited for each device: 1000 messages "
                                  "every 1 hour(s)\n"),
                       std::string::npos);
         }},
        {"PublishLimitOnRequiresInterval",
         [](ReadConf& t) {
             auto& c = t;
             c.edit("mqtt.conf", "LIMITS", "MESSAGE_RATE_LIMIT", "1");
             // Limit on without its interval fails, and the error names the missing key in lower
             // case.
             c.drop("mqtt.conf", "LIMITS", "MESSAGE_INTERVAL");
         },
         false,
         [](const ConfRun& r) {
             EXPECT_NE(r.log.find("message_interval"), std::string::npos) << r.log;
         }},
        {"PublishIntervalBelowOneHourIsRefused",
         [](ReadConf& t) {
             auto& c = t;
             c.edit("mqtt.conf", "LIMITS", "MESSAGE_RATE_LIMIT", "1");
             c.edit("mqtt.conf", "LIMITS", "MESSAGE_INTERVAL", "0");
         },
         false,
         [](const ConfRun& r) {
             // An interval of 0 is refused with a message quoting the raw text.
             EXPECT_NE(r.log.find("Publish interval below 1 hour: '0'"), std::string::npos)
                 << r.log;
         }},
        {"SysTopicWithoutIntervalFallsBackSilently",
         [](ReadConf& t) {
             auto& c = t;
             c.edit("mqtt.conf", "SYS_TOPIC", "SYSTOPIC", "true");
             c.drop("mqtt.conf", "SYS_TOPIC", "SYSTOPIC_INTERVAL");
         },
         true,
         [](const ConfRun& r) {
             // Neither key takes effect: the switch stays off and the timer keeps 60, with no
             // error logged and the read still succeeding.
             EXPECT_FALSE(gv::settings().systopic_enabled);
             EXPECT_EQ(gv::settings().systopic_timer, 60);
             EXPECT_EQ(count(r.log, ":ERROR]"), 0);
         }},
        {"SysTopicBothGiven",
         [](ReadConf& t) {
             auto& c = t;
             c.edit("mqtt.conf", "SYS_TOPIC", "SYSTOPIC", "true");
             // parse_whole accepts a leading plus, so "+15" gives 15.
             c.edit("mqtt.conf", "SYS_TOPIC", "SYSTOPIC_INTERVAL", "+15");
         },
         true,
         [](const ConfRun&) {
             EXPECT_TRUE(gv::settings().systopic_enabled);
             EXPECT_EQ(gv::settings().systopic_timer, 15);
         }},
        {"MetricMalformedIsFalse",
         [](ReadConf& t) { t.edit("mqtt.conf", "METRIC", "METRIC", "sometimes"); }, true,
         [](const ConfRun& r) {
             // Unlike TOPIC_ACL, where "maybe" fails the read, an unreadable METRIC is simply
             // false with no error.
             EXPECT_FALSE(gv::settings().metric_enabled);
             EXPECT_EQ(count(r.log, ":ERROR]"), 0);
         }},
        {"TlsOnNeedsNoNonTlsSection",
         [](ReadConf& t) {
             auto& c = t;
             c.edit("mqtt.conf", "ENCRYPTION", "TLS_ENCRYPTION", "true");
             // Dropping NON_TLS whole is allowed once TLS is on, since only the section in use is
             // read.
             c.drop("mqtt.conf", "NON_TLS");
         },
         true,
         [](const ConfRun& r) {
             // Ports now come from the TLS section, 8883 and 8084 as shipped.
             EXPECT_EQ(gv::settings().portno, 8883);
             EXPECT_EQ(gv::settings().wsport, 8084);
             EXPECT_TRUE(gv::settings().tls_enabled);
             const auto tls = r.out.find(" - TLS Enabled\n");
             EXPECT_NE(tls, std::string::npos);
             // The TLS banner line is printed before the authentication line.
             EXPECT_LT(tls, r.out.find("Authentication Disabled"));
             EXPECT_NE(r.log.find(":INFO] TLS Enabled\n"), std::string::npos);
         }},
        {"TlsOffNeedsNoTlsSectionAndKeepsCertificatePaths",
         [](ReadConf& t) { t.drop("mqtt.conf", "TLS"); }, true,
         [](const ConfRun&) {
             // With the TLS section gone and TLS off the paths keep the values held before
             // reading, which equal the shipped ones.
             EXPECT_EQ(gv::settings().Certificate, "./../Certificate/server/server.crt");
             EXPECT_EQ(gv::settings().Key, "./../Certificate/server/server.key");
             EXPECT_EQ(gv::settings().CertAuth, "./../Certificate/root/root.crt");
         }},
        {"MalformedBooleanStopsTheReadingThere",
         [](ReadConf& t) { t.edit("mqtt.conf", "ACL", "TOPIC_ACL", "maybe"); }, false,
         [](const ConfRun& r) {
             // The error is logged with a bracketed prefix and the quoted value, and reading stops
             // there: the authentication banner, printed later, never appears.
             EXPECT_NE(r.log.find(":ERROR] ["), std::string::npos);
             EXPECT_NE(r.log.find("'maybe'"), std::string::npos) << r.log;
             EXPECT_EQ(r.out.find("Authentication"), std::string::npos);
         }},
        {"WholeNumberWithFractionIsMalformed",
         [](ReadConf& t) { t.edit("mqtt.conf", "NON_TLS", "TCP_PORT", "1883.0"); }, false,
         [](const ConfRun& r) { EXPECT_NE(r.log.find("'1883.0'"), std::string::npos); }},
        {"MissingMqtt5KeyFails", [](ReadConf& t) { t.drop("mqtt.conf", "MQTT5", "MAXIMUM_QOS"); },
         false,
         [](const ConfRun& r) {
             // MAXIMUM_QOS is required and the error names it in lower case; MQTT5 is read after
             // DEVICE_AUTHENTICATION.
             EXPECT_NE(r.log.find("maximum_qos"), std::string::npos);
             EXPECT_NE(r.out.find("Authentication Disabled"), std::string::npos);  // printed before
         }},
        {"MissingMqttFileFails", [](ReadConf& t) { t.files.erase("mqtt.conf"); }, false,
         [](const ConfRun& r) {
             // Without mqtt.conf the first section read, ACL, is missing, and the error names it.
             EXPECT_NE(r.log.find("No section: 'ACL'"), std::string::npos) << r.log;
         }},
        {"MissingMysqlSectionFailsWhateverTheBackEnd",
         [](ReadConf& t) {
             auto& c = t;
             c.drop("datastore.conf", "MYSQL");
             // MYSQL is required even with persistence off and SQLite as the back end; the failure
             // comes after the persistence banner line.
             c.edit("datastore.conf", "RELATIONAL_PERSISTENCE", "RELATIONAL_PERSISTENCE_ENABLED",
                    "false");
         },
         false,
         [](const ConfRun& r) {
             EXPECT_NE(r.log.find("'MYSQL'"), std::string::npos);
             EXPECT_NE(r.out.find(" - Persistence Disabled\n"), std::string::npos);
         }},
        {"MalformedMssqlPortFails",
         [](ReadConf& t) { t.edit("datastore.conf", "MSSQL", "DBPORT", "x1433"); }, false,
         [](const ConfRun& r) { EXPECT_NE(r.log.find("'x1433'"), std::string::npos); }},
        {"MissingSqliteSectionFallsBackWithOneError",
         [](ReadConf& t) { t.drop("datastore.conf", "SQLITE"); }, true,
         [](const ConfRun& r) {
             // Unlike MYSQL, a missing SQLITE section is no failure: sqlite_db takes its built-in
             // value and exactly one error is logged.
             EXPECT_EQ(gv::settings().sqlite_db, "qaurnvale");
             EXPECT_EQ(count(r.log, ":ERROR]"), 1) << r.log;
         }},
        {"OnePostgresKeyMissingResetsTheWholeGroup",
         [](ReadConf& t) {
             auto& c = t;
             c.edit("datastore.conf", "POSTGRES", "PSQLHOST", "db.example");
             // Removing one POSTGRES key discards the whole group, the edited host included.
             c.drop("datastore.conf", "POSTGRES", "PSQL_PASSWORD");
         },
         true,
         [](const ConfRun& r) {
             EXPECT_EQ(gv::settings().psql_host, "127.0.0.1");
             EXPECT_EQ(gv::settings().psql_port, 5432);
             EXPECT_EQ(gv::settings().psql_db, "quarnvale");
             EXPECT_EQ(gv::settings().psql_user, "");
             EXPECT_EQ(gv::settings().psql_password, "");
             EXPECT_EQ(count(r.log, ":ERROR]"), 1);
         }},
        {"DataIntegrationPointsAtCustomStore",
         [](ReadConf& t) { t.edit("datastore.conf", "CUSTOM_HOOKS", "DATA_INTEGRATION", "ON"); },
         true,
         [](const ConfRun&) {
             // "ON" is a true boolean here and turns DATA_INTEGRATION into a path under
             // ./../extensions; only that prefix is checked.
             ASSERT_TRUE(gv::settings().custom_hooks.DATA_INTEGRATION.has_value());
             EXPECT_NE(
                 gv::settings().custom_hooks.DATA_INTEGRATION->find("./../extensions/custom_store"),
                 std::string::npos);
         }},
        {"WebAuthenticationMissingIsDefault",
         [](ReadConf& t) { t.drop("application.conf", "UI", "WEB_AUTHENTICATION"); }, true,
         [](const ConfRun&) { EXPECT_EQ(gv::settings().web_authentication, "default"); }},
        {"WebAuthenticationIsLowerCased",
         [](ReadConf& t) { t.edit("application.conf", "UI", "WEB_AUTHENTICATION", "Disabled"); },
         true, [](const ConfRun&) { EXPECT_EQ(gv::settings().web_authentication, "disabled"); }},
        {"KeycloakWithoutFileIsNoFailure",
         [](ReadConf& t) { t.edit("application.conf", "UI", "WEB_AUTHENTICATION", "KeyCloak"); },
         true,
         [](const ConfRun& r) {
             // "KeyCloak" is lower-cased; with no keycloak.conf the keycloak fields stay absent
             // and no error is logged.
             EXPECT_EQ(gv::settings().web_authentication, "keycloak");
             EXPECT_FALSE(gv::settings().keycloak_server.has_value());
             EXPECT_FALSE(gv::settings().keycloak_logout_url.has_value());
             EXPECT_EQ(count(r.log, ":ERROR]"), 0);
         }},
        {"KeycloakServerWithoutLogoutUrlFailsAfterReadingTheRest",
         [](ReadConf& t) {
             auto& c = t;
             c.edit("application.conf", "UI", "WEB_AUTHENTICATION", "keycloak");
             c.edit("datastore.conf", "RELATIONAL_PERSISTENCE", "RELATIONAL_PERSISTENCE_ENABLED",
                    "no");
             // This keycloak.conf has a server but no KEYCLOAK_LOGOUT_URL.
             c.files["keycloak.conf"] =
                 "[KEYCLOAK]\nKEYCLOAK_SERVER = https://kc.example\nKEYCOAK_REALM = r\n"
                 "KEYCLOAK_CLIENT_ID = c\nKEYCLOAK_CLIENT_SECRET = s\n"
                 "KEYCLOAK_REDIRECT_URI = http://x/cb\nKEYCLOAK_ROLES_ALLOWED = a\n";
         },
         false,
         [](const ConfRun& r) {
             // The read fails with this message, yet the rest is still read: the persistence
             // banner is printed, the server and UI port are held, and the logout URL stays
             // absent.
             EXPECT_NE(r.log.find("Missing Keycloak related configurations. Ignore this error if "
                                  "Keycloak based authentication is not required"),
                       std::string::npos);
             EXPECT_NE(r.out.find(" - Persistence Disabled\n"), std::string::npos);
             EXPECT_EQ(gv::settings().keycloak_server.value_or(""), "https://kc.example");
             EXPECT_FALSE(gv::settings().keycloak_logout_url.has_value());
             EXPECT_EQ(gv::settings().ui_http_port, 8080);
         }},
        {"KeycloakEmptyServerWithMissingKeysIsNoFailure",
         [](ReadConf& t) {
             auto& c = t;
             c.edit("application.conf", "UI", "WEB_AUTHENTICATION", "keycloak");
             // An empty KEYCLOAK_SERVER lets the other keys be missing, and the server is held as
             // an empty string rather than absent.
             c.files["keycloak.conf"] = "[KEYCLOAK]\nKEYCLOAK_SERVER =\n";
         },
         true, [](const ConfRun&) { EXPECT_EQ(gv::settings().keycloak_server.value_or("?"), ""); }},
        {"KeycloakRolesSplitAtCommas",
         [](ReadConf& t) {
             auto& c = t;
             c.edit("application.conf", "UI", "WEB_AUTHENTICATION", "keycloak");
             // Three nested set_key calls over the shipped keycloak.conf set the server, the roles
             // and the logout URL.
             c.files["keycloak.conf"] = set_key(
                 set_key(
                     set_key(testfiles::read(std::string(LUMORA_DEFAULT_CONF) + "/keycloak.conf"),
                             "KEYCLOAK", "KEYCLOAK_SERVER", "https://kc"),
                     "KEYCLOAK", "KEYCLOAK_ROLES_ALLOWED", " admin , ops,, view "),
                 "KEYCLOAK", "KEYCLOAK_LOGOUT_URL", "https://kc/logout");
         },
         true,
         [](const ConfRun&) {
             ASSERT_TRUE(gv::settings().keycloak_roles_allowed_lst.has_value());
             // Roles split at each comma and each item is trimmed; the empty item between ",," is
             // kept.
             EXPECT_EQ(*gv::settings().keycloak_roles_allowed_lst,
                       (std::vector<std::string>{"admin", "ops", "", "view"}));
             EXPECT_EQ(gv::settings().keycloak_logout_url.value_or(""), "https://kc/logout");
         }},
        {"SectionInTwoFilesMergesInReadingOrder",
         [](ReadConf& t) {
             auto& c = t;
             // MQTT keys are taken before datastore.conf is read; CONFIG keys after, from the
             // merged section in which the later file wins.
             c.edit("datastore.conf", "MQTT", "CLIENTID_PREFIX", "from-datastore");
             c.edit("mqtt.conf", "CONFIG", "DB_SERVER", "MYSQL");
             c.drop("datastore.conf", "CONFIG", "DB_SERVER");
             // SQLITE_DB is in both files, and datastore.conf's "lumora.db" wins because that file
             // is read later.
             c.edit("mqtt.conf", "SQLITE", "SQLITE_DB", "from-mqtt.db");
         },
         true,
         [](const ConfRun&) {
             EXPECT_EQ(gv::settings().clientid_prefix, "lumora-");
             // DB_SERVER now exists only in mqtt.conf's CONFIG section and is still found in the
             // merged section.
             EXPECT_EQ(gv::settings().db_server, "MYSQL");
             EXPECT_EQ(gv::settings().sqlite_db, "lumora.db");
         }},
        {"DuplicateSectionInOneFileFails",
         [](ReadConf& t) {
             auto& f = t.files["mqtt.conf"];
             // A second [ACL] header in the same file fails even with no keys under it.
             f += "[ACL]\n";
         },
         false,
         [](const ConfRun& r) {
             EXPECT_NE(r.log.find("section 'ACL' already exists"), std::string::npos) << r.log;
         }},
        {"DuplicateKeyInOneSectionFails",
         [](ReadConf& t) { t.edit("datastore.conf", "CONFIG", "Db_Server", "MYSQL"); }, false,
         [](const ConfRun& r) {
             // Keys compare without case: "Db_Server" clashes with the shipped DB_SERVER, and the
             // error names it lower-cased.
             EXPECT_NE(r.log.find("key 'db_server' already exists"), std::string::npos) << r.log;
         }},
        {"ColonSeparatorCaseInsensitiveKeysAndPercent",
         [](ReadConf& t) {
             auto& c = t;
             c.drop("mqtt.conf", "NON_TLS");
             // Appends a NON_TLS section with ';' and indented '#' comments, a ':' separator with
             // and without spaces, and lower- and mixed-case keys.
             c.files["mqtt.conf"] +=
                 "; comment\n[NON_TLS]\n  # indented comment\ntcp_port:1999\nWs_Port : 2000\n";
             // '%(b)s' is not interpolated and the '=' inside the value is kept.
             c.edit("mqtt.conf", "MQTT", "CLIENTID_PREFIX", "a%(b)s=c");
         },
         true,
         [](const ConfRun&) {
             EXPECT_EQ(gv::settings().portno, 1999);
             EXPECT_EQ(gv::settings().wsport, 2000);
             EXPECT_EQ(gv::settings().clientid_prefix, "a%(b)s=c");
         }},
        {"SectionNamesAreCaseSensitive",
         [](ReadConf& t) {
             auto& f = t.files["mqtt.conf"];
             // Renames the ACL section to lower case; the read still wants "ACL" and fails.
             f = remove_key(f, "ACL") + "[acl]\nTOPIC_ACL = true\n";
         },
         false,
         [](const ConfRun& r) { EXPECT_NE(r.log.find("No section: 'ACL'"), std::string::npos); }},
        {"CookieSecretIsRead",
         [](ReadConf& t) { t.edit("application.conf", "UI", "COOKIE_SECRET", "abc123"); }, true,
         [](const ConfRun&) { EXPECT_EQ(gv::settings().cookie_secret, "abc123"); }},
    };
    return table;
}

// Combines the file-editing fixture with a Case parameter.
class ReadConfTable : public ReadConf, public ::testing::WithParamInterface<Case> {};

TEST_P(ReadConfTable, GivesItsResult) {
    const Case& c = GetParam();
    // The change runs after SetUp has loaded the shipped files, so each case starts from them.
    c.change(*this);
    ConfRun r = run();
    // EXPECT rather than ASSERT, so check still runs and reports when the outcome differs.
    EXPECT_EQ(r.ok, c.ok) << r.log;
    c.check(r);
}

// ValuesIn takes the static table, and the name generator turns each Case name into the test's
// suffix.
INSTANTIATE_TEST_SUITE_P(Settings, ReadConfTable, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReadConf, SettingsReaderKeepsRawTextsInFileOrder) {
    // Adds a key to the UI section from a later file, with padding and a '%s' that must come back
    // untouched.
    files["datastore.conf"] += "[UI]\nEXTRA_KEY =  raw %s text \n";
    ASSERT_TRUE(run().ok);
    const auto& sections = gv::settings_reader().sections();
    ASSERT_GE(sections.size(), 3u);
    // Sections keep file order with mqtt.conf's first, and keys are stored lower-cased.
    EXPECT_EQ(sections[0].name, "ACL");
    EXPECT_EQ(sections[0].entries.at(0).key, "topic_acl");
    const base::IniReader::Section* ui = gv::settings_reader().section("UI");
    ASSERT_NE(ui, nullptr);
    EXPECT_EQ(ui->entries.front().key, "web_username");
    // The appended key lands after application.conf's UI keys, and its value is only trimmed.
    EXPECT_EQ(ui->entries.back().key, "extra_key");
    EXPECT_EQ(ui->entries.back().value, "raw %s text");
    // LOGGING belongs to the key space too; keycloak.conf never does.
    EXPECT_TRUE(gv::settings_reader().has_section("LOGGING"));
    EXPECT_FALSE(gv::settings_reader().has_section("KEYCLOAK"));
}

TEST(IniReader, RejectsMalformedTextsAndLeavesTheReaderUnchanged) {
    // One case each: a key before any section, a line without separator, an empty key, a key
    // repeated in another case, and a section repeated.
    const char* bad[] = {"key = value\n", "[S]\njust words\n", "[S]\n = v\n", "[S]\na=1\nA=2\n",
                         "[S]\n[T]\n[S]\n"};
    for (const char* text : bad) {
        base::IniReader r;
        // A reader holding one good section, to show that a failed read adds nothing to it.
        r.read_string("[KEEP]\nx = 1\n");
        EXPECT_THROW(r.read_string(text), base::IniReader::ParseError) << text;
        ASSERT_EQ(r.sections().size(), 1u) << text;
        // Lookup by "X" finds key "x", so keys match without case.
        EXPECT_EQ(r.get("KEEP", "X").value_or(""), "1");
    }
}

TEST(IniReader, LaterTextAddsToAndOverridesASection) {
    base::IniReader r;
    r.read_string("[S]\na = 1\nb = 2\n");
    // The second text adds T after S and updates S: b keeps its place with the new value, and c
    // goes at the end.
    r.read_string("[T]\nz=0\n[S]\nb = 3\nc = 4\n");
    ASSERT_EQ(r.sections().size(), 2u);
    const auto& s = r.sections()[0].entries;
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[1].key, "b");
    EXPECT_EQ(s[1].value, "3");
    EXPECT_EQ(s[2].key, "c");
    EXPECT_EQ(r.get("S", "A").value_or(""), "1");
    // Section names are matched with case, so "s" finds nothing.
    EXPECT_FALSE(r.get("s", "a").has_value());
    // A missing file gives false instead of throwing.
    EXPECT_FALSE(r.read_file("/nonexistent/lumora.conf"));
}

TEST(Conversions, BooleansAndWholeNumbers) {
    for (const char* t : {"1", "yes", "TRUE", "On"})
        EXPECT_EQ(base::ini::parse_boolean(t), true) << t;
    for (const char* t : {"0", "No", "false", "OFF"})
        EXPECT_EQ(base::ini::parse_boolean(t), false) << t;
    // Only 1/0 and these word pairs count; "", "2", "y" and "enabled" give no value.
    for (const char* t : {"", "2", "y", "enabled"}) EXPECT_FALSE(base::ini::parse_boolean(t)) << t;
    EXPECT_EQ(base::ini::parse_whole("-12"), -12);
    EXPECT_EQ(base::ini::parse_whole("+7"), 7);
    // A lone sign, a fraction, hex, an inner space and a 20-digit number beyond 64 bits all give
    // no value.
    for (const char* t : {"", "+", "1.5", "0x10", "1 2", "99999999999999999999"})
        EXPECT_FALSE(base::ini::parse_whole(t)) << t;
}

}  // namespace

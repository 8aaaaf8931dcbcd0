#pragma once
// The console queries: the operations through which the web console, the REST API and the
// rule engine's timer jobs read and change the stored data.
//
// One implementation (Queries) serves all four back ends. It leases a connection for each
// operation from the datastore's Store (datastore/store.h), which lends it by the back end's
// rules; a Backend gives it what differs between the back ends: the SQL pieces of its dialect
// and the few behaviours that differ (ui_sqlite.cpp, ui_mysql.cpp, ui_psql.cpp, ui_mssql.cpp).
// Everything else (result shapes, pages, hidden built-in rows, reason names, failure logging,
// number parsing) is written once.
//
// Results
//   - A console read returns the JSON text of an object whose members come in a fixed order,
//     the order the console shows them in. Every such object is built with `status` "Failed"
//     and its initial members first; `status` becomes "Success" only when the operation ran to
//     its end, so a failed answer keeps the same member order and whatever was gathered.
//     Texts from the database that are not valid UTF-8 are written with the replacement
//     character; writing the answer never throws.
//   - Paged lists hold at most 10 rows from the caller's row offset; their page member is the
//     number of matching rows divided by 10, rounded up (0 rows: 0 pages).
//   - The two API pseudo-clients (client numbers 1 and 2) are left out of device lists,
//     device counts and dashboard figures.
//
// Failures never leave an operation: each is logged at ERROR and answered with the
// operation's failure result. The connection is given back on every path (a pool connection
// rolled back), so a failure leaves nothing behind for the next call. Writes wait for their
// outcome on every back end: a write the database refuses answers the operation's failure.
//
// Values from callers enter statements only as bound parameters. Search texts are matched
// literally except for `%` and `_`, which keep their LIKE meaning.
//
// Threads: the console's HTTP thread and the timer jobs' thread may call at the same time;
// each operation leases its own connection (or the back end's shared one under its lock).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datastore/db.h"
#include "datastore/store.h"

namespace console_queries {

class Backend;

// One device of a device list. `broker_ip` is the node the client's row was stored by (the
// timer rules of a cluster publish only to clients of their own node); it is not part of the
// console's answer.
struct DeviceEntry {
    std::string device;  // device name
    std::int64_t connect_status = 0;
    std::string ip;
    std::int64_t time = 0;
    std::string client_id;
    std::int64_t clean_session = 0;
    std::int64_t version = 0;
    std::string broker_ip;
};

struct DeviceList {
    std::string status = "Failed";
    std::int64_t page = 1;  // number of pages
    std::vector<DeviceEntry> devices;
};

// One console login: the user name and its stored password (which never leaves the server).
struct LoginPair {
    std::string username;
    std::string password;
};

// What the running process fixes about the console (from the settings).
struct Options {
    // Dashboard buckets of the 30-minute dashboard: 6, or 12 with METRIC.
    int range_time = 6;
    // The console login mode ("default", "keycloak", "disabled"): only "default" has login rows
    // that a password change may touch.
    std::string web_authentication = "default";
    // The most rows one widget export answers (it runs on the console's one thread).
    std::int64_t export_rows = 100000;
};

// A whole decimal number: an optional '-' and digits only, nothing around them, within range.
std::optional<std::int64_t> whole_number(std::string_view text);

// The name of an MQTT 5 DISCONNECT reason code, or nullopt for a code that is none of the 29.
std::optional<std::string_view> reason_name(std::int64_t code);

// `text` made safe for a LIKE pattern with the escape character '!' (the statements say
// ESCAPE '!'): the escape character itself, and on SQL Server '[', match literally, while '%'
// and '_' keep their meaning.
std::string like_escaped(datastore::db::Dialect d, std::string_view text);

// A client-id pattern list as stored: a JSON array with ", " between the items, every
// character outside printable ASCII written as \uXXXX in lower-case hex (a surrogate pair above
// U+FFFF; a byte that is not UTF-8 as \ufffd), ["*"] for nullopt.
std::string pattern_list_text(const std::optional<std::vector<std::string>>& patterns);

class Queries {
public:
    Queries(std::unique_ptr<Backend> backend, std::shared_ptr<datastore::Store> store,
            Options options);
    ~Queries();
    Queries(const Queries&) = delete;
    Queries& operator=(const Queries&) = delete;

    // The unit name of the back end ("ui_sqlite", "ui_mysql", "ui_psql", "ui_mssql").
    const char* name() const;

    // ---- devices ----
    // status "all", "act" or "inact"; search: client ids containing the text; offset: rows.
    DeviceList device_list(const std::string& status, const std::optional<std::string>& search,
                           std::int64_t offset = 0);
    // {status, page, devices[{device, connect_status, ip, time, client_id, clean_session,
    // version}]}
    std::string get_device_list(const std::string& status, const std::optional<std::string>& search,
                                std::int64_t offset = 0);
    // Client number as the request's text (a whole number); a known client id replaces it.
    // {status, device_details{...}, will_details{...}}
    std::string get_device_details(const std::optional<std::string>& client_no,
                                   const std::optional<std::string>& client_id);
    // {status, pages, received_messages[{topic, message, qos, time, properties}]}
    std::string device_received_messages(const std::optional<std::string>& client_no,
                                         const std::optional<std::string>& client_id = {},
                                         std::int64_t offset = 0);
    // {status, pages, sent_messages[...]}: delivered messages only.
    std::string device_sent_messages(const std::optional<std::string>& client_no,
                                     const std::optional<std::string>& client_id = {},
                                     std::int64_t offset = 0);
    // {status, properties{...}[, reason]}
    std::string get_device_properties(const std::optional<std::string>& client_id);
    // {active_subscription[{device_id, device_name, topic, QoS, subscription_id, timestamp}],
    // status}
    std::string getActiveSubscribeTopic(const std::optional<std::string>& client_id);
    // The QoS of the client's subscription to exactly this filter text; 0 without one or on
    // failure.
    int getqos(const std::string& client_id, const std::string& topic);
    // "Success", also for a client id without a row; "Failed" when the database refuses the
    // new name (too long, or a name another device has where names are unique).
    std::string updatedevicename(const std::string& name, const std::string& client_id);

    // ---- topic page (row offsets and counts, not pages) ----
    // `pattern`: the whole LIKE pattern the page sends (`%text%` for a search); empty: every
    // topic. MySQL answers without `status` members, ignores the pattern, and answers nullopt
    // where the others answer "Failed".
    // {status, data[{id, name}], topicCount}
    std::optional<std::string> getTopicList(std::int64_t offset, const std::string& pattern);
    // {status, recvMsgCnt, recvHrMsgCnt}
    std::optional<std::string> getTopicMessageCount(std::int64_t topic_id);
    // selector 2: states 0-2; 1: connected; other: disconnected (0, 1).
    // {status, data[{id, ip, status, time}], count}; a page without rows is a success.
    std::optional<std::string> getTopicPublisher(std::int64_t offset, std::int64_t topic_id,
                                                 std::int64_t selector);
    // {data[...], count}
    std::string getTopicSubscriber(std::int64_t offset, std::int64_t topic_id,
                                   std::int64_t selector);

    // ---- dashboards ----
    // All-time figures of real clients.
    std::string get_dashboard();
    // The last 30 minutes in the dashboard counters' buckets, then `active_sub`, `topic_all`.
    std::string get_last_30_min_dashboard();
    // {active_sub, topic_all, status}
    std::string metric_dashboard();
    // The client ids the device list's "inact" filter lists (real clients not connected);
    // nullopt on failure.
    std::optional<std::vector<std::string>> disconnected_client_ids();
    // {"<n>":[n,n]}: topics that connected clients subscribe to; nullopt on failure.
    std::optional<std::string> getactivetopicscount();

    // ---- error log ----
    // {errors[{error, details, client_id, ip, time}], status, page}
    std::string get_error_log(std::int64_t offset = 0);

    // ---- console login and broker settings ----
    // Every login row; empty on failure (so no login passes).
    std::vector<LoginPair> getLoginCredentials();
    // Changes the password of the login `username` when `current` verifies against its stored
    // password: 1 when changed, else 0 (wrong password, unknown user, empty new password, a
    // login mode without login rows, or a failure).
    int changeLoginPassword(const std::string& username, const std::string& current,
                            const std::string& new_password);
    // Settings rows (name, value) in the database's order; one name or all.
    std::vector<std::pair<std::string, std::string>> get_broker_conf(
        const std::optional<std::string>& name = {});
    // false for an empty name or value, or when the database refuses the value.
    bool set_broker_conf(const std::string& name, const std::string& value);

    // ---- dashboards and widgets ----
    // Ids arrive as the request's texts; one that is not a whole number fails the operation.
    // Names are unique per dashboard (widgets) and overall (dashboards); a clash answers
    // `reason` and writes nothing.
    // {status[, id, name, description, time]} or {status, reason}; `time` in epoch
    // milliseconds with its fraction.
    std::string create_dashboard(const std::string& name, const std::string& description);
    // {status, dashboards[{id, name, time, description}]}
    std::string get_dashboard_list();
    // {status}: its widgets first, then the dashboard; an unknown id is a success.
    std::string delete_dashboard(const std::string& id);
    // {status[, id]} or {status, reason}. A dashboard id that names no dashboard fails.
    std::string create_widget(const std::string& type, const std::string& name,
                              const std::string& device, const std::string& topic,
                              const std::string& key, const std::string& data,
                              const std::string& dashboard_id);
    // {status[, id]} or {status, reason}; `id` is the edited widget's. The widget stays on its
    // dashboard; an unknown id is a success that changes nothing.
    std::string update_widget(const std::string& type, const std::string& name,
                              const std::string& device, const std::string& topic,
                              const std::string& key, const std::string& data,
                              const std::string& widget_id);
    // {status}
    std::string delete_widget(const std::string& id);
    // {status, widget_data{type, name, device, topic, data, id, key}}
    std::string getEditWidget(const std::string& id);
    // The widget maps of a dashboard's widgets / of one widget:
    // {status, widgets, widget_id, widget_extra, widget_position, data, init}; any failure
    // (a widget whose data is not JSON included) answers {"status":"Failed","widgets":[]}.
    std::string get_widget(const std::string& dashboard_id);
    std::string get_single_widget(const std::string& widget_id);

    // ---- widget data ----
    // [{message, time}]: the latest payloads of a device on a topic that read as literals
    // (payload_literal.h), newest first; on failure the entries read so far.
    std::string get_data(const std::string& device, const std::string& topic);
    // {data[client ids], status}
    std::string getDevices();
    // {data[topic names], status}: the topics the device has published.
    std::string getTopics(const std::string& device);
    // {data, status}: what a widget can show of the newest payload: ["message-integer"],
    // ["message-float"], ["message-string"] or the key paths of a map.
    std::string getKeys(const std::string& device, const std::string& topic);
    // {data[rows], status[, truncated]}: the payloads between the local midnight that begins
    // `from` and the one that ends `to` (both YYYY-M-D, bounds included), newest first. `key`
    // is a value kind (the raw payloads) or key paths joined by commas (one member per path,
    // or the raw payload where a path cannot be followed). At most Options::export_rows rows,
    // the newest; when there were more, the answer carries `truncated` true.
    std::string get_widget_data(const std::string& device, const std::string& topic,
                                const std::string& key, const std::string& from,
                                const std::string& to);

    // ---- MQTT credentials ----
    // Passwords arrive in their stored form and are stored unchanged; no answer carries one
    // but get_authfordelete's, which stays inside the server. `patterns`: the client-id
    // patterns (nullopt: the one pattern "*"), stored as pattern_list_text.
    // The inter-broker credential (id 1) is never changed or removed here: an update of its
    // user name, a removal or a read for removal of id 1 answer their refusal and write nothing.
    // {status[, auth_key]} or {status, status-reason}
    std::string add_auth(const std::string& username, const std::string& password,
                         const std::optional<std::vector<std::string>>& patterns = {});
    // Replaces the pattern list (the stored password stays); an unknown user name is a
    // success that changes nothing.
    std::string update_auth(const std::string& username, const std::string& password,
                            const std::optional<std::vector<std::string>>& patterns = {});
    // {status, auth[{username, password: "*****", clients: the stored text, id}]}: every
    // credential but the inter-broker one; `offset` is not used (one list).
    std::string get_auth(std::int64_t offset = 0);
    // {status, auth[{username, password (stored form)}]}
    std::string get_authfordelete(const std::string& auth_id);
    // {status[, status-reason]}; the credential's access rules go with it.
    std::string remove_auth(const std::string& auth_id);

    // ---- topic access rules ----
    // A non-empty client id decides, else the user name; "*" for all (reads only).
    // [{device_id | username, publish_access, publish_topics, subscribe_access,
    // subscribe_topics, timestamp}] with the accesses as "allow"/"deny"; [] on failure.
    std::string getACL(const std::string& client_id, const std::string& username);
    // Sets the one rule of the client or credential (accesses 0 or 1):
    // {"status":"success","reason":"Updated ACL"}; {"status":"failed","reason":"Internal Server
    // Error"} on failure; {"status":"fail","reason":"Internal Error"} for the inter-broker
    // credential, which keeps its rule.
    std::string setACL(const std::string& username, const std::string& client_id,
                       std::int64_t publish_access, const std::string& publish_topics,
                       std::int64_t subscribe_access, const std::string& subscribe_topics);
    // {"status":"success","reason":"Deleted ACL"} (also when there was none), else
    // {"status":"fail","reason":"Internal Error"} (the inter-broker credential included).
    std::string deleteACL(const std::string& client_id, const std::string& username);
    // [client ids] of the real clients without a rule of their own; [] on failure.
    std::string GetDeviceListWithoutACL();

    // ---- rules ----
    // Stores a rule as given (the handler has checked it: rules/rule_check.h); `rule_type` a
    // whole number. {rules[{id, condition, action, ruleType}], status[, id]} with the texts
    // as given and the id of this insert; {rules:[], status:"Failed"} when nothing was stored.
    // SQLite's answer has no top-level `id`.
    std::string create_rule(const std::string& condition, const std::string& action,
                            const std::string& rule_type);
    // {pages, rules[{id, condition, action, ruleType}], status}: 10 rules from the row offset,
    // in id order, condition and action parsed (a row that is not JSON fails the page there).
    std::string get_rules(std::int64_t offset = 0);
    // {status[, id]}: `id` the text as given; an id that names no rule is a success.
    std::string delete_rule(const std::string& rule_id);

    // ---- REST reads: plain data maps, nullopt on failure ----
    // client_status "active", "inactive" or "all" (exactly; any other text: {}).
    // {active, inactive, all}, each as the status asks.
    std::optional<std::string> get_clients_count(const std::string& client_status);
    // {active[client ids], inactive[client ids]}
    std::optional<std::string> get_clients(const std::string& client_status);
    // {clientid, mqtt_version, status, status_timestamp, ip, keep_alive, then clear_start
    // [, session_expiry_interval] (MQTT 5) or clean_session}; {} for an unknown client id.
    std::optional<std::string> get_client_info(const std::string& clientid);
    // {<client id>: {last_will: {topic, message, qos, retain[, properties]}}}; every client's
    // for an absent or empty client id.
    std::optional<std::string> get_client_will(const std::optional<std::string>& clientid);
    // {<client id>: {subscriptions: [{filter, qos[, subscription_options]}]}}
    std::optional<std::string> get_client_subscriptions(const std::optional<std::string>& clientid);
    // {events: [{client, topic, event, timestamp[, properties]}]}: the newest `limit` messages
    // received from clients (or of one client, on one topic). A negative limit fails.
    std::optional<std::string> get_recent_events(const std::optional<std::string>& clientid,
                                                 const std::optional<std::string>& topic,
                                                 std::int64_t limit);
    // {commands: [...]}: the same for messages sent to clients, in every status.
    std::optional<std::string> get_recent_commands(const std::optional<std::string>& clientid,
                                                   const std::optional<std::string>& topic,
                                                   std::int64_t limit);

private:
    std::unique_ptr<Backend> backend_;
    std::shared_ptr<datastore::Store> store_;
    Options options_;
};

// The console queries of the store's back end (ui_sqlite, ui_mysql, ui_psql or ui_mssql), on the
// connections it lends. On SQLite that is the store's own connection (not a worker that reports
// nothing), so a write the database refuses is answered as a failure. On MySQL a warning is
// logged when the server runs without a strict sql_mode (over-long values would then be cut
// instead of refused).
std::unique_ptr<Queries> make_queries(std::shared_ptr<datastore::Store> store,
                                      Options options = {});

// The console queries of the process's store (null: DB_SERVER names no back end, logged), with
// the options from the settings. Starts the dashboard counters' threads.
std::unique_ptr<Queries> bind_configured(std::shared_ptr<datastore::Store> store);

}  // namespace console_queries

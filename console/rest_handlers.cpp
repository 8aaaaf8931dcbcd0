// The REST API v1 handlers (/lumora/api/v1/...), behind the bearer check of the server.
//
// Every answer is a JSON object: `status` ("success" or "error"), `data` where there is any,
// then `message`. Every request is logged at INFO as "<method>:<path>". An unexpected failure
// is logged at ERROR with its text and answered 500 {"status":"error","message":"Failed"}.
//
// Parameters: GET and DELETE from the query string; POST from the body by its Content-Type
// (a JSON object's members, or form fields; any other type gives none). A JSON body that is
// not an object is an unexpected failure.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "base/json_read.h"
#include "base/logging.h"
#include "base/text.h"
#include "commands/console_commands.h"
#include "console/access_handlers.h"
#include "console/request_parse.h"
#include "console_queries/json_text.h"
#include "console_queries/queries.h"
#include "datastore/stored_password.h"
#include "live/topic_match.h"

namespace console {

namespace {

using ordered_json = nlohmann::ordered_json;
using access::broker_of;
using access::is_inter_broker;
using access::queries_of;

// Writes compact JSON with no indentation and without escaping non-ASCII; invalid UTF-8 in a text
// is replaced rather than throwing, so a stray byte in stored data cannot turn a read into a
// failure. ok_text depends on data being written in this same compact form.
std::string dump(const ordered_json& j) {
    return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// The answer {status, [data,] message} with an HTTP status.
Answer rest(int http_status, const char* status, const std::optional<ordered_json>& data,
            const std::string& message) {
    // ordered_json keeps insertion order, so the members come out as status, data, message only
    // because they are inserted in that order here.
    ordered_json j{{"status", status}};
    if (data) j["data"] = *data;
    j["message"] = message;
    return Answer::json(dump(j), http_status);
}

Answer ok(const std::string& message, const std::optional<ordered_json>& data = std::nullopt) {
    return rest(200, "success", data, message);
}

// The same success answer around a data text that is already compact JSON as dump() writes
// it (a large read's answer is put in as it is, not read and written again).
Answer ok_text(const std::string& message, std::string_view data) {
    // Builds the same member order as rest() by hand; the message goes through dump so quotes and
    // control characters in it are escaped, while `data` is placed unchecked and must be one
    // complete JSON value.
    std::string body = R"({"status":"success","data":)";
    body.append(data);
    body.append(R"(,"message":)");
    body.append(dump(ordered_json(message)));
    body.push_back('}');
    return Answer::json(std::move(body));
}

Answer bad(const std::string& message) {
    return rest(400, "error", std::nullopt, message);
}

// The same answer is handed to guarded in add_rest as the reply for a thrown failure, so an
// explicit failure and an unexpected one look identical to the caller.
Answer failed() {
    return rest(500, "error", std::nullopt, "Failed");
}

// A failure of the request itself (a body that is not JSON, a whole number that is not one).
struct Unexpected : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A substring test, so a header with parameters such as "application/json; charset=utf-8" still
// matches; an absent header never does.
bool contains(const std::optional<std::string>& text, const char* what) {
    return text && text->find(what) != std::string::npos;
}

// The parameters of one REST request.
class Params {
public:
    // Every non-POST method reads the query string after the first '?'. Assigning into the map
    // means a repeated name keeps its last value: "?a=1&a=2" gives a = "2". Query and form values
    // are stored as JSON strings.
    explicit Params(const Request& r) {
        if (r.method != "POST") {
            const auto q = r.target.find('?');
            ArgList args;
            if (q != std::string::npos)
                parse_urlencoded(std::string_view(r.target).substr(q + 1), args);
            for (auto& [k, v] : args) values_[k] = std::move(v);
            return;
        }
        // Content types are tried in the order JSON, urlencoded, multipart; a request with any
        // other or no Content-Type has no parameters, so required ones then come back as a 400.
        const auto type = r.header("content-type");
        if (contains(type, "application/json")) {
            // An empty JSON body counts as no parameters rather than as a malformed body.
            if (r.body.empty()) return;
            auto body = base::parse_json<ordered_json>(r.body, false);
            if (body.is_discarded() || !body.is_object())
                throw Unexpected("The request body is not a JSON object");
            // JSON members keep their own types (numbers, booleans, arrays), unlike the form
            // sources, which give only strings; text() and raw() deal with both.
            for (auto& [k, v] : body.items()) values_[k] = v;
        } else if (contains(type, "application/x-www-form-urlencoded")) {
            ArgList args;
            parse_urlencoded(r.body, args);
            for (auto& [k, v] : args) values_[k] = std::move(v);
        } else if (contains(type, "multipart/form-data")) {
            ArgList args;
            // Without a boundary parameter the multipart body yields nothing; the false result of
            // parse_multipart is ignored, so the fields read before a malformed part are still
            // used.
            if (const auto boundary = header_parameter(*type, "boundary"))
                parse_multipart(r.body, *boundary, args);
            for (auto& [k, v] : args) values_[k] = std::move(v);
        }
    }

    // The value as text, surrounding blanks removed; nothing when absent or null.
    std::optional<std::string> text(const std::string& name) const {
        // Strings are trimmed; any other JSON value is written out with dump, so a JSON 2 reads as
        // "2" and true as "true". A JSON null reads like an absent value.
        const auto it = values_.find(name);
        if (it == values_.end() || it->second.is_null()) return std::nullopt;
        if (it->second.is_string()) return std::string(base::trim(it->second.get<std::string>()));
        return dump(it->second);
    }
    // A value given and not empty.
    std::optional<std::string> given(const std::string& name) const {
        return given_value(text(name));
    }
    // Unlike text(), a member that is JSON null is returned as a pointer to null; the pointer
    // points into values_ and lives as long as this Params.
    const ordered_json* raw(const std::string& name) const {
        const auto it = values_.find(name);
        return it == values_.end() ? nullptr : &it->second;
    }
    // A whole number, `fallback` when absent; Unexpected when it is not one.
    std::int64_t whole(const std::string& name, std::int64_t fallback) const {
        const auto n = whole_value(text(name), fallback);
        // The message names the parameter, for example "qos is not a whole number".
        if (!n) throw Unexpected(fmt::format("{} is not a whole number", name));
        return *n;
    }

private:
    // Keyed by exact, case-sensitive name; where a name occurs more than once, the last assignment
    // wins.
    std::map<std::string, ordered_json> values_;
};

using Shared = std::shared_ptr<const AccessServices>;
using Body = std::function<Answer(const AccessServices&, const Request&, const Params&)>;

// Params is built inside the guarded function, so an Unexpected thrown while reading the body is
// handled like a failure of the handler itself. The log line sits outside the guard, so every
// request is logged even when it fails. The shared services are kept alive by the copy captured in
// each handler.
void add_rest(HandlerSet& set, const Shared& s, const char* name, Body body) {
    Handler run = guarded(name, failed(), [s, body = std::move(body)](const Request& r) {
        const Params p(r);
        return body(*s, r, p);
    });
    set.add(name, [run = std::move(run)](const Request& r) {
        base::logger_p->info("{}:{}", r.method, r.path);
        return run(r);
    });
}

// ---- commands ----

Answer send_command(const AccessServices& s, const Request&, const Params& p) {
    const auto client = p.given("clientid");
    const auto topic = p.given("topic");
    const auto message = p.given("message");
    if (!client || !topic || !message) return bad("Missing required parameter: clientid / topic");
    // Both default to 0 when absent; a non-numeric value throws Unexpected rather than answering
    // 400.
    const std::int64_t qos = p.whole("qos", 0);
    const std::int64_t retain = p.whole("retain", 0);
    if (qos < 0 || qos > 2 || retain < 0 || retain > 1)
        return bad("qos must be 0, 1 or 2 and retain 0 or 1");
    const std::string none = "This client does not have matching subscription to this topic";
    // The status must be exactly "Success"; any other status or a missing subscription list
    // answers 200 with the no-subscription message, not an error.
    const auto subs =
        base::parse_json<ordered_json>(queries_of(s).getActiveSubscribeTopic(*client));
    if (subs.value("status", "") != "Success" || !subs.contains("active_subscription"))
        return ok(none);
    // Only the first subscription whose filter matches the topic is used, and exactly one publish
    // is made. Its QoS is the lower of the requested one and the subscription's: qos 2 against a
    // QoS 1 subscription publishes at 1.
    for (const auto& sub : subs["active_subscription"]) {
        if (live::match_filter_topic(sub.at("topic").get<std::string>(), *topic) != 1) continue;
        const int q = static_cast<int>(std::min<std::int64_t>(qos, sub.at("QoS").get<int>()));
        const auto sent = broker_of(s).private_publish_HttpHandler_call(
            "", *client, *topic, *message, q, static_cast<int>(retain), 0, 0);
        return sent == 1 ? ok("Command sent to the Client:" + *client) : ok(none);
    }
    return ok(none);
}

Answer disconnect(const AccessServices& s, const Request&, const Params& p) {
    const auto client = p.given("clientid");
    if (!client) return bad("Missing required parameter: clientid");
    // The broker reports success as 1; any other result answers 400 "Failed".
    if (broker_of(s).disconnect_fromui_HttpHandler_call("", *client, 0) == 1)
        return ok("Disconnected the Client: " + *client);
    return bad("Failed");
}

// ---- credentials ----

// The id of the credential `user` in get_auth's list (the inter-broker one is never listed).
std::optional<std::string> credential_id(console_queries::Queries& q, const std::string& user) {
    // A list that cannot be read throws, which becomes a 500. The id is returned as its JSON text,
    // so a numeric id 7 becomes "7".
    const auto list = base::parse_json<ordered_json>(q.get_auth(0));
    if (list.value("status", "") != "Success")
        throw std::runtime_error("The credentials could not be read");
    for (const auto& c : list["auth"])
        if (c.value("username", "") == user) return dump(c.at("id"));
    return std::nullopt;
}

Answer list_credentials(const AccessServices& s, const Request&, const Params&) {
    // No status check here: a missing "auth" member gives an empty list. Each entry is renamed
    // from username to mqtt_username.
    const auto list = base::parse_json<ordered_json>(queries_of(s).get_auth(0));
    ordered_json credentials = ordered_json::array();
    for (const auto& c : list.value("auth", ordered_json::array()))
        credentials.push_back(
            {{"mqtt_username", c.value("username", "")}, {"clients", c.value("clients", "")}});
    return ok("MQTT Credentials and the corresponding Client Ids",
              ordered_json{{"credentials", credentials}});
}

bool lower_equals(std::string_view text, std::string_view word) {
    return base::lower(text) == word;
}

Answer add_credential(const AccessServices& s, const Request&, const Params& p) {
    // The client-id patterns: a comma-separated text, or a JSON list of texts; either way only
    // items without blanks count.
    std::vector<std::string> patterns{"*"};
    // Patterns are checked before the user name and password, so a request with both a bad clients
    // value and a missing user gets the clients message. An absent or null clients keeps the
    // single pattern "*".
    if (const ordered_json* clients = p.raw("clients"); clients && !clients->is_null()) {
        patterns.clear();
        if (clients->is_array()) {
            // Each item is read like the text form; an item that is not a text counts for none.
            for (const auto& item : *clients) {
                if (!item.is_string()) continue;
                for (auto& one : access::pattern_list_without_blanks(item.get<std::string>()))
                    patterns.push_back(std::move(one));
            }
        } else {
            patterns = access::pattern_list_without_blanks(p.text("clients").value_or(""));
        }
    }
    if (patterns.empty())
        return bad(
            "clients should be specified as comma separated strings. Each string must be a valid "
            "Client Id without space and can contain '.' or '*' as in regular expression");
    const auto user = p.given("mqtt_username");
    const auto password = p.given("mqtt_password");
    if (!user || !password)
        return bad("Missing required parameter: mqtt_username / mqtt_password / clients");
    // The inter-broker credential is refused before anything is read or written.
    if (is_inter_broker(s, user)) {
        base::logger_p->info("Refused: the inter-broker credential is not changed through REST");
        return bad("Invalid parameter");
    }
    auto& q = queries_of(s);
    const std::string list = access::quoted_list(patterns);
    // A new user: the password is stored in the form make_for_mqtt gives, the datastore is written
    // first and the broker told only after it succeeds; then a rule allowing publish and subscribe
    // on "#" is added for the user.
    if (!credential_id(q, *user)) {
        const std::string stored =
            datastore::stored_password::make_for_mqtt(*password, s.password_hashed);
        const auto added = base::parse_json<ordered_json>(q.add_auth(*user, stored, patterns));
        if (!lower_equals(added.value("status", ""), "success")) return failed();
        broker_of(s).add_dbcredential(*user, stored, patterns, 1);
        if (!access::add_ACL(s, user, std::nullopt, 1, "#", 1, "#")) return failed();
        return ok("Added MQTT Credentials - MQTT Username: " + *user +
                  " for Client Id List: " + list);
    }
    // An existing user: its patterns and password are replaced, and no access rule is added.
    const auto updated = base::parse_json<ordered_json>(q.update_auth(*user, *password, patterns));
    if (!lower_equals(updated.value("status", ""), "success")) return failed();
    broker_of(s).update_dbcredential(*user, *password, patterns);
    return ok("Updated Client Id List: " + list +
              " for this MQTT Credentials - MQTT Username: " + *user);
}

// An unknown user answers 200 with a "does not exist" message. The stored password is read before
// removal so that the broker can be given the user with an empty pattern list and flag 0.
Answer delete_credential(const AccessServices& s, const Request&, const Params& p) {
    const auto user = p.given("mqtt_username");
    if (!user) return bad("Missing required parameter: mqtt_username");
    if (is_inter_broker(s, user)) {
        base::logger_p->info("Refused: the inter-broker credential is not removed through REST");
        return bad("Invalid parameter");
    }
    auto& q = queries_of(s);
    const auto id = credential_id(q, *user);
    if (!id) return ok("MQTT Username: " + *user + " does not exist");
    const auto found = base::parse_json<ordered_json>(q.get_authfordelete(*id));
    // Here the status must be exactly "Success", whereas add_credential compares it ignoring case.
    if (found.value("status", "") != "Success" || found["auth"].empty()) return failed();
    const std::string stored = found["auth"][0].at("password").get<std::string>();
    const auto removed = base::parse_json<ordered_json>(q.remove_auth(*id));
    if (removed.value("status", "") != "Success") return failed();
    broker_of(s).add_dbcredential(*user, stored, std::vector<std::string>{}, 0);
    return ok("Deleted MQTT Username: " + *user);
}

// ---- access rules ----

ordered_json topics_of(const std::string& text) {
    ordered_json list = ordered_json::array();
    std::string_view rest = text;
    while (true) {
        const auto comma = rest.find(',');
        list.push_back(std::string(rest.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return list;
}

// One object per id; a later row with the same id replaces an earlier one. A row without the id
// member is filed under "".
ordered_json acl_map(const std::string& rules_text, const char* id_member) {
    ordered_json out = ordered_json::object();
    for (const auto& e : base::parse_json<ordered_json>(rules_text)) {
        out[e.value(id_member, "")] = {{"publish",
                                        {{"access", e.value("publish_access", "")},
                                         {"topics", topics_of(e.value("publish_topics", ""))}}},
                                       {"subscribe",
                                        {{"access", e.value("subscribe_access", "")},
                                         {"topics", topics_of(e.value("subscribe_topics", ""))}}}};
    }
    return out;
}

Answer read_acl(const AccessServices& s, const Request&, const Params& p) {
    if (!s.topic_acl_enabled)
        return ok("ACL is not enabled. Please enable ACL in the Broker set/get ACL");
    auto client = p.given("clientid");
    auto user = p.given("mqtt_username");
    // With neither parameter both maps are read for every id ("*"); with one given, only that map
    // is returned.
    if (!client && !user) client = user = "*";
    ordered_json acl = ordered_json::object();
    if (client) acl["clients"] = acl_map(queries_of(s).getACL(*client, ""), "device_id");
    if (user) acl["mqtt_username"] = acl_map(queries_of(s).getACL("", *user), "username");
    return ok("Topic based Access Control List", ordered_json{{"acl", acl}});
}

Answer set_acl(const AccessServices& s, const Request&, const Params& p) {
    const auto user = p.given("mqtt_username");
    const auto client = p.given("clientid");
    // Both access words default to allow; access_word yields nothing for a word other than allow
    // or deny, which is then refused below.
    const auto pa = access::access_word(p.text("publish_access").value_or("allow"));
    const auto sa = access::access_word(p.text("subscribe_access").value_or("allow"));
    const std::string pt = access::topic_list(p.text("publish_topics").value_or(""));
    const std::string st = access::topic_list(p.text("subscribe_topics").value_or(""));
    // Exactly one of mqtt_username and clientid must be given: both or neither answers 400.
    if (user.has_value() == client.has_value())
        return bad("Missing required parameter: Either mqtt_username OR clientid must be given");
    if (is_inter_broker(s, user) || !pa || !sa || !access::valid_topic_list(pt) ||
        !access::valid_topic_list(st)) {
        base::logger_p->info(
            "Refused ACL: the inter-broker credential, an access word other than "
            "allow or deny, or a topic filter that is not valid");
        return bad("Invalid parameter");
    }
    const char* kind = user ? "MQTT Username" : "Client";
    const std::string& name = user ? *user : *client;
    // Labels for the log lines only; the stored access is the boolean passed to add_ACL.
    const char* pw = *pa ? "Allow" : "Deny";
    const char* sw = *sa ? "Allow" : "Deny";
    if (access::add_ACL(s, user, client, *pa, pt, *sa, st)) {
        base::logger_p->info("Updated ACL for {}:{}, PUBLISH:{} {}, SUBSCRIBE:{} {}", kind, name,
                             pw, pt, sw, st);
        return ok(std::string("Updated Access Control List for ") + kind + ": " + name);
    }
    LOGP_ERROR("Failed to update ACL for {}:{}, PUBLISH:{} {}, SUBSCRIBE:{} {}", kind, name, pw, pt,
               sw, st);
    return failed();
}

Answer delete_acl(const AccessServices& s, const Request&, const Params& p) {
    const auto client = p.given("clientid");
    if (!client) return bad("Missing required parameter: clientid");
    auto& q = queries_of(s);
    // The engine reports a removal only where it held a rule: deleting a rule that was never
    // stored is no failure.
    const bool had_rule = !base::parse_json<ordered_json>(q.getACL(*client, "")).empty();
    const auto removed = base::parse_json<ordered_json>(q.deleteACL(*client, ""));
    // Success needs the datastore not to report failure, and either the broker to report the
    // removal or no rule to have existed: with no stored rule the broker may report nothing
    // removed, and the answer is still 200.
    if (!access::reports_failure(removed.value("status", "fail")) &&
        (broker_of(s).updateACL(1, *client, "delete", 0, "", 0, "") || !had_rule)) {
        base::logger_p->info("Deleted ACL for ClientId:{}", *client);
        return ok("Deleted Access Control List for ClientId:" + *client +
                  " if the ClientId exists. MQTT Username based ACL will be applied for this "
                  "Client.");
    }
    LOGP_ERROR("Failed to delete ACL for ClientId: {}", *client);
    return failed();
}

// ---- reads ----

// A read whose query gave nothing fails the request: its text, and its value.
const std::string& required_text(const std::optional<std::string>& result) {
    // The runtime_error becomes a 500 through the guard in add_rest.
    if (!result) throw std::runtime_error("The query gave no result");
    return *result;
}
ordered_json required(const std::optional<std::string>& result) {
    return console_queries::parse_ordered(required_text(result));
}

Answer client_counts(const AccessServices& s, const Params& p, bool counts) {
    // The status filter is lowercased and defaults to "all". An absent result, a non-object or an
    // empty object answers 500.
    const std::string status = base::lower(p.text("status").value_or("all"));
    auto& q = queries_of(s);
    const auto result = counts ? q.get_clients_count(status) : q.get_clients(status);
    const auto data = result ? base::parse_json<ordered_json>(*result) : ordered_json();
    if (!data.is_object() || data.empty()) return failed();
    return ok(counts ? "Number of Clients" : "Client Ids", data);
}

Answer client_info(const AccessServices& s, const Request&, const Params& p) {
    const auto client = p.given("clientid");
    if (!client) return bad("Missing required parameter: clientid");
    const auto data = required(queries_of(s).get_client_info(*client));
    // An empty object still answers 200, only with a different message.
    return ok(data.empty() ? "No information is available for this client " + *client
                           : "Detailed information of client " + *client,
              data);
}

Answer client_wills(const AccessServices& s, const Request&, const Params& p) {
    // Without clientid the query is given nothing instead of a client.
    const auto data = required(queries_of(s).get_client_will(p.given("clientid")));
    return ok(data.empty() ? "No Last Will is Available" : "Last Will of Client(s)", data);
}

Answer client_subscriptions(const AccessServices& s, const Request&, const Params& p) {
    const auto result = queries_of(s).get_client_subscriptions(p.given("clientid"));
    // The "{}" test compares text, so it depends on the query writing an empty result exactly so;
    // the data is wrapped under "clients" without being parsed again.
    const std::string& data = required_text(result);
    return ok_text(data == "{}" ? "No Subscription is Available" : "Subscriptions of Client(s)",
                   R"({"clients":)" + data + "}");
}

Answer topic_subscriptions(const AccessServices& s, const Request&, const Params& p) {
    const auto topic = p.given("topic");
    if (!topic) return bad("Missing required parameter: topic");
    // Reads every client's subscriptions and keeps, per client, those whose filter matches the
    // topic; entries without a subscriptions array are passed over.
    const auto all = required(queries_of(s).get_client_subscriptions(std::nullopt));
    ordered_json clients = ordered_json::object();
    console_queries::ObjectBuilder matching(clients);
    for (const auto& [client, entry] : all.items()) {
        const auto subs = entry.find("subscriptions");
        if (subs == entry.end() || !subs->is_array()) continue;
        for (const auto& sub : *subs)
            if (live::match_filter_topic(sub.value("filter", ""), *topic) == 1)
                matching[client] = sub;
    }
    return ok(clients.empty() ? "No Client has matching Subscriptions to Topic: " + *topic
                              : "Subscriptions of Clients to Topic: " + *topic,
              ordered_json{{"clients", clients}});
}

// The most rows one read of recent events or commands answers: a larger limit is taken as this,
// so that one request cannot hold the console for seconds with an answer of many megabytes.
constexpr std::int64_t max_recent_limit = 10000;

Answer recent(const AccessServices& s, const Params& p, bool events) {
    std::int64_t limit = 1;
    // Absent or non-numeric limits become 1. Only the upper end is capped: limit=50000 becomes
    // 10000, while zero or a negative value passes through unchanged.
    if (const auto text = p.text("limit")) limit = console_queries::whole_number(*text).value_or(1);
    limit = std::min(limit, max_recent_limit);
    auto& q = queries_of(s);
    const auto client = p.given("clientid");
    const auto topic = p.given("topic");
    const auto data = required(events ? q.get_recent_events(client, topic, limit)
                                      : q.get_recent_commands(client, topic, limit));
    // The rows sit under "events" or "commands"; a missing member counts as empty and only changes
    // the message.
    const auto& list = data.value(events ? "events" : "commands", ordered_json::array());
    if (events)
        return ok(list.empty() ? "No event was received from Client(s)"
                               : "Event(s) received from Client(s)",
                  data);
    return ok(
        list.empty() ? "No command was received by Client(s)" : "Command(s) sent to Client(s)",
        data);
}

}  // namespace

void add_rest_handlers(HandlerSet& set, const AccessServices& services) {
    // The services are copied once and shared by every handler. Each name given to add_rest must
    // match a handler name in the route table for the handler to be reached.
    const auto s = std::make_shared<const AccessServices>(services);
    add_rest(set, s, "APIClientCount",
             [](const AccessServices& s, const Request&, const Params& p) {
                 return client_counts(s, p, true);
             });
    add_rest(set, s, "APIClients", [](const AccessServices& s, const Request&, const Params& p) {
        return client_counts(s, p, false);
    });
    add_rest(set, s, "APIClientInfo", client_info);
    add_rest(set, s, "APIClientWill", client_wills);
    add_rest(set, s, "APIClientSubscriptions", client_subscriptions);
    add_rest(set, s, "APITopicSubscriptions", topic_subscriptions);
    add_rest(set, s, "APIRecentEvents",
             [](const AccessServices& s, const Request&, const Params& p) {
                 return recent(s, p, true);
             });
    add_rest(set, s, "APIRecentCommands",
             [](const AccessServices& s, const Request&, const Params& p) {
                 return recent(s, p, false);
             });
    add_rest(set, s, "APISendCommand", send_command);
    add_rest(set, s, "APIDisconnect", disconnect);
    add_rest(set, s, "APIMQTTAuthentication",
             [](const AccessServices& s, const Request& r, const Params& p) {
                 // Any method other than GET or POST falls through to the delete handler; the
                 // route table admits only DELETE besides those two.
                 if (r.method == "GET") return list_credentials(s, r, p);
                 if (r.method == "POST") return add_credential(s, r, p);
                 return delete_credential(s, r, p);
             });
    add_rest(set, s, "APITopicACL", [](const AccessServices& s, const Request& r, const Params& p) {
        if (r.method == "GET") return read_acl(s, r, p);
        if (r.method == "POST") return set_acl(s, r, p);
        return delete_acl(s, r, p);
    });
}

}  // namespace console

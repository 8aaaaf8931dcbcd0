// The console's credential, access-rule and rule handlers, the helpers they share with the
// REST handlers, and the services of the running process.
#include "console/access_handlers.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "base/ini_reader.h"
#include "base/json_read.h"
#include "base/logging.h"
#include "base/settings.h"
#include "base/text.h"
#include "commands/console_commands.h"
#include "console/services.h"
#include "console_queries/queries.h"
#include "datastore/stored_password.h"
#include "rules/rule_check.h"
#include "rules/rule_service.h"

namespace console {

using ordered_json = nlohmann::ordered_json;

namespace access {

namespace {

// True when c is one of the characters in base::blanks.
bool blank(char c) {
    return base::blanks.find(c) != std::string_view::npos;
}

// Splits on every comma, trims each piece with base::trim and drops the empty ones. "a,,b," gives
// ["a","b"], and an empty text gives an empty list.
std::vector<std::string> items(std::string_view text) {
    std::vector<std::string> out;
    while (true) {
        const auto comma = text.find(',');
        const auto item = base::trim(text.substr(0, comma));
        if (!item.empty()) out.emplace_back(item);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

}  // namespace

// Unlike items, also drops every item with a blank character anywhere inside it. "dev 1,dev2"
// gives ["dev2"].
std::vector<std::string> pattern_list_without_blanks(std::string_view text) {
    auto out = items(text);
    std::erase_if(out, [](const std::string& s) { return std::any_of(s.begin(), s.end(), blank); });
    return out;
}

// ["a","b"] gives "['a', 'b']", and an empty list gives "[]".
std::string quoted_list(const std::vector<std::string>& patterns) {
    std::string out = "[";
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        if (i) out += ", ";
        out += "'" + patterns[i] + "'";
    }
    return out + "]";
}

// Normalises a comma list, for example "a,,b" to "a,b". A text with no items becomes "#", so an
// omitted topic list covers every topic.
std::string topic_list(std::string_view text) {
    const auto list = items(text);
    if (list.empty()) return "#";
    std::string out;
    for (const auto& item : list) {
        if (!out.empty()) out += ',';
        out += item;
    }
    return out;
}

// Checks each filter level by level: no NUL byte, '+' or '#' only as a whole level, '#' only as
// the last level. "a/+/#" passes, while "a+/b" and "a/#/b" fail. Empty levels, as in "a//b", pass.
bool valid_topic_list(std::string_view normal_form) {
    for (const auto& filter : items(normal_form)) {
        if (filter.find('\0') != std::string::npos) return false;
        std::string_view rest = filter;
        while (true) {
            const auto slash = rest.find('/');
            const auto level = rest.substr(0, slash);
            const bool last = slash == std::string_view::npos;
            if (level.find_first_of("+#") != std::string_view::npos && level.size() != 1)
                return false;
            if (level == "#" && !last) return false;
            if (last) break;
            rest.remove_prefix(slash + 1);
        }
    }
    return true;
}

// Case-insensitive: "ALLOW" gives 1, "Deny" gives 0, and any other word gives nullopt.
std::optional<int> access_word(std::string_view word) {
    const std::string lower = base::ini::lower(word);
    if (lower == "allow") return 1;
    if (lower == "deny") return 0;
    return std::nullopt;
}

// Throws rather than returning null, so a handler that uses the queries fails as a whole when none
// are configured.
console_queries::Queries& queries_of(const AccessServices& s) {
    if (!s.queries) throw std::runtime_error("No console queries for the configured back end");
    return *s.queries;
}

commands::ConsoleCommands& broker_of(const AccessServices& s) {
    if (!s.broker) throw std::runtime_error("The broker object is not there yet");
    return *s.broker;
}

// An empty configured inter-broker name never matches, so then every name is treated as an
// ordinary one.
bool is_inter_broker(const AccessServices& s, const std::optional<std::string>& name) {
    return name && !s.inter_broker_username.empty() && *name == s.inter_broker_username;
}

// Any status containing "fail", in any case, counts as a failure, for example "Failed".
bool reports_failure(std::string_view status) {
    return base::ini::lower(status).find("fail") != std::string::npos;
}

// Writes the rule to the store first and then to the engine, returning false on a store failure or
// any exception (logged). broker_of is called first so that nothing is stored when there is no
// broker. The engine rule is keyed by username (0) when one is given, otherwise by client id (1).
bool add_ACL(const AccessServices& s, const std::optional<std::string>& username,
             const std::optional<std::string>& client_id, int publish_access,
             const std::string& publish_topics, int subscribe_access,
             const std::string& subscribe_topics) {
    try {
        broker_of(s);
        const auto stored = base::parse_json<ordered_json>(
            queries_of(s).setACL(username.value_or(""), client_id.value_or(""), publish_access,
                                 publish_topics, subscribe_access, subscribe_topics));
        if (reports_failure(stored.value("status", ""))) return false;
        if (username)
            return broker_of(s).updateACL(0, *username, "update", publish_access, publish_topics,
                                          subscribe_access, subscribe_topics);
        return broker_of(s).updateACL(1, client_id.value_or(""), "update", publish_access,
                                      publish_topics, subscribe_access, subscribe_topics);
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
        return false;
    }
}

}  // namespace access

using access::broker_of;
using access::is_inter_broker;
using access::queries_of;

namespace {

// Invalid UTF-8 is replaced rather than making dump throw.
std::string dump(const ordered_json& j) {
    return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

Answer json_answer(const ordered_json& j) {
    return Answer::json(dump(j));
}

const Answer auth_invalid =
    Answer::json(R"({"status":"Failed","status-reason":"Invalid parameter"})");
const Answer acl_invalid = Answer::json(R"({"status":"Failed","reason":"Invalid parameter"})");
const Answer acl_internal = Answer::json(R"({"status":"Failed","reason":"Internal Error"})");
const Answer acl_one_of =
    Answer::json(R"({"status":"Failed","reason":"Either device_id or username must be given"})");

// ---- credentials ----

Answer list_credentials(const AccessServices& s, const Request& r) {
    // The "offset" argument defaults to 0. Every "password" member in the list is overwritten with
    // the mask.
    auto list = base::parse_json<ordered_json>(queries_of(s).get_auth(whole_arg(r, "offset", 0)));
    // The queries never give a password out; the mask stands wherever one would.
    for (auto& entry : list["auth"])
        if (entry.contains("password")) entry["password"] = "*****";
    return json_answer(list);
}

Answer add_or_update_credential(const AccessServices& s, const Request& r) {
    const auto user = given_arg(r, "auth_key");
    const auto password = given_arg(r, "auth_token");
    // Both the name (auth_key) and the password (auth_token) must be given.
    if (!user || !password) return auth_invalid;
    if (is_inter_broker(s, user)) {
        base::logger_p->info(
            "Refused: the inter-broker credential is not changed from the console");
        return auth_invalid;
    }
    // The client-id patterns follow the REST API's rule: an id with a blank inside is none, and
    // a list that leaves none is refused (a credential no client may use is a mistake).
    const auto clients_text = r.arg("auth_clients");
    // A missing auth_clients argument allows every client id ("*").
    const std::vector<std::string> patterns =
        clients_text ? access::pattern_list_without_blanks(*clients_text)
                     : std::vector<std::string>{"*"};
    if (patterns.empty()) {
        base::logger_p->info("Invalid parameter: auth_clients holds no client id without blanks");
        return auth_invalid;
    }
    // Only is_update equal to 1 updates; any other value or none adds.
    const bool update = whole_arg(r, "is_update", 0) == 1;
    auto& q = queries_of(s);
    std::string result;
    if (!update) {
        // The stored form of the password follows the hashing setting, and the engine is given
        // that same form.
        const std::string stored =
            datastore::stored_password::make_for_mqtt(*password, s.password_hashed);
        result = q.add_auth(*user, stored, patterns);
        if (base::parse_json<ordered_json>(result).value("status", "") == "Success") {
            broker_of(s).add_dbcredential(*user, stored, patterns, 1);
            // A new credential gets an allow-all rule ("#" for publish and subscribe). If that
            // fails it is only logged, and the credential stays added.
            if (!access::add_ACL(s, user, std::nullopt, 1, "#", 1, "#"))
                LOGP_ERROR("Failed to set the allow-all ACL of the new credential {}", *user);
        }
    } else {
        // The engine is changed only when the store reports "Success".
        result = q.update_auth(*user, *password, patterns);
        if (base::parse_json<ordered_json>(result).value("status", "") == "Success")
            broker_of(s).update_dbcredential(*user, *password, patterns);
    }
    base::logger_p->debug("{}", result);
    return Answer::json(result);
}

Answer delete_credential(const AccessServices& s, const Request& r) {
    const auto id = given_arg(r, "auth_id");
    if (!id) {
        base::logger_p->info("Invalid parameter");
        return auth_invalid;
    }
    auto& q = queries_of(s);
    // The row with id 1 is refused as the inter-broker credential, as the log text says.
    if (const auto n = console_queries::whole_number(*id); n && *n == 1) {
        base::logger_p->info(
            "Refused: the inter-broker credential is not removed from the console");
        return auth_invalid;
    }
    // The row is read before it is removed, since its username and password are needed afterwards.
    // They go to add_dbcredential with 0 (the addordel argument) so the engine drops the
    // credential too, only when both the lookup and the removal succeeded.
    const auto found = base::parse_json<ordered_json>(q.get_authfordelete(*id));
    const std::string result = q.remove_auth(*id);
    if (base::parse_json<ordered_json>(result).value("status", "") == "Success" &&
        found.value("status", "") == "Success" && !found["auth"].empty()) {
        const auto& entry = found["auth"][0];
        broker_of(s).add_dbcredential(entry.at("username").get<std::string>(),
                                      entry.at("password").get<std::string>(),
                                      std::vector<std::string>{}, 0);
    }
    return Answer::json(result);
}

// ---- access rules ----

struct Named {
    std::optional<std::string> device;
    std::optional<std::string> user;
    // exactly_one must hold before name() is used: with neither name given, name() would
    // dereference an empty optional.
    bool exactly_one() const { return device.has_value() != user.has_value(); }
    const char* kind() const { return user ? "Username" : "Client"; }
    const std::string& name() const { return user ? *user : *device; }
};

Named named(const Request& r) {
    return {given_arg(r, "device_id"), given_arg(r, "username")};
}

// A stored pattern-list text joined with ","; "*" when it is not a JSON list of texts.
std::string joined_patterns(const std::string& stored) {
    try {
        // An empty JSON list gives an empty text, not "*".
        std::vector<std::string> items;
        for (const auto& item : base::parse_json<ordered_json>(stored))
            items.push_back(item.get<std::string>());
        return fmt::format("{}", fmt::join(items, ","));
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
        return "*";
    }
}

Answer read_acl(const AccessServices& s, const Request& r) {
    const Named n = named(r);
    if (!n.exactly_one()) return acl_one_of;
    auto& q = queries_of(s);
    auto rules =
        base::parse_json<ordered_json>(q.getACL(n.device.value_or(""), n.user.value_or("")));
    // For username "*", each rule gets the masked password, the joined client patterns and the id
    // of the first credential with the same username. Only the list read at offset 0 is searched.
    // A rule with no matching credential is left as it is.
    if (n.user && *n.user == "*") {
        const auto creds = base::parse_json<ordered_json>(q.get_auth(0));
        for (auto& entry : rules) {
            const std::string user = entry.value("username", "");
            for (const auto& c : creds["auth"]) {
                if (c.value("username", "") != user) continue;
                entry["password"] = "*****";
                entry["clients"] = joined_patterns(c.value("clients", ""));
                entry["id"] = c["id"];
                break;
            }
        }
    }
    ordered_json answer{{"status", "Success"}, {"acl", std::move(rules)}};
    // "acl_enabled" appears only when topic ACLs are off.
    if (!s.topic_acl_enabled) answer["acl_enabled"] = false;
    return json_answer(answer);
}

Answer set_acl(const AccessServices& s, const Request& r) {
    const Named n = named(r);
    if (!n.exactly_one())
        return Answer::json(R"({"status":"Failed","reason":"Incorrect Parameters"})");
    if (is_inter_broker(s, n.user)) {
        base::logger_p->info("Refused: the inter-broker credential's ACL is not changed");
        return acl_invalid;
    }
    // A missing access word means allow, and any word other than allow or deny is refused. Missing
    // or empty topic lists become "#" through topic_list.
    const auto pa = access::access_word(r.arg("publish_access").value_or("allow"));
    const auto sa = access::access_word(r.arg("subscribe_access").value_or("allow"));
    const std::string pt = access::topic_list(r.arg("publish_topics").value_or(""));
    const std::string st = access::topic_list(r.arg("subscribe_topics").value_or(""));
    if (!pa || !sa || !access::valid_topic_list(pt) || !access::valid_topic_list(st)) {
        base::logger_p->info("Refused ACL for {}:{}: an access word or a topic filter is not valid",
                             n.kind(), n.name());
        return acl_invalid;
    }
    // These words are used only in the log lines.
    const char* pw = *pa ? "Allow" : "Deny";
    const char* sw = *sa ? "Allow" : "Deny";
    if (access::add_ACL(s, n.user, n.device, *pa, pt, *sa, st)) {
        base::logger_p->info("Updated ACL for {}:{}, PUBLISH:{} {}, SUBSCRIBE:{} {}", n.kind(),
                             n.name(), pw, pt, sw, st);
        return Answer::json(R"({"status":"Success","reason":"Updated ACL"})");
    }
    LOGP_ERROR("Failed to update ACL for {}:{}, PUBLISH:{} {}, SUBSCRIBE:{} {}", n.kind(), n.name(),
               pw, pt, sw, st);
    return acl_internal;
}

Answer delete_acl(const AccessServices& s, const Request& r) {
    const Named n = named(r);
    if (!n.exactly_one()) return acl_one_of;
    if (is_inter_broker(s, n.user)) {
        base::logger_p->info("Refused: the inter-broker credential's ACL is not removed");
        return acl_invalid;
    }
    auto& q = queries_of(s);
    const std::string device = n.device.value_or(""), user = n.user.value_or("");
    // The engine reports a removal only where it held a rule; one that was never stored is no
    // failure of this delete.
    const bool had_rule = !base::parse_json<ordered_json>(q.getACL(device, user)).empty();
    const auto result = base::parse_json<ordered_json>(q.deleteACL(device, user));
    if (access::reports_failure(result.value("status", ""))) {
        LOGP_ERROR("Failed to delete ACL for {}:{}", n.kind(), n.name());
        return acl_internal;
    }
    // The engine's answer decides only when a rule was stored; with no stored rule the delete
    // succeeds whatever the engine says. The key kind is 0 for a username and 1 for a device id.
    const bool pushed =
        broker_of(s).updateACL(n.user ? 0 : 1, n.name(), "delete", 0, "", 0, "") || !had_rule;
    if (!pushed) {
        LOGP_ERROR("Failed to delete ACL for {}:{}", n.kind(), n.name());
        return acl_internal;
    }
    base::logger_p->info("Deleted ACL for {}:{}", n.kind(), n.name());
    return json_answer(ordered_json{{"status", "Success"}, {"acl", result}});
}

// ---- rules ----

const Answer rule_invalid = Answer::json(R"({"status":"Failed","reason":"invalid parameters"})");

// condition, action and rule_type are all required, and rule_refusal gives the reason for refusing
// them. Rules are reloaded only after the store reports "Success". A reload failure is logged and
// does not change the answer.
Answer create_rule(const AccessServices& s, const Request& r) {
    const auto condition = given_arg(r, "condition");
    const auto action = given_arg(r, "action");
    const auto type = given_arg(r, "rule_type");
    if (!condition || !action || !type) return rule_invalid;
    if (const auto why = rules::rule_refusal(*condition, *action, *type)) {
        base::logger_p->info("Refused rule: {}", *why);
        return rule_invalid;
    }
    const std::string result = queries_of(s).create_rule(*condition, *action, *type);
    if (base::parse_json<ordered_json>(result).value("status", "") == "Success") {
        try {
            if (s.reload_rules) s.reload_rules();
        } catch (const std::exception& e) {
            LOGP_ERROR("{}", e.what());
        }
    }
    return Answer::json(result);
}

Answer delete_rule(const AccessServices& s, const Request& r) {
    // A missing rule_id is passed as an empty text. The timer jobs are dropped and the rules
    // reloaded in that order, whatever the deletion reported.
    const std::string result = queries_of(s).delete_rule(r.arg("rule_id").value_or(""));
    if (s.drop_timer_jobs) s.drop_timer_jobs();
    if (s.reload_rules) s.reload_rules();
    return Answer::json(result);
}

}  // namespace

// Without settings, the flags and the inter-broker name keep the defaults of AccessServices. Both
// callbacks look up the rule engine at call time and do nothing while there is none.
AccessServices process_access_services(const Services& services) {
    AccessServices s;
    s.queries = services.queries;
    s.broker = services.broker;
    if (services.settings) {
        s.password_hashed = services.settings->is_password_hashed;
        s.topic_acl_enabled = services.settings->topic_acl_enabled;
        s.default_authentication = services.settings->authentication_type == commands::auth_default;
        s.inter_broker_username = services.settings->ibc_username;
    }
    s.reload_rules = [] {
        if (auto* engine = rules::rule_engine()) engine->initial_update();
    };
    s.drop_timer_jobs = [] {
        if (auto* engine = rules::rule_engine()) engine->drop_job();
    };
    return s;
}

void add_access_handlers(HandlerSet& set, const AccessServices& services) {
    // One shared copy of the services is captured by every handler below.
    const auto s = std::make_shared<const AccessServices>(services);
    const Answer S = Answer::server_error();

    // GET lists credentials and gives its own failure answer on an exception; any other method
    // adds or updates.
    add_guarded(set, s, "AuthKey", S, [](const AccessServices& s, const Request& r) {
        if (r.method == "GET") {
            try {
                return list_credentials(s, r);
            } catch (const std::exception& e) {
                LOGP_ERROR("{}", e.what());
                return Answer::json(R"({"status":"Failed","reason":"Internal Error"})");
            }
        }
        return add_or_update_credential(s, r);
    });
    add_guarded(set, s, "DeleteAuth", Answer::empty(), delete_credential);
    // Added without add_guarded: it reads only the flags copied from the settings.
    set.add("AuthEnableChecker", [s](const Request&) {
        return json_answer(ordered_json{{"status", "Success"},
                                        {"authentication", s->default_authentication},
                                        {"acl", s->topic_acl_enabled}});
    });
    add_guarded(set, s, "TopicACL", acl_internal, [](const AccessServices& s, const Request& r) {
        if (r.method == "GET") return read_acl(s, r);
        if (r.method == "POST") return set_acl(s, r);
        // Any method other than GET and POST deletes.
        return delete_acl(s, r);
    });
    add_guarded(set, s, "DeviceListForACL", acl_internal,
                [](const AccessServices& s, const Request&) {
                    return json_answer(ordered_json{
                        {"status", "Success"},
                        {"reason",
                         base::parse_json<ordered_json>(queries_of(s).GetDeviceListWithoutACL())}});
                });
    add_guarded(set, s, "RuleEngine", S, [](const AccessServices& s, const Request& r) {
        if (r.method == "POST") return create_rule(s, r);
        // Ten rules per page: page 1 gives offset 0 and page 3 gives offset 20. The upper bound
        // keeps (page - 1) * 10 far inside std::int64_t, and a page outside 1..1000000000 throws.
        const std::int64_t page = whole_arg(r, "page", 1);
        if (page < 1 || page > 1000000000) throw std::invalid_argument("page out of range");
        return Answer::json(queries_of(s).get_rules((page - 1) * 10));
    });
    add_guarded(set, s, "DeleteRule", Answer::json(R"({"status":"Failed"})"), delete_rule);
}

}  // namespace console

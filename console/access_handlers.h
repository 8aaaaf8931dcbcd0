#pragma once
// The console's credential, access-rule and rule handlers, and the REST API v1 handlers.
//
// Console routes (add_access_handlers): AuthKey, DeleteAuth, AuthEnableChecker, TopicACL,
// DeviceListForACL, RuleEngine, DeleteRule. REST routes (add_rest_handlers, rest_handlers.cpp):
// APIMQTTAuthentication, APITopicACL, APIClientCount, APIClients, APIClientInfo,
// APIClientWill, APIClientSubscriptions, APITopicSubscriptions, APIRecentEvents,
// APIRecentCommands, APISendCommand, APIDisconnect.
//
// Contract of every change to credentials and access rules: it is stored first (console
// queries), and only a store that reports success is pushed into the engine through the broker
// object (which also tells the peers in cluster mode). A refused or failed store pushes nothing,
// so the engine and the database never disagree. Topic lists are checked before anything is
// stored: a list the engine would refuse is refused here. The inter-broker credential (the
// cluster links' login, id 1) is never changed through these routes.
//
// A rule is checked before it is stored (the same check the rule load makes): a rule the load
// could not use is refused, so no stored row ever blocks or is skipped by a load. Creating and
// deleting a rule reloads the rule tables.
//
// Failure texts of drivers, SQL or hosts go to logger_p only, never into an answer.
// Threads: the handlers run on the console thread, one request at a time.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/handler.h"

namespace commands {
class ConsoleCommands;
}
namespace console_queries {
class Queries;
}

namespace console {

struct Services;

// What the handlers are built from. A missing object makes the handlers that need it answer
// their failure answer. The objects must outlive the HandlerSet.
struct AccessServices {
    console_queries::Queries* queries = nullptr;
    commands::ConsoleCommands* broker = nullptr;
    // SECURE_MQTT_PASSWORD: new passwords are stored in the salted form.
    bool password_hashed = false;
    // ACL.TOPIC_ACL.
    bool topic_acl_enabled = false;
    // Device authentication is the default one (credentials of the database).
    bool default_authentication = false;
    // INTER_BROKER_USERNAME: refused as the name of any credential or access-rule change.
    std::string inter_broker_username;
    // The rule engine's load (initial_update) and the removal of its timer jobs (drop_job).
    std::function<void()> reload_rules;
    std::function<void()> drop_timer_jobs;
};

// The services of the running process (the registered broker object, the rule engine).
AccessServices process_access_services(const Services& services);

void add_access_handlers(HandlerSet& set, const AccessServices& services);
void add_rest_handlers(HandlerSet& set, const AccessServices& services);

namespace access {

// Client-id patterns of a comma-separated text, the one rule of the console form and the REST
// API: items stripped of surrounding blanks, empty items and items with a blank inside dropped,
// in order ("a1, b2,,c3" -> a1 b2 c3; "dev 1,x" -> x; "" -> none). Both refuse a list that
// leaves none.
std::vector<std::string> pattern_list_without_blanks(std::string_view text);
// A pattern list written as ['a', 'b'] (the REST messages).
std::string quoted_list(const std::vector<std::string>& patterns);

// The normal form of a topic list: items stripped, empty ones dropped, joined with ","; "#"
// when none remain.
std::string topic_list(std::string_view text);
// Whether every item of a normal-form list is a topic filter the engine accepts: not empty,
// no NUL, "+" and "#" only as whole levels, "#" only as the last level.
bool valid_topic_list(std::string_view normal_form);
// "allow" 1, "deny" 0 in any letter case; nothing for any other word.
std::optional<int> access_word(std::string_view word);

// The objects a handler needs; std::runtime_error naming the missing one.
console_queries::Queries& queries_of(const AccessServices& s);
commands::ConsoleCommands& broker_of(const AccessServices& s);
// Whether `name` is the inter-broker credential's user name.
bool is_inter_broker(const AccessServices& s, const std::optional<std::string>& name);
// Whether a query's status text reports a failure ("fail" in any letter case).
bool reports_failure(std::string_view status);

// Stores one access rule (exactly one of user name and client id given) and, when the store
// reports success, pushes it into the engine. True when the engine took it.
bool add_ACL(const AccessServices& s, const std::optional<std::string>& username,
             const std::optional<std::string>& client_id, int publish_access,
             const std::string& publish_topics, int subscribe_access,
             const std::string& subscribe_topics);

}  // namespace access

}  // namespace console

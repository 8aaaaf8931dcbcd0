#pragma once
// Topic access rules: one rule per client id or per user name, each with a publish list
// and a subscribe list. A list either allows only the topics its filters match or denies
// exactly those. A client-id rule wins over a user-name rule; a client with neither is
// refused (fail closed).
//
// Filters in rules are a rule language, not subscriptions: "#" and "+" also match topics
// that begin with "$". A SUBSCRIBE filter passes an allow list when one rule filter covers
// every topic it can match; it fails a deny list when it can match any topic a rule filter
// matches. "$share/<group>/" is taken off a SUBSCRIBE filter before the check.
//
// Thread-safe: the table may be changed and read from any thread at any time.
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lumora::engine::acl {

struct AccessList {
    bool allow = false;
    std::vector<std::string> filters;
};

struct Rule {
    AccessList publish;
    AccessList subscribe;
};

// Splits a comma-separated list of topic filters; items are trimmed and empty items
// dropped. Returns false (and leaves `out` unspecified) when an item is not a valid filter.
bool parse_filter_list(std::string_view text, std::vector<std::string>& out);

// Standard filter syntax: "#" only as the last level, "+" and "#" only as whole levels,
// not empty, no NUL.
bool is_valid_filter(std::string_view filter);

// Topic matching where wildcards also match "$" topics.
bool filter_matches(std::string_view filter, std::string_view topic);
// Every topic matching `inner` also matches `outer`.
bool filter_covers(std::string_view outer, std::string_view inner);
// Some topic matches both filters.
bool filters_overlap(std::string_view a, std::string_view b);

bool publish_allowed(const Rule& rule, std::string_view topic);
bool subscribe_allowed(const Rule& rule, std::string_view filter);

class AclTable {
public:
    // Sets the rule of a client id (`is_client_id`) or of a user name. False, and the
    // table unchanged, when a topic list holds an invalid filter or the name is empty.
    bool update(bool is_client_id, std::string_view name, bool publish_allow,
                std::string_view publish_topics, bool subscribe_allow,
                std::string_view subscribe_topics);
    // Removes the rule; true when there was one.
    bool remove(bool is_client_id, std::string_view name);

    // The rule that applies to a client: its client-id rule, else its user-name rule, else
    // none (null).
    std::shared_ptr<const Rule> rule_for(std::string_view client_id,
                                         std::string_view username) const;

    bool may_publish(std::string_view client_id, std::string_view username,
                     std::string_view topic) const;
    bool may_subscribe(std::string_view client_id, std::string_view username,
                       std::string_view filter) const;

private:
    using Map = std::unordered_map<std::string, std::shared_ptr<const Rule>>;
    mutable std::shared_mutex mutex_;
    Map by_client_id_;
    Map by_username_;
};

}  // namespace lumora::engine::acl

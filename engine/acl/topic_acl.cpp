/*
 * Decides whether a client may publish to a topic or subscribe to a filter, using MQTT
 * topic-filter matching against rules held by AclTable. The table keeps rules in two maps, by
 * client id and by username; update parses two comma-separated filter lists and swaps in a whole
 * new Rule, remove drops one. may_publish and may_subscribe look up the rule, client id first, and
 * apply it as a whitelist or blacklist; readers take a shared lock and writers an exclusive one,
 * so checks run alongside each other.
 */
#include "engine/acl/topic_acl.h"

namespace lumora::engine::acl {
namespace {

// Every slash starts a new level, empty ones included: "a//b" gives a, "", b; "/a" gives "", a; ""
// gives one empty level.
std::vector<std::string_view> split_levels(std::string_view s) {
    std::vector<std::string_view> levels;
    std::size_t start = 0;
    while (true) {
        std::size_t slash = s.find('/', start);
        if (slash == std::string_view::npos) {
            levels.push_back(s.substr(start));
            return levels;
        }
        levels.push_back(s.substr(start, slash - start));
        start = slash + 1;
    }
}

std::string_view trim(std::string_view s) {
    const char* blanks = " \t\r\n";
    std::size_t b = s.find_first_not_of(blanks);
    if (b == std::string_view::npos) return {};
    std::size_t e = s.find_last_not_of(blanks);
    return s.substr(b, e - b + 1);
}

// "$share/<group>/<filter>" -> "<filter>"; anything else unchanged.
std::string_view strip_shared(std::string_view filter) {
    constexpr std::string_view prefix = "$share/";
    // Without a slash after the group name, as in "$share/g", the filter is returned whole.
    if (filter.substr(0, prefix.size()) != prefix) return filter;
    std::size_t slash = filter.find('/', prefix.size());
    if (slash == std::string_view::npos) return filter;
    return filter.substr(slash + 1);
}

}  // namespace

bool is_valid_filter(std::string_view filter) {
    // # is allowed only as the whole last level and + only as a whole level: "a/+/#" passes,
    // "a/#/b" and "a+/b" fail.
    if (filter.empty() || filter.find('\0') != std::string_view::npos) return false;
    auto levels = split_levels(filter);
    for (std::size_t i = 0; i < levels.size(); ++i) {
        auto level = levels[i];
        if (level == "#") {
            if (i + 1 != levels.size()) return false;
        } else if (level != "+" && level.find_first_of("+#") != std::string_view::npos) {
            return false;
        }
    }
    return true;
}

bool parse_filter_list(std::string_view text, std::vector<std::string>& out) {
    out.clear();
    std::size_t start = 0;
    // Blank items are skipped, so "" gives an empty list and "a,,b" gives a and b. On an invalid
    // item false is returned and `out` keeps only the items before it.
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        std::size_t end = comma == std::string_view::npos ? text.size() : comma;
        auto item = trim(text.substr(start, end - start));
        if (!item.empty()) {
            if (!is_valid_filter(item)) return false;
            out.emplace_back(item);
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return true;
}

bool filter_matches(std::string_view filter, std::string_view topic) {
    auto f = split_levels(filter);
    auto t = split_levels(topic);
    std::size_t i = 0;
    for (; i < f.size(); ++i) {
        // # matches the rest, including no level at all, so "a/#" matches "a".
        if (f[i] == "#") return true;
        if (i >= t.size()) return false;
        // "a/+" matches "a/b" but neither "a" nor "a/b/c", the last failing on the length check
        // below.
        if (f[i] != "+" && f[i] != t[i]) return false;
    }
    return i == t.size();
}

// True when every topic that `inner` matches also matches `outer`: "a/+" covers "a/b" but neither
// "a/#" nor "+/b".
bool filter_covers(std::string_view outer, std::string_view inner) {
    auto o = split_levels(outer);
    auto n = split_levels(inner);
    std::size_t i = 0;
    for (; i < o.size(); ++i) {
        if (o[i] == "#") return true;
        if (i >= n.size()) return false;
        // A # in inner reaches any depth, so only a # in outer at this level or earlier covers it.
        if (n[i] == "#") return false;
        if (o[i] == "+") continue;
        if (n[i] == "+" || o[i] != n[i]) return false;
    }
    return i == n.size();
}

// True when some topic could match both: "a/+" and "+/b" overlap, "a/b" and "a/c" do not.
bool filters_overlap(std::string_view a, std::string_view b) {
    auto x = split_levels(a);
    auto y = split_levels(b);
    std::size_t i = 0;
    for (; i < x.size() && i < y.size(); ++i) {
        if (x[i] == "#" || y[i] == "#") return true;
        if (x[i] == "+" || y[i] == "+") continue;
        if (x[i] != y[i]) return false;
    }
    // "a/#" also matches "a" itself.
    if (x.size() == y.size()) return true;
    const auto& longer = x.size() > y.size() ? x : y;
    // Different lengths overlap only if the longer one ends in # just past the shorter: "a/#" and
    // "a" do, "a/b" and "a" do not.
    return longer.size() == i + 1 && longer[i] == "#";
}

bool publish_allowed(const Rule& rule, std::string_view topic) {
    bool listed = false;
    for (const auto& f : rule.publish.filters)
        if (filter_matches(f, topic)) {
            listed = true;
            break;
        }
    // allow true makes the list a whitelist, allow false a blacklist.
    return rule.publish.allow ? listed : !listed;
}

bool subscribe_allowed(const Rule& rule, std::string_view filter) {
    // The share prefix is removed so that rules are matched against the plain filter.
    auto plain = strip_shared(filter);
    // Whitelist: the requested filter must lie wholly inside a listed one. Blacklist: refused if
    // it could receive any topic a listed filter names.
    if (rule.subscribe.allow) {
        for (const auto& f : rule.subscribe.filters)
            if (filter_covers(f, plain)) return true;
        return false;
    }
    for (const auto& f : rule.subscribe.filters)
        if (filters_overlap(f, plain)) return false;
    return true;
}

bool AclTable::update(bool is_client_id, std::string_view name, bool publish_allow,
                      std::string_view publish_topics, bool subscribe_allow,
                      std::string_view subscribe_topics) {
    if (name.empty()) return false;
    auto rule = std::make_shared<Rule>();
    rule->publish.allow = publish_allow;
    rule->subscribe.allow = subscribe_allow;
    // Both lists are parsed before the lock; a bad list or an empty name returns false and leaves
    // any existing rule in place.
    if (!parse_filter_list(publish_topics, rule->publish.filters) ||
        !parse_filter_list(subscribe_topics, rule->subscribe.filters))
        return false;
    std::unique_lock lock(mutex_);
    (is_client_id ? by_client_id_ : by_username_)[std::string(name)] = std::move(rule);
    return true;
}

bool AclTable::remove(bool is_client_id, std::string_view name) {
    std::unique_lock lock(mutex_);
    // True only if a rule was there.
    return (is_client_id ? by_client_id_ : by_username_).erase(std::string(name)) > 0;
}

std::shared_ptr<const Rule> AclTable::rule_for(std::string_view client_id,
                                               std::string_view username) const {
    std::shared_lock lock(mutex_);
    // A client-id rule wins over a username rule; an empty username is never looked up.
    if (auto it = by_client_id_.find(std::string(client_id)); it != by_client_id_.end())
        return it->second;
    if (!username.empty())
        if (auto it = by_username_.find(std::string(username)); it != by_username_.end())
            return it->second;
    return nullptr;
}

bool AclTable::may_publish(std::string_view client_id, std::string_view username,
                           std::string_view topic) const {
    auto rule = rule_for(client_id, username);
    // No rule means refused, for publish and subscribe alike.
    return rule && publish_allowed(*rule, topic);
}

bool AclTable::may_subscribe(std::string_view client_id, std::string_view username,
                             std::string_view filter) const {
    auto rule = rule_for(client_id, username);
    return rule && subscribe_allowed(*rule, filter);
}

}  // namespace lumora::engine::acl

// Rule rows as the console stores them, for the rule engine's suites.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

#include "rules/rule_engine.h"

namespace rule_rows {

using json = nlohmann::json;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// A condition or static rule. Types that watch every client ignore `publisher`.
inline rules::RuleRow rule(std::int64_t id, int type, const std::string& publisher,
                           const std::string& topic, const std::string& value,
                           const std::string& target, const std::string& reply = "") {
    // Condition keys are `publisher`, `publishedtopic` and `publishedmsg`; each is always written,
    // even when empty.
    json c{{"publisher", publisher}, {"publishedtopic", topic}, {"publishedmsg", value}};
    json a{{"forwardingtopic", target}, {"forwardingmsg", reply}};
    // Fields in order: id, condition JSON text, action JSON text, rule type.
    return {id, c.dump(), a.dump(), type};
}

// Timer rows have type 50. The schedule is in the condition, with "*" as the default for dates and
// weekdays; the action carries only the username.
inline rules::RuleRow timer(std::int64_t id, const std::string& client, const std::string& topic,
                            const std::string& msg, const std::string& hour,
                            const std::string& minute, const std::string& start = "*",
                            const std::string& end = "*", const std::string& days = "*",
                            const std::string& username = "timer-user") {
    json c{{"publisher", client}, {"topic", topic},      {"msg", msg},      {"hour", hour},
           {"minute", minute},    {"start_date", start}, {"end_date", end}, {"day_of_week", days}};
    json a{{"username", username}};
    return {id, c.dump(), a.dump(), 50};
}

// Folds a flat alternating list into pairs; an odd last element is dropped, e.g. {"A","1","B"}
// gives {{"A","1"}}. Writing the bound as `i + 1 < size` avoids unsigned underflow on an empty
// list.
inline Pairs pairs(const std::vector<std::string>& flat) {
    Pairs out;
    for (std::size_t i = 0; i + 1 < flat.size(); i += 2) out.emplace_back(flat[i], flat[i + 1]);
    return out;
}

}  // namespace rule_rows

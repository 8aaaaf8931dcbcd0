/*
 * Fills the rule tables from decoded rows and answers which replies a received message triggers.
 * The coded add_*_rule steps pick a kind and call add_static, add_text or add_numeric. The check_*
 * steps only read the entries, so a built table needs no lock. The order in which the checks
 * append is the order of the replies.
 */
#include "rules/rule_tables.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "base/logging.h"
#include "rules/rule_number.h"

namespace rules {
namespace {

void append(std::vector<std::string>& out, const std::string& topic, const std::string& message) {
    out.push_back(topic);
    out.push_back(message);
}

// The distinct keys of a message, in lookup order.
std::vector<RuleKey> lookup_keys(const std::string& client, const std::string& topic) {
    // Example: client "" and topic "t" give ("", "t") and ("", ""), since the third key repeats
    // the first. Topic "" likewise folds the second key into the first.
    std::vector<RuleKey> keys;
    for (RuleKey k : {RuleKey{client, topic}, RuleKey{client, ""}, RuleKey{"", topic}})
        if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(std::move(k));
    return keys;
}

}  // namespace

void RuleTables::add_static(const RuleKey& key, const std::string& target,
                            const std::optional<std::string>& reply) {
    StaticEntry& e = rule[key];
    if (reply)
        e.msg_key.push_back({target, *reply});
    else
        e.sendas_recv.push_back(target);
    ++rule_count;
}

void RuleTables::add_text(const RuleKey& key, const std::string& value, TextTest test,
                          const std::string& target, const std::optional<std::string>& reply) {
    StringEntry& e = string_rule[key];
    // A value's first rule registers it in values and opens empty lists in both reply maps, even
    // for a forward. The checks rely on this when they call at(), and when they look for forwards
    // only among message_key's values.
    if (!e.message_key.count(value)) {
        e.values.push_back(value);
        e.message_key[value];
        e.else_key[value];
    }
    if (reply) {
        (test == TextTest::equal ? e.message_key : e.else_key)[value].push_back({target, *reply});
    } else {
        // forward_values keeps the order of first forwards, which fixes the order of inequality
        // forwards in the answer.
        auto [it, fresh] = e.sendas_recv.try_emplace(value);
        if (fresh) e.forward_values.push_back(value);
        (test == TextTest::equal ? it->second.equal : it->second.differ).push_back(target);
    }
    ++rule_count;
}

void RuleTables::add_numeric(const RuleKey& key, const std::string& value, char op,
                             const std::string& target, const std::optional<std::string>& reply) {
    // Both tests come before the insert, so a refused rule leaves int_rule and rule_count
    // unchanged.
    const std::optional<double> number = parse_number(value);
    if (!number)
        throw std::invalid_argument("the value '" + value + "' of a numeric rule is not a number");
    if (op != '=' && op != '<' && op != '>')
        throw std::invalid_argument(std::string("no numeric operator '") + op + "'");
    int_rule[key].push_back(NumericRule{*number, op, !reply, target, reply.value_or("")});
    ++rule_count;
}

// The value argument is unused: check_static_rule answers every message under the key.
void RuleTables::add_static_rule(const std::string& publisher, const std::string& topic,
                                 const std::string&, const std::string& target,
                                 const std::string& reply) {
    add_static(RuleKey{publisher, topic}, target,
               reply.empty() ? std::nullopt : std::optional<std::string>(reply));
}

void RuleTables::add_dynamic_string_rule(const std::string& publisher, const std::string& topic,
                                         const std::string& value, const std::string& target,
                                         const std::string& equal_reply,
                                         const std::string& differ_reply) {
    base::logger_p->debug("{},{},{},{},{},{}", publisher, topic, value, target, equal_reply,
                          differ_reply);
    const RuleKey key{publisher, topic};
    // Example: ("ON", "") adds a fixed equality reply "ON", and ("", "OFF") a fixed inequality
    // reply. ("=", "") is a fixed reply whose message is "=", because only both fields holding the
    // operator make a forward.
    if (equal_reply == "=" && differ_reply == "=")
        add_text(key, value, TextTest::equal, target, std::nullopt);
    else if (equal_reply == "<>" && differ_reply == "<>")
        add_text(key, value, TextTest::differ, target, std::nullopt);
    else if (!equal_reply.empty())
        add_text(key, value, TextTest::equal, target, equal_reply);
    else
        add_text(key, value, TextTest::differ, target, differ_reply);
}

void RuleTables::add_dynamic_int_rule(const std::string& publisher, const std::string& topic,
                                      const std::string& value, const std::string& target,
                                      const std::string& equal_reply, const std::string& less_reply,
                                      const std::string& greater_reply) {
    const RuleKey key{publisher, topic};
    // Example: ("<", "<", "<") forwards payloads below the value; ("", "LOW", "") replies "LOW" to
    // them; ("A", "B", "") names two replies and is refused.
    if (equal_reply == less_reply && less_reply == greater_reply &&
        (equal_reply == "=" || equal_reply == "<" || equal_reply == ">"))
        add_numeric(key, value, equal_reply[0], target, std::nullopt);
    else if (!equal_reply.empty() && less_reply.empty() && greater_reply.empty())
        add_numeric(key, value, '=', target, equal_reply);
    else if (equal_reply.empty() && !less_reply.empty() && greater_reply.empty())
        add_numeric(key, value, '<', target, less_reply);
    else if (equal_reply.empty() && less_reply.empty() && !greater_reply.empty())
        add_numeric(key, value, '>', target, greater_reply);
    else
        throw std::invalid_argument("a numeric rule needs one fixed reply or one forward operator");
}

void RuleTables::check_dynamic_int_rule(const RuleKey& key, double p, const std::string& message,
                                        std::vector<std::string>& out) const {
    auto it = int_rule.find(key);
    if (it == int_rule.end()) return;
    // The answer comes in operator order =, <, >, with fixed replies before forwards within each
    // and load order within those. A NaN payload passes no test; an infinite payload passes '>'
    // against any finite value.
    for (char op : {'=', '<', '>'}) {
        for (bool forward : {false, true}) {
            for (const NumericRule& r : it->second) {
                if (r.op != op || r.forward != forward) continue;
                const bool holds = op == '=' ? p == r.value : op == '<' ? p < r.value : p > r.value;
                if (holds) append(out, r.topic, forward ? message : r.message);
            }
        }
    }
}

void RuleTables::check_dynamic_string_rule(const RuleKey& key, const std::string& message,
                                           std::vector<std::string>& out) const {
    auto it = string_rule.find(key);
    if (it == string_rule.end()) return;
    const StringEntry& e = it->second;
    // Inequality fixed replies come first, one batch for each stored value other than the message,
    // in first-load order. Example: with values "ON" and "OFF", payload "ON" gets the replies of
    // else_key["OFF"].
    for (const std::string& v : e.values) {
        if (v == message) continue;
        for (const FixedReply& r : e.else_key.at(v)) append(out, r.topic, r.message);
    }
    // Equality fixed replies, then equality forwards, only for a payload that is itself a stored
    // value.
    if (auto m = e.message_key.find(message); m != e.message_key.end()) {
        for (const FixedReply& r : m->second) append(out, r.topic, r.message);
        if (auto f = e.sendas_recv.find(message); f != e.sendas_recv.end())
            for (const std::string& t : f->second.equal) append(out, t, message);
    }
    // Inequality forwards come last and compare exact text, so " ON" differs from "ON".
    for (const std::string& v : e.forward_values) {
        if (v == message) continue;
        for (const std::string& t : e.sendas_recv.at(v).differ) append(out, t, message);
    }
}

std::vector<std::string> RuleTables::check_dynamic_rule(const std::string& client,
                                                        const std::string& topic,
                                                        const std::string& message) const {
    std::vector<std::string> out;
    const std::vector<RuleKey> keys = lookup_keys(client, topic);
    // Numeric checks run only when the whole payload reads as a number; text checks run for every
    // payload, so "5" can trigger both kinds.
    if (const std::optional<double> p = parse_number(message))
        for (const RuleKey& k : keys) check_dynamic_int_rule(k, *p, message, out);
    for (const RuleKey& k : keys) check_dynamic_string_rule(k, message, out);
    return out;
}

bool RuleTables::any_rule_for(const std::string& client, const std::string& topic) const {
    // Checked for every received message: with no condition rules nothing is looked up (the
    // keys below are copies of the client id and topic).
    if (rule.empty() && string_rule.empty() && int_rule.empty()) return false;
    // Static rules count only under the exact key, as check_static_rule looks them up.
    if (!rule.empty() && rule.count(RuleKey{client, topic})) return true;
    if (string_rule.empty() && int_rule.empty()) return false;
    for (const RuleKey& k : lookup_keys(client, topic))
        if (string_rule.count(k) || int_rule.count(k)) return true;
    return false;
}

std::vector<std::string> RuleTables::check_static_rule(const std::string& client,
                                                       const std::string& topic,
                                                       const std::string& message) const {
    std::vector<std::string> out;
    auto it = rule.find(RuleKey{client, topic});
    if (it == rule.end()) return out;
    for (const FixedReply& r : it->second.msg_key) append(out, r.topic, r.message);
    for (const std::string& t : it->second.sendas_recv) append(out, t, message);
    return out;
}

}  // namespace rules

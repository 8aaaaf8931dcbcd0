#pragma once
// The rule tables: every stored rule that watches received messages, by rule key, and the
// checks that answer which replies a received message triggers.
//
// Rule key: the pair (publisher, topic). A rule that watches every client has the empty
// publisher; a rule stored with an empty topic watches every topic of its publisher. Keeping
// the two apart (rather than one joined text) means client "ab" on topic "c" never meets the
// rules of client "a" on topic "bc": client ids are chosen by remote devices.
//
// A RuleTables value is built by one load and then only read: the rule engine hands out
// shared snapshots of it, so checks never see a table that is being filled.
//
// Answers are flat lists: target topic, message, target topic, message, ... A fixed reply
// carries its stored message, a forward the received payload exactly as received.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace rules {

struct RuleKey {
    std::string publisher;
    std::string topic;
    bool operator==(const RuleKey&) const = default;
};

struct RuleKeyHash {
    std::size_t operator()(const RuleKey& k) const noexcept {
        const std::size_t a = std::hash<std::string>{}(k.publisher);
        const std::size_t b = std::hash<std::string>{}(k.topic);
        return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
    }
};

struct FixedReply {
    std::string topic;
    std::string message;
};

// Static rules (types 1 and 2) of one key, in load order.
struct StaticEntry {
    std::vector<FixedReply> msg_key;       // fixed replies
    std::vector<std::string> sendas_recv;  // target topics of the forwards
};

// Text rules of one key.
struct StringEntry {
    struct Forwards {
        std::vector<std::string> equal;   // member "="
        std::vector<std::string> differ;  // member "<>"
    };
    // The values of message_key / else_key, in the order their first text rule was loaded.
    std::vector<std::string> values;
    std::unordered_map<std::string, std::vector<FixedReply>> message_key;
    std::unordered_map<std::string, std::vector<FixedReply>> else_key;
    // The values that have forward rules, in the order their first forward was loaded.
    std::vector<std::string> forward_values;
    std::unordered_map<std::string, Forwards> sendas_recv;
};

// Numeric rules of one key, in load order. Every value is a number (a rule whose value is
// not one is refused when it is added).
struct NumericRule {
    double value;
    char op;  // '=', '<' or '>'
    bool forward;
    std::string topic;    // target topic
    std::string message;  // fixed reply; empty for a forward
};

struct RuleTables {
    std::unordered_map<RuleKey, StaticEntry, RuleKeyHash> rule;
    std::unordered_map<RuleKey, StringEntry, RuleKeyHash> string_rule;
    std::unordered_map<RuleKey, std::vector<NumericRule>, RuleKeyHash> int_rule;
    std::size_t rule_count = 0;  // rules added, for the load's summary

    // The adding steps by kind, as the load uses them. A fixed reply may be the empty text:
    // it then publishes the empty message when its test holds.
    enum class TextTest { equal, differ };
    void add_static(const RuleKey& key, const std::string& target,
                    const std::optional<std::string>& reply);  // nullopt: a forward
    void add_text(const RuleKey& key, const std::string& value, TextTest test,
                  const std::string& target, const std::optional<std::string>& reply);
    // Throws std::invalid_argument when `value` is not a number (nothing is added).
    void add_numeric(const RuleKey& key, const std::string& value, char op,
                     const std::string& target, const std::optional<std::string>& reply);

    // The adding steps in their coded form (the empty text means "no reply of this kind").
    // A static rule: an empty reply message adds a forward, any other a fixed reply.
    void add_static_rule(const std::string& publisher, const std::string& topic,
                         const std::string& value, const std::string& target,
                         const std::string& reply);
    // A text rule: (message, "") a fixed equality reply, ("", message) a fixed inequality
    // reply, ("=", "=") an equality forward, ("<>", "<>") an inequality forward.
    void add_dynamic_string_rule(const std::string& publisher, const std::string& topic,
                                 const std::string& value, const std::string& target,
                                 const std::string& equal_reply, const std::string& differ_reply);
    // A numeric rule: exactly one of the three replies holds the message of a fixed reply, or
    // all three hold the same operator ("=", "<" or ">") for a forward. Throws
    // std::invalid_argument when `value` is not a number, or when the replies name no rule
    // (nothing is added then).
    void add_dynamic_int_rule(const std::string& publisher, const std::string& topic,
                              const std::string& value, const std::string& target,
                              const std::string& equal_reply, const std::string& less_reply,
                              const std::string& greater_reply);

    // The condition rules' answer: with a numeric payload the numeric checks under (client,
    // topic), (client, any topic), (any client, topic), then the text checks under the same
    // keys; otherwise the text checks alone. A key that equals an earlier one (the empty
    // client id) is looked up once.
    std::vector<std::string> check_dynamic_rule(const std::string& client, const std::string& topic,
                                                const std::string& message) const;
    // True when a condition or static rule is kept under a key that the checks look up for
    // (client, topic): without one both answers are empty whatever the message.
    bool any_rule_for(const std::string& client, const std::string& topic) const;
    // The static rules' answer, under (client, topic) only.
    std::vector<std::string> check_static_rule(const std::string& client, const std::string& topic,
                                               const std::string& message) const;

    // The checks under one key.
    void check_dynamic_int_rule(const RuleKey& key, double p, const std::string& message,
                                std::vector<std::string>& out) const;
    void check_dynamic_string_rule(const RuleKey& key, const std::string& message,
                                   std::vector<std::string>& out) const;
};

}  // namespace rules

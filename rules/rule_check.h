#pragma once
// The one check of a rule before it is stored (the console's rule handler) and when it is
// loaded (the rule engine's load makes the same checks, rule_engine.cpp): a known rule type;
// condition and action JSON objects; every key that the type reads present and a string; a
// number where the type compares numbers; dates, weekdays and times of a timer rule that read.
#include <optional>
#include <string>

namespace rules {

// Why the rule cannot be used, or nullopt when it can. `rule_type` is the type's text as the
// console sends it (a whole decimal number).
std::optional<std::string> rule_refusal(const std::string& condition, const std::string& action,
                                        const std::string& rule_type);

}  // namespace rules

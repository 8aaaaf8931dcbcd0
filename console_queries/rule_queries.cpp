// The stored rules of the rule engine (rule_table): store, list in pages, delete. The texts
// are stored as given; only the list parses them.
#include <stdexcept>

#include "base/json_read.h"
#include "console_queries/backend.h"
#include "console_queries/json_text.h"
#include "console_queries/queries.h"
#include "console_queries/shared.h"

namespace console_queries {

namespace {

// Answers the value whole_number reads from `text`. Otherwise it throws invalid_argument quoting
// at most 40 characters of the text, which run catches and logs, so the operation answers Failed.
std::int64_t whole_or_throw(const std::string& text, const char* what) {
    if (auto n = whole_number(text)) return *n;
    throw std::invalid_argument(std::string(what) +
                                " is not a whole number: " + text.substr(0, 40));
}

}  // namespace

std::string Queries::create_rule(const std::string& condition, const std::string& action,
                                 const std::string& rule_type) {
    // The answer starts as a failure with an empty list, and only a run that completes fills it
    // in.
    ordered_json r{{"rules", ordered_json::array()}, {"status", "Failed"}};
    std::int64_t id = 0;
    const bool ok = run(*backend_, *store_, Op::rules, [&](datastore::db::Connection& c) {
        // The type is checked inside the body, so a non-numeric type fails through run before any
        // row is inserted. The condition and action texts are stored unchecked.
        const std::int64_t type = whole_or_throw(rule_type, "Rule type");
        id = insert_row(c, "rule_table", "rcondition, action, rule_type", "rule_id",
                        {condition, action, type});
    });
    // On failure the answer is Failed with an empty list and no id.
    if (!ok) return dump(r);
    r["rules"].push_back(
        {{"id", id}, {"condition", condition}, {"action", action}, {"ruleType", rule_type}});
    r["status"] = "Success";
    // Whether a top-level id is added depends on the back end; the SQLite back end answers false
    // here.
    if (backend_->rule_answer_has_id()) r["id"] = id;
    return dump(r);
}

std::string Queries::get_rules(std::int64_t offset) {
    ordered_json r{{"pages", 1}, {"rules", ordered_json::array()}, {"status", "Failed"}};
    const bool ok = run(*backend_, *store_, Op::rules, [&](datastore::db::Connection& c) {
        // Ten rules per page, rounded up: 25 rules give (25+9)/10 = 3 pages, and 0 rules give 0.
        // The starting value of 1 stays only when the operation fails.
        r["pages"] = pages_of(c.query("SELECT COUNT(*) FROM rule_table").rows.at(0).integer(0));
        // A negative offset is clamped to 0. The LIMIT/OFFSET or OFFSET/FETCH text comes from the
        // back end, ordered by rule_id.
        const auto rows =
            c.query(backend_->page_rows("rule_id, rcondition, action, rule_type FROM rule_table",
                                        "rule_id"),
                    {std::max<std::int64_t>(offset, 0)})
                .rows;
        // Condition and action are parsed here, since create_rule stores them as given. A NULL
        // rule_type is answered as 0.
        for (const auto& row : rows)
            r["rules"].push_back({{"id", row.integer(0)},
                                  {"condition", base::parse_json<ordered_json>(row.text(1))},
                                  {"action", base::parse_json<ordered_json>(row.text(2))},
                                  {"ruleType", row.is_null(3) ? 0 : row.integer(3)}});
    });
    if (ok) r["status"] = "Success";
    return dump(r);
}

std::string Queries::delete_rule(const std::string& rule_id) {
    ordered_json r{{"status", "Failed"}};
    const bool ok = run(*backend_, *store_, Op::rules, [&](datastore::db::Connection& c) {
        // Nothing checks the rows affected, so an id that matches no rule still answers Success.
        c.execute("DELETE FROM rule_table WHERE rule_id = ?", {whole_or_throw(rule_id, "Rule id")});
    });
    if (ok) {
        r["status"] = "Success";
        // The id is echoed as the request's text, not as a number.
        r["id"] = rule_id;
    }
    return dump(r);
}

}  // namespace console_queries

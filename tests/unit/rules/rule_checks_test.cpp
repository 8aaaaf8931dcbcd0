// The checks of received messages over tables built from stored rows.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/log_capture.h"
#include "rule_rows.h"
#include "rules/rule_engine.h"

namespace {

using rule_rows::Pairs;
using rule_rows::pairs;
using rule_rows::rule;
using rules::RuleRow;

// Tests the rule tables built from stored rows. tables_of passes the rows through build_rules for
// a fixed Day and keeps only the tables. Each parameterised case sends messages through
// check_dynamic_rule, check_static_rule and any_rule_for, and compares the (target, message) pairs
// in order. Further tests call the tables' adding steps directly and load rows of which some are
// refused and logged. The last test checks that RuleEngine answers given while another thread
// keeps reloading come wholly from one rule set.
rules::RuleTables tables_of(const std::vector<RuleRow>& rows) {
    return rules::build_rules(rows, rules::Day{{2025, 3, 5}, 2}).tables;
}

// One received message and the (target, message) pairs check_dynamic_rule must return for it, in
// the exact order expected.
struct Message {
    std::string client, topic, payload;
    Pairs dynamic;
};

// A named scenario whose messages are all checked, one after another, against the tables built
// from its rows.
struct Case {
    const char* name;
    std::vector<RuleRow> rows;
    std::vector<Message> messages;
};

// Types 3 to 6 and 71 to 74 watch every client: their publisher is ignored.
const Case cases[] = {
    {"SixNumericGroupsInOrder",
     {rule(1, 5, "", "t", "10", "A", "a"), rule(2, 73, "", "t", "20", "B"),
      rule(3, 3, "", "t", "5", "C", "c")},
     {{"dev", "t", "5", {{"C", "c"}, {"A", "a"}, {"B", "5"}}},
      {"dev", "t", "15", {{"B", "15"}}},
      {"dev", "t", "25", {}}}},
    {"EqualityRulesOfOtherValuesStaySilent",
     {rule(1, 3, "", "t", "10", "A", "a"), rule(2, 3, "", "t", "20", "B", "b")},
     {{"dev", "t", "10", {{"A", "a"}}}, {"dev", "t", "20", {{"B", "b"}}}}},
    {"LessAndGreaterThatDoNotHoldAddNothing",
     {rule(1, 5, "", "t", "10", "A", "a"), rule(2, 6, "", "t", "20", "B", "b")},
     {{"dev", "t", "15", {}}}},
    {"EveryHoldingForwardOnce",
     {rule(1, 73, "", "t", "10", "T1"), rule(2, 73, "", "t", "20", "T2")},
     {{"dev", "t", "5", {{"T1", "5"}, {"T2", "5"}}}}},
    {"TextRulesOnOffDim",
     {rule(1, 3, "", "t", "on", "X", "x"), rule(2, 72, "", "t", "off", "F")},
     {{"dev", "t", "on", {{"X", "x"}, {"F", "on"}}},
      {"dev", "t", "off", {}},
      {"dev", "t", "dim", {{"F", "dim"}}}}},
    {"TwoRulesOfOneValueShareItsLists",
     {rule(1, 3, "", "t", "on", "X", "yes"), rule(2, 4, "", "t", "on", "X", "no")},
     {{"dev", "t", "off", {{"X", "no"}}}, {"dev", "t", "on", {{"X", "yes"}}}}},
    {"NumericPayloadAlsoRunsTextRules",
     {rule(1, 4, "", "t", "on", "Z", "z"), rule(2, 6, "", "t", "0", "A", "a")},
     {{"dev", "t", "10", {{"A", "a"}, {"Z", "z"}}}}},
    {"PayloadsThatAreNoNumberNeverFireNumericRules",
     {rule(1, 6, "", "t", "-inf", "A", "a"), rule(2, 4, "", "t", "on", "Z", "z")},
     {{"dev", "t", "abc", {{"Z", "z"}}}, {"dev", "t", "", {{"Z", "z"}}}}},
    {"EqualityToANumberMatchesEverySpellingOfIt",
     {rule(1, 3, "", "t", "10", "A", "a")},
     {{"dev", "t", "10", {{"A", "a"}}},
      {"dev", "t", "10.0", {{"A", "a"}}},
      {"dev", "t", " 1e1 ", {{"A", "a"}}},
      {"dev", "t", "10.5", {}}}},
    {"InequalityAlwaysComparesTexts",
     {rule(1, 4, "", "t", "10", "A", "a")},
     {{"dev", "t", "10.0", {{"A", "a"}}}, {"dev", "t", "10", {}}}},
    {"ForwardEqualityIsTextForWordsNumericForNumbers",
     {rule(1, 71, "", "t", "on", "W"), rule(2, 71, "", "u", "7", "N")},
     {{"dev", "t", "on", {{"W", "on"}}},
      {"dev", "t", "ON", {}},
      {"dev", "u", "7.0", {{"N", "7.0"}}}}},
    {"ForwardCarriesThePayloadAsReceived",
     {rule(1, 73, "", "t", "10", "B")},
     {{"dev", "t", " 5 ", {{"B", " 5 "}}}, {"dev", "t", "5e0", {{"B", "5e0"}}}}},
    {"KeysInOrderClientTopicThenClientThenTopic",
     {rule(1, 3, "", "t", "1", "K3", "c"), rule(2, 8, "dev", "", "1", "K2", "b"),
      rule(3, 8, "dev", "t", "1", "K1", "a"), rule(4, 9, "dev", "t", "x", "T1", "d"),
      rule(5, 4, "", "t", "x", "T3", "e")},
     {{"dev", "t", "1", {{"K1", "a"}, {"K2", "b"}, {"K3", "c"}, {"T1", "d"}, {"T3", "e"}}},
      {"other", "t", "1", {{"K3", "c"}, {"T3", "e"}}}}},
    {"OneClientRuleWithEmptyTopicWatchesEveryTopicOfItsClient",
     {rule(1, 8, "dev", "", "on", "A", "a")},
     {{"dev", "x/y", "on", {{"A", "a"}}},
      {"dev", "z", "on", {{"A", "a"}}},
      {"other", "z", "on", {}}}},
    // The key is the pair (publisher, topic): client "ab" on topic "c" never meets the rules
    // of client "a" on topic "bc", nor a client named like a topic the rules of that topic.
    {"PairKeysClientAbTopicCDoesNotMeetClientATopicBc",
     {rule(1, 8, "a", "bc", "on", "A", "a"), rule(2, 3, "", "x/y", "on", "B", "b")},
     {{"ab", "c", "on", {}},
      {"a", "bc", "on", {{"A", "a"}}},
      {"x/y", "z", "on", {}},
      {"x", "/y", "on", {}},
      {"dev", "x/y", "on", {{"B", "b"}}}}},
    {"EmptyClientIdLooksEachKeyUpOnce",
     {rule(1, 3, "", "t", "on", "A", "a"), rule(2, 5, "", "t", "9", "N", "n")},
     {{"", "t", "on", {{"A", "a"}}}, {"", "t", "1", {{"N", "n"}}}}},
    {"FixedReplyMayBeTheEmptyMessage",
     {rule(1, 3, "", "t", "on", "A", ""), rule(2, 6, "", "t", "1", "N", "")},
     {{"dev", "t", "on", {{"A", ""}}}, {"dev", "t", "2", {{"N", ""}}}, {"dev", "t", "off", {}}}},
};

class RuleChecks : public ::testing::TestWithParam<Case> {};

TEST_P(RuleChecks, AnswerInOrder) {
    const Case& c = GetParam();
    // The tables are built once per case, so every message of a case meets the same rules.
    const rules::RuleTables t = tables_of(c.rows);
    for (const Message& m : c.messages) {
        EXPECT_EQ(pairs(t.check_dynamic_rule(m.client, m.topic, m.payload)), m.dynamic)
            << m.client << " / " << m.topic << " / '" << m.payload << "'";
        // None of the cases' rows give static replies, so the static check must stay empty for
        // every message.
        EXPECT_TRUE(t.check_static_rule(m.client, m.topic, m.payload).empty());
        // A message that fires a rule is one the quick look-up lets through.
        if (!m.dynamic.empty()) {
            // Only one direction is asserted: a message with hits must pass the quick look-up,
            // while a message without hits may pass it too.
            EXPECT_TRUE(t.any_rule_for(m.client, m.topic)) << m.client << " / " << m.topic;
        }
    }
}

// The look-up made for every received message: true under each kind of table alone, false
// for keys no rule is kept under and for tables without rules.
TEST(RuleLookUp, AnyRuleForEachKindOfTableAlone) {
    // Tables with no rules refuse every key, the empty client and empty topic included.
    EXPECT_FALSE(tables_of({}).any_rule_for("dev", "t"));
    EXPECT_FALSE(tables_of({}).any_rule_for("", ""));
    // A type 1 rule is kept under its exact client and topic, so another topic of the same client
    // misses it.
    const auto fixed = tables_of({rule(1, 1, "dev", "t", "", "R", "r")});
    EXPECT_TRUE(fixed.any_rule_for("dev", "t"));
    EXPECT_FALSE(fixed.any_rule_for("dev", "u"));
    // A type 8 rule with an empty topic is kept under its client alone, so any topic of "dev"
    // passes and other clients do not.
    const auto text = tables_of({rule(1, 8, "dev", "", "on", "A", "a")});
    EXPECT_TRUE(text.any_rule_for("dev", "anything"));
    EXPECT_FALSE(text.any_rule_for("other", "anything"));
    // Type 5 ignores the publisher, so the rule is kept under the topic alone and any client on
    // "t" passes.
    const auto number = tables_of({rule(1, 5, "", "t", "10", "A", "a")});
    EXPECT_TRUE(number.any_rule_for("whoever", "t"));
    EXPECT_FALSE(number.any_rule_for("whoever", "u"));
}

// Each generated test takes its case name as its suffix, so the names must stay unique and usable
// as test identifiers.
INSTANTIATE_TEST_SUITE_P(Rules, RuleChecks, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RuleStaticChecks, FixedRepliesThenForwardsUnderTheExactKeyOnly) {
    const auto t =
        tables_of({rule(1, 2, "dev", "t", "", "F1"), rule(2, 1, "dev", "t", "", "R", "r"),
                   rule(3, 1, "dev", "", "", "ANY", "any"), rule(4, 1, "", "t", "", "ALL", "all"),
                   rule(5, 2, "dev", "t", "", "F2")});
    // Fixed replies come before forwards, each kind in row order, and a forward carries the
    // payload "p"; rules 3 and 4, whose key lacks a topic or a publisher, add nothing here.
    EXPECT_EQ(pairs(t.check_static_rule("dev", "t", "p")),
              (Pairs{{"R", "r"}, {"F1", "p"}, {"F2", "p"}}));
    // A type 1 rule with an empty publisher never fires for a client with an id.
    EXPECT_TRUE(t.check_static_rule("other", "t", "p").empty());
    // The exact key is needed, so a different topic of the same client gets nothing.
    EXPECT_TRUE(t.check_static_rule("dev", "u", "p").empty());
    // Type 1 and 2 rows land only in the static tables, so the dynamic check finds nothing.
    EXPECT_TRUE(t.check_dynamic_rule("dev", "t", "p").empty());
}

// The Part-form adding steps, as their coded arguments say.
TEST(RuleAddingSteps, CodedArgumentsChooseTheKind) {
    // Default-constructed tables, filled by the adding steps without going through build_rules.
    rules::RuleTables t;
    // An empty reply makes a forward of the payload, while a non-empty reply is sent as given, as
    // the check after rule_count shows.
    t.add_static_rule("c", "t", "", "S", "");   // forward
    t.add_static_rule("c", "t", "", "R", "r");  // fixed reply
    // The last two arguments are the reply on equality and the reply on inequality; per the checks
    // below, a pair of "=" forwards on equality and a pair of "<>" forwards on inequality.
    t.add_dynamic_string_rule("c", "t", "on", "E", "e", "");
    t.add_dynamic_string_rule("c", "t", "on", "D", "", "d");
    t.add_dynamic_string_rule("c", "t", "on", "FE", "=", "=");
    t.add_dynamic_string_rule("c", "t", "off", "FD", "<>", "<>");
    // The last three arguments are the replies for equal, less and greater; three "<" make FL
    // forward the payload whenever it is less than 5.
    t.add_dynamic_int_rule("c", "t", "5", "L", "", "l", "");
    t.add_dynamic_int_rule("c", "t", "5", "G", "", "", "g");
    t.add_dynamic_int_rule("c", "t", "5", "FL", "<", "<", "<");
    // A value that is no number is refused with invalid_argument, as is a second call whose
    // replies are given for both equal and less.
    EXPECT_THROW(t.add_dynamic_int_rule("c", "t", "high", "X", "x", "", ""), std::invalid_argument);
    EXPECT_THROW(t.add_dynamic_int_rule("c", "t", "5", "X", "x", "y", ""), std::invalid_argument);
    // Nine counts only the accepted calls, two static, four text and three numeric, so both thrown
    // additions left the count unchanged.
    EXPECT_EQ(t.rule_count, 9u);
    EXPECT_EQ(pairs(t.check_static_rule("c", "t", "p")), (Pairs{{"R", "r"}, {"S", "p"}}));
    // For "on", E and FE fire on equality and FD fires because "on" differs from "off"; D, whose
    // value is "on", stays silent.
    EXPECT_EQ(pairs(t.check_dynamic_rule("c", "t", "on")),
              (Pairs{{"E", "e"}, {"FE", "on"}, {"FD", "on"}}));
    EXPECT_EQ(pairs(t.check_dynamic_rule("c", "t", "off")), (Pairs{{"D", "d"}}));
    // Payload 1 is less than 5, so L and FL fire; the numeric hits come before the text hits D and
    // FD, since "1" differs from "on" and "off".
    EXPECT_EQ(pairs(t.check_dynamic_rule("c", "t", "1")),
              (Pairs{{"L", "l"}, {"FL", "1"}, {"D", "d"}, {"FD", "1"}}));
    // Payload 9 is greater than 5, so G fires and FL does not, followed by the same text hits as
    // for "1".
    EXPECT_EQ(pairs(t.check_dynamic_rule("c", "t", "9")),
              (Pairs{{"G", "g"}, {"D", "d"}, {"FD", "9"}}));
}

// Rows that cannot be used are skipped one by one, logged with their id; the rows after them
// load. A numeric rule whose value is no number is refused, and the other numeric rules of
// its keys keep working (one such value no longer silences every numeric rule of a topic).
TEST(RuleLoadRows, BadRowsAreSkippedAndTheRestLoad) {
    // Trace level is captured so that the error lines of skipped rows land in the log text.
    LogCapture log{spdlog::level::trace};
    const std::vector<RuleRow> rows = {
        rule(1, 3, "", "t", "1", "GOOD1", "g1"),
        {2, "{not json", R"({"forwardingtopic":"X","forwardingmsg":"x"})", 3},
        {3, R"({"publishedtopic":"t","publishedmsg":"1"})", "[1,2]", 3},
        {4, R"({"publisher":"dev","publishedtopic":"t"})", R"({"forwardingtopic":"X"})", 2},
        {5, R"({"publishedtopic":"t","publishedmsg":1})",
         R"({"forwardingtopic":"X","forwardingmsg":"x"})", 3},
        rule(6, 73, "", "t", "high", "HIGH"),
        rule(7, 10, "dev", "t", "5", "LESS", "l"),
        rule(8, 7, "", "t", "1", "SEVEN", "s"),  // no such type: adds nothing, stops nothing
        {9,
         R"({"publisher":"dev","topic":"t","msg":"m","hour":"07","minute":"30","start_date":"*","end_date":"*"})",
         R"({"username":"u"})", 50},
        {10, "", "", 1},
        rule(11, 1, "dev", "t", "", "GOOD2", "g2"),
        rule_rows::timer(12, "dev", "t", "m", "07", "30"),
    };
    const rules::LoadedRules loaded = rules::build_rules(rows, rules::Day{{2025, 3, 5}, 2});
    // Refused ids come in row order; rows 7 and 8 are absent, since type 10 loads and the unknown
    // type 7 is neither used nor refused.
    EXPECT_EQ(loaded.refused, (std::vector<std::int64_t>{2, 3, 4, 5, 6, 9, 10}));
    // LESS comes from the type 10 rule under the client-and-topic key, so it precedes GOOD1 from
    // the topic-only key, as in the key-order case.
    EXPECT_EQ(pairs(loaded.tables.check_dynamic_rule("dev", "t", "1")),
              (Pairs{{"LESS", "l"}, {"GOOD1", "g1"}}));
    EXPECT_EQ(pairs(loaded.tables.check_static_rule("dev", "t", "1")), (Pairs{{"GOOD2", "g2"}}));
    ASSERT_EQ(loaded.timer_jobs.size(), 1u);
    // The timer job is named by the hour and minute of row 12, joined as "07:30".
    EXPECT_EQ(loaded.timer_jobs[0].first, "07:30");
    const std::string text = log.text();
    // Each skip must appear as an error line, whose captured form starts with "error|" followed by
    // the message.
    for (const char* id :
         {"Rule 2 skipped", "Rule 3 skipped", "Rule 4 skipped: action has no 'forwardingmsg'",
          "Rule 5 skipped: 'publishedmsg' of the condition is not a string",
          "Rule 6 skipped: the value 'high' of a numeric rule is not a number",
          "Rule 9 skipped: condition has no 'day_of_week'", "Rule 10 skipped"})
        EXPECT_NE(text.find(std::string("error|") + id), std::string::npos) << id << "\n" << text;
    // Row 8 is dropped without a log line, unlike the refused rows.
    EXPECT_EQ(text.find("Rule 8 skipped"), std::string::npos);
}

// A check works on the tables in place when it began: while loads swap two rule sets back
// and forth, every answer (its condition and its static replies together) is wholly one set
// or wholly the other.
TEST(RuleEngineChecks, ChecksSeeOldOrNewTablesNeverAMix) {
    // Counts calls of the row source: an odd count yields the "old" set and an even count the
    // "new" set.
    std::atomic<int> loads{0};
    auto set = [](const std::string& reply) {
        // Fifty type 3 rules and one type 1 rule, all carrying the same reply, so a single answer
        // reveals which set it came from.
        std::vector<RuleRow> rows;
        for (int i = 0; i < 50; ++i) {
            std::string target = "T";
            target += std::to_string(i);
            rows.push_back(rule(i, 3, "", "t", "on", target, reply));
        }
        rows.push_back(rule(50, 1, "dev", "t", "", "S", reply));
        return rows;
    };
    base::JobScheduler scheduler;
    rules::RuleEngine engine(
        {&scheduler, [&] { return set(++loads % 2 ? "old" : "new"); }, nullptr, {}});
    // The first load runs before the reloader starts, so the first check already meets a full set.
    engine.initial_update();
    std::atomic<bool> stop{false};
    std::thread reloader([&] {
        while (!stop) engine.initial_update();
    });
    int mixed = 0, answers = 0;
    // Checks run on this thread until the reloader has made 200 loads, each of them a swap between
    // the two sets.
    while (loads < 200) {
        const bridge::RuleHits answer = engine.check_rules("dev", "t", "on");
        auto hits = pairs(answer.dynamic_hits);
        const auto statics = pairs(answer.static_hits);
        ++answers;
        // A whole answer holds all 50 dynamic hits and the one static reply; any other count
        // counts as mixed.
        if (hits.size() != 50 || statics.size() != 1) ++mixed;
        hits.insert(hits.end(), statics.begin(), statics.end());
        // Every reply, static ones included, is compared with the first, so "old" and "new" in one
        // answer count as mixed.
        for (const auto& h : hits)
            if (h.second != hits.front().second) ++mixed;
    }
    stop = true;
    reloader.join();
    // At least one check must have run for the zero count of mixed answers to mean anything.
    EXPECT_GT(answers, 0);
    EXPECT_EQ(mixed, 0);
}

}  // namespace

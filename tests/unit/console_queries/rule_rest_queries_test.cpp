// Stored rules and the REST API's reads on every back end.
#include "console_queries_fixture.h"

namespace {

using namespace console_queries::testing;

class RuleQueries : public ConsoleQueriesFixture {};

TEST_P(RuleQueries, CreateListDelete) {
    // The condition holds a quote and a backslash, so the stored text and the answer must both
    // keep them exactly.
    const std::string cond = R"({"publishedtopic": "it's \\ here", "publishedmsg": "5"})";
    const std::string act = R"({"forwardingtopic": "out", "forwardingmsg": "hi"})";
    // On SQLite the answer ends after status; the other back ends add a top-level "id":1.
    const std::string tail = sqlite() ? "}" : R"(,"id":1})";
    // The create answer repeats condition and action as JSON strings, not as parsed objects, which
    // is why each is wrapped with ordered_json(...).dump(), quoting and escaping the text.
    EXPECT_EQ(q().create_rule(cond, act, "3"),
              R"({"rules":[{"id":1,"condition":)" + ordered_json(cond).dump() + R"(,"action":)" +
                  ordered_json(act).dump() + R"(,"ruleType":"3"}],"status":"Success")" + tail);
    EXPECT_EQ(db_->rows("SELECT rcondition FROM rule_table").at(0).text(0), cond);
    // A rule type that is not a number, or is empty, fails; the count of 25 after 24 more
    // successful inserts shows that neither failure stored a row.
    EXPECT_EQ(q().create_rule(cond, act, "x"), R"({"rules":[],"status":"Failed"})");
    EXPECT_EQ(q().create_rule(cond, act, ""), R"({"rules":[],"status":"Failed"})");
    for (int i = 2; i <= 25; ++i) {
        auto r = ordered_json::parse(q().create_rule(cond, act, "3"));
        EXPECT_EQ(r["rules"][0]["id"], i);
        if (!sqlite()) {
            EXPECT_EQ(r["id"], i);
        }
    }
    EXPECT_EQ(db_->count("SELECT COUNT(*) FROM rule_table"), 25);
    // The argument is an offset and pages hold 10 rules: of 25 rules, offset 20 gives ids 21 to 25
    // (5 rules), and pages is ceil(25/10) = 3.
    auto page = ordered_json::parse(q().get_rules(20));
    EXPECT_EQ(keys(page), (std::vector<std::string>{"pages", "rules", "status"}));
    EXPECT_EQ(page["pages"], 3);
    ASSERT_EQ(page["rules"].size(), 5u);
    EXPECT_EQ(page["rules"][0]["id"], 21);
    EXPECT_EQ(keys(page["rules"][0]),
              (std::vector<std::string>{"id", "condition", "action", "ruleType"}));
    // Read back, the condition is a parsed object and ruleType is the number 3, unlike the texts
    // in the create answer.
    EXPECT_EQ(page["rules"][0]["condition"], ordered_json::parse(cond));
    EXPECT_EQ(page["rules"][0]["ruleType"], 3);

    // A condition that is not JSON is stored, and fails the page that holds it at its row.
    EXPECT_EQ(ordered_json::parse(q().create_rule("{not json", act, "1"))["status"], "Success");
    // The 26th rule lands on the page at offset 20; its condition turns status to Failed at that
    // row, while pages and the five rules before it are still answered.
    auto broken = ordered_json::parse(q().get_rules(20));
    EXPECT_EQ(broken["status"], "Failed");
    EXPECT_EQ(broken["pages"], 3);
    EXPECT_EQ(broken["rules"].size(), 5u);

    // A deletion echoes the id as text; an id with no rule still succeeds, a non-numeric id fails,
    // and only rule 26 is gone, leaving 25.
    EXPECT_EQ(q().delete_rule("26"), R"({"status":"Success","id":"26"})");
    EXPECT_EQ(q().delete_rule("999"), R"({"status":"Success","id":"999"})");
    EXPECT_EQ(q().delete_rule("1x"), R"({"status":"Failed"})");
    EXPECT_EQ(db_->count("SELECT COUNT(*) FROM rule_table"), 25);
    // Offset 30 is past every rule, giving an empty list that still reports 3 pages.
    EXPECT_EQ(q().get_rules(30), R"({"pages":3,"rules":[],"status":"Success"})");
}

// SQLite: a refused insert answers the failure, never the id of another stored rule.
class RuleQueriesSqlite : public ConsoleQueriesFixture {};

TEST_P(RuleQueriesSqlite, RefusedInsert) {
    // A first rule is stored so that a failed insert has another rule's id it could wrongly
    // answer.
    ASSERT_EQ(ordered_json::parse(q().create_rule("{}", "{}", "1"))["status"], "Success");
    // The trigger aborts every insert into rule_table, so create_rule must answer Failed.
    db_->admin().execute(
        "CREATE TRIGGER refuse BEFORE INSERT ON rule_table BEGIN SELECT RAISE(ABORT, 'no'); END");
    EXPECT_EQ(q().create_rule("{}", "{}", "1"), R"({"rules":[],"status":"Failed"})");
    db_->admin().execute("DROP TRIGGER refuse");
    // With the table emptied, the refused insert is checked again with no stored row at all.
    db_->admin().execute("DELETE FROM rule_table");
    db_->admin().execute(
        "CREATE TRIGGER refuse BEFORE INSERT ON rule_table BEGIN SELECT RAISE(ABORT, 'no'); END");
    EXPECT_EQ(q().create_rule("{}", "{}", "1"), R"({"rules":[],"status":"Failed"})");
}

LUMORA_CONSOLE_QUERY_BACKENDS(RuleQueries);
// This suite is instantiated only for the sqlite kind, named "SQLite" in test names.
INSTANTIATE_TEST_SUITE_P(Backends, RuleQueriesSqlite,
                         ::testing::Values(persistence::testing::Kind::sqlite),
                         [](const auto&) { return std::string("SQLite"); });

class RestQueries : public ConsoleQueriesFixture {
protected:
    // A will row for client on topic t; with no props an empty Value is bound for properties,
    // otherwise the text is bound as given.
    void add_will(std::int64_t client, const std::string& t, std::optional<std::string> props) {
        db_->admin().execute(
            "INSERT INTO will_details (client_no, will_topic_id, will_msg, will_QoS, will_retain,"
            " properties) VALUES (?, ?, 'bye', 1, 0, ?)",
            {client, topic(t), props ? datastore::db::Value(*props) : datastore::db::Value()});
    }
};

TEST_P(RestQueries, ClientsAndInfo) {
    // Only the client added with 2 as its second argument counts as active; 0, 1, 3 and 4 are all
    // inactive.
    add_client("on", 2, 10, R"({"session_expiry_interval": 30, "x": 1})", 5);
    add_client("off", 0, 20, std::nullopt, 5);
    add_client("lost", 1, 30, "None", 4);
    add_client("m3", 3, 40);
    add_client("m4", 4, 50);
    // The kind is matched case-sensitively: "ALL" and unknown kinds give {}, and "all" lists
    // active, inactive and all in that order.
    EXPECT_EQ(q().get_clients_count("active"), R"({"active":1})");
    EXPECT_EQ(q().get_clients_count("inactive"), R"({"inactive":4})");
    EXPECT_EQ(q().get_clients_count("all"), R"({"active":1,"inactive":4,"all":5})");
    EXPECT_EQ(q().get_clients_count("ALL"), "{}");
    EXPECT_EQ(q().get_clients_count("none"), "{}");
    EXPECT_EQ(q().get_clients("all"), R"({"active":["on"],"inactive":["off","lost","m3","m4"]})");
    EXPECT_EQ(q().get_clients("inactive"), R"({"inactive":["off","lost","m3","m4"]})");
    EXPECT_EQ(q().get_clients("x"), "{}");

    // session_expiry_interval is taken from the properties and "x" is dropped; "off" has no
    // properties and omits it; "lost" (version 4) shows clean_session instead of clear_start, and
    // its "None" properties add nothing.
    EXPECT_EQ(q().get_client_info("on"),
              R"({"clientid":"on","mqtt_version":5,"status":"active","status_timestamp":10,)"
              R"("ip":"127.0.0.1","keep_alive":60,"clear_start":1,"session_expiry_interval":30})");
    EXPECT_EQ(q().get_client_info("off"),
              R"({"clientid":"off","mqtt_version":5,"status":"inactive","status_timestamp":20,)"
              R"("ip":"127.0.0.1","keep_alive":60,"clear_start":1})");
    EXPECT_EQ(q().get_client_info("lost"),
              R"({"clientid":"lost","mqtt_version":4,"status":"inactive","status_timestamp":30,)"
              R"("ip":"127.0.0.1","keep_alive":60,"clean_session":1})");
    EXPECT_EQ(q().get_client_info("nosuch"), "{}");
    // sendall_api is found although this test never adds it.
    EXPECT_EQ(ordered_json::parse(*q().get_client_info("sendall_api"))["clientid"], "sendall_api");
}

TEST_P(RestQueries, WillsAndSubscriptions) {
    const auto a = add_client("a", 2, 1);
    const auto b = add_client("b", 0, 1);
    // Of the will properties only payload_format_indicator and message_expiry_interval reach the
    // answer; content_type, z, n and t are dropped.
    add_will(
        a, "wills/a",
        R"({"payload_format_indicator": 1, "content_type": "text", "message_expiry_interval": 30, "z": 0, "n": null, "t": true})");
    add_will(b, "wills/b", std::nullopt);
    EXPECT_EQ(q().get_client_will(std::nullopt),
              R"({"a":{"last_will":{"topic":"wills/a","message":"bye","qos":1,"retain":0,)"
              R"("properties":{"payload_format_indicator":1,"message_expiry_interval":30}}},)"
              R"("b":{"last_will":{"topic":"wills/b","message":"bye","qos":1,"retain":0}}})");
    // An empty client id reads the same as none, so every client is listed.
    EXPECT_EQ(q().get_client_will(""), q().get_client_will(std::nullopt));
    EXPECT_EQ(q().get_client_will("b"),
              R"({"b":{"last_will":{"topic":"wills/b","message":"bye","qos":1,"retain":0}}})");
    EXPECT_EQ(q().get_client_will("nosuch"), "{}");

    // "rap" is answered as retain_as_published and null or unknown options are dropped; "{bad" and
    // a subscription_identifier of 0 give no subscription_options at all.
    add_subscription(
        a, "s/1", 1,
        R"({"subscription_identifier": null, "rap": 1, "no_local": 0, "retain_handling": 2, "user_property": null, "other": 5})");
    add_subscription(a, "s/2", 2,
                     R"({"subscription_identifier": 4, "user_property": "[[\"k\", \"v\"]]"})");
    add_subscription(b, "s/3", 0, "{bad");
    add_subscription(b, "s/4", 1, R"({"subscription_identifier": 0})");
    EXPECT_EQ(q().get_client_subscriptions(std::nullopt),
              R"({"a":{"subscriptions":[{"filter":"s/1","qos":1,"subscription_options":)"
              R"({"retain_as_published":1,"no_local":0,"retain_handling":2}},)"
              R"({"filter":"s/2","qos":2,"subscription_options":{"subscription_identifier":4,)"
              R"("user_property":"[[\"k\", \"v\"]]"}}]},)"
              R"("b":{"subscriptions":[{"filter":"s/3","qos":0},{"filter":"s/4","qos":1}]}})");
    EXPECT_EQ(q().get_client_subscriptions("b"),
              R"({"b":{"subscriptions":[{"filter":"s/3","qos":0},{"filter":"s/4","qos":1}]}})");
}

// Client ids and filters are written as JSON texts (quotes, controls escaped; UTF-8 as it is),
// each client's subscriptions in one entry.
TEST_P(RestQueries, SubscriptionTextsEscaped) {
    const auto a = add_client("a", 2, 1);
    // The tab and quotes of this client id must be escaped in its JSON key.
    const auto b = add_client("b\t\"q\"", 2, 1);
    add_subscription(a, "s/1", 1);
    add_subscription(b, "s/\xc3\xa9\x01", 0);
    add_subscription(b, "s/3", 2, R"({"subscription_identifier": 7})");
    EXPECT_EQ(
        q().get_client_subscriptions(std::nullopt),
        R"({"a":{"subscriptions":[{"filter":"s/1","qos":1}]},)"
        R"("b\t\"q\"":{"subscriptions":[{"filter":"s/é\u0001","qos":0},)"
        R"({"filter":"s/3","qos":2,"subscription_options":{"subscription_identifier":7}}]}})");
}

TEST_P(RestQueries, EventsAndCommands) {
    const auto a = add_client("a", 2, 1);
    const auto b = add_client("b", 2, 1);
    // The first argument true files an event and false files a command; each message's text is "m"
    // followed by its timestamp.
    add_message(true, a, "t/1", 100, 2, R"({"message_expiry_interval": 30, "content_type": "x"})");
    add_message(true, b, "t/1", 200);
    add_message(true, a, "t/2", 300, 2, "None");
    add_message(false, b, "t/1", 150, 0);
    add_message(false, b, "t/1", 250, 1);
    // Events come newest first, so limit 2 picks 300 and 200; filtered by a and t/1, only the
    // event at 100 remains, with just message_expiry_interval kept from its properties.
    EXPECT_EQ(q().get_recent_events(std::nullopt, std::nullopt, 2),
              R"({"events":[{"client":"a","topic":"t/2","event":"m300","timestamp":300},)"
              R"({"client":"b","topic":"t/1","event":"m200","timestamp":200}]})");
    EXPECT_EQ(q().get_recent_events("a", "t/1", 10),
              R"({"events":[{"client":"a","topic":"t/1","event":"m100","timestamp":100,)"
              R"("properties":{"message_expiry_interval":30}}]})");
    // Empty client and topic texts filter nothing (the call with limit 100 finds all 3 events),
    // and limit 0 gives an empty list.
    EXPECT_EQ(q().get_recent_events("", "t/", 10), R"({"events":[]})");  // topics match exactly
    EXPECT_EQ(q().get_recent_events("", "", 0), R"({"events":[]})");
    EXPECT_EQ(ordered_json::parse(*q().get_recent_events("", "", 100))["events"].size(), 3u);
    // b's two commands, newest first.
    EXPECT_EQ(q().get_recent_commands("b", std::nullopt, 5),
              R"({"commands":[{"client":"b","topic":"t/1","event":"m250","timestamp":250},)"
              R"({"client":"b","topic":"t/1","event":"m150","timestamp":150}]})");
    // A negative limit is refused on every back end.
    EXPECT_EQ(q().get_recent_events(std::nullopt, std::nullopt, -1), std::nullopt);
    // Each negative limit answers nullopt and logs the limit it refused.
    EXPECT_EQ(q().get_recent_commands(std::nullopt, std::nullopt, -5), std::nullopt);
    EXPECT_NE(log_->str().find("Negative limit -1"), std::string::npos);

    // Messages of one millisecond: the one stored last comes first, with or without a client.
    add_message(true, b, "t/3", 400);
    // Three events share 400 ms; the one stored last comes first, both without a client filter and
    // within b's own events.
    add_message(true, a, "t/4", 400);
    add_message(true, b, "t/5", 400);
    EXPECT_EQ(q().get_recent_events(std::nullopt, std::nullopt, 3),
              R"({"events":[{"client":"b","topic":"t/5","event":"m400","timestamp":400},)"
              R"({"client":"a","topic":"t/4","event":"m400","timestamp":400},)"
              R"({"client":"b","topic":"t/3","event":"m400","timestamp":400}]})");
    EXPECT_EQ(q().get_recent_events("b", std::nullopt, 2),
              R"({"events":[{"client":"b","topic":"t/5","event":"m400","timestamp":400},)"
              R"({"client":"b","topic":"t/3","event":"m400","timestamp":400}]})");
}

TEST_P(RestQueries, FailuresAnswerNothing) {
    // With both tables dropped, each query fails, answers nullopt and writes to the log.
    db_->admin().execute("DROP TABLE will_details");
    db_->admin().execute("DROP TABLE received_messages");
    // The log is cleared so that only these failures are checked.
    log_->str("");
    EXPECT_EQ(q().get_client_will(std::nullopt), std::nullopt);
    EXPECT_EQ(q().get_recent_events(std::nullopt, std::nullopt, 1), std::nullopt);
    EXPECT_FALSE(log_->str().empty());
    // The plain form on every back end.
    EXPECT_EQ(log_->str().find("rest_queries.cpp:"), std::string::npos) << log_->str();
}

LUMORA_CONSOLE_QUERY_BACKENDS(RestQueries);

}  // namespace

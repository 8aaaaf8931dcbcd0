// MQTT credentials and topic access rules on every back end; the inter-broker credential is
// refused by every write.
#include <chrono>

#include "base/clock.h"
#include "console_queries_fixture.h"

namespace {

using namespace console_queries::testing;

TEST(PatternList, TextTable) {
    using V = std::vector<std::string>;
    using L = std::optional<V>;
    // Each row pairs an input pattern list with the exact text expected: no list writes ["*"],
    // items are separated by a comma and a space, and quotes, backslashes and control characters
    // are escaped while the slash is not.
    const std::vector<std::pair<L, std::string>> table{
        {std::nullopt, R"(["*"])"},
        {V{}, "[]"},
        {V{""}, R"([""])"},
        {V{"a1", "b2", "c3"}, R"(["a1", "b2", "c3"])"},
        {V{"dev-*", "+/x"}, R"(["dev-*", "+/x"])"},
        {V{"gr\xc3\xbc\xc3\x9f"}, R"(["gr\u00fc\u00df"])"},
        {V{"\xe4\xb8\xad"}, R"(["\u4e2d"])"},
        {V{"\xf0\x9f\x98\x80x"}, R"(["\ud83d\ude00x"])"},
        {V{"q\"b\\s/"}, R"(["q\"b\\s/"])"},
        {V{"t\tn\nr\rb\bf\f\x01\x1f\x7f"}, R"(["t\tn\nr\rb\bf\f\u0001\u001f\u007f"])"},
        {L{{"\xff", "\xc3", "\xed\xa0\x80", "\xc0\xaf"}},
         R"(["\ufffd", "\ufffd", "\ufffd\ufffd\ufffd", "\ufffd\ufffd"])"},
    };
    for (const auto& [list, expected] : table) {
        const std::string text = console_queries::pattern_list_text(list);
        EXPECT_EQ(text, expected);
        // The engine bridge reads the text back as the same list.
        if (list && text.find("fffd") == std::string::npos) {
            EXPECT_EQ(ordered_json::parse(text).get<std::vector<std::string>>(), *list);
        }
    }
}

class CredentialQueries : public ConsoleQueriesFixture {
protected:
    // Each test starts from this state: "link" holds the lowest id and its rule has timestamp 5,
    // which later tests check stays unchanged.
    void SetUp() override {
        ConsoleQueriesFixture::SetUp();
        // An unavailable back end skips the test, so nothing is inserted.
        if (IsSkipped()) return;
        // The inter-broker account is credential 1, with its rule that allows "#" both ways.
        db_->admin().execute(
            "INSERT INTO authentication_details (customer_username, customer_password, clients)"
            " VALUES ('link', 'stored', '[\"*\"]')");
        db_->admin().execute(
            "INSERT INTO topic_acl (auth_id, publish_access, publish_topics, subscribe_access,"
            " subscribe_topics, timestamp) VALUES (1, 1, '#', 1, '#', 5)");
    }
    // The clock is reset to the default before the fixture tears down, so a manual clock set by
    // one test does not leak into the next.
    void TearDown() override {
        base::set_clock(nullptr);
        ConsoleQueriesFixture::TearDown();
    }
    // Columns are 0 password, 1 pattern text, 2 id; at(0) throws when the user name matches no
    // row.
    datastore::db::Row credential(const std::string& name) {
        return db_
            ->rows(
                "SELECT customer_password, clients, auth_id FROM authentication_details"
                " WHERE customer_username = ?",
                {name})
            .at(0);
    }
    std::int64_t count(const std::string& sql) { return db_->count(sql); }
};

TEST_P(CredentialQueries, Credentials) {
    // Every later check that the inter-broker account is left out relies on it having id 1.
    ASSERT_EQ(credential("link").integer(2), 1);
    // With no pattern list given, the stored patterns are ["*"].
    EXPECT_EQ(q().add_auth("u1", "salt:digest"), R"({"status":"Success","auth_key":"u1"})");
    EXPECT_EQ(credential("u1").text(0), "salt:digest");
    EXPECT_EQ(credential("u1").text(1), R"(["*"])");
    // The duplicate name is reported before the empty password is checked; u2 below, which is new,
    // gets "Invalid parameter" instead.
    EXPECT_EQ(q().add_auth("u1", ""),
              R"({"status":"Failed","status-reason":"Auth Key Already Found"})");
    EXPECT_EQ(q().add_auth("", "pw"), R"({"status":"Failed","status-reason":"Invalid parameter"})");
    EXPECT_EQ(q().add_auth("u2", ""), R"({"status":"Failed","status-reason":"Invalid parameter"})");
    // Only "link" and "u1" exist, so the three failed adds wrote nothing.
    EXPECT_EQ(count("SELECT COUNT(*) FROM authentication_details"), 2);
    // An empty list is stored as "[]", not replaced by the ["*"] default.
    EXPECT_EQ(json_status(q().add_auth("u2", "p2", std::vector<std::string>{})), "Success");
    EXPECT_EQ(credential("u2").text(1), "[]");
    EXPECT_EQ(json_status(q().add_auth("u3", "p3", std::vector<std::string>{"a", "b"})), "Success");
    EXPECT_EQ(credential("u3").text(1), R"(["a", "b"])");

    // The update replaces the patterns only.
    EXPECT_EQ(q().update_auth("u3", "other", std::vector<std::string>{"c"}),
              R"({"status":"Success","auth_key":"u3"})");
    EXPECT_EQ(credential("u3").text(1), R"(["c"])");
    EXPECT_EQ(credential("u3").text(0), "p3");
    // An update of an unknown user still answers Success with its name.
    EXPECT_EQ(q().update_auth("nobody", "x"), R"({"status":"Success","auth_key":"nobody"})");
    // An empty password is refused even though the update does not store it.
    EXPECT_EQ(q().update_auth("u3", ""),
              R"({"status":"Failed","status-reason":"Invalid parameter"})");

    // The list leaves out the inter-broker account and shows no password; offsets do nothing.
    const std::string list = q().get_auth(0);
    EXPECT_EQ(list, q().get_auth(10));
    auto l = ordered_json::parse(list);
    EXPECT_EQ(keys(l), (std::vector<std::string>{"status", "auth"}));
    // The three entries are u1, u2 and u3; "link" is left out.
    ASSERT_EQ(l["auth"].size(), 3u);
    for (const auto& a : l["auth"]) {
        EXPECT_EQ(keys(a), (std::vector<std::string>{"username", "password", "clients", "id"}));
        EXPECT_EQ(a["password"], "*****");
        EXPECT_NE(a["id"], 1);
    }
    // The pattern list comes back as a JSON string holding its text, not as an array, and u3 is
    // last.
    EXPECT_EQ(l["auth"][2]["clients"], R"(["c"])");

    // get_authfordelete and remove_auth take the numeric id as text, not the user name.
    const std::string u1 = std::to_string(credential("u1").integer(2));
    // Unlike get_auth, this answer shows the stored password unmasked.
    EXPECT_EQ(q().get_authfordelete(u1),
              R"({"status":"Success","auth":[{"username":"u1","password":"salt:digest"}]})");
    EXPECT_EQ(q().get_authfordelete("999"), R"({"status":"Success","auth":[]})");
    // A user name given where an id is expected matches no row.
    EXPECT_EQ(q().get_authfordelete("u1"), R"({"status":"Success","auth":[]})");
    EXPECT_EQ(q().remove_auth("999"),
              R"({"status":"Failed","status-reason":"Auth key not found"})");
    EXPECT_EQ(q().remove_auth("x"), R"({"status":"Failed","status-reason":"Auth key not found"})");
    // The rule added here lets the next removal show that a credential's rule is removed with it.
    ASSERT_EQ(q().setACL("u1", "", 1, "#", 1, "#"),
              R"({"status":"success","reason":"Updated ACL"})");
    EXPECT_EQ(q().remove_auth(u1), R"({"status":"Success"})");
    // Only the inter-broker rule is left.
    EXPECT_EQ(count("SELECT COUNT(*) FROM topic_acl"), 1);  // its rule went with it
    EXPECT_EQ(json_status(q().remove_auth(std::to_string(credential("u2").integer(2)))), "Success");
    EXPECT_EQ(json_status(q().remove_auth(std::to_string(credential("u3").integer(2)))), "Success");
    // Only the inter-broker row is left: no reason at all.
    EXPECT_EQ(q().remove_auth("5"), R"({"status":"Failed"})");
}

// Every write refuses the inter-broker credential, by id and by user name, and writes nothing.
TEST_P(CredentialQueries, InterBrokerCredentialRefused) {
    ASSERT_EQ(json_status(q().add_auth("u1", "p")), "Success");
    // The rule's publish topics are read before any refused write so they can be compared
    // afterwards.
    const std::string link_rule = db_->rows(
                                         "SELECT publish_topics, subscribe_topics, timestamp"
                                         " FROM topic_acl WHERE auth_id = 1")
                                      .at(0)
                                      .text(0);
    // "01" is refused like "1", so the id is compared as a number, not as text.
    EXPECT_EQ(q().remove_auth("1"), R"({"status":"Failed","status-reason":"Invalid parameter"})");
    EXPECT_EQ(q().remove_auth("01"), R"({"status":"Failed","status-reason":"Invalid parameter"})");
    // Asking for the inter-broker id answers Failed with an empty list rather than its row.
    EXPECT_EQ(q().get_authfordelete("1"), R"({"status":"Failed","auth":[]})");
    EXPECT_EQ(q().update_auth("link", "x", std::vector<std::string>{}),
              R"({"status":"Failed","status-reason":"Invalid parameter"})");
    EXPECT_EQ(q().add_auth("link", "x"),
              R"({"status":"Failed","status-reason":"Auth Key Already Found"})");
    // Access-rule writes by the inter-broker user name fail with the generic "Internal Error"
    // answer.
    EXPECT_EQ(q().setACL("link", "", 0, "none", 0, "none"),
              R"({"status":"fail","reason":"Internal Error"})");
    EXPECT_EQ(q().deleteACL("", "link"), R"({"status":"fail","reason":"Internal Error"})");
    if (mysql()) {
        // MySQL's collation ignores letter case: the same account by another spelling.
        EXPECT_EQ(q().setACL("LINK", "", 0, "none", 0, "none"),
                  R"({"status":"fail","reason":"Internal Error"})");
    }
    EXPECT_EQ(credential("link").text(1), R"(["*"])");
    EXPECT_EQ(credential("link").text(0), "stored");
    // Both accesses still allow and the subscribe topics are still "#".
    EXPECT_EQ(count("SELECT COUNT(*) FROM topic_acl WHERE auth_id = 1 AND publish_access = 1 AND"
                    " subscribe_access = 1 AND subscribe_topics = '#'"),
              1);
    EXPECT_EQ(link_rule, "#");
    // The "*" user listing leaves out the inter-broker rule, and u1 has none, so it is empty.
    EXPECT_EQ(ordered_json::parse(q().getACL("", "*")).size(), 0u);
}

TEST_P(CredentialQueries, AccessRules) {
    // The clock starts at 1700000000250 ms; stored timestamps are whole seconds, so after the 10 s
    // advance the rule shows 1700000010.
    auto clock = std::make_shared<base::ManualClock>(
        std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000250)));
    base::set_clock(clock);
    add_client("dev1", 2, 1);
    add_client("dev2", 0, 1);
    add_client("dev3", 0, 1);
    ASSERT_EQ(json_status(q().add_auth("u1", "p")), "Success");
    // A client without a rule reads as an empty array.
    EXPECT_EQ(q().getACL("dev1", ""), "[]");
    // The arguments are user name, client id, publish access, publish topics, subscribe access and
    // subscribe topics; 1 reads back as "allow", 0 as "deny".
    EXPECT_EQ(q().setACL("", "dev1", 1, "a/#", 0, "b"),
              R"({"status":"success","reason":"Updated ACL"})");
    clock->advance(std::chrono::seconds(10));
    // The client id wins over the user name; a second set replaces the one row.
    EXPECT_EQ(q().setACL("u1", "dev1", 0, "c", 1, "d,e"),
              R"({"status":"success","reason":"Updated ACL"})");
    // The count is "link" plus dev1: no row was written for u1.
    EXPECT_EQ(count("SELECT COUNT(*) FROM topic_acl"), 2);
    EXPECT_EQ(q().getACL("dev1", "u1"),
              R"([{"device_id":"dev1","publish_access":"deny","publish_topics":"c",)"
              R"("subscribe_access":"allow","subscribe_topics":"d,e","timestamp":1700000010}])");
    EXPECT_EQ(q().setACL("u1", "", 1, "#", 1, "#"),
              R"({"status":"success","reason":"Updated ACL"})");
    // The clock was not advanced again, so this rule carries the same timestamp as dev1's.
    EXPECT_EQ(q().getACL("", "u1"),
              R"([{"username":"u1","publish_access":"allow","publish_topics":"#",)"
              R"("subscribe_access":"allow","subscribe_topics":"#","timestamp":1700000010}])");
    // "*" for the user lists every user rule except the inter-broker one, which here is only u1's.
    EXPECT_EQ(q().getACL("", "*"), q().getACL("", "u1"));
    EXPECT_EQ(q().setACL("", "dev2", 1, "x", 1, "y"),
              R"({"status":"success","reason":"Updated ACL"})");
    // "*" for the client lists every client rule in order, dev1 then dev2, and the user name is
    // ignored.
    auto all = ordered_json::parse(q().getACL("*", "ignored"));
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]["device_id"], "dev1");
    EXPECT_EQ(all[1]["device_id"], "dev2");

    // Failures: an unknown client or user, an access that is neither 0 nor 1, nothing given.
    const std::string failed = R"({"status":"failed","reason":"Internal Server Error"})";
    EXPECT_EQ(q().setACL("", "nosuch", 1, "x", 1, "x"), failed);
    EXPECT_EQ(q().setACL("nosuch", "", 1, "x", 1, "x"), failed);
    EXPECT_EQ(q().setACL("", "dev3", 2, "x", 1, "x"), failed);
    EXPECT_EQ(q().setACL("", "", 1, "x", 1, "x"), failed);
    // None of the four failed calls wrote a row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM topic_acl"), 4);  // link, dev1, u1, dev2
    EXPECT_EQ(q().getACL("nosuch", ""), "[]");
    // Clearing the log makes the next checks see only what the following call wrote.
    log_->str("");
    EXPECT_EQ(q().getACL("", ""), "[]");
    EXPECT_NE(log_->str().find("Neither a client id nor a user name given"), std::string::npos);
    // SQLite, MySQL and PostgreSQL write the access rules' failures with their position.
    EXPECT_EQ(log_->str().find("credential_queries.cpp:") != std::string::npos,
              GetParam() != Kind::odbc)
        << log_->str();

    // dev3 is the only client with no rule.
    EXPECT_EQ(q().GetDeviceListWithoutACL(), R"(["dev3"])");
    // With a client id given, the client's rule is removed and the user name is not used.
    EXPECT_EQ(q().deleteACL("dev1", "u1"), R"({"status":"success","reason":"Deleted ACL"})");
    // Deleting where no rule exists still reports success.
    EXPECT_EQ(q().deleteACL("dev3", ""), R"({"status":"success","reason":"Deleted ACL"})");
    EXPECT_EQ(q().deleteACL("", ""), R"({"status":"fail","reason":"Internal Error"})");
    // This array has no spaces between items, unlike the pattern text.
    EXPECT_EQ(q().GetDeviceListWithoutACL(), R"(["dev1","dev3"])");
    EXPECT_EQ(q().deleteACL("", "u1"), R"({"status":"success","reason":"Deleted ACL"})");
    EXPECT_EQ(q().getACL("", "u1"), "[]");

    // A stored access other than 0 or 1 ends the read; the entries before it stay.
    ASSERT_EQ(q().setACL("", "dev3", 1, "z", 0, "z"),
              R"({"status":"success","reason":"Updated ACL"})");
    // Writing the table directly stores an access of 5, which setACL itself refuses.
    db_->admin().execute(
        "UPDATE topic_acl SET publish_access = 5 WHERE client_no = (SELECT"
        " client_no FROM customer_x_clients WHERE client_id = 'dev3')");
    // dev1's rule was deleted, so dev2 and dev3 remain; dev3's bad value stops the read after
    // dev2.
    auto cut = ordered_json::parse(q().getACL("*", ""));
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0]["device_id"], "dev2");
}

TEST_P(CredentialQueries, FailureLogForms) {
    // With both tables gone, every query below fails.
    db_->admin().execute("DROP TABLE topic_acl");
    db_->admin().execute("DROP TABLE authentication_details");
    log_->str("");
    // The failed listing keeps the answer's shape, with an empty list.
    EXPECT_EQ(q().get_auth(0), R"({"status":"Failed","auth":[]})");
    const bool positioned = log_->str().find("credential_queries.cpp:") != std::string::npos;
    // Only PostgreSQL writes this read failure with the source position.
    EXPECT_EQ(positioned, GetParam() == Kind::postgres) << log_->str();
    log_->str("");
    // The failed add answers only its status; on every back end its log entry has no source
    // position but is not empty.
    EXPECT_EQ(q().add_auth("u", "p"), R"({"status":"Failed"})");
    EXPECT_EQ(log_->str().find("credential_queries.cpp:"), std::string::npos) << log_->str();
    EXPECT_FALSE(log_->str().empty());
    // A failed device listing answers a bare empty array with no status.
    EXPECT_EQ(q().GetDeviceListWithoutACL(), "[]");
}

// On SQLite too, an insert the database refuses answers the failure.
class CredentialQueriesSqlite : public CredentialQueries {};

TEST_P(CredentialQueriesSqlite, RefusedInsertIsAFailure) {
    // The trigger aborts every insert into the credential table with the message "refused".
    db_->admin().execute(
        "CREATE TRIGGER refuse BEFORE INSERT ON authentication_details BEGIN"
        " SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_EQ(q().add_auth("u", "p"), R"({"status":"Failed"})");
    // The database's own message reaches the log.
    EXPECT_NE(log_->str().find("refused"), std::string::npos);
}

LUMORA_CONSOLE_QUERY_BACKENDS(CredentialQueries);
// The SQLite subclass runs on SQLite only, under the name "SQLite".
INSTANTIATE_TEST_SUITE_P(Backends, CredentialQueriesSqlite,
                         ::testing::Values(persistence::testing::Kind::sqlite),
                         [](const auto&) { return std::string("SQLite"); });

}  // namespace

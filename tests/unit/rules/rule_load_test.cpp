// The rule load reading rule_table on every back end the test servers offer, with rows that
// cannot be used between good ones; and the device lookups of the timer rules on it.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/log_capture.h"
#include "rule_rows.h"
#include "rules/device_queries.h"
#include "rules/rule_engine.h"
#include "rules/rule_service.h"
#include "test_database.h"

namespace {

using persistence::testing::Kind;
using persistence::testing::TestDatabase;
using rule_rows::Pairs;
using rule_rows::pairs;

// Fixture parameterized by back end; each test gets a fresh TestDatabase of the kind `GetParam()`
// names.
class RuleLoad : public ::testing::TestWithParam<Kind> {
protected:
    // A non-empty `skip_reason()` skips the test on this back end, so every test body can rely on
    // `db` having been created and usable.
    void SetUp() override {
        db = std::make_unique<TestDatabase>(GetParam());
        if (!db->skip_reason().empty()) GTEST_SKIP() << db->skip_reason();
    }
    // Writes the texts through the admin connection without any checking, so the tests can store
    // condition and action texts the engine must refuse.
    void insert(const std::string& condition, const std::string& action, int type) {
        db->admin().execute(
            "INSERT INTO rule_table (rcondition, action, rule_type) VALUES (?, ?, ?)",
            {condition, action, type});
    }
    // Only the condition, action and type are written; the row's id is left out of the INSERT, so
    // each row gets the id the table assigns.
    void insert(const rules::RuleRow& r) {
        insert(r.rcondition, r.action, static_cast<int>(r.rule_type));
    }
    // The connections the broker's Store lends on this back end.
    std::shared_ptr<datastore::Store> store() {
        // `writer()` is called for its effect before the store is taken; its result is not kept.
        db->writer();
        return db->store();
    }
    std::unique_ptr<TestDatabase> db;
};

// Of the six rows, the second has an unterminated condition, the third the type 73, and the fourth
// an action without a `forwardingmsg`. The expected log lines name rules 2, 3 and 4, so the ids
// follow the insert order.
TEST_P(RuleLoad, ABadRowBetweenGoodOnesIsSkippedAndLogged) {
    // Captures from trace level, so the error lines the engine writes for skipped rows land in
    // `log.text()`.
    LogCapture log{spdlog::level::trace};
    insert(rule_rows::rule(0, 3, "", "t", "on", "FIRST", "1"));
    insert("{\"publishedtopic\": \"t\"", R"({"forwardingtopic":"X","forwardingmsg":"x"})", 3);
    insert(rule_rows::rule(0, 73, "", "t", "high", "HIGH"));
    insert(R"({"publisher":"dev","publishedtopic":"t","publishedmsg":"on"})",
           R"({"forwardingtopic":"X"})", 8);
    insert(rule_rows::rule(0, 8, "dev", "t", "on", "LAST", "2"));
    insert(rule_rows::rule(0, 1, "dev", "t", "", "STATIC", "3"));

    // The scheduler outlives the engine, which keeps only a pointer to it through
    // `options.scheduler`.
    base::JobScheduler scheduler;
    auto options = rules::store_options(store(), false);
    options.scheduler = &scheduler;
    rules::RuleEngine engine(std::move(options));
    // The load reads `rule_table` once; a bad row is logged and left out, and the rows after it
    // still load.
    engine.initial_update();
    // The type 3 row has an empty publisher and matches "dev" too. The type 8 row names "dev". The
    // type 1 row has an empty message and is reported among the static hits.
    const bridge::RuleHits hits = engine.check_rules("dev", "t", "on");
    // `pairs` folds the flat hit list into (topic, message) pairs; the asserted order puts the
    // later row LAST before FIRST.
    EXPECT_EQ(pairs(hits.dynamic_hits), (Pairs{{"LAST", "2"}, {"FIRST", "1"}}));
    EXPECT_EQ(pairs(hits.static_hits), (Pairs{{"STATIC", "3"}}));
    const std::string text = log.text();
    // Log lines are searched as "level|message", so each id must be logged at error level, not
    // only mentioned.
    for (const char* id : {"Rule 2 skipped", "Rule 3 skipped", "Rule 4 skipped"})
        EXPECT_NE(text.find(std::string("error|") + id), std::string::npos) << id << "\n" << text;
    // Only the three usable rows are counted.
    EXPECT_EQ(engine.tables()->rule_count, 3u);
}

// The timer rules' device lookups are the console queries': connected clients page by page
// (the API pseudo-clients left out, also when connected) with the node each one's row was
// stored by, and the QoS of a subscription to exactly the topic name.
TEST_P(RuleLoad, ConsoleDevicesGiveConnectedClientsAndSubscriptionQoS) {
    // All setup goes through the admin connection; the lookups under test use the store's
    // connections.
    auto& a = db->admin();
    const char* ip = persistence::testing::test_broker_ip;
    // A `connect_status` of 2 counts as connected and 1 does not: c5 is stored with 1 and is
    // expected in no page. The timestamp orders the list.
    auto add_client = [&](const std::string& id, int state, int timestamp) {
        a.execute(
            "INSERT INTO customer_x_clients (customer_id, broker_ip, client_id, device_name, "
            "clean_session, connect_status, ip, timestamp, version) "
            "VALUES (1, ?, ?, ?, 0, ?, '127.0.0.1', ?, 4)",
            {ip, id, id, state, timestamp});
    };
    // Client numbers 1 and 2: the API pseudo-clients.
    add_client("client_send_api", 2, 5000);
    // Both API clients have status 2 and the newest timestamp, 5000, so if they were listed they
    // would come first.
    add_client("sendall_api", 2, 5000);
    std::set<std::string> connected;
    // Twelve clients c0 to c11 with timestamps 1000 to 1011; eleven of them are connected.
    for (int i = 0; i < 12; ++i) {
        std::string id = "c";
        id += std::to_string(i);
        add_client(id, i == 5 ? 1 : 2, 1000 + i);  // newest first in the list
        if (i != 5) connected.insert(id);
    }
    a.execute("INSERT INTO topic_details (topic_name) VALUES ('lamp')");
    a.execute("INSERT INTO topic_details (topic_name) VALUES ('lamp/#')");
    // Reads the integer in the first column of the first row; `at(0)` throws if the query returns
    // no row.
    auto number = [&](const std::string& sql, const std::string& arg) {
        return a.query(sql, {arg}).rows.at(0).integer(0);
    };
    const auto c11 = number("SELECT client_no FROM customer_x_clients WHERE client_id = ?", "c11");
    const auto c3 = number("SELECT client_no FROM customer_x_clients WHERE client_id = ?", "c3");
    const auto lamp = number("SELECT topic_id FROM topic_details WHERE topic_name = ?", "lamp");
    const auto wild = number("SELECT topic_id FROM topic_details WHERE topic_name = ?", "lamp/#");
    // c11 subscribes to "lamp" exactly with QoS 2; c3 only to the filter "lamp/#" with QoS 1.
    a.execute("INSERT INTO active_subscriptions (client_no, topic_id, QoS) VALUES (?, ?, 2)",
              {c11, lamp});
    a.execute("INSERT INTO active_subscriptions (client_no, topic_id, QoS) VALUES (?, ?, 1)",
              {c3, wild});

    auto devices = rules::store_options(store(), false).devices;
    ASSERT_TRUE(devices);
    // Status "act", no search text and offset 0 ask for the first page of connected clients.
    const auto first = devices->get_device_list("act", std::nullopt, 0);
    EXPECT_EQ(first.status, "Success");
    // `page` holds the number of pages: 11 connected in pages of 10 is 2.
    EXPECT_EQ(first.page, 2);  // 11 connected
    ASSERT_EQ(first.devices.size(), 10u);
    // c11 has the highest timestamp among the listed clients, 1011.
    EXPECT_EQ(first.devices[0].client_id, "c11");
    EXPECT_EQ(first.devices[0].broker_ip, ip);
    // Offset 10 skips the first full page, leaving only the oldest, c0 with 1000.
    const auto second = devices->get_device_list("act", std::nullopt, 10);
    ASSERT_EQ(second.devices.size(), 1u);
    EXPECT_EQ(second.devices[0].client_id, "c0");
    std::set<std::string> listed;
    for (const auto* page : {&first, &second})
        for (const auto& d : page->devices) listed.insert(d.client_id);
    // Together the two pages hold each connected client once, with c5 and both API clients left
    // out.
    EXPECT_EQ(listed, connected);
    // c11's subscription names exactly "lamp", so its QoS 2 comes back.
    EXPECT_EQ(devices->getqos("c11", "lamp"), 2);
    EXPECT_EQ(devices->getqos("c3", "lamp/a"), 0);  // only through a wildcard filter
    // An unknown client gets 0, not an error.
    EXPECT_EQ(devices->getqos("nobody", "lamp"), 0);
    // An unknown status is reported in `status` rather than thrown.
    EXPECT_EQ(devices->get_device_list("bogus", std::nullopt, 0).status, "Failed");
}

// Each test runs once per back end; the name generator uses `kind_name`, so results read per back
// end.
INSTANTIATE_TEST_SUITE_P(Backends, RuleLoad,
                         ::testing::Values(Kind::sqlite, Kind::postgres, Kind::mariadb, Kind::odbc),
                         [](const auto& info) {
                             return std::string(persistence::testing::kind_name(info.param));
                         });

}  // namespace

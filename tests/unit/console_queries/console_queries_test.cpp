// The console queries on every back end, over fixture rows: SQLite in a temporary file,
// PostgreSQL and MariaDB on the test servers, and the SQL Server code path through ODBC
// (PostgreSQL ODBC driver, so SQL Server's own SQL forms are not run here). Connections come
// from the datastore's Store, made as the writer suite makes it.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "base/logging.h"
#include "console_queries/queries.h"
#include "console_queries_fixture.h"
#include "datastore/store.h"
#include "datastore/stored_password.h"
#include "test_database.h"

namespace {

using namespace console_queries::testing;
using console_queries::Queries;

class ConsoleQueries : public ConsoleQueriesFixture {
protected:
    std::vector<std::pair<std::string, datastore::db::Params>> recorded(
        const std::function<void(Queries&)>& op);
};

// Pages are the matching row count divided by 10, rounded up; an offset past the rows keeps
// the count and gives no rows. Device list, received messages and error log alike.
TEST_P(ConsoleQueries, PagesTable) {
    const std::vector<std::pair<int, int>> table{{0, 0}, {10, 1}, {11, 2}, {25, 3}};
    int made = 0;
    const auto owner = add_client("owner", 0, 1);
    for (const auto& [rows, pages] : table) {
        for (; made < rows; ++made) {
            add_client("dev" + std::to_string(made), 2, 1000 + made);
            add_message(true, owner, "t", 1000 + made);
            add_error("QVERRZT_PING_01", 1000 + made);
        }
        // "owner" is a real client too, but disconnected: the "act" list counts the others.
        auto list = ordered_json::parse(q().get_device_list("act", std::nullopt, 0));
        EXPECT_EQ(list["page"], pages) << rows;
        EXPECT_EQ(list["devices"].size(), std::min(rows, 10)) << rows;
        EXPECT_EQ(list["status"], "Success");
        auto past = ordered_json::parse(q().get_device_list("act", std::nullopt, rows + 10));
        EXPECT_EQ(past["page"], pages);
        EXPECT_TRUE(past["devices"].empty());
        auto msgs = ordered_json::parse(q().device_received_messages(std::nullopt, "owner", 0));
        EXPECT_EQ(msgs["pages"], pages) << rows;
        auto errs = ordered_json::parse(q().get_error_log(0));
        EXPECT_EQ(errs["page"], pages) << rows;
    }
    // 25 rows: the page at offset 20 holds the 5 oldest, newest first.
    auto errs = ordered_json::parse(q().get_error_log(20));
    ASSERT_EQ(errs["errors"].size(), 5u);
    EXPECT_EQ(errs["errors"][0]["time"], 1004);
    EXPECT_EQ(errs["errors"][4]["time"], 1000);
    auto devs = ordered_json::parse(q().get_device_list("all", std::nullopt, 20));
    EXPECT_EQ(devs["page"], 3);  // 25 connected and "owner": 26 real clients
    for (const auto& d : devs["devices"]) EXPECT_NE(d["client_id"], "sendall_api");
}

// Devices that share one time (came and went within a millisecond) page in one order: every
// device on exactly one page, the newer client row first (SQL Server, here through ODBC: the older,
// as it always ordered them).
TEST_P(ConsoleQueries, DevicesOfOneTimePageWithoutOverlap) {
    for (int i = 0; i < 25; ++i) add_client("same" + std::to_string(100 + i), 0, 5000);
    std::vector<std::string> seen;
    for (int offset : {0, 10, 20}) {
        const auto page = ordered_json::parse(q().get_device_list("all", std::nullopt, offset));
        for (const auto& d : page["devices"]) seen.push_back(d["client_id"]);
    }
    std::vector<std::string> expected;
    for (int i = 0; i < 25; ++i) expected.push_back("same" + std::to_string(124 - i));
    if (GetParam() == Kind::odbc) std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(seen, expected);
}

// Exact answers with their member order, for failures and empty successes.
TEST_P(ConsoleQueries, ResultShapes) {
    EXPECT_EQ(q().get_device_list("bogus", std::nullopt, 0),
              R"({"status":"Failed","page":1,"devices":[]})");
    EXPECT_EQ(q().get_device_list("all", std::nullopt, 0),
              R"({"status":"Success","page":0,"devices":[]})");
    EXPECT_EQ(q().get_device_details(std::nullopt, "nosuch"),
              R"({"status":"Failed","device_details":{},"will_details":{}})");
    EXPECT_EQ(q().get_device_details("12abc", std::nullopt),
              R"({"status":"Failed","device_details":{},"will_details":{}})");
    EXPECT_EQ(q().get_device_details("999", std::nullopt),
              R"({"status":"Success","device_details":{},"will_details":{}})");
    EXPECT_EQ(q().device_received_messages(std::nullopt, "nosuch", 0),
              R"({"status":"Failed","pages":1,"received_messages":[]})");
    EXPECT_EQ(q().device_sent_messages(std::nullopt, "nosuch", 0),
              R"({"status":"Failed","pages":0,"sent_messages":[]})");
    EXPECT_EQ(q().device_sent_messages(" 3", std::nullopt, 0),
              R"({"status":"Failed","pages":0,"sent_messages":[]})");
    EXPECT_EQ(q().get_device_properties(""), R"({"status":"Failed","properties":{}})");
    EXPECT_EQ(q().get_device_properties("nosuch"), R"({"status":"Failed","properties":{}})");
    EXPECT_EQ(q().getActiveSubscribeTopic(""), R"({"active_subscription":[],"status":"Success"})");
    EXPECT_EQ(q().get_error_log(0), R"({"errors":[],"status":"Success","page":0})");

    // A read the database refuses is a failure on every back end, SQLite included.
    db_->admin().execute("DROP TABLE error_lists");
    EXPECT_EQ(q().get_error_log(0), R"({"errors":[],"status":"Failed","page":1})");
    if (GetParam() == Kind::postgres) {
        // PostgreSQL writes the failure's kind and source line before its text.
        EXPECT_NE(log_->str().find("db::Error:console_reads.cpp:"), std::string::npos)
            << log_->str();
    }
}

// Search texts match literally, with % and _ keeping their LIKE meaning.
TEST_P(ConsoleQueries, SearchTexts) {
    const std::vector<std::string> ids{"it's",   "say \"hi\"", "back\\slash", "x;--drop", "grüße",
                                       "bang!x", "br[ac]ket",  "50%off",      "a_b",      "x123y"};
    for (std::size_t i = 0; i < ids.size(); ++i) add_client(ids[i], 2, 100 + i);
    const std::vector<std::pair<std::string, std::set<std::string>>> table{
        {"'", {"it's"}},           {"\"", {"say \"hi\""}},  {"\\", {"back\\slash"}},
        {"k\\s", {"back\\slash"}}, {";--", {"x;--drop"}},   {"üß", {"grüße"}},
        {"!", {"bang!x"}},         {"[ac]", {"br[ac]ket"}}, {"0%o", {"50%off"}},
        {"1_3", {"x123y"}},        {"a_b", {"a_b"}},        {"_b", {"a_b"}},
        {"nothing", {}},
    };
    for (const auto& [search, expected] : table) {
        auto r = ordered_json::parse(q().get_device_list("all", search, 0));
        std::set<std::string> got;
        for (const auto& d : r["devices"]) got.insert(d["client_id"]);
        EXPECT_EQ(got, expected) << search;
        EXPECT_EQ(r["status"], "Success");
    }
    EXPECT_EQ(ordered_json::parse(q().get_device_list("all", "%", 0))["page"], 1);
    // The pseudo-clients stay out even when the search matches them.
    EXPECT_EQ(ordered_json::parse(q().get_device_list("all", "_api", 0))["page"], 0);
}

// Connections go back after failures: a MySQL pool of 30 still serves after 40 operations
// with a refused write every third; PostgreSQL is back to its connection count.
// Runs every statement on another connection and keeps what it sent.
class RecordingConnection : public datastore::db::Connection {
public:
    explicit RecordingConnection(datastore::db::Connection& inner) : inner_(inner) {}
    datastore::db::Dialect dialect() const override { return inner_.dialect(); }
    datastore::db::Result query(std::string_view sql,
                                const datastore::db::Params& params) override {
        sent.emplace_back(std::string(sql), params);
        return inner_.query(sql, params);
    }
    void set_autocommit(bool on) override { inner_.set_autocommit(on); }
    bool autocommit() const override { return inner_.autocommit(); }
    void commit() override { inner_.commit(); }
    void rollback() override { inner_.rollback(); }
    bool in_transaction() const override { return inner_.in_transaction(); }

    std::vector<std::pair<std::string, datastore::db::Params>> sent;

private:
    datastore::db::Connection& inner_;
};

// The statements that `op` sends through queries on a connection of their own.
std::vector<std::pair<std::string, datastore::db::Params>> ConsoleQueries::recorded(
    const std::function<void(Queries&)>& op) {
    q();  // the schema with its indexes
    RecordingConnection rec(db_->admin());
    const auto kind = sqlite() ? datastore::Kind::sqlite : datastore::Kind::mysql;
    auto store = std::make_shared<datastore::Store>(kind, db_->dialect(), db_->name(), "",
                                                    std::make_unique<LendOne>(rec));
    op(*console_queries::make_queries(store));
    return rec.sent;
}

// A topic's publishers are found once each from the (topic_id, client_no) index alone, not
// through a client row per message (a topic of 500,000 messages took 11-36 s on MySQL and
// SQLite).
TEST_P(ConsoleQueries, TopicPublishersReadFromTheTopicClientIndex) {
    if (!sqlite() && !mysql()) GTEST_SKIP() << "plans of SQLite's and MySQL's planners";
    const std::int64_t a = add_client("a", 2, 10), b = add_client("b", 0, 20);
    for (int i = 0; i < 30; ++i) add_message(true, i % 2 ? a : b, "hot", 100 + i);
    const std::int64_t hot = topic("hot");
    const auto sent = recorded([&](Queries& q) {
        for (std::int64_t selector : {0, 1, 2}) q.getTopicPublisher(0, hot, selector);
    });
    int reads = 0;
    for (const auto& [sql, params] : sent) {
        if (sql.find("received_messages") == std::string::npos) continue;
        ++reads;
        std::string plan;
        for (const auto& row :
             db_->admin().query((sqlite() ? "EXPLAIN QUERY PLAN " : "EXPLAIN ") + sql, params).rows)
            for (std::size_t i = 0; i < row.size(); ++i)
                plan += (row.is_null(i) ? std::string("-") : row.text(i)) + " ";
        EXPECT_NE(plan.find("_topic_client"), std::string::npos) << sql << "\n" << plan;
        EXPECT_NE(plan.find(sqlite() ? "COVERING INDEX" : "Using index"), std::string::npos)
            << sql << "\n"
            << plan;
    }
    EXPECT_EQ(reads, 6);  // a count and a page for each selector
}

// The 30-minute dashboard counts each window through the time indexes on SQLite. The state
// index of the sent messages looked better to its planner (an equality on the state against a
// range of times), and each window then walked every complete delivery.
TEST_P(ConsoleQueries, ThirtyMinuteWindowsReadThroughTheTimeIndexOnSqlite) {
    if (!sqlite()) GTEST_SKIP() << "a plan of SQLite's planner";
    q();  // the schema with its indexes
    RecordingConnection rec(db_->admin());
    auto store =
        std::make_shared<datastore::Store>(datastore::Kind::sqlite, datastore::db::Dialect::sqlite,
                                           "app", "", std::make_unique<LendOne>(rec));
    console_queries::make_queries(store)->get_last_30_min_dashboard();
    int windows = 0;
    for (const auto& [sql, params] : rec.sent) {
        if (sql.find("m.timestamp >= ?") == std::string::npos) continue;
        ++windows;
        std::string plan;
        for (const auto& row : db_->admin().query("EXPLAIN QUERY PLAN " + sql, params).rows)
            plan += row.text(3) + "\n";
        EXPECT_EQ(plan.find("_state"), std::string::npos) << sql << "\n" << plan;
        EXPECT_NE(plan.find("_messages_time"), std::string::npos) << sql << "\n" << plan;
        // The windows' counts and topics read the index alone, not a message row each.
        if (sql.find("COUNT(*)") != std::string::npos ||
            sql.find("DISTINCT") != std::string::npos) {
            EXPECT_NE(plan.find("COVERING INDEX"), std::string::npos) << sql << "\n" << plan;
        }
    }
    EXPECT_GE(windows, 12);  // six windows of received and of sent messages
}

// The 30-minute dashboard's error window and the error log's pages find their rows through
// the time index: comparing each error's time multiplied into milliseconds read every error,
// and MySQL sorted the whole table for a deep page (1-2 s at 10^5 errors).
TEST_P(ConsoleQueries, ErrorWindowAndPagesReadThroughTheTimeIndex) {
    if (!sqlite() && !mysql()) GTEST_SKIP() << "plans of SQLite's and MySQL's planners";
    for (int i = 0; i < 30; ++i) add_error("QVERRZT_PING_01", 1000 + i);
    const auto sent = recorded([](Queries& q) {
        q.get_last_30_min_dashboard();
        q.get_error_log(20);
    });
    int reads = 0;
    for (const auto& [sql, params] : sent) {
        if (sql.find("error_lists") == std::string::npos || sql.find("COUNT(") != std::string::npos)
            continue;
        ++reads;
        std::string plan;
        bool through_index = false;
        for (const auto& row :
             db_->admin()
                 .query((sqlite() ? "EXPLAIN QUERY PLAN " : "EXPLAIN ") + sql, params)
                 .rows) {
            if (sqlite()) {
                plan += row.text(3) + "\n";
                through_index =
                    through_index || row.text(3).find("ix_error_lists_time") != std::string::npos;
                EXPECT_EQ(row.text(3).find("TEMP B-TREE"), std::string::npos) << sql << "\n"
                                                                              << plan;
                continue;
            }
            const std::string key = row.is_null(5) ? "-" : row.text(5);
            const std::string extra = row.is_null(9) ? "" : row.text(9);
            plan += row.text(2) + " " + key + " " + extra + "\n";
            if (key == "ix_error_lists_time") through_index = true;
            // The page's ten keys may be sorted once more; the errors themselves never.
            if (!row.text(2).starts_with("<derived")) {
                EXPECT_EQ(extra.find("filesort"), std::string::npos) << sql << "\n" << plan;
            }
        }
        EXPECT_TRUE(through_index) << sql << "\n" << plan;
    }
    EXPECT_EQ(reads, 2);  // the window's newest five and the page
}

// The all-time dashboard's published topics on SQLite look up each topic's newest time in its
// (topic_id, timestamp) index; grouping every message by topic first read a message row per
// message (seconds at 10^6 messages).
TEST_P(ConsoleQueries, PublishedTopicsLookedUpPerTopicOnSqlite) {
    if (!sqlite()) GTEST_SKIP() << "a plan of SQLite's planner";
    const std::int64_t a = add_client("a", 2, 10);
    for (int i = 0; i < 30; ++i) add_message(true, a, "t/" + std::to_string(i % 4), 100 + i);
    const auto sent = recorded([](Queries& q) { q.get_dashboard(); });
    int reads = 0;
    for (const auto& [sql, params] : sent) {
        if (sql.find("topic_name, c.client_id, m.message") == std::string::npos) continue;
        ++reads;
        std::string plan;
        for (const auto& row : db_->admin().query("EXPLAIN QUERY PLAN " + sql, params).rows)
            plan += row.text(3) + "\n";
        EXPECT_NE(plan.find("SCAN t"), std::string::npos) << plan;
        EXPECT_EQ(plan.find("SCAN m"), std::string::npos) << plan;
        EXPECT_EQ(plan.find("SCAN n"), std::string::npos) << plan;
        EXPECT_EQ(plan.find("GROUP BY"), std::string::npos) << plan;
        EXPECT_EQ(plan.find("_topic_client"), std::string::npos) << plan;
        EXPECT_NE(plan.find("_topic_time"), std::string::npos) << plan;
    }
    EXPECT_EQ(reads, 1);
}

// The newest messages (the REST reads' up to 10,000 and the dashboards' five) are read backwards
// through the time index on MySQL. For a long list its optimizer estimated a look-up per row
// dearer than reading and sorting the whole table, and sorted 10^6 messages for every call.
TEST_P(ConsoleQueries, NewestMessagesReadThroughTheTimeIndexOnMysql) {
    if (!mysql()) GTEST_SKIP() << "a plan of MySQL's optimizer";
    const std::int64_t now = base::epoch_ms();
    const std::int64_t dev = add_client("dev", 2, now);
    for (int i = 0; i < 40; ++i) {
        add_message(true, dev, "t/" + std::to_string(i % 3), now - i * 1000);
        add_message(false, dev, "t/" + std::to_string(i % 3), now - i * 1000);
    }
    const auto sent = recorded([](Queries& q) {
        q.get_recent_events(std::nullopt, std::nullopt, 10'000);
        q.get_recent_commands(std::nullopt, std::nullopt, 10'000);
        q.get_dashboard();
        q.get_last_30_min_dashboard();
    });
    int reads = 0;
    for (const auto& [sql, params] : sent) {
        if (sql.find("m.msg_id DESC") == std::string::npos) continue;
        ++reads;
        std::string plan;
        bool through_index = false;
        for (const auto& row : db_->admin().query("EXPLAIN " + sql, params).rows) {
            plan += row.text(2) + " " + (row.is_null(5) ? "-" : row.text(5)) + " " +
                    (row.is_null(9) ? "" : row.text(9)) + "\n";
            if (row.text(2) != "m") continue;
            EXPECT_FALSE(row.is_null(5)) << sql << "\n" << plan;
            through_index = !row.is_null(5) && row.text(5).ends_with("_messages_time") &&
                            (row.is_null(9) || row.text(9).find("filesort") == std::string::npos);
        }
        EXPECT_TRUE(through_index) << sql << "\n" << plan;
    }
    EXPECT_EQ(reads, 4);  // events, commands and each dashboard's newest five
}

// The all-time dashboard's message counts on MySQL read every message through the state index
// alone and the pseudo-clients' messages as a range of the client index: a range of real
// clients over the client index read a third more pages, one at a time.
TEST_P(ConsoleQueries, DashboardCountsReadTheStateIndexOnMysql) {
    if (!mysql()) GTEST_SKIP() << "a plan of MySQL's optimizer";
    const std::int64_t dev = add_client("dev", 2, 10);
    for (int i = 0; i < 20; ++i) {
        add_message(true, i % 4 ? dev : 2, "t", 100 + i);
        add_message(false, i % 4 ? dev : 2, "t", 100 + i, 2);
    }
    const auto sent = recorded([](Queries& q) { q.get_dashboard(); });
    int counts = 0;
    for (const auto& [sql, params] : sent) {
        if (sql.find("COUNT(*)") == std::string::npos || sql.find("_messages") == std::string::npos)
            continue;
        ++counts;
        std::string plan;
        bool whole_state_index = false, client_range = false;
        for (const auto& row : db_->admin().query("EXPLAIN " + sql, params).rows) {
            const std::string type = row.is_null(3) ? "-" : row.text(3);
            const std::string key = row.is_null(5) ? "-" : row.text(5);
            const std::string extra = row.is_null(9) ? "" : row.text(9);
            plan += type + " " + key + " " + extra + "\n";
            if (type == "index" && key.ends_with("_messages_state") &&
                extra.find("Using index") != std::string::npos)
                whole_state_index = true;
            if (type == "range" && key == "client_no") client_range = true;
        }
        EXPECT_TRUE(whole_state_index) << sql << "\n" << plan;
        EXPECT_TRUE(client_range) << sql << "\n" << plan;
    }
    EXPECT_EQ(counts, 2);  // received and sent
    const auto d = ordered_json::parse(q().get_dashboard());
    EXPECT_EQ(d["received_message_count"], 15);
    EXPECT_EQ(d["sent_message_count"], 15);
}

// MySQL's published topics take each topic's newest time from the newest 20,000 messages of
// real clients where the topic is among them (the time index alone), and look up any other
// topic by itself: a topic quiet since long before still has its entry, ties and all.
TEST_P(ConsoleQueries, PublishedTopicsBeyondTheNewestMessagesOnMysql) {
    if (!mysql()) GTEST_SKIP() << "the window of MySQL's statement";
    const std::int64_t a = add_client("a", 2, 10), b = add_client("b", 0, 20);
    add_message(true, a, "quiet", 10);
    add_message(true, b, "quiet", 10);  // the same newest time: an entry for each
    add_message(true, a, "quiet", 5);
    add_message(true, 2, "quiet", 900'000);  // sendall_api: not a publisher
    // 20,000 newer messages on "busy", then one on "late", all from real clients.
    const std::string digits =
        "(SELECT 0 d UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4"
        " UNION ALL SELECT 5 UNION ALL SELECT 6 UNION ALL SELECT 7 UNION ALL SELECT 8"
        " UNION ALL SELECT 9)";
    db_->admin().execute(
        "INSERT INTO received_messages (pkt_id, client_no, topic_id, message, QoS, retain,"
        " confirmation_type, send_or_recv, status, timestamp) SELECT 1, ?, ?, 'busy', 0, 0, 0,"
        " 0, 2, 1000 + n FROM (SELECT d1.d + 10 * d2.d + 100 * d3.d + 1000 * d4.d"
        " + 10000 * d5.d AS n FROM " +
            digits + " d1, " + digits + " d2, " + digits + " d3, " + digits + " d4, " + digits +
            " d5) s WHERE n < 20000",
        {a, topic("busy")});
    add_message(true, b, "late", 500'000);
    const auto d = ordered_json::parse(q().get_dashboard());
    ASSERT_EQ(d["status"], "Success");
    std::multiset<std::string> entries;
    for (const auto& e : d["published_topics"])
        entries.insert(e["topic"].get<std::string>() + " " + e["client"].get<std::string>() + " " +
                       std::to_string(e["pub_time"].get<std::int64_t>()));
    EXPECT_EQ(entries, (std::multiset<std::string>{"busy a 20999", "late b 500000", "quiet a 10",
                                                   "quiet b 10"}));
    // The newest messages come from the (timestamp, client_no, topic_id) index alone.
    const auto sent = recorded([](Queries& q) { q.get_dashboard(); });
    int reads = 0;
    for (const auto& [sql, params] : sent) {
        if (sql.find("COALESCE") == std::string::npos) continue;
        ++reads;
        std::string plan;
        bool window = false;
        for (const auto& row : db_->admin().query("EXPLAIN " + sql, params).rows) {
            const std::string key = row.is_null(5) ? "-" : row.text(5);
            const std::string extra = row.is_null(9) ? "" : row.text(9);
            plan += row.text(2) + " " + key + " " + extra + "\n";
            if (key == "ix_received_messages_time_client" &&
                extra.find("Using index") != std::string::npos)
                window = true;
        }
        EXPECT_TRUE(window) << sql << "\n" << plan;
    }
    EXPECT_EQ(reads, 1);
}

TEST_P(ConsoleQueries, ConnectionsReleasedAfterFailures) {
    add_client("dev", 2, 1);
    auto count_pg = [&] {
        return db_->count("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = ?", {db_->name()});
    };
    const std::int64_t baseline = GetParam() == Kind::postgres ? count_pg() : 0;
    const std::string too_long(300, 'n');
    for (int i = 0; i < 40; ++i) {
        if (i % 3 == 2) {
            // Over-long for the server back ends; an unknown client for all.
            q().updatedevicename(too_long, "dev");
            EXPECT_EQ(
                ordered_json::parse(q().device_sent_messages(std::nullopt, "nosuch"))["status"],
                "Failed");
        } else {
            EXPECT_EQ(ordered_json::parse(q().get_device_list("all", std::nullopt, 0))["status"],
                      "Success")
                << i;
        }
    }
    if (pool_) {
        EXPECT_EQ(pool_->in_use(), 0u);
    }
    if (GetParam() == Kind::postgres) {
        // The calls ran one after another: the pool keeps at most the one session they took
        // in turn (a failure that kept its connection would leave one per failed call).
        EXPECT_LE(count_pg(), baseline + 1);
    }
    EXPECT_EQ(q().updatedevicename("renamed", "dev"), "Success");
    EXPECT_EQ(db_->rows("SELECT device_name FROM customer_x_clients WHERE client_id = 'dev'")
                  .at(0)
                  .text(0),
              "renamed");
}

TEST_P(ConsoleQueries, DeviceNameUpdate) {
    add_client("dev", 2, 1);
    EXPECT_EQ(q().updatedevicename("lamp", "nosuch"), "Success");
    EXPECT_EQ(q().updatedevicename("lamp", "dev"), "Success");
    // SQLite does not bound a varchar; the server back ends refuse a name longer than the column.
    EXPECT_EQ(q().updatedevicename(std::string(300, 'n'), "dev"), sqlite() ? "Success" : "Failed");
    if (!sqlite()) {
        EXPECT_EQ(db_->rows("SELECT device_name FROM customer_x_clients WHERE client_id = 'dev'")
                      .at(0)
                      .text(0),
                  "lamp");
    }
}

// Device list filters: "inact" is every client not connected, whatever way it left.
TEST_P(ConsoleQueries, DeviceListFilters) {
    add_client("on", 2, 30);
    add_client("off", 0, 20);
    add_client("lost", 1, 10);
    add_client("mode3", 3, 40);
    auto ids = [&](const char* status) {
        std::vector<std::string> out;
        const auto r = ordered_json::parse(q().get_device_list(status, std::nullopt, 0));
        for (const auto& d : r["devices"]) out.push_back(d["client_id"]);
        return out;
    };
    EXPECT_EQ(ids("act"), (std::vector<std::string>{"on"}));
    EXPECT_EQ(ids("inact"), (std::vector<std::string>{"mode3", "off", "lost"}));
    EXPECT_EQ(ids("all"), (std::vector<std::string>{"mode3", "on", "off", "lost"}));
    auto entry = ordered_json::parse(q().get_device_list("act", std::nullopt, 0))["devices"][0];
    EXPECT_EQ(keys(entry), (std::vector<std::string>{"device", "connect_status", "ip", "time",
                                                     "client_id", "clean_session", "version"}));
    // The typed list carries the node of each client for the timer rules.
    auto typed = q().device_list("act", std::nullopt, 0);
    ASSERT_EQ(typed.devices.size(), 1u);
    EXPECT_EQ(typed.devices[0].broker_ip, persistence::testing::test_broker_ip);
}

TEST_P(ConsoleQueries, DeviceDetails) {
    const auto on = add_client("on", 2, 30, R"({"session_expiry_interval": 5})", 5);
    add_client("off", 0, 20, R"({"reason_code": 142})", 5);
    add_client("lost", 1, 10);
    add_client("mode3", 3, 40, "not json");
    add_client("odd", 1, 40, R"({"reason_code": 77})");
    db_->admin().execute(
        "INSERT INTO will_details (client_no, will_topic_id, will_msg, will_QoS, will_retain)"
        " VALUES (?, ?, 'bye', 1, 1)",
        {on, topic("wills/on")});
    auto d = ordered_json::parse(q().get_device_details(std::nullopt, "on"));
    EXPECT_EQ(d["status"], "Success");
    std::vector<std::string> k{"device", "device_name", "connect_status", "ip", "time"};
    if (sqlite()) k.push_back("clean_session");
    k.push_back("version");
    EXPECT_EQ(keys(d["device_details"]), k);
    EXPECT_EQ(
        d["will_details"],
        ordered_json::parse(
            R"({"will_topic":"wills/on","will_message":"bye","will_QoS":1,"will_retain":1})"));
    EXPECT_EQ(keys(d["will_details"]),
              (std::vector<std::string>{"will_topic", "will_message", "will_QoS", "will_retain"}));
    // A known client id wins over the number; an unknown one falls back to it.
    EXPECT_EQ(ordered_json::parse(q().get_device_details("1", "on"))["device_details"]["device"],
              "on");
    EXPECT_EQ(ordered_json::parse(
                  q().get_device_details(std::to_string(on), "nosuch"))["device_details"]["device"],
              "on");

    const std::vector<std::tuple<const char*, int, const char*>> table{
        {"off", 1, "Session taken over"},
        {"lost", 0, "Normal disconnection"},
        {"mode3", 1, "Normal disconnection"},  // properties that do not decode: code 0
    };
    for (const auto& [id, server, name] : table) {
        auto dd = ordered_json::parse(q().get_device_details(std::nullopt, id))["device_details"];
        EXPECT_EQ(dd["is_server_disconnect"], server) << id;
        EXPECT_EQ(dd["disconnect_reason_code"], name) << id;
    }
    EXPECT_EQ(q().get_device_details(std::nullopt, "odd"),
              R"({"status":"Failed","device_details":{},"will_details":{}})");
}

TEST_P(ConsoleQueries, DeviceMessagesAndProperties) {
    const auto dev =
        add_client("dev", 0, 1, "{\"reason_code\": 4, \"reason_string\": \"line\nbreak\"}");
    add_client("odd", 0, 1, R"({"reason_code": 77})");
    for (int i = 0; i < 12; ++i)
        add_message(false, dev, "out", 100 + i, 2, R"({"content_type": "text"})");
    for (int i = 0; i < 5; ++i) add_message(false, dev, "out", 200 + i, 1);
    add_message(true, dev, "in", 50, 2, "{broken");
    auto sent = ordered_json::parse(q().device_sent_messages(std::nullopt, "dev", 0));
    EXPECT_EQ(sent["pages"], 2);
    ASSERT_EQ(sent["sent_messages"].size(), 10u);
    EXPECT_EQ(sent["sent_messages"][0]["time"], 111);
    EXPECT_EQ(keys(sent["sent_messages"][0]),
              (std::vector<std::string>{"topic", "message", "qos", "time", "properties"}));
    EXPECT_EQ(sent["sent_messages"][0]["properties"]["content_type"], "text");
    auto recv =
        ordered_json::parse(q().device_received_messages(std::to_string(dev), std::nullopt, 0));
    EXPECT_EQ(recv["status"], "Success");
    EXPECT_EQ(recv["received_messages"][0]["properties"], ordered_json::object());

    // Stored connect properties are read leniently (a raw line break inside a string).
    auto p = ordered_json::parse(q().get_device_properties("dev"));
    EXPECT_EQ(keys(p), (std::vector<std::string>{"status", "properties", "reason"}));
    EXPECT_EQ(p["status"], "Success");
    EXPECT_EQ(p["reason"], "Disconnect with Will Message");
    EXPECT_EQ(p["properties"]["reason_string"], "line\nbreak");
    auto odd = ordered_json::parse(q().get_device_properties("odd"));
    EXPECT_EQ(odd["status"], "Success");
    EXPECT_EQ(odd["reason"], "");
    EXPECT_EQ(odd["properties"]["reason_code"], 77);
}

TEST_P(ConsoleQueries, SubscriptionsAndQos) {
    const auto dev = add_client("dev", 2, 1);
    const auto other = add_client("other", 2, 1);
    add_subscription(dev, "a/#", 1, R"({"subscription_identifier": 7})");
    add_subscription(dev, "a/b", 2);
    add_subscription(other, "c", 1, "{bad");
    EXPECT_EQ(q().getqos("dev", "a/b"), 2);
    EXPECT_EQ(q().getqos("dev", "a/c"), 0);
    EXPECT_EQ(q().getqos("other", "a/b"), 0);
    EXPECT_EQ(q().getqos("nosuch", "a/b"), 0);
    auto all = ordered_json::parse(q().getActiveSubscribeTopic(std::nullopt));
    EXPECT_EQ(all["active_subscription"].size(), 3u);
    auto one = ordered_json::parse(q().getActiveSubscribeTopic("dev"));
    ASSERT_EQ(one["active_subscription"].size(), 2u);
    for (const auto& s : one["active_subscription"]) {
        EXPECT_EQ(keys(s), (std::vector<std::string>{"device_id", "device_name", "topic", "QoS",
                                                     "subscription_id", "timestamp"}));
        EXPECT_EQ(s["subscription_id"], s["topic"] == "a/#" ? 7 : 0);
    }
    EXPECT_EQ(ordered_json::parse(q().getActiveSubscribeTopic(
                  "other"))["active_subscription"][0]["subscription_id"],
              0);
}

// The error log code table's codes show its texts; every other code is named as the live feed
// names it, with the detail the engine stored (an access-rule refusal shows its topic).
TEST_P(ConsoleQueries, ErrorLogTexts) {
    struct Case {
        const char* code;
        const char* stored;
        const char* error;
        const char* details;
    };
    const Case cases[] = {
        {"QVERRZT_PING_01", "", "Ping Response Failed", "TCP Timeout occured"},
        {"QVERRZT_AUTH_02", "user x refused", "Invalid Credential",
         "Invalid Authentication Details Provided"},
        {"OTHER", "", "ERROR", "Unknown Error"},
        {"QVERRZT_NO_PUBLISH_RIGHT", "PUBLISH to topic:t/1 refused by the topic access rules",
         "No access right to Publish", "PUBLISH to topic:t/1 refused by the topic access rules"},
        {"QVERRZT_FORBIDDEN", "", "Sent Forbidden packet", "This device sent Forbidden packet"},
        {"SOMETHING", "what happened", "ERROR", "what happened"},
        {"ELSE", "", "ERROR", "Unknown Error"},
    };
    std::int64_t t = 100;
    for (const auto& c : cases) add_error(c.code, t--, c.stored);
    auto r = ordered_json::parse(q().get_error_log(0));
    ASSERT_EQ(r["errors"].size(), std::size(cases));
    EXPECT_EQ(
        r["errors"][0],
        ordered_json::parse(R"({"error":"Ping Response Failed","details":"TCP Timeout occured",)"
                            R"("client_id":"dev","ip":"10.0.0.9","time":100})"));
    EXPECT_EQ(keys(r["errors"][0]),
              (std::vector<std::string>{"error", "details", "client_id", "ip", "time"}));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(r["errors"][i]["error"], cases[i].error) << cases[i].code;
        EXPECT_EQ(r["errors"][i]["details"], cases[i].details) << cases[i].code;
    }
}

TEST_P(ConsoleQueries, LoginPassword) {
    db_->admin().execute("INSERT INTO login_details (login_username, login_password) VALUES (?, ?)",
                         {"admin", datastore::stored_password::make("secret")});
    db_->admin().execute("INSERT INTO login_details (login_username, login_password) VALUES (?, ?)",
                         {"other", datastore::stored_password::make("secret")});
    db_->admin().execute("INSERT INTO login_details (login_username, login_password) VALUES (?, ?)",
                         {"plain", "clear"});
    auto stored = [&](const char* user) {
        return db_
            ->rows("SELECT login_password FROM login_details WHERE login_username = ?", {user})
            .at(0)
            .text(0);
    };
    const auto creds = q().getLoginCredentials();
    ASSERT_EQ(creds.size(), 3u);
    EXPECT_EQ(q().changeLoginPassword("admin", "wrong", "new"), 0);
    EXPECT_EQ(q().changeLoginPassword("admin", "secret", ""), 0);
    EXPECT_EQ(q().changeLoginPassword("nobody", "secret", "new"), 0);
    EXPECT_EQ(q().changeLoginPassword("admin", "secret", "new"), 1);
    EXPECT_TRUE(datastore::stored_password::check("new", stored("admin")));
    EXPECT_FALSE(datastore::stored_password::check("secret", stored("admin")));
    // Another login with the same password is not touched.
    EXPECT_TRUE(datastore::stored_password::check("secret", stored("other")));
    // A password kept in clear verifies and is replaced by the stored form.
    EXPECT_EQ(q().changeLoginPassword("plain", "clear", "better"), 1);
    EXPECT_TRUE(datastore::stored_password::is_stored_form(stored("plain")));
}

TEST_P(ConsoleQueries, PasswordChangeOutsideDefaultLogin) {
    db_->admin().execute("INSERT INTO login_details (login_username, login_password) VALUES (?, ?)",
                         {"admin", datastore::stored_password::make("secret")});
    console_queries::Options o;
    o.web_authentication = "keycloak";
    EXPECT_EQ(q(o).changeLoginPassword("admin", "secret", "new"), 0);
}

TEST_P(ConsoleQueries, BrokerConf) {
    db_->admin().execute("INSERT INTO broker_conf (conf, value) VALUES ('MQTT.PORT', '1883')");
    db_->admin().execute(
        "INSERT INTO broker_conf (conf, value) VALUES ('UI.UI_HTTP_PORT', '8080')");
    EXPECT_EQ(q().get_broker_conf().size(), 2u);
    auto one = q().get_broker_conf("MQTT.PORT");
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].second, "1883");
    EXPECT_TRUE(q().get_broker_conf("BROKER_URL").empty());
    EXPECT_FALSE(q().set_broker_conf("", "1"));
    EXPECT_FALSE(q().set_broker_conf("MQTT.PORT", ""));
    EXPECT_TRUE(q().set_broker_conf("NO.SUCH", "1"));
    EXPECT_TRUE(q().set_broker_conf("MQTT.PORT", "1884"));
    EXPECT_EQ(q().get_broker_conf("MQTT.PORT").at(0).second, "1884");
    // Longer than the column: refused by the server back ends (SQLite does not bound it).
    EXPECT_EQ(q().set_broker_conf("MQTT.PORT", std::string(300, '9')), sqlite());
}

// The topic page: the whole pattern applied (empty: every topic) except on MySQL, which
// ignores it and answers without status members; empty publisher pages are successes.
TEST_P(ConsoleQueries, TopicPage) {
    base::set_clock(std::make_shared<base::ManualClock>(
        std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000))));
    const std::int64_t now_s = 1'700'000'000;
    const auto on = add_client("dev1", 2, 30);
    const auto off = add_client("dev2", 0, 20);
    const auto mode3 = add_client("dev3", 3, 10);
    db_->admin().execute(
        "UPDATE customer_x_clients SET device_name = 'Lamp' WHERE client_id = 'dev1'");
    const std::int64_t threshold = (now_s - 3600) * 1000;
    add_message(true, on, "a/b", threshold);
    add_message(true, on, "a/b", threshold + 1);
    add_message(true, off, "a/b", 5);
    add_message(true, mode3, "a/b", 5);
    add_message(true, 2, "a/b", 5);
    add_message(true, 2, "only/api", 5);
    topic("a/c");
    topic("back\\slash");
    topic("50%");
    add_subscription(on, "a/b", 1);
    add_subscription(off, "a/b", 1);
    base::set_clock(nullptr);

    auto list = [&](const std::string& pattern) {
        auto text = q().getTopicList(0, pattern);
        EXPECT_TRUE(text.has_value());
        return ordered_json::parse(text.value_or("{}"));
    };
    auto all = list("");
    EXPECT_EQ(keys(all), mysql() ? (std::vector<std::string>{"data", "topicCount"})
                                 : (std::vector<std::string>{"status", "data", "topicCount"}));
    EXPECT_EQ(all["topicCount"], 5);
    EXPECT_EQ(keys(all["data"][0]), (std::vector<std::string>{"id", "name"}));
    const std::vector<std::pair<std::string, int>> patterns{
        {"%", 5}, {"a/%", 2}, {"a/b", 1}, {"a_b", 1}, {"%k\\s%", 1}, {"50%", 1}, {"%;--%", 0}};
    for (const auto& [pattern, n] : patterns)
        EXPECT_EQ(list(pattern)["topicCount"], mysql() ? 5 : n) << pattern;

    const auto ab = topic("a/b");
    // The hour threshold is lumora::epoch_s() at the call; with the system clock back, both
    // fixture rows are older than an hour, so drive the clock for this call.
    base::set_clock(std::make_shared<base::ManualClock>(
        std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000))));
    auto counts = ordered_json::parse(q().getTopicMessageCount(ab).value());
    base::set_clock(nullptr);
    EXPECT_EQ(counts["recvMsgCnt"], 5);
    EXPECT_EQ(counts["recvHrMsgCnt"], 1);
    EXPECT_EQ(keys(counts).front(), mysql() ? "recvMsgCnt" : "status");

    auto pub = ordered_json::parse(q().getTopicPublisher(0, ab, 2).value());
    // dev1, dev2, dev3 (disconnected by the broker), and on MySQL sendall_api, which only MySQL
    // lists: the count is always the number of clients listed.
    EXPECT_EQ(pub["count"], mysql() ? 4 : 3);
    std::vector<std::string> ids;
    for (const auto& e : pub["data"]) ids.push_back(e["id"]);
    EXPECT_EQ(ids, mysql() ? (std::vector<std::string>{"dev1", "dev2", "dev3", "sendall_api"})
                           : (std::vector<std::string>{"Lamp", "dev2", "dev3"}));
    EXPECT_EQ(keys(pub["data"][0]), (std::vector<std::string>{"id", "ip", "status", "time"}));
    EXPECT_EQ(pub["data"][0]["status"], "Active");
    // Not connected, whatever way they left: dev2, dev3 (and sendall_api on MySQL).
    for (std::int64_t selector : {0, 7})
        EXPECT_EQ(ordered_json::parse(q().getTopicPublisher(0, ab, selector).value())["count"],
                  mysql() ? 3 : 2);
    EXPECT_EQ(ordered_json::parse(q().getTopicPublisher(0, ab, 1).value())["count"], 1);
    auto api_only = ordered_json::parse(q().getTopicPublisher(0, topic("only/api"), 2).value());
    EXPECT_EQ(api_only["count"], mysql() ? 1 : 0);
    if (!mysql()) {
        EXPECT_EQ(api_only, ordered_json::parse(R"({"status":"Success","data":[],"count":0})"));
    }
    EXPECT_EQ(
        q().getTopicSubscriber(0, ab, 1),
        mysql()
            ? R"({"data":[{"id":"dev1","ip":"127.0.0.1","status":"Active","time":30}],"count":1})"
            : R"({"data":[{"id":"Lamp","ip":"127.0.0.1","status":"Active","time":30}],"count":1})");

    // Subscribers by filter match, each client once; a filter's own page lists those who
    // subscribed with that very filter; "$" topics are not matched by a leading wildcard.
    const auto wild = add_client("wild", 2, 40);
    const auto shared = add_client("shared", 0, 35);
    add_subscription(wild, "a/#", 1);
    add_subscription(wild, "+/b", 0);
    add_subscription(shared, "$share/g/a/+", 1);
    add_subscription(shared, "x/#", 1);
    auto subscribers = [&](const std::string& name, std::int64_t selector) {
        const auto r = ordered_json::parse(q().getTopicSubscriber(0, topic(name), selector));
        std::vector<std::string> out;
        for (const auto& e : r["data"]) out.push_back(e["id"]);
        EXPECT_EQ(r["count"], out.size()) << name;
        return out;
    };
    using Ids = std::vector<std::string>;
    const std::string lamp = mysql() ? "dev1" : "Lamp";
    EXPECT_EQ(subscribers("a/b", 2), (Ids{"wild", "shared", lamp, "dev2"}));
    EXPECT_EQ(subscribers("a/b", 1), (Ids{"wild", lamp}));
    EXPECT_EQ(subscribers("a/b", 0), (Ids{"shared", "dev2"}));
    EXPECT_EQ(subscribers("a/c", 2), (Ids{"wild", "shared"}));
    EXPECT_EQ(subscribers("a/#", 2), (Ids{"wild"}));
    EXPECT_EQ(subscribers("$SYS/b", 2), (Ids{}));
    EXPECT_EQ(subscribers("back\\slash", 2), (Ids{}));
}

// Topic-page failures: MySQL answers nothing, the others their failed result.
TEST_P(ConsoleQueries, TopicPageFailure) {
    q();
    db_->admin().execute("DROP TABLE last_retained_messages");
    db_->admin().execute("DROP TABLE topic_acl");
    db_->admin().execute("DROP TABLE will_details");
    db_->admin().execute("DROP TABLE sub_unsub_log");
    db_->admin().execute("DROP TABLE active_subscriptions");
    db_->admin().execute("DROP TABLE received_messages");
    db_->admin().execute("DROP TABLE sent_messages");
    db_->admin().execute("DROP TABLE topic_details");
    if (mysql()) {
        EXPECT_FALSE(q().getTopicList(0, "").has_value());
        EXPECT_FALSE(q().getTopicPublisher(0, 1, 2).has_value());
    } else {
        EXPECT_EQ(q().getTopicList(0, "").value(),
                  R"({"status":"Failed","data":[],"topicCount":0})");
        EXPECT_EQ(q().getTopicMessageCount(1).value(),
                  R"({"status":"Failed","recvMsgCnt":0,"recvHrMsgCnt":0})");
    }
    EXPECT_EQ(q().getTopicSubscriber(0, 1, 2), R"({"data":[],"count":0})");
    EXPECT_FALSE(q().getactivetopicscount().has_value());
}

TEST_P(ConsoleQueries, EmptyDashboards) {
    EXPECT_EQ(
        q().get_dashboard(),
        R"({"status":"Success","received_message_count":0,"sent_message_count":0,"connected_device_count":0,)"
        R"("disconnected_device_count":0,"total_device_count":0,"received_messages":[],"error_log":[],)"
        R"("connected_devices":[],"disconnected_devices":[],"subscription_topics":[],"published_topics":[]})");
    EXPECT_EQ(q().metric_dashboard(), R"({"active_sub":0,"topic_all":0,"status":"Success"})");
    EXPECT_EQ(q().getactivetopicscount().value(), R"({"0":[0,0]})");
    auto d = ordered_json::parse(q().get_last_30_min_dashboard());
    EXPECT_EQ(keys(d),
              (std::vector<std::string>{
                  "status", "received_message_count", "sent_message_count",
                  "connected_device_count", "disconnected_device_count", "total_device_count",
                  "received_messages", "error_log", "connected_devices", "disconnected_devices",
                  "subscription_topics", "published_topics", "active_sub", "topic_all"}));
    EXPECT_EQ(d["received_message_count"].size(), 6u);
}

TEST_P(ConsoleQueries, AllTimeDashboard) {
    const auto a = add_client("a", 2, 30);
    const auto b = add_client("b", 0, 20);
    add_client("c3", 3, 40);
    add_message(true, a, "t", 100);
    add_message(true, b, "t", 100);  // the same newest time on topic t
    add_message(true, a, "u", 50);
    add_message(true, 2, "api", 200);  // sendall_api: counted nowhere
    add_message(false, a, "t", 10, 0);
    add_message(false, a, "t", 11, 1);
    add_message(false, 2, "t", 12, 2);
    add_subscription(a, "t", 1);
    add_subscription(b, "u", 0);
    add_error("QVERRZT_PING_01", 7, "late");
    auto d = ordered_json::parse(q().get_dashboard());
    EXPECT_EQ(d["status"], "Success");
    EXPECT_EQ(d["received_message_count"], 3);
    EXPECT_EQ(d["sent_message_count"], 2);
    EXPECT_EQ(d["connected_device_count"], 1);
    EXPECT_EQ(d["total_device_count"], 3);
    EXPECT_EQ(d["received_messages"].size(), 3u);
    EXPECT_EQ(keys(d["received_messages"][0]),
              (std::vector<std::string>{"device", "topic", "message", "time"}));
    EXPECT_EQ(d["connected_devices"],
              ordered_json::parse(R"([{"device":"a","ip":"127.0.0.1","time":30}])"));
    EXPECT_EQ(d["disconnected_devices"],
              ordered_json::parse(R"([{"device":"b","ip":"127.0.0.1","time":20}])"));
    EXPECT_EQ(d["subscription_topics"].size(), 2u);
    EXPECT_EQ(
        d["error_log"],
        ordered_json::parse(R"([{"device":"dev","ip":"10.0.0.9","detail":"late","time":7}])"));
    // Ties of a topic's newest time: one entry on PostgreSQL and SQLite, one per message on
    // MySQL and SQL Server.
    const bool each = mysql() || GetParam() == Kind::odbc;
    std::multiset<std::string> topics;
    for (const auto& e : d["published_topics"]) topics.insert(e["topic"]);
    EXPECT_EQ(topics.count("t"), each ? 2u : 1u);
    EXPECT_EQ(topics.count("u"), 1u);
    EXPECT_EQ(topics.count("api"), 0u);
    EXPECT_EQ(keys(d["published_topics"][0]),
              (std::vector<std::string>{"topic", "client", "pub_message", "pub_time"}));
    if (GetParam() == Kind::postgres) {
        EXPECT_EQ(d["published_topics"][0]["topic"], "t");
    }
    if (sqlite()) {
        EXPECT_EQ(d["published_topics"][0]["pub_time"], 100);
    }
}

TEST_P(ConsoleQueries, ThirtyMinuteDashboard) {
    const std::int64_t now_ms = 1'700'000'000'400;
    const std::int64_t from_ms = now_ms - 1'800'000;
    base::set_clock(std::make_shared<base::ManualClock>(
        std::chrono::system_clock::time_point(std::chrono::milliseconds(now_ms))));
    const auto a = add_client("a", 2, from_ms);
    const auto old = add_client("old", 2, from_ms - 1);
    // The first bucket starts at the whole second of from_ms, up to 999 ms before the window.
    add_message(true, a, "first", from_ms);
    add_message(true, a, "late", now_ms - 100);  // the current, unfinished second: in no bucket
    add_message(true, a, "gone", now_ms);
    add_message(true, old, "early", from_ms - 1);  // in the first bucket, not the window
    add_message(true, old, "before", from_ms / 1000 * 1000 - 1);  // in neither
    add_message(false, a, "s", from_ms + 1000, 2);
    add_message(false, a, "s", from_ms + 1000, 1);
    add_subscription(a, "first", 1);
    add_subscription(old, "first", 1);
    // Errors at the window's edges (epoch seconds): from_ms and now_ms both have a fraction of
    // a second, so each edge second lies in the window on one side of the comparison only.
    const std::int64_t from_s = from_ms / 1000, now_s = now_ms / 1000;
    for (const std::int64_t s : {from_s - 1, from_s, from_s + 1, now_s - 1, now_s, now_s + 1})
        add_error("OTHER", s, "edge");
    auto d = ordered_json::parse(q().get_last_30_min_dashboard());
    auto active = q().getactivetopicscount();
    base::set_clock(nullptr);
    EXPECT_EQ(d["status"], "Success");
    ASSERT_EQ(d["received_message_count"].size(), 6u);
    EXPECT_EQ(d["received_message_count"][0]["start"], from_ms / 1000);
    EXPECT_EQ(d["received_message_count"][5]["end"], now_ms / 1000);
    EXPECT_EQ(d["received_message_count"][0]["count"], 2);
    std::set<std::string> first_topics(d["received_message_count"][0]["topic"].begin(),
                                       d["received_message_count"][0]["topic"].end());
    EXPECT_EQ(first_topics, (std::set<std::string>{"first", "early"}));
    std::int64_t in_buckets = 0;
    for (const auto& bucket : d["received_message_count"])
        in_buckets += bucket["count"].get<std::int64_t>();
    EXPECT_EQ(in_buckets, 2);
    EXPECT_EQ(d["sent_message_count"][0],
              ordered_json::parse(R"({"start":)" + std::to_string(from_ms / 1000) + R"(,"end":)" +
                                  std::to_string(from_ms / 1000 + 300) + R"(,"count":1})"));
    std::vector<std::string> recent;
    for (const auto& m : d["received_messages"]) recent.push_back(m["topic"]);
    EXPECT_EQ(recent, (std::vector<std::string>{"late", "first"}));
    EXPECT_EQ(d["connected_devices"].size(), 1u);
    // In the window only on PostgreSQL and SQLite; every connected client elsewhere.
    const bool windowed = GetParam() == Kind::postgres || sqlite();
    EXPECT_EQ(d["connected_device_count"], windowed ? 1 : 2);
    // Where whole seconds are compared (PostgreSQL) the window runs from the second of from_ms
    // to the one before now_ms's; elsewhere each error's time in milliseconds lies in
    // [from_ms, now_ms): from the second after from_ms's to now_ms's own.
    std::vector<std::int64_t> error_times;
    for (const auto& e : d["error_log"]) error_times.push_back(e["time"]);
    EXPECT_EQ(error_times, GetParam() == Kind::postgres
                               ? (std::vector<std::int64_t>{now_s - 1, from_s + 1, from_s})
                               : (std::vector<std::int64_t>{now_s, now_s - 1, from_s + 1}));
    EXPECT_EQ(d["active_sub"], 2);
    EXPECT_EQ(d["topic_all"], 6);  // first, late, gone, early, before, s
    EXPECT_EQ(active.value_or(""), R"({"1":[1,1]})");
}

// Rows as the event writer files them read back through the console queries.
TEST_P(ConsoleQueries, RowsFiledByTheEventWriter) {
    q();
    auto& w = db_->writer();
    using namespace persistence;
    ClientEntry client;
    client.client_id = "w1";
    client.time = 1000;
    client.ip = "10.0.0.1";
    client.version = 5;
    client.properties = R"({"session_expiry_interval": 10})";
    ASSERT_EQ(w.setconnclientmap({client}), StepResult::done);
    SubscriptionEntry sub;
    sub.client_id = "w1";
    sub.topic = "w/+";
    sub.qos = 1;
    sub.properties = R"({"subscription_identifier": 9, "no_local": 0})";
    sub.time = 1001;
    ASSERT_EQ(w.setsubmap({sub}, {}), StepResult::done);
    MessageEntry msg;
    msg.packet_id = 3;
    msg.client_id = "w1";
    msg.topic = "w/x";
    msg.message = "21.5";
    msg.qos = 1;
    msg.time = 1002;
    msg.properties = "None";
    ASSERT_EQ(w.setrecvmap({msg}), StepResult::done);
    ErrorEntry err{"QVERRZT_AUTH_02", "w1", 1003, "10.0.0.1", "bad password"};
    ASSERT_EQ(w.setqverrzt({err}), StepResult::done);
    DisconnectV5Entry gone{0, 1004, R"({"reason_code": 142})", "w1"};
    ASSERT_EQ(w.setdisconnclientv5map({gone}), StepResult::done);

    auto list = ordered_json::parse(q().get_device_list("all", "w", 0));
    ASSERT_EQ(list["devices"].size(), 1u);
    EXPECT_EQ(list["devices"][0]["client_id"], "w1");
    auto details = ordered_json::parse(q().get_device_details(std::nullopt, "w1"));
    EXPECT_EQ(details["status"], "Success");
    EXPECT_NE(details["device_details"]["connect_status"], 2);
    EXPECT_EQ(details["device_details"]["disconnect_reason_code"], "Session taken over");
    auto subs = ordered_json::parse(q().getActiveSubscribeTopic("w1"));
    ASSERT_EQ(subs["active_subscription"].size(), 1u);
    EXPECT_EQ(subs["active_subscription"][0]["subscription_id"], 9);
    EXPECT_EQ(q().getqos("w1", "w/+"), 1);
    auto recv = ordered_json::parse(q().device_received_messages(std::nullopt, "w1", 0));
    ASSERT_EQ(recv["received_messages"].size(), 1u);
    EXPECT_EQ(recv["received_messages"][0]["message"], "21.5");
    EXPECT_EQ(recv["received_messages"][0]["properties"], ordered_json::object());
    auto errors = ordered_json::parse(q().get_error_log(0));
    ASSERT_EQ(errors["errors"].size(), 1u);
    EXPECT_EQ(errors["errors"][0]["error"], "Invalid Credential");
    EXPECT_EQ(errors["errors"][0]["time"], 1003);
}

INSTANTIATE_TEST_SUITE_P(Backends, ConsoleQueries,
                         ::testing::Values(Kind::sqlite, Kind::postgres, Kind::mariadb, Kind::odbc),
                         [](const auto& info) {
                             return std::string(persistence::testing::kind_name(info.param));
                         });

// SQLite: a write refused because another connection holds the write lock past the busy wait
// answers the operation's failure, and the change is not reported as made.
TEST(ConsoleQueriesSqlite, RefusedWriteIsAFailure) {
    TestDatabase db(Kind::sqlite);
    db.admin().execute("INSERT INTO login_details (login_username, login_password) VALUES (?, ?)",
                       {"admin", datastore::stored_password::make("secret")});
    auto q = console_queries::make_queries(datastore::Store::sqlite(db.path(), "test.db"));
    EXPECT_EQ(q->getLoginCredentials().size(), 1u);
    auto writer = db.open();
    writer->set_autocommit(false);
    writer->execute("INSERT INTO error_lists (strerr) VALUES ('x')");  // holds the write lock
    EXPECT_EQ(q->changeLoginPassword("admin", "secret", "new"), 0);
    EXPECT_FALSE(q->set_broker_conf("MQTT.PORT", "1"));
    writer->rollback();
    EXPECT_TRUE(datastore::stored_password::check(
        "secret", db.rows("SELECT login_password FROM login_details").at(0).text(0)));
    EXPECT_EQ(q->changeLoginPassword("admin", "secret", "new"), 1);
}

// Text that is not valid UTF-8 in the database is answered with replacement characters.
TEST(ConsoleQueriesSqlite, InvalidUtf8IsReplaced) {
    TestDatabase db(Kind::sqlite);
    for (const char* pseudo : {"client_send_api", "sendall_api"})
        db.admin().execute(
            "INSERT INTO customer_x_clients (customer_id, broker_ip, client_id, device_name,"
            " connect_status, ip, timestamp) VALUES (1, ?, ?, ?, 2, '1.2.3.4', 5)",
            {persistence::testing::test_broker_ip, pseudo, pseudo});
    db.admin().execute(
        "INSERT INTO customer_x_clients (customer_id, broker_ip, client_id, device_name, "
        "connect_status,"
        " ip, timestamp) VALUES (1, ?, 'dev', ?, 2, '1.2.3.4', 5)",
        {persistence::testing::test_broker_ip, std::string("bad\xff\xfe")});
    auto q = console_queries::make_queries(datastore::Store::sqlite(db.path(), "test.db"));
    auto r = ordered_json::parse(q->get_device_list("all", std::nullopt, 0));
    ASSERT_EQ(r["devices"].size(), 1u) << r.dump();
    EXPECT_EQ(r["devices"][0]["device"], "bad\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(ConsoleQueriesParsing, WholeNumbers) {
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> table{
        {"12", 12},
        {"-3", -3},
        {"0", 0},
        {"", std::nullopt},
        {"-", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"+1", std::nullopt},
        {"1.0", std::nullopt},
        {"0x10", std::nullopt},
        {"99999999999999999999", std::nullopt}};
    for (const auto& [text, expected] : table)
        EXPECT_EQ(console_queries::whole_number(text), expected) << text;
    EXPECT_EQ(console_queries::reason_name(162).value_or(""),
              "Wildcard Subscriptions not supported");
    EXPECT_FALSE(console_queries::reason_name(5));
    int named = 0;
    for (int c = 0; c < 256; ++c) named += console_queries::reason_name(c).has_value();
    EXPECT_EQ(named, 29);
}

}  // namespace

/*
 * Sets up one fresh database per back end given as the test parameter, skipping the test when that
 * back end cannot be reached. Row helpers write through the admin connection and read the new
 * row's number back, so they can run before the queries object exists. q() builds the queries
 * object on first use and returns that same object afterwards. The log sink added in SetUp is
 * removed in TearDown, and the queries object is released before the database it was built from.
 */
#pragma once
// The fixture of the console query suites: a fresh database on one back end (SQLite in a
// temporary file, PostgreSQL and MariaDB on the test servers, the SQL Server code path through
// ODBC), the two API pseudo-clients as client rows 1 and 2, helpers for fixture rows, and the
// management log captured for checks of failure lines.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/logging.h"
#include "console_queries/queries.h"
#include "datastore/store.h"
#include "test_database.h"

namespace console_queries::testing {

using persistence::testing::Kind;
using persistence::testing::TestDatabase;
using ordered_json = nlohmann::ordered_json;
using console_queries::Queries;

// The `status` member of an answer's text.
inline std::string json_status(const std::string& text) {
    // parse and at throw when the text is not JSON or has no status member.
    return nlohmann::ordered_json::parse(text).at("status").get<std::string>();
}

// ordered_json keeps insertion order, so the list lets a test check the order of members as well
// as their names.
inline std::vector<std::string> keys(const ordered_json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
}

// Connection rules that lend one given connection for every operation (a recording one).
class LendOne : public datastore::ConnectionRules {
public:
    // Holds only a reference: the connection must outlive these rules.
    explicit LendOne(datastore::db::Connection& c) : c_(c) {}
    datastore::Lease lease() override { return datastore::Lease(c_, {}); }
    datastore::ExtensionHandle extension_handle() override { return {}; }

private:
    datastore::db::Connection& c_;
};

class ConsoleQueriesFixture : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        db_ = std::make_unique<TestDatabase>(GetParam());
        // A skip returns before the clients and the sink are added, which is why TearDown checks
        // sink_.
        if (!db_->skip_reason().empty()) GTEST_SKIP() << db_->skip_reason();
        // The two API pseudo-clients, client numbers 1 and 2.
        add_client("client_send_api", 0, 0);
        add_client("sendall_api", 0, 0);
        // The stream is shared so it lives as long as the sink that writes into it.
        log_ = std::make_shared<std::ostringstream>();
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(*log_);
        // Added to the shared logger, so every test's sink must be taken off again in TearDown.
        base::logger_p->sinks().push_back(sink_);
    }
    void TearDown() override {
        if (sink_) {
            auto& s = base::logger_p->sinks();
            // Removes only this test's sink and leaves the logger's other sinks in place.
            s.erase(std::remove(s.begin(), s.end(), sink_), s.end());
        }
        // The queries object goes first, since it was made from the database's store.
        queries_.reset();
        db_.reset();
    }

    // The options take effect only on the first call; later calls return the object already built
    // and ignore them.
    Queries& q(console_queries::Options options = {}) {
        if (queries_) return *queries_;
        db_->writer();  // makes the store the way the writer suite does
        // pool_ keeps a shared reference to the pool for the rest of the test.
        pool_ = db_->pool();
        queries_ = console_queries::make_queries(db_->store(), options);
        return *queries_;
    }
    bool mysql() const { return GetParam() == Kind::mariadb; }
    bool sqlite() const { return GetParam() == Kind::sqlite; }

    // Inserts a row for customer 1 with the client id also used as device name, clean session 1
    // and keepalive 60; without props the properties column is NULL. Gives back the client_no
    // found for the id.
    std::int64_t add_client(const std::string& id, int state, std::int64_t ts,
                            std::optional<std::string> props = {}, int version = 4) {
        db_->admin().execute(
            "INSERT INTO customer_x_clients (customer_id, broker_ip, client_id, device_name, "
            "clean_session,"
            " connect_status, ip, timestamp, keepalive, version, properties) VALUES (1, ?, ?, ?, "
            "1, ?, ?, ?, 60, ?, ?)",
            {persistence::testing::test_broker_ip, id, id, state, "127.0.0.1", ts, version,
             props ? datastore::db::Value(*props) : datastore::db::Value()});
        return db_->count("SELECT client_no FROM customer_x_clients WHERE client_id = ?", {id});
    }
    // Finds the topic row by name and inserts it only when none exists, so repeated names share
    // one topic_id.
    std::int64_t topic(const std::string& name) {
        if (db_->rows("SELECT topic_id FROM topic_details WHERE topic_name = ?", {name}).empty())
            db_->admin().execute("INSERT INTO topic_details (topic_name) VALUES (?)", {name});
        return db_->count("SELECT topic_id FROM topic_details WHERE topic_name = ?", {name});
    }
    // Writes a message to received_messages or sent_messages with packet id 1 and QoS 1; the text
    // is "m" plus the timestamp, so ts 7 stores "m7".
    void add_message(bool received, std::int64_t client, const std::string& t, std::int64_t ts,
                     int status = 2, std::optional<std::string> props = {}) {
        db_->admin().execute(
            std::string("INSERT INTO ") + (received ? "received_messages" : "sent_messages") +
                " (pkt_id, client_no, topic_id, message, QoS, retain, confirmation_type,"
                " send_or_recv, status, timestamp, properties) VALUES (1, ?, ?, ?, 1, 0, 0, 0, ?, "
                "?, ?)",
            {client, topic(t), "m" + std::to_string(ts), status, ts,
             props ? datastore::db::Value(*props) : datastore::db::Value()});
    }
    // The filter is stored as a topic row, and every subscription gets timestamp 5.
    void add_subscription(std::int64_t client, const std::string& filter, int qos,
                          std::optional<std::string> props = {}) {
        db_->admin().execute(
            "INSERT INTO active_subscriptions (client_no, topic_id, QoS, properties, timestamp)"
            " VALUES (?, ?, ?, ?, 5)",
            {client, topic(filter), qos,
             props ? datastore::db::Value(*props) : datastore::db::Value()});
    }
    void add_error(const std::string& code, std::int64_t ts, const std::string& details = "") {
        db_->admin().execute(
            "INSERT INTO error_lists (strerr, client_id, timestamp, ipaddress, details)"
            " VALUES (?, 'dev', ?, '10.0.0.9', ?)",
            {code, ts, details});
    }

    std::unique_ptr<TestDatabase> db_;
    std::shared_ptr<datastore::db::Pool> pool_;
    std::unique_ptr<Queries> queries_;
    std::shared_ptr<std::ostringstream> log_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// The four back ends, named in test listings.
#define LUMORA_CONSOLE_QUERY_BACKENDS(Suite)                                                      \
    INSTANTIATE_TEST_SUITE_P(                                                                     \
        Backends, Suite,                                                                          \
        ::testing::Values(persistence::testing::Kind::sqlite,                                     \
                          persistence::testing::Kind::postgres,                                   \
                          persistence::testing::Kind::mariadb, persistence::testing::Kind::odbc), \
        [](const auto& info) { return std::string(persistence::testing::kind_name(info.param)); })

}  // namespace console_queries::testing

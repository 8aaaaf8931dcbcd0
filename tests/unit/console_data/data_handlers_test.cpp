// The console's data handlers called with Request values: real console queries on SQLite,
// PostgreSQL and MariaDB (fixture rows), the broker object over a recording engine, the real
// event writer's queue clearing and dashboard counters of the test's own.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/clock.h"
#include "base/logging.h"
#include "broker/broker_object.h"
#include "console/data_handlers.h"
#include "console_queries/queries.h"
#include "fake_engine.h"
#include "live/dashboard_cache.h"
#include "test_database.h"

namespace {

using persistence::testing::Kind;
using persistence::testing::TestDatabase;
using ordered_json = nlohmann::ordered_json;
using console::Answer;
using console::Request;
namespace fs = std::filesystem;

using Args = std::vector<std::pair<std::string, std::string>>;

// Files are written and read in binary mode, so the CRLF line ends of conf_text survive byte for
// byte for the comparisons in the TLS tests.
void write_file(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every test runs once per database kind on a fresh TestDatabase, and is skipped when that back
// end reports a skip reason.
class DataHandlers : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        db_ = std::make_unique<TestDatabase>(GetParam());
        if (!db_->skip_reason().empty()) GTEST_SKIP() << db_->skip_reason();
        // The fake engine's recorded calls and result codes are reset so nothing carries over
        // between tests.
        fake_engine::reset();
        // These two client rows exist in every test, yet the console queries leave them out: 25
        // devices give 5 on page 3, and the metric dashboard counts 0 disconnected although both
        // have connect_status 0.
        add_client("client_send_api", 0, 0);
        add_client("sendall_api", 0, 0);
        log_ = std::make_shared<std::ostringstream>();
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(*log_);
        // The log goes to log_ for the checks on logged text; TearDown removes this sink again,
        // and the null check there covers a test skipped before the sink was added.
        base::logger_p->sinks().push_back(sink_);
        // The directory is named after the database, so the parameterized runs do not share files.
        dir_ = fs::temp_directory_path() / ("lumora_data_" + db_->name());
        fs::create_directories(dir_);

        writer_ = &db_->writer();
        queries_ = console_queries::make_queries(db_->store());
        broker_ = std::make_unique<broker::MQTTbroker>(broker::BrokerConfig{}, &fake_engine::api(),
                                                       false);
        counters_ =
            std::make_unique<live::dashboard_cache::DashboardCounters>(false, base::epoch_s());
        services_.queries = queries_.get();
        services_.broker = broker_.get();
        // Each queue-clearing id is recorded and then handed to the real writer, so tests can
        // check both the ids and the rows.
        services_.clean_message_queue = [this](const std::string& id) {
            cleared_.push_back(id);
            return writer_->cleanmsgqueue(id);
        };
        services_.counters = counters_.get();
        services_.mqtt_conf_path = (dir_ / "mqtt.conf").string();
        // exit_process only records the status, so the TLS switch can be checked without ending
        // the test process.
        services_.exit_process = [this](int status) { exits_.push_back(status); };
    }
    void TearDown() override {
        if (sink_) {
            auto& s = base::logger_p->sinks();
            s.erase(std::remove(s.begin(), s.end(), sink_), s.end());
        }
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
        // queries_ is made from db_'s store, so it is released before the database.
        queries_.reset();
        db_.reset();
    }

    Answer call(const std::string& handler, const std::string& method, const Args& args = {}) {
        // The handler set is built on first use from services_ as it stands then. A test that
        // changes services_ must reset set_, or the handlers keep the old services.
        if (!set_) {
            set_ = std::make_unique<console::HandlerSet>();
            console::add_data_handlers(*set_, services_);
        }
        const console::Handler* h = set_->find(handler);
        // An unknown handler name throws, so a misspelt name fails the test instead of passing
        // silently.
        if (!h) throw std::runtime_error("no handler " + handler);
        Request r;
        r.method = method;
        r.args = args;
        // Every call runs as a signed-in admin, so only argument handling is exercised, not
        // authentication.
        r.user = console::User{"admin", "admin"};
        return (*h)(r);
    }
    // Besides parsing, this expects status 200 and a JSON content type, so a wrong answer shows up
    // as a failed check, not only as a parse error.
    ordered_json json_of(const Answer& a) {
        EXPECT_EQ(a.status, 200);
        EXPECT_NE(a.content_type.find("json"), std::string::npos) << a.body;
        return ordered_json::parse(a.body);
    }
    std::string log() const { return log_->str(); }

    // The row's client_no is read back by client_id, so a test must use each id once.
    std::int64_t add_client(const std::string& id, int state, std::int64_t ts, int clean = 1) {
        db_->admin().execute(
            "INSERT INTO customer_x_clients (customer_id, broker_ip, client_id, device_name, "
            "clean_session, connect_status, ip, timestamp, keepalive, version) VALUES (1, ?, ?, "
            "?, ?, ?, '127.0.0.1', ?, 60, 4)",
            {persistence::testing::test_broker_ip, id, id, clean, state, ts});
        return db_->count("SELECT client_no FROM customer_x_clients WHERE client_id = ?", {id});
    }
    // A topic row is inserted only when the name is missing, so repeated names share one topic_id.
    std::int64_t topic(const std::string& name) {
        if (db_->rows("SELECT topic_id FROM topic_details WHERE topic_name = ?", {name}).empty())
            db_->admin().execute("INSERT INTO topic_details (topic_name) VALUES (?)", {name});
        return db_->count("SELECT topic_id FROM topic_details WHERE topic_name = ?", {name});
    }
    void add_subscription(std::int64_t client, const std::string& filter, int qos) {
        db_->admin().execute(
            "INSERT INTO active_subscriptions (client_no, topic_id, QoS, timestamp) VALUES (?, ?, "
            "?, 5)",
            {client, topic(filter), qos});
    }
    // status defaults to 2. The dashboard test marks status 1 as in flight, and the queue-clearing
    // test shows that status 0 rows can be set aside as 9.
    void add_message(bool received, std::int64_t client, const std::string& t, std::int64_t ts,
                     int status = 2, int qos = 1) {
        db_->admin().execute(
            std::string("INSERT INTO ") + (received ? "received_messages" : "sent_messages") +
                " (pkt_id, client_no, topic_id, message, QoS, retain, confirmation_type,"
                " send_or_recv, status, timestamp) VALUES (1, ?, ?, 'm', ?, 0, 5, 0, ?, ?)",
            {client, topic(t), qos, status, ts});
    }
    void add_conf(const std::string& name, const std::string& value) {
        db_->admin().execute("INSERT INTO broker_conf (conf, value) VALUES (?, ?)", {name, value});
    }
    fake_engine::Record& engine() { return fake_engine::record(); }

    std::unique_ptr<TestDatabase> db_;
    persistence::Writer* writer_ = nullptr;
    std::unique_ptr<console_queries::Queries> queries_;
    std::unique_ptr<broker::MQTTbroker> broker_;
    std::unique_ptr<live::dashboard_cache::DashboardCounters> counters_;
    console::DataServices services_;
    std::unique_ptr<console::HandlerSet> set_;
    std::vector<std::string> cleared_;
    std::vector<int> exits_;
    fs::path dir_;
    std::shared_ptr<std::ostringstream> log_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// Pages of 10: page 3 asks for offset 20; a page that is not a number answers empty (device
// routes) or the error page (error log), and the failure is logged.
TEST_P(DataHandlers, PagesBecomeRowOffsets) {
    // Devices dev0 to dev24 get timestamps 1000 to 1024. The list runs newest first, and page " 3
    // " is trimmed to offset (3 - 1) * 10 = 20, leaving dev4 down to dev0.
    for (int i = 0; i < 25; ++i) add_client("dev" + std::to_string(i), 2, 1000 + i);
    const auto page3 = json_of(call("GetDeviceList", "GET", {{"page", " 3 "}}));
    EXPECT_EQ(page3.dump(), queries_->get_device_list("all", std::nullopt, 20));
    ASSERT_EQ(page3["devices"].size(), 5u);
    EXPECT_EQ(page3["devices"][0]["client_id"], "dev4");
    const auto first = json_of(call("GetDeviceList", "GET"));
    EXPECT_EQ(first["devices"][0]["client_id"], "dev24");
    // "dev1" matches dev1 and dev10 to dev19, 11 rows, which is 2 pages of 10. No device is
    // inactive, so that list has 0 pages.
    EXPECT_EQ(json_of(call("GetDeviceList", "GET", {{"page", "1"}, {"search", "dev1"}}))["page"],
              2);  // dev1, dev10..dev19
    EXPECT_EQ(json_of(call("GetDeviceList", "GET", {{"status", "inact"}}))["page"], 0);

    // A fraction, an empty text and a number too large for the page type all count as not a whole
    // number.
    for (const char* bad : {"abc", "2.5", "", "99999999999999999999"}) {
        const Answer a = call("GetDeviceList", "GET", {{"page", bad}});
        EXPECT_EQ(a.status, 200) << bad;
        EXPECT_EQ(a.body, "") << bad;
        const Answer e = call("GetErrorLogs", "GET", {{"page", bad}});
        EXPECT_EQ(e.status, 500) << bad;
    }
    EXPECT_NE(log().find("Argument page is not a whole number: 'abc'"), std::string::npos);
}

// Arguments of the device routes: required ones answer the fixed failures.
TEST_P(DataHandlers, DeviceArgumentsTable) {
    // The client's only subscription is used by the SubscribeTopics check after the table.
    const auto dev = add_client("dev-a", 2, 1000);
    add_subscription(dev, "a/b", 1);
    struct Case {
        const char* handler;
        Args args;
        std::string body;
    };
    const std::vector<Case> table{
        {"GetDeviceDetails", {}, R"({"status":"Failed","status-reason":"Invalid parameter"})"},
        {"GetDeviceDetails",
         {{"client_no", " "}, {"client_id", ""}},
         R"({"status":"Failed","status-reason":"Invalid parameter"})"},
        {"SubscribeTopics", {}, R"({"status":"Failed","reason":"Invalid data"})"},
        {"SubscribeTopics", {{"device_id", ""}}, R"({"status":"Failed","reason":"Invalid data"})"},
        {"GetDeviceProperties", {}, R"({"status":"Failed","reason":"Invalid data"})"},
        {"SendDisconnect", {}, R"({"status":"Failed","status-reason":"Invalid parameter"})"},
        {"CleanMessageQueue", {}, ""},
        {"updatedevicename", {{"name", "x"}}, ""},
        {"getTopicPublisher", {}, ""},
        {"getTopicPublisher", {{"topicId", "x1"}}, ""},
    };
    // Every table row answers 200 with its fixed body; several answer an empty body instead of a
    // failure object.
    for (const auto& c : table) {
        const Answer a = call(c.handler, "GET", c.args);
        EXPECT_EQ(a.status, 200) << c.handler;
        EXPECT_EQ(a.body, c.body) << c.handler;
    }
    // None of the refused calls reached the queue clearer or the engine.
    EXPECT_TRUE(cleared_.empty());
    EXPECT_TRUE(engine().disconnects.empty());

    const auto subs = json_of(call("SubscribeTopics", "GET", {{"device_id", "dev-a"}}));
    ASSERT_EQ(subs["active_subscription"].size(), 1u);
    EXPECT_EQ(subs["active_subscription"][0]["topic"], "a/b");
    const auto details = json_of(call("GetDeviceDetails", "GET", {{"client_id", "dev-a"}}));
    EXPECT_EQ(details["status"], "Success");
    EXPECT_EQ(details["device_details"]["device"], "dev-a");
    // The new name is stored as given, markup and all.
    const Answer renamed =
        call("updatedevicename", "POST", {{"name", "Kitchen <b>"}, {"c_name", "dev-a"}});
    EXPECT_EQ(renamed.body, "Success");
    EXPECT_EQ(db_->rows("SELECT device_name FROM customer_x_clients WHERE client_no = ?", {dev})
                  .at(0)
                  .text(0),
              "Kitchen <b>");
}

// The command to one device goes out with the QoS of the first subscription whose filter
// matches, even when a later one matches too; no match, a missing argument and an engine
// refusal all answer "No matching subscription".
TEST_P(DataHandlers, SendCommandUsesFirstMatchingSubscription) {
    // "x/y" does not match "cmd/light". "cmd/#" (QoS 2) matches first, and "cmd/light" (QoS 1)
    // matches later, so the command goes out with QoS 2.
    const auto dev = add_client("dev-q", 2, 1000);
    add_subscription(dev, "x/y", 0);
    add_subscription(dev, "cmd/#", 2);
    add_subscription(dev, "cmd/light", 1);
    const auto sent =
        json_of(call("DeviceSentCommand", "POST",
                     {{"device_id", "dev-q"}, {"topic", "cmd/light"}, {"message", "on"}}));
    EXPECT_EQ(sent.dump(), R"({"status":"Success"})");
    ASSERT_EQ(engine().private_publishes.size(), 1u);
    const auto& p = engine().private_publishes[0];
    EXPECT_EQ(p.clientid, "dev-q");
    EXPECT_EQ(p.topic, "cmd/light");
    EXPECT_EQ(p.payload, "on");
    EXPECT_EQ(p.qos, 2);
    EXPECT_EQ(p.retain, 0);
    EXPECT_EQ(p.username, "");

    const std::string no_match =
        R"({"status":"Failed","status-reason":"No matching subscription"})";
    const std::vector<Args> refused{
        {{"device_id", "dev-q"}, {"topic", "other"}, {"message", "on"}},
        {{"device_id", "dev-q"}, {"message", "on"}},  // topic "all"
        {{"device_id", "dev-q"}, {"topic", "cmd/light"}},
        {{"device_id", ""}, {"topic", "cmd/light"}, {"message", "on"}},
        {{"device_id", "nobody"}, {"topic", "cmd/light"}, {"message", "on"}},
    };
    for (const auto& args : refused)
        EXPECT_EQ(call("DeviceSentCommand", "POST", args).body, no_match);
    EXPECT_EQ(engine().private_publishes.size(), 1u);
    // With publish_result 0 the engine refuses, and the answer is the same as for no match.
    engine().publish_result = 0;
    EXPECT_EQ(call("DeviceSentCommand", "POST",
                   {{"device_id", "dev-q"}, {"topic", "cmd/light"}, {"message", "on"}})
                  .body,
              no_match);
}

// The command to a topic needs topic, message, QoS and retain; without retain nothing is sent
// and the answer is empty, with retain "0" it is sent.
TEST_P(DataHandlers, TopicCommandTable) {
    // Without retain, or with an empty retain, the answer is empty and nothing reaches the engine.
    EXPECT_EQ(call("TopicCommandSend", "POST",
                   {{"device", "d"}, {"topic", "t/1"}, {"message", "hi"}, {"QoS", "1"}})
                  .body,
              "");
    EXPECT_EQ(
        call("TopicCommandSend", "POST",
             {{"device", "d"}, {"topic", "t/1"}, {"message", "hi"}, {"QoS", "1"}, {"retain", ""}})
            .body,
        "");
    EXPECT_TRUE(engine().console_publishes.empty());

    // The topic's quotes and markup come back verbatim inside the status text.
    const std::string topic = R"(t/"quoted"<img src=x>)";
    const auto ok = json_of(call(
        "TopicCommandSend", "POST",
        {{"device", "d"}, {"topic", topic}, {"message", "hi"}, {"QoS", "2"}, {"retain", "0"}}));
    EXPECT_EQ(ok["status"], "Message is sent to subscribers of topic '" + topic + "'");
    ASSERT_EQ(engine().console_publishes.size(), 1u);
    const auto& p = engine().console_publishes[0];
    EXPECT_EQ(p.clientid, "d");
    EXPECT_EQ(p.qos, 2);
    EXPECT_EQ(p.retain, 0);
    // The console's own send: never the rule replies' entry point, whose access rules it skips.
    EXPECT_TRUE(engine().distributed_publishes.empty());

    // The engine refuses this send after it has been called, so it is still recorded and the count
    // below reaches 2.
    engine().publish_result = 0;
    const auto refused = json_of(
        call("TopicCommandSend", "POST",
             {{"device", "d"}, {"topic", "t"}, {"message", "hi"}, {"QoS", "0"}, {"retain", "1"}}));
    EXPECT_EQ(refused.dump(), R"({"status":"  Message could not be delivered "})");

    // QoS outside 0 to 2, or a retain other than 0 or 1, answers 500 before the engine is called.
    for (const auto& [qos, retain] : std::vector<std::pair<std::string, std::string>>{
             {"x", "0"}, {"3", "0"}, {"-1", "0"}, {"0", "2"}}) {
        const Answer a = call(
            "TopicCommandSend", "POST",
            {{"device", "d"}, {"topic", "t"}, {"message", "hi"}, {"QoS", qos}, {"retain", retain}});
        EXPECT_EQ(a.status, 500) << qos << " " << retain;
    }
    EXPECT_EQ(engine().console_publishes.size(), 2u);
}

TEST_P(DataHandlers, DisconnectAndBrokerProperties) {
    // A disconnect is sent with reason code 0, and an engine result of 0 turns the answer into the
    // "device disconnected" failure.
    EXPECT_EQ(call("SendDisconnect", "POST", {{"device_id", "d1"}}).body,
              R"({"status":"Success"})");
    ASSERT_EQ(engine().disconnects.size(), 1u);
    EXPECT_EQ(engine().disconnects[0].clientid, "d1");
    EXPECT_EQ(engine().disconnects[0].reason_code, 0);
    engine().disconnect_result = 0;
    EXPECT_EQ(call("SendDisconnect", "POST", {{"device_id", "d1"}}).body,
              R"({"status":"Failed","status-reason":"device disconnected"})");

    // The values come from the fake engine's properties; "status" is appended as the last key.
    const auto props = json_of(call("GetBrokerProperties", "GET"));
    EXPECT_EQ(props["maximum_qos"], 2);
    EXPECT_EQ(props["receive_maximum"], 100);
    EXPECT_EQ(props.back(), "Success");
    EXPECT_EQ(std::prev(props.end()).key(), "status");

    // An engine without the entry point leaves the empty record: no success is made of it.
    broker::EngineApi broken = fake_engine::api();
    // Each broker change is followed by set_.reset() so the next call builds handlers with the new
    // broker.
    broken.get_broker_properties = nullptr;
    broker::MQTTbroker b(broker::BrokerConfig{}, &broken, false);
    services_.broker = &b;
    set_.reset();
    EXPECT_EQ(call("GetBrokerProperties", "GET").body, R"({"status":"Failed","reason":"Unknown"})");
    services_.broker = nullptr;
    set_.reset();
    EXPECT_EQ(call("GetBrokerProperties", "GET").body,
              R"({"status":"Failed","reason":"Internal Server Error"})");
    // Without a broker, SendDisconnect answers an empty body rather than a failure object.
    EXPECT_EQ(call("SendDisconnect", "POST", {{"device_id", "d1"}}).body, "");
}

// Queue clearing answers with the id it was given and sets aside the pending rows of an
// offline persistent session only.
TEST_P(DataHandlers, CleanMessageQueue) {
    // "dev-off" is a persistent session (clean 0) that is offline (state 0), and "dev-on" is
    // persistent but connected. Only dev-off's pending row (status 0) becomes 9; its delivered row
    // and dev-on's pending row stay as they were.
    const auto off = add_client("dev-off", 0, 1000, 0);
    const auto on = add_client("dev-on", 2, 1000, 0);
    add_message(false, off, "t", 1, 0);
    add_message(false, off, "t", 2, 2);
    add_message(false, on, "t", 3, 0);
    const Answer a = call("CleanMessageQueue", "POST", {{"id", "dev-off"}});
    EXPECT_EQ(a.body, "dev-off");
    EXPECT_EQ(call("CleanMessageQueue", "POST", {{"id", "dev-on"}}).body, "dev-on");
    // The id is echoed verbatim as plain text, markup included, even for an unknown client.
    EXPECT_EQ(call("CleanMessageQueue", "POST", {{"id", "<b>nobody</b>"}}).body, "<b>nobody</b>");
    EXPECT_NE(call("CleanMessageQueue", "POST", {{"id", "x"}}).content_type.find("text/plain"),
              std::string::npos);
    EXPECT_EQ(cleared_, (std::vector<std::string>{"dev-off", "dev-on", "<b>nobody</b>", "x"}));
    EXPECT_EQ(
        db_->count("SELECT COUNT(*) FROM sent_messages WHERE client_no = ? AND status = 9", {off}),
        1);
    EXPECT_EQ(
        db_->count("SELECT COUNT(*) FROM sent_messages WHERE client_no = ? AND status = 0", {on}),
        1);
}

// The 30-minute dashboard sums its buckets and counts distinct topics; a failed query is not
// shown as a success.
TEST_P(DataHandlers, ThirtyMinuteDashboard) {
    // Received messages 1, about 6.7 and about 11.7 minutes old all fall inside 30 minutes, giving
    // 3. Of the two sent rows only status 2 counts, giving 1. Topics a and b give 2.
    const std::int64_t now = base::epoch_ms();
    const auto dev = add_client("dev-d", 2, now - 1000);
    add_message(true, dev, "a", now - 60'000);
    add_message(true, dev, "b", now - 400'000);
    add_message(true, dev, "a", now - 700'000);
    add_message(false, dev, "a", now - 60'000);
    add_message(false, dev, "a", now - 60'000, 1);  // in flight: not delivered
    const auto d = json_of(call("getDashboard_", "GET"));
    EXPECT_EQ(d["status"], "Success");
    EXPECT_EQ(d["received_message_count"], 3);
    EXPECT_EQ(d["sent_message_count"], 1);
    EXPECT_EQ(d["topic_count"], 2);
    EXPECT_EQ(d["connected_device_count"], 1);
    std::vector<std::string> keys;
    for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
    // The keys come out in this fixed order, because ordered_json keeps the order of the answer.
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "connected_device_count",
                                              "received_message_count", "sent_message_count",
                                              "connected_devices", "received_messages",
                                              "disconnected_devices", "error_log", "topic_count"}));
    const auto all = json_of(call("getDashboard", "GET"));
    EXPECT_EQ(all["received_message_count"], 3);

    // Dropping a table the dashboard reads makes one of its queries fail, and the answer says
    // Failed instead of a partial success.
    db_->admin().execute("DROP TABLE error_lists");
    EXPECT_EQ(json_of(call("getDashboard_", "GET"))["status"], "Failed");
}

// The metric dashboard fills the counters once from the database early in the process, never
// in cluster mode or later; afterwards it reads the live counters.
TEST_P(DataHandlers, MetricDashboardFillsCountersOnce) {
    const std::int64_t now = base::epoch_ms();
    const auto dev = add_client("dev-m", 2, now - 1000);
    add_subscription(dev, "s/1", 1);
    add_message(true, dev, "a", now - 60'000);
    add_message(true, dev, "a", now - 120'000);
    add_message(false, dev, "a", now - 60'000);

    // In cluster mode the counters are not filled from the database: total_msg stays 0 and
    // broker_dashboard stays false.
    services_.clustering_enabled = true;
    auto m = json_of(call("getDashboard_metric", "GET"));
    EXPECT_EQ(m["total_msg"], 0);
    EXPECT_FALSE(counters_->broker_dashboard());

    services_.clustering_enabled = false;
    set_.reset();
    m = json_of(call("getDashboard_metric", "GET"));
    // total_msg 3 is 2 received plus 1 sent. topic_all 2 counts "a" and the subscribed "s/1". The
    // since-start counts are 0 because no callback has run.
    EXPECT_EQ(m.dump(),
              R"({"status":"Success","connected_device_count":1,"disconnected_device_count":0,)"
              R"("total_msg":3,"topic_all":2,"active_sub":1,"received_since_start":0,)"
              R"("sent_since_start":0})");
    EXPECT_TRUE(counters_->broker_dashboard());
    EXPECT_EQ(counters_->recv_publish().size(), 2u);
    // Times are kept in seconds with the oldest first: the message 120 s old comes before the one
    // 60 s old.
    EXPECT_EQ(counters_->recv_publish()[0].time, (now - 120'000) / 1000);  // newest last in
    EXPECT_EQ(counters_->list_of_dicts().front().start, counters_->init_start_timestamp());

    // Filled once: a new message counts only through the callbacks' counters.
    add_message(true, dev, "a", now - 30'000);
    // A row inserted after the fill is not counted; only on_received raises the total from 3 to 4.
    EXPECT_EQ(json_of(call("getDashboard_metric", "GET"))["total_msg"], 3);
    counters_->on_received("dev-m", "a", "x", base::epoch_s() - 10);
    EXPECT_EQ(json_of(call("getDashboard_metric", "GET"))["total_msg"], 4);
    EXPECT_NE(log().find("Returning: {\"status\":\"Success\""), std::string::npos);

    // The disconnected count is the device list's, read once from the database (whatever
    // the age of the counters) and kept by the callbacks from then on.
    EXPECT_TRUE(counters_->disconnected_filled());
    // dev-off (state 0) and dev-cut (state 3) are read as disconnected, giving 2, although these
    // counters are 4000 s old and would no longer be filled.
    add_client("dev-off", 0, now - 5000);
    add_client("dev-cut", 3, now - 5000);
    live::dashboard_cache::DashboardCounters later(false, base::epoch_s() - 4000);
    services_.counters = &later;
    set_.reset();
    EXPECT_EQ(json_of(call("getDashboard_metric", "GET"))["disconnected_device_count"], 2);
    // A connect of a listed device lowers the count to 1; a connect of a client never listed
    // changes nothing.
    later.on_connect("dev-off", "ip", base::epoch_s());
    later.on_connect("brand-new", "ip", base::epoch_s());
    EXPECT_EQ(json_of(call("getDashboard_metric", "GET"))["disconnected_device_count"], 1);

    // Counters older than 1800 seconds are never filled.
    live::dashboard_cache::DashboardCounters old(false, base::epoch_s() - 1801);
    services_.counters = &old;
    set_.reset();
    EXPECT_EQ(json_of(call("getDashboard_metric", "GET"))["total_msg"], 0);
    EXPECT_FALSE(old.broker_dashboard());
}

// The CA row shows the text of the file the process read at start, whatever the row names.
TEST_P(DataHandlers, BrokerConfShowsTheStartTimeCaCertificate) {
    // The row names a different file, but the answer shows the text of the start-time path in
    // services_. The other file's contents must never appear in the answer.
    write_file(dir_ / "root.crt", "-----BEGIN CERTIFICATE-----\nAAA\n-----END CERTIFICATE-----\n");
    write_file(dir_ / "secret.conf", "WEB_PASSWORD = hunter2\n");
    services_.ca_certificate_path = (dir_ / "root.crt").string();
    add_conf("TLS.CA_CERTIFICATE", (dir_ / "secret.conf").string());
    add_conf("MQTT.CLIENTID_PREFIX", "lum-");

    const auto all = json_of(call("BrokerConf", "GET"));
    EXPECT_EQ(all["status"], "Success");
    EXPECT_EQ(all["data"]["TLS.CA_CERTIFICATE"],
              "-----BEGIN CERTIFICATE-----\nAAA\n-----END CERTIFICATE-----\n");
    EXPECT_EQ(all["data"]["MQTT.CLIENTID_PREFIX"], "lum-");
    EXPECT_EQ(all.dump().find("hunter2"), std::string::npos);
    // With a conf argument only that one row is answered.
    const auto one = json_of(call("BrokerConf", "GET", {{"conf", "MQTT.CLIENTID_PREFIX"}}));
    EXPECT_EQ(one["data"].size(), 1u);

    // Edits go to the mirror row only.
    EXPECT_EQ(
        call("BrokerConf", "POST", {{"conf_key", "MQTT.CLIENTID_PREFIX"}, {"conf_value", "x-"}})
            .body,
        R"({"status":"Success"})");
    // The POST changes the stored row, and the next GET answers the new value.
    EXPECT_EQ(json_of(call("BrokerConf", "GET",
                           {{"conf", "MQTT.CLIENTID_PREFIX"}}))["data"]["MQTT.CLIENTID_PREFIX"],
              "x-");
    // A missing or empty conf_value answers the internal-error failure.
    for (const Args& bad :
         std::vector<Args>{{{"conf_key", "MQTT.CLIENTID_PREFIX"}},
                           {{"conf_key", "MQTT.CLIENTID_PREFIX"}, {"conf_value", ""}}})
        EXPECT_EQ(call("BrokerConf", "POST", bad).body,
                  R"({"status":"Failed","reason":"Internal Error"})");

    // A start-time file that cannot be read leaves the row's value, logged.
    services_.ca_certificate_path = (dir_ / "gone.crt").string();
    // When the start-time file cannot be read, the row's own value (a path) is shown, and the
    // failure is logged.
    set_.reset();
    EXPECT_EQ(json_of(call("BrokerConf", "GET"))["data"]["TLS.CA_CERTIFICATE"],
              (dir_ / "secret.conf").string());
    EXPECT_NE(log().find("Unable to find CA Certificate"), std::string::npos);
}

// Lines end in CRLF. [TLS] has a TLS_ENCRYPTION line of its own, and [ENCRYPTION] holds a
// commented line plus the real key in lower case, indented and with ':' as separator. {dir} is
// filled in with the test directory so the certificate paths point into it.
const char* const conf_text =
    "[NON_TLS]\r\nTCP_PORT = 1883\r\nWS_PORT = 8083\r\n\r\n"
    "[TLS]\r\nTLS_PORT = 8883\r\nWSS_PORT = 8084\r\nSERVER_CERTIFICATE = {dir}/s.crt\r\n"
    "SERVER_KEY = {dir}/s.key\r\nCA_CERTIFICATE = {dir}/r.crt\r\n"
    "TLS_ENCRYPTION = FALSE\r\n\r\n"
    "[ENCRYPTION]\r\n# TLS_ENCRYPTION = keep\r\n  tls_encryption: FALSE\r\n";

// The switch changes only the key line of [ENCRYPTION], keeps CRLF and the mode, updates the
// mirror row, answers, and only then ends the process.
TEST_P(DataHandlers, TlsSwitchEditsOnlyTheEncryptionLine) {
    std::string text = fmt::format(fmt::runtime(conf_text), fmt::arg("dir", dir_.string()));
    const auto conf = dir_ / "mqtt.conf";
    write_file(conf, text);
    ::chmod(conf.c_str(), 0640);
    for (const char* f : {"s.crt", "s.key", "r.crt"}) write_file(dir_ / f, "x");
    add_conf("ENCRYPTION.TLS_ENCRYPTION", "FALSE");

    // The tls value is read in any case. The answer carries after_sent, which ends the process
    // only when called.
    Answer a = call("SetBrokerTLS", "POST", {{"tls", "TrUe"}});
    EXPECT_EQ(a.body, R"({"status":"Success","reason":"TLS switched on; the broker is stopping"})");
    EXPECT_TRUE(exits_.empty());  // not before the answer is out
    ASSERT_TRUE(a.after_sent);
    a.after_sent();
    EXPECT_EQ(exits_, std::vector<int>{0});
    std::string expected = text;
    // 23 is the length of "  tls_encryption: FALSE": 2 blanks, 15 for the name and ':', 1 blank
    // and 5 for FALSE. Only that line changes, keeping its indent, separator and case.
    expected.replace(expected.find("  tls_encryption: FALSE"), 23, "  tls_encryption: TRUE");
    EXPECT_EQ(read_file(conf), expected);
    EXPECT_EQ(fs::status(conf).permissions(), fs::perms(0640));
    EXPECT_EQ(queries_->get_broker_conf(std::string("ENCRYPTION.TLS_ENCRYPTION")).at(0).second,
              "TRUE");
    EXPECT_NE(log().find("Updated TLS configuration. Shutting down server. Please restart"),
              std::string::npos);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++files;
    // The four files are mqtt.conf and the three certificate files, so the rewrite left nothing
    // else behind.
    EXPECT_EQ(files, 4u);  // no temporary file left

    // Switching off writes the original text back byte for byte.
    a = call("SetBrokerTLS", "POST", {{"tls", "no"}});
    EXPECT_EQ(a.body,
              R"({"status":"Success","reason":"TLS switched off; the broker is stopping"})");
    EXPECT_EQ(read_file(conf), text);
}

// Refused switches change nothing and keep the process: no argument, no key line, a next start
// that could not serve, a file that cannot be read.
TEST_P(DataHandlers, TlsSwitchRefusals) {
    const auto conf = dir_ / "mqtt.conf";
    add_conf("ENCRYPTION.TLS_ENCRYPTION", "FALSE");
    const std::string full = fmt::format(fmt::runtime(conf_text), fmt::arg("dir", dir_.string()));
    struct Case {
        std::string name, text, tls, detail;
    };
    // A key outside [ENCRYPTION] does not count. Switching on needs readable certificate files
    // (this test writes none) and a [TLS] section. Switching off needs both [NON_TLS] ports as
    // whole numbers. Each refusal names its reason in detail.
    const std::vector<Case> table{
        {"no key", "[ENCRYPTION]\nTLS = FALSE\n[NON_TLS]\nTCP_PORT=1\nWS_PORT=2\n", "false",
         "mqtt.conf has no TLS_ENCRYPTION key in its [ENCRYPTION] section"},
        {"key elsewhere", "[TLS]\nTLS_ENCRYPTION = FALSE\n", "true",
         "mqtt.conf has no TLS_ENCRYPTION key in its [ENCRYPTION] section"},
        {"cert files missing", full, "true",
         "The file of SERVER_CERTIFICATE cannot be read: " + (dir_ / "s.crt").string()},
        {"no TLS section", "[ENCRYPTION]\nTLS_ENCRYPTION = FALSE\n", "true",
         "mqtt.conf has no [TLS] section"},
        {"no WS_PORT", "[ENCRYPTION]\nTLS_ENCRYPTION = TRUE\n[NON_TLS]\nTCP_PORT = 1883\n", "false",
         "The [NON_TLS] section of mqtt.conf has no WS_PORT"},
        {"port not a number",
         "[ENCRYPTION]\nTLS_ENCRYPTION = TRUE\n[NON_TLS]\nTCP_PORT = x\nWS_PORT = 1\n", "false",
         "TCP_PORT of the [NON_TLS] section is not a whole number"},
    };
    for (const auto& c : table) {
        write_file(conf, c.text);
        const auto a = json_of(call("SetBrokerTLS", "POST", {{"tls", c.tls}}));
        EXPECT_EQ(a["status"], "Failed") << c.name;
        EXPECT_EQ(a["reason"], "Internal Error") << c.name;
        EXPECT_EQ(a.value("detail", ""), c.detail) << c.name;
        EXPECT_EQ(read_file(conf), c.text) << c.name;
    }
    // No tls argument, and then a missing conf file, answer the plain failure without detail.
    EXPECT_EQ(call("SetBrokerTLS", "POST").body,
              R"({"status":"Failed","reason":"Internal Error"})");
    fs::remove(conf);
    EXPECT_EQ(call("SetBrokerTLS", "POST", {{"tls", "true"}}).body,
              R"({"status":"Failed","reason":"Internal Error"})");
    // No refusal reached the exit callback, and the mirror row still holds FALSE.
    EXPECT_TRUE(exits_.empty());
    EXPECT_EQ(queries_->get_broker_conf(std::string("ENCRYPTION.TLS_ENCRYPTION")).at(0).second,
              "FALSE");
    EXPECT_NE(log().find("Missing argument tls"), std::string::npos);
}

// Topic page: offsets and counts, the search text handed on as the page sends it.
TEST_P(DataHandlers, TopicPage) {
    const auto dev = add_client("pub-1", 2, 1000);
    // Topics room/0 to room/11 give 12, so offset 10 leaves 2 rows.
    for (int i = 0; i < 12; ++i) topic("room/" + std::to_string(i));
    add_message(true, dev, "room/3", base::epoch_ms());
    const auto list = json_of(call("getTopicList", "GET", {{"offset", "10"}}));
    if (GetParam() != Kind::mariadb) {
        EXPECT_EQ(list["status"], "Success");
    }
    EXPECT_EQ(list["topicCount"], 12);
    EXPECT_EQ(list["data"].size(), 2u);
    // The search text is passed through as sent, its '%' included, and matches room/1, room/10 and
    // room/11. On the mariadb run the status and search count are not checked.
    const auto found = json_of(call("getTopicList", "GET", {{"searchCont", "%m/1%"}}));
    if (GetParam() != Kind::mariadb) {
        EXPECT_EQ(found["topicCount"], 3);  // 1, 10, 11
    }
    const auto id = topic("room/3");
    const auto counts =
        json_of(call("getTopicMessageCount", "GET", {{"topicId", std::to_string(id)}}));
    EXPECT_EQ(counts["recvMsgCnt"], 1);
    const auto pubs = json_of(call("getTopicPublisher", "GET", {{"topicId", std::to_string(id)}}));
    EXPECT_EQ(pubs["count"], 1);
    const auto subs = json_of(
        call("getTopicSubscriber", "GET", {{"topicId", std::to_string(id)}, {"status", "1"}}));
    EXPECT_EQ(subs["count"], 0);
    // An offset that is not a number answers an empty body.
    EXPECT_EQ(call("getTopicList", "GET", {{"offset", "ten"}}).body, "");
}

// Dashboards of widgets: required arguments answer the invalid-data answer; the queries'
// answers go out as they are; an export without `lt` is refused; a failing export answers a
// fixed reason, the failure text going to the log only.
TEST_P(DataHandlers, DashboardsAndWidgets) {
    const std::string invalid = R"({"status":"Failed","reason":"Invalid data"})";
    // Both name and desc are required, and an empty desc is refused like a missing one; a desc
    // with markup is accepted.
    EXPECT_EQ(call("Dashboard", "POST", {{"name", "Hall"}}).body, invalid);
    EXPECT_EQ(call("Dashboard", "POST", {{"name", "Hall"}, {"desc", ""}}).body, invalid);
    const auto made = json_of(call("Dashboard", "POST", {{"name", "Hall"}, {"desc", "<i>d</i>"}}));
    ASSERT_EQ(made["status"], "Success");
    const std::string board = std::to_string(made["id"].get<std::int64_t>());
    EXPECT_EQ(json_of(call("Dashboard", "POST", {{"name", "Hall"}, {"desc", "x"}}))["reason"],
              "dashboard name already exists.");
    EXPECT_EQ(json_of(call("Dashboard", "GET"))["dashboards"].size(), 1u);

    const auto dev = add_client("sensor-1", 2, 1000);
    // The stored message is a JSON object with a nested field, which the key list reads back as
    // "t" and "h.rel".
    db_->admin().execute(
        "INSERT INTO received_messages (pkt_id, client_no, topic_id, message, QoS, retain,"
        " confirmation_type, send_or_recv, status, timestamp) VALUES (1, ?, ?, ?, 0, 0, 5, 0, 2, "
        "?)",
        {dev, topic("env"), R"({"t": 21.5, "h": {"rel": 40}})", base::epoch_ms() - 1000});
    EXPECT_EQ(json_of(call("WidgetDeviceList", "GET"))["data"],
              ordered_json::parse(R"(["sensor-1"])"));
    // Without a device the topic list fails, and without a topic so does the key list.
    EXPECT_EQ(call("WidgetTopicList", "GET").body, R"({"status":"Failed"})");
    EXPECT_EQ(json_of(call("WidgetTopicList", "GET", {{"device", "sensor-1"}}))["data"][0], "env");
    EXPECT_EQ(call("WidgetKeyList", "GET", {{"device", "sensor-1"}}).body,
              R"({"status":"Failed"})");
    EXPECT_EQ(
        json_of(call("WidgetKeyList", "GET", {{"device", "sensor-1"}, {"topic", "env"}}))["data"],
        ordered_json::parse(R"(["t","h.rel"])"));

    const Args widget{{"id", board},    {"name", "Temp"}, {"device", "sensor-1"},
                      {"topic", "env"}, {"key", "t"},     {"data", R"({"min":0,"max":40})"},
                      {"type", "gauge"}};
    // Leaving out any one of the seven widget arguments answers the invalid-data failure.
    for (std::size_t leave = 0; leave < widget.size(); ++leave) {
        Args partial = widget;
        partial.erase(partial.begin() + static_cast<std::ptrdiff_t>(leave));
        EXPECT_EQ(call("Widget", "POST", partial).body, invalid) << widget[leave].first;
    }
    const auto w = json_of(call("Widget", "POST", widget));
    ASSERT_EQ(w["status"], "Success");
    const std::string wid = std::to_string(w["id"].get<std::int64_t>());
    const auto maps = json_of(call("Widget", "GET", {{"id", board}}));
    EXPECT_EQ(maps["status"], "Success");
    EXPECT_EQ(maps["data"]["sensor-1"]["env"][0]["message"]["t"], 21.5);
    EXPECT_EQ(json_of(call("singlewidget", "POST", {{"id", wid}}))["init"][0]["name"], "Temp");
    EXPECT_EQ(json_of(call("WidgetEdit", "GET", {{"widget_id", wid}}))["widget_data"]["key"], "t");
    Args edit = widget;
    // An edit sends widget_id in place of id and moves the key to "h.rel".
    edit[0] = {"widget_id", wid};
    edit[4] = {"key", "h.rel"};
    EXPECT_EQ(json_of(call("WidgetEdit", "POST", edit))["status"], "Success");
    EXPECT_EQ(call("WidgetEdit", "GET").body, invalid);

    const Args day{{"device", "sensor-1"}, {"topic", "env"}, {"key", "t,h.rel"}};
    Args no_lt = day;
    no_lt.emplace_back("gt", "2026-1-1");
    EXPECT_EQ(call("WidgetDataExport", "GET", no_lt).body, invalid);
    // Yesterday to today: the message of a second ago lies inside whatever the hour.
    const auto local_day = [](std::time_t t) {
        // The day is written as year-month-day with no zero padding.
        std::tm local{};
        localtime_r(&t, &local);
        return fmt::format("{}-{}-{}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    };
    // The range runs from yesterday to today, so the message from a second ago lies inside it
    // whatever the hour.
    const std::time_t now = std::time(nullptr);
    Args both = day;
    both.emplace_back("gt", local_day(now - 86400));
    both.emplace_back("lt", local_day(now));
    const auto rows = json_of(call("WidgetDataExport", "GET", both));
    EXPECT_EQ(rows["status"], "Success");
    ASSERT_EQ(rows["data"].size(), 1u);
    EXPECT_EQ(rows["data"][0]["h.rel"], 40);

    EXPECT_EQ(json_of(call("DeleteWidget", "POST", {{"id", wid}}))["status"], "Success");
    EXPECT_EQ(call("DeleteDashboard", "POST").body, invalid);
    EXPECT_EQ(json_of(call("DeleteDashboard", "POST", {{"id", board}}))["status"], "Success");

    // Without console queries, the export answers Internal Server Error, the dashboard list
    // answers 500, and the cause is logged.
    services_.queries = nullptr;
    set_.reset();
    EXPECT_EQ(call("WidgetDataExport", "GET", both).body,
              R"({"status":"Failed","reason":"Internal Server Error"})");
    EXPECT_EQ(call("Dashboard", "GET").status, 500);
    EXPECT_NE(log().find("No console queries for the configured back end"), std::string::npos);
}

// The zoom page is the template, rendered without values.
TEST_P(DataHandlers, ZoomPage) {
    // A placeholder with no value renders as nothing.
    write_file(dir_ / "widget_zoom.html", "<html>{{missing}}zoom</html>");
    services_.ui_dir = dir_.string();
    const Answer a = call("zoomwidget", "GET");
    EXPECT_EQ(a.body, "<html>zoom</html>");
    // A ui_dir without the template answers an empty body.
    services_.ui_dir = (dir_ / "none").string();
    set_.reset();
    EXPECT_EQ(call("zoomwidget", "GET").body, "");
}

// Each run is named after its database kind, so results read per back end.
INSTANTIATE_TEST_SUITE_P(Backends, DataHandlers,
                         ::testing::Values(Kind::sqlite, Kind::postgres, Kind::mariadb),
                         [](const auto& info) {
                             return std::string(persistence::testing::kind_name(info.param));
                         });

}  // namespace

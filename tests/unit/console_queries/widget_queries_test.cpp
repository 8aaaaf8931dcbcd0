// Dashboards, widgets, widget maps and widget data on every back end.
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <set>

#include "console_queries_fixture.h"

namespace {

using namespace console_queries::testing;
using namespace std::chrono;

class WidgetQueries : public ConsoleQueriesFixture {
protected:
    // Inserts a received row straight into the table with fixed packet id, QoS, flags and status
    // and NULL properties; only client, topic, payload and time vary.
    void add_payload(std::int64_t client, const std::string& t, const std::string& payload,
                     std::int64_t ts) {
        db_->admin().execute(
            "INSERT INTO received_messages (pkt_id, client_no, topic_id, message, QoS, retain,"
            " confirmation_type, send_or_recv, status, timestamp, properties)"
            " VALUES (1, ?, ?, ?, 1, 0, 0, 0, 2, ?, NULL)",
            {client, topic(t), payload, ts});
    }
    // Nonzero only for the odbc back end, whose row limits differ.
    std::int64_t odbc() const { return GetParam() == Kind::odbc; }
    // Parses with member order kept, so keys() can check the order of an answer's members.
    ordered_json json(const std::string& text) { return ordered_json::parse(text); }
};

// The local time zone of one test (the process's TZ, restored afterwards).
class LocalZone {
public:
    // Saves the current TZ if there is one, then sets the zone and calls tzset so that local-time
    // conversions use it at once.
    explicit LocalZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    // Puts back the saved TZ, or removes TZ when none was set, and calls tzset again so later
    // tests see the process's own zone.
    ~LocalZone() {
        if (old_)
            setenv("TZ", old_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> old_;
};

// Milliseconds since the epoch at day, h:m UTC; for example, 2026-03-28 at 23:00 is the Berlin
// midnight that begins 29 March.
std::int64_t utc_ms(year_month_day day, hours h, minutes m = minutes(0)) {
    return duration_cast<milliseconds>((sys_days{day} + h + m).time_since_epoch()).count();
}

TEST_P(WidgetQueries, Dashboards) {
    // The create answer has these members in this order, and its time is a floating-point number.
    auto made = json(q().create_dashboard("Home", "first"));
    EXPECT_EQ(keys(made),
              (std::vector<std::string>{"status", "id", "name", "description", "time"}));
    EXPECT_EQ(made["status"], "Success");
    EXPECT_TRUE(made["time"].is_number_float());
    // The id in the answer is that of the stored row named Home.
    EXPECT_EQ(made["id"], db_->count("SELECT id FROM dashboard WHERE name = 'Home'"));
    // Only an exact name repeats: a change of case or a trailing blank makes a new dashboard,
    // giving 3 rows.
    EXPECT_EQ(q().create_dashboard("Home", "again"),
              R"({"status":"Failed","reason":"dashboard name already exists."})");
    EXPECT_EQ(json(q().create_dashboard("home", "case counts"))["status"], "Success");
    EXPECT_EQ(json(q().create_dashboard("Home ", "a blank counts"))["status"], "Success");
    EXPECT_EQ(db_->count("SELECT COUNT(*) FROM dashboard"), 3);
    // Listed dashboards put time before description, unlike the create answer.
    auto list = json(q().get_dashboard_list());
    EXPECT_EQ(keys(list), (std::vector<std::string>{"status", "dashboards"}));
    ASSERT_EQ(list["dashboards"].size(), 3u);
    EXPECT_EQ(keys(list["dashboards"][0]),
              (std::vector<std::string>{"id", "name", "time", "description"}));
    // A too long name is refused by the server back ends (SQLite stores it whole).
    EXPECT_EQ(json(q().create_dashboard(std::string(101, 'n'), ""))["status"],
              sqlite() ? "Success" : "Failed");

    // Deleting a dashboard takes its widgets first; an unknown id is a success.
    const std::string home = std::to_string(made["id"].get<std::int64_t>());
    // The widget on Home must be gone after the dashboard is deleted; an unknown id still
    // succeeds, and a non-numeric id fails.
    ASSERT_EQ(
        json(q().create_widget("gauge", "w", "d", "t", "message-integer", "{}", home))["status"],
        "Success");
    EXPECT_EQ(q().delete_dashboard(home), R"({"status":"Success"})");
    EXPECT_EQ(db_->count("SELECT COUNT(*) FROM widget"), 0);
    EXPECT_EQ(q().delete_dashboard("99999"), R"({"status":"Success"})");
    EXPECT_EQ(q().delete_dashboard("x1"), R"({"status":"Failed"})");
}

TEST_P(WidgetQueries, Widgets) {
    const std::string a =
        std::to_string(json(q().create_dashboard("A", ""))["id"].get<std::int64_t>());
    const std::string b =
        std::to_string(json(q().create_dashboard("B", ""))["id"].get<std::int64_t>());
    // The create answer holds only status and id, and each new widget gets its own id.
    auto w1 = json(q().create_widget("gauge", "Temp", "dev", "t/1", "temp", R"({"max": 50})", a));
    EXPECT_EQ(keys(w1), (std::vector<std::string>{"status", "id"}));
    EXPECT_EQ(w1["id"], db_->count("SELECT id FROM widget WHERE name = 'Temp'"));
    auto w2 = json(q().create_widget("line", "Hum", "dev", "t/1", "hum", "{}", a));
    EXPECT_NE(w2["id"], w1["id"]);
    // Titles are unique per dashboard: the same title is refused on A but accepted on B.
    EXPECT_EQ(q().create_widget("gauge", "Temp", "x", "y", "z", "{}", a),
              R"({"status":"Failed","reason":"Widget title already exists."})");
    EXPECT_EQ(json(q().create_widget("gauge", "Temp", "x", "y", "z", "{}", b))["status"],
              "Success");
    // A dashboard that does not exist is refused on every back end, SQLite included.
    EXPECT_EQ(q().create_widget("gauge", "Lost", "x", "y", "z", "{}", "99999"),
              R"({"status":"Failed"})");
    EXPECT_EQ(q().create_widget("gauge", "Lost", "x", "y", "z", "{}", "a"),
              R"({"status":"Failed"})");
    EXPECT_EQ(db_->count("SELECT COUNT(*) FROM widget WHERE name = 'Lost'"), 0);

    // Editing: its own title is fine, another widget's title on its dashboard is not.
    const std::string id1 = std::to_string(w1["id"].get<std::int64_t>());
    // A widget may keep its own title; the update echoes the id as a number, but taking Hum,
    // another title on the same dashboard, is refused.
    EXPECT_EQ(q().update_widget("bar", "Temp", "dev2", "t/2", "a.b", R"({"min": 1})", id1),
              R"({"status":"Success","id":)" + id1 + "}");
    EXPECT_EQ(q().update_widget("bar", "Hum", "dev2", "t/2", "a.b", "{}", id1),
              R"({"status":"Failed","reason":"Widget title already exists."})");
    // The edit view lists members in this order, with data parsed back into an object and the
    // updated type and key.
    auto edit = json(q().getEditWidget(id1));
    EXPECT_EQ(keys(edit), (std::vector<std::string>{"status", "widget_data"}));
    EXPECT_EQ(keys(edit["widget_data"]),
              (std::vector<std::string>{"type", "name", "device", "topic", "data", "id", "key"}));
    EXPECT_EQ(edit["widget_data"]["type"], "bar");
    EXPECT_EQ(edit["widget_data"]["key"], "a.b");
    EXPECT_EQ(edit["widget_data"]["data"], json(R"({"min": 1})"));
    // Updating leaves the widget on its dashboard.
    EXPECT_EQ(
        db_->count("SELECT dashboard_id FROM widget WHERE id = ?", {w1["id"].get<std::int64_t>()}),
        std::stoll(a));
    // An unknown id succeeds with empty widget_data, while a non-integer id such as "1.5" fails.
    EXPECT_EQ(q().getEditWidget("99999"), R"({"status":"Success","widget_data":{}})");
    EXPECT_EQ(q().getEditWidget("1.5"), R"({"status":"Failed","widget_data":{}})");
    // Updating an unknown id still answers Success and echoes that id.
    EXPECT_EQ(q().update_widget("bar", "New", "d", "t", "k", "{}", "99999"),
              R"({"status":"Success","id":99999})");
    // A second deletion of the same id still succeeds, a non-numeric id fails, and the two widgets
    // left are Hum on A and Temp on B.
    EXPECT_EQ(q().delete_widget(id1), R"({"status":"Success"})");
    EXPECT_EQ(q().delete_widget(id1), R"({"status":"Success"})");
    EXPECT_EQ(q().delete_widget("one"), R"({"status":"Failed"})");
    EXPECT_EQ(db_->count("SELECT COUNT(*) FROM widget"), 2);
}

// The nested maps of a dashboard's widgets, in their member order, with the latest values
// read once per device and topic.
TEST_P(WidgetQueries, WidgetMaps) {
    const std::string dash =
        std::to_string(json(q().create_dashboard("D", ""))["id"].get<std::int64_t>());
    const std::string empty =
        std::to_string(json(q().create_dashboard("E", ""))["id"].get<std::int64_t>());
    // Even an empty dashboard answers every member, in this order.
    EXPECT_EQ(q().get_widget(empty),
              R"({"status":"Success","widgets":{},"widget_id":{},"widget_extra":{},)"
              R"("widget_position":{},"data":{},"init":[]})");
    const auto dev = add_client("D", 2, 1);
    // The payload at 200 is not a literal, so the latest values for D/P hold only the map stored
    // at 100.
    add_payload(dev, "P", R"({"K1": 1, "K2": 2.5})", 100);
    add_payload(dev, "P", "not a literal", 200);
    // Widgets are labelled widget_0, widget_1, ... by their place in the dashboard.
    const auto k1 = json(q().create_widget("T", "one", "D", "P", "K1", R"({"c": 1})", dash))["id"];
    const auto k2 = json(q().create_widget("T", "two", "D", "P", "K2", R"({"c": 2})", dash))["id"];
    const auto other =
        json(q().create_widget("S", "three", "X", "Q", "message-string", "[]", dash))["id"];
    auto m = json(q().get_widget(dash));
    EXPECT_EQ(keys(m), (std::vector<std::string>{"status", "widgets", "widget_id", "widget_extra",
                                                 "widget_position", "data", "init"}));
    EXPECT_EQ(m["status"], "Success");
    // widgets nests type, then device, then topic, ending in the list of keys.
    EXPECT_EQ(m["widgets"],
              json(R"({"T":{"D":{"P":["K1","K2"]}},"S":{"X":{"Q":["message-string"]}}})"));
    // widget_id has the same nesting, but each key maps to the list of labels of the widgets that
    // read it.
    EXPECT_EQ(m["widget_id"], json(R"({"T":{"D":{"P":{"K1":["widget_0"],"K2":["widget_1"]}}},)"
                                   R"("S":{"X":{"Q":{"message-string":["widget_2"]}}}})"));
    EXPECT_EQ(m["widget_extra"], json(R"({"widget_0":{"c":1},"widget_1":{"c":2},"widget_2":[]})"));
    EXPECT_EQ(keys(m["widget_position"]),
              (std::vector<std::string>{"widget_0", "widget_1", "widget_2"}));
    // Each label maps to its widget's id and name.
    EXPECT_EQ(m["widget_position"]["widget_1"], (ordered_json{{"id", k2}, {"name", "two"}}));
    // The payload that is no literal is left out of the latest values.
    EXPECT_EQ(m["data"],
              json(R"({"D":{"P":[{"message":{"K1":1,"K2":2.5},"time":100}]},"X":{"Q":[]}})"));
    ASSERT_EQ(m["init"].size(), 3u);
    EXPECT_EQ(keys(m["init"][0]), (std::vector<std::string>{"type", "name", "device", "topic", "id",
                                                            "key", "widget_id"}));
    EXPECT_EQ(m["init"][0]["id"], k1);
    EXPECT_EQ(m["init"][2]["widget_id"], "widget_2");
    // The skipped payload's text appears in the log.
    EXPECT_NE(log_->str().find("not a literal"), std::string::npos);

    // One widget always has the label of position 0.
    auto single = json(q().get_single_widget(std::to_string(other.get<std::int64_t>())));
    EXPECT_EQ(single["widget_position"],
              json(R"({"widget_0":{"id":)" + other.dump() + R"(,"name":"three"}})"));
    EXPECT_EQ(single["init"][0]["widget_id"], "widget_0");

    // A row whose data is not JSON (stored before data was checked) is listed with its stored
    // text and reads no values; the dashboard's other widgets are answered as usual.
    const auto bad = json(q().create_widget("T", "bad", "Z", "W", "K1", "{not json", dash))["id"];
    auto with_bad = json(q().get_widget(dash));
    EXPECT_EQ(with_bad["status"], "Success");
    EXPECT_EQ(with_bad["widget_extra"], json(R"({"widget_0":{"c":1},"widget_1":{"c":2},)"
                                             R"("widget_2":[],"widget_3":"{not json"})"));
    EXPECT_EQ(with_bad["data"], m["data"]);
    ASSERT_EQ(with_bad["init"].size(), 4u);
    EXPECT_EQ(with_bad["init"][3]["name"], "bad");
    EXPECT_EQ(with_bad["widget_position"]["widget_3"]["id"], bad);
    EXPECT_EQ(json(q().getEditWidget(bad.dump()))["widget_data"]["data"], "{not json");
    // A non-numeric id fails, with widgets as an empty list.
    EXPECT_EQ(q().get_single_widget("x"), R"({"status":"Failed","widgets":[]})");
}

TEST_P(WidgetQueries, FormLists) {
    const auto dev = add_client("dev", 2, 1);
    add_client("quiet", 0, 1);
    // Client number 1 is not listed by getDevices below, which shows only dev and quiet.
    add_payload(1, "api/topic", "1", 5);  // a pseudo-client's row
    const std::vector<std::pair<std::string, std::string>> kinds{
        {"42", R"(["message-integer"])"},
        {"-7", R"(["message-integer"])"},
        {"21.5", R"(["message-float"])"},
        {"1e3", R"(["message-float"])"},
        {"True", R"(["message-string"])"},
        {"'text'", R"(["message-string"])"},
        {"[1, 2]", R"(["message-string"])"},
        {"None", R"(["message-string"])"},
        {"plain words", R"(["message-string"])"},
        {"", R"(["message-string"])"},
        {R"({"a": 1, "b": {"c": "x"}, "d": [1]})", R"(["a","b.c","d"])"},
        {R"({"a": 1, "b": true})", R"(["message-string"])"},
        {"{'a': {1: 2}}", R"(["message-string"])"},
        {std::string(100000, '['), R"(["message-string"])"},
    };
    // Each payload is stored 1 ms later than the last, so getKeys reads the newest one.
    std::int64_t ts = 1000;
    // Numbers give their integer or float kind, and other literals or non-literals give
    // message-string; a map gives its key paths, but a map with JSON true, a map with a number
    // key, or 100000 openers fall back to message-string.
    for (const auto& [payload, expected] : kinds) {
        add_payload(dev, "k", payload, ++ts);
        auto r = json(q().getKeys("dev", "k"));
        EXPECT_EQ(keys(r), (std::vector<std::string>{"data", "status"}));
        EXPECT_EQ(r["status"], "Success");
        EXPECT_EQ(r["data"].dump(), expected) << payload.substr(0, 40);
    }
    // A topic with no messages gives an empty data list.
    EXPECT_EQ(q().getKeys("dev", "none"), R"({"data":[],"status":"Success"})");
    EXPECT_EQ(q().getDevices(), R"({"data":["dev","quiet"],"status":"Success"})");
    // Stored at time 1, older than every other row, yet k2 is still listed; topics are compared as
    // a set, so their order is not checked.
    add_payload(dev, "k2", "1", 1);
    auto topics = json(q().getTopics("dev"));
    std::set<std::string> names(topics["data"].begin(), topics["data"].end());
    EXPECT_EQ(names, (std::set<std::string>{"k", "k2"}));
    EXPECT_EQ(q().getTopics("quiet"), R"({"data":[],"status":"Success"})");
}

// The latest values: newest first, at most 10 (5 on SQL Server), payloads that are no literal
// left out; rows filed by the event writer read like the others.
TEST_P(WidgetQueries, LatestValues) {
    q();
    persistence::ClientEntry client;
    client.client_id = "w1";
    client.time = 1000;
    client.ip = "10.0.0.1";
    // The writer stores client w1 and then its 14 messages through the same path the broker uses.
    ASSERT_EQ(db_->writer().setconnclientmap({client}), persistence::StepResult::done);
    std::vector<persistence::MessageEntry> msgs;
    for (int i = 0; i < 14; ++i) {
        persistence::MessageEntry m;
        m.packet_id = i + 1;
        m.client_id = "w1";
        m.topic = "sensor";
        // Messages are stored at times 2000 to 2013; the one at 2012 holds JSON true, which is no
        // literal.
        m.message = i == 12 ? "{\"v\": true}" : "{\"v\": " + std::to_string(i) + "}";
        m.qos = 1;
        m.time = 2000 + i;
        m.properties = "None";
        msgs.push_back(m);
    }
    ASSERT_EQ(db_->writer().setrecvmap(msgs), persistence::StepResult::done);
    auto values = json(q().get_data("w1", "sensor"));
    // The newest 10 rows are 2004 to 2013 (5 rows, 2009 to 2013, on SQL Server); dropping 2012
    // leaves 9 (or 4), starting with 2013 and then 2011.
    const std::size_t shown = odbc() ? 5 : 10;
    ASSERT_EQ(values.size(), shown - 1);  // the newest but one is no literal
    EXPECT_EQ(values[0], json(R"({"message":{"v":13},"time":2013})"));
    EXPECT_EQ(values[1]["time"], 2011);
    // A topic with no messages gives an empty JSON array.
    EXPECT_EQ(q().get_data("w1", "nothing"), "[]");
}

// Export bounds are local midnights, also on the days the clock changes; both bounds are in.
TEST_P(WidgetQueries, ExportDateRanges) {
    // Berlin has a 23-hour day in March and a 25-hour day in October.
    LocalZone zone("Europe/Berlin");
    const auto dev = add_client("dev", 2, 1);
    // 2026-03-29 has 23 hours in Berlin (00:00 is 23:00 UTC the day before, the day ends at
    // 22:00 UTC); 2026-10-25 has 25 hours (from 22:00 UTC the day before to 23:00 UTC).
    const year_month_day mar28{year{2026}, month{3}, day{28}}, mar29{year{2026}, month{3}, day{29}},
        oct24{year{2026}, month{10}, day{24}}, oct25{year{2026}, month{10}, day{25}};
    const std::int64_t spring_from = utc_ms(mar28, hours(23)), spring_to = utc_ms(mar29, hours(22));
    const std::int64_t fall_from = utc_ms(oct24, hours(22)), fall_to = utc_ms(oct25, hours(23));
    // Each point lies 1 ms either side of a bound, plus spring_to+30 min and fall_to-1 h inside
    // the repeated hour; the payload t % 1000 keeps every row an integer.
    for (std::int64_t t : {spring_from - 1, spring_from, spring_to - 1, spring_to, spring_to + 1,
                           spring_to + 1800000, fall_from - 1, fall_from, fall_to - 3600000,
                           fall_to - 1, fall_to, fall_to + 1})
        add_payload(dev, "t", std::to_string(t % 1000), t);
    auto times = [&](const std::string& from, const std::string& to) {
        auto r = json(q().get_widget_data("dev", "t", "message-integer", from, to));
        EXPECT_EQ(r["status"], "Success") << from << " " << to;
        std::vector<std::int64_t> out;
        for (const auto& row : r["data"]) out.push_back(row["time"]);
        return out;
    };
    // A month without a leading zero is accepted; the next local midnight spring_to is included
    // but spring_to+1 is not, and rows come newest first.
    EXPECT_EQ(times("2026-03-29", "2026-3-29"),
              (std::vector<std::int64_t>{spring_to, spring_to - 1, spring_from}));
    // The 25-hour day holds four points, including fall_to-1 h.
    EXPECT_EQ(times("2026-10-25", "2026-10-25"),
              (std::vector<std::int64_t>{fall_to, fall_to - 1, fall_to - 3600000, fall_from}));
    // A start after the end succeeds with no rows.
    EXPECT_EQ(times("2026-10-26", "2026-10-25"), std::vector<std::int64_t>{});
    // 28 to 30 March runs from 27 March 23:00 UTC to 30 March 22:00 UTC, which holds all six
    // spring points and no October point.
    EXPECT_EQ(times("2026-03-28", "2026-03-30").size(), 6u);
    // Slashes, a two-digit year, 30 February, month 13, a three-digit day, a trailing blank, an
    // empty text and a word all fail with empty data.
    for (const char* bad : {"2026/10/25", "26-10-25", "2026-02-30", "2026-13-01", "2026-1-001",
                            "2026-10-25 ", "", "x"})
        EXPECT_EQ(q().get_widget_data("dev", "t", "message-integer", bad, "2026-10-25"),
                  R"({"data":[],"status":"Failed"})")
            << bad;
    // 29 February 2024 is a valid leap day; with no rows it still succeeds.
    EXPECT_EQ(q().get_widget_data("dev", "t", "message-integer", "2024-02-29", "2024-2-29"),
              R"({"data":[],"status":"Success"})");
}

// Key paths pick values out of each payload; a row where a path cannot be followed is given
// raw. The export is capped, and says so.
TEST_P(WidgetQueries, ExportRows) {
    // With UTC as the zone, the day bounds are UTC midnights.
    LocalZone zone("UTC");
    const auto dev = add_client("dev", 2, 1);
    const std::int64_t noon = utc_ms(year_month_day{year{2026}, month{5}, day{4}}, hours(12));
    add_payload(dev, "t", R"({"t": 1, "n": {"x": 2}})", noon + 3);
    add_payload(dev, "t", R"({"t": 5})", noon + 2);
    add_payload(dev, "t", "{'t': 'it\\'s', 'n': {'x': [1, None]}}", noon + 1);
    add_payload(dev, "t", "no literal", noon);
    // Empty entries in the key list are dropped, leaving t and n.x; the row at noon+2 has no n.x
    // and the one at noon is no literal, so both are given raw as message.
    auto r = json(q().get_widget_data("dev", "t", ",t,,n.x,", "2026-05-04", "2026-05-04"));
    EXPECT_EQ(r, json(R"({"data":[{"time":)" + std::to_string(noon + 3) +
                      R"(,"t":1,"n.x":2},)"
                      R"({"message":"{\"t\": 5}","time":)" +
                      std::to_string(noon + 2) +
                      R"(},)"
                      R"({"time":)" +
                      std::to_string(noon + 1) +
                      R"(,"t":"it's","n.x":[1,null]},)"
                      R"({"message":"no literal","time":)" +
                      std::to_string(noon) +
                      R"(}],)"
                      R"("status":"Success"})"));
    // A row with picked values puts time first, then the keys in list order.
    EXPECT_EQ(keys(r["data"][0]), (std::vector<std::string>{"time", "t", "n.x"}));
    // message-string gives every row's raw text as message, before its time.
    auto raw = json(q().get_widget_data("dev", "t", "message-string", "2026-05-04", "2026-05-04"));
    EXPECT_EQ(raw["data"][0], json(R"({"message":"{\"t\": 1, \"n\": {\"x\": 2}}","time":)" +
                                   std::to_string(noon + 3) + "}"));
    // The queries are dropped so that q(capped) builds new ones with export_rows set to 3.
    queries_.reset();
    console_queries::Options capped;
    capped.export_rows = 3;
    auto cut =
        json(q(capped).get_widget_data("dev", "t", "message-string", "2026-05-04", "2026-05-04"));
    // Four rows match but only the newest 3 are given, and truncated: true is added after status.
    EXPECT_EQ(keys(cut), (std::vector<std::string>{"data", "status", "truncated"}));
    EXPECT_EQ(cut["data"].size(), 3u);
    EXPECT_EQ(cut["data"][0]["time"], noon + 3);
    EXPECT_EQ(cut["truncated"], true);
    // A day with no rows is not truncated, so no truncated member is added.
    auto whole =
        json(q().get_widget_data("dev", "t", "message-string", "2026-05-05", "2026-05-05"));
    EXPECT_EQ(keys(whole), (std::vector<std::string>{"data", "status"}));
}

LUMORA_CONSOLE_QUERY_BACKENDS(WidgetQueries);

}  // namespace

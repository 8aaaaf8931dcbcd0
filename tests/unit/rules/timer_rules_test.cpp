// Timer rules on a manual clock: deciding the days, the times of a day, the packet ids, the
// publish of one job against fake device lookups, the daily reload and the scheduler thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "common/log_capture.h"
#include "rule_rows.h"
#include "rules/rule_engine.h"
#include "test_files.h"

namespace {

using namespace std::chrono_literals;
using rules::Date;
using rules::Day;
using testfiles::at;

// Per the cases, "*" minutes step by 5 (12 a hour), so "*:*" gives 24 × 12 = 288 times. A fixed
// hour with "*" gives 12 times, and a fixed minute with "*" gives 24.
TEST(TimerTimes, EachHourAndMinuteFormGivesItsJobs) {
    struct Case {
        std::string hour, minute;
        std::size_t count;
        std::string first, last;
    } cases[] = {
        {"*", "*", 288, "00:00", "23:55"}, {"*", "30", 24, "00:30", "23:30"},
        {"7", "*", 12, "07:00", "07:55"},  {"07", "*", 12, "07:00", "07:55"},
        {"07", "30", 1, "07:30", "07:30"}, {"7", "5", 1, "07:05", "07:05"},
        {"23", "59", 1, "23:59", "23:59"}, {"*", "0", 24, "00:00", "23:00"},
    };
    for (const auto& c : cases) {
        const auto times = rules::distribute_times(c.hour, c.minute);
        ASSERT_EQ(times.size(), c.count) << c.hour << ":" << c.minute;
        EXPECT_EQ(times.front(), c.first) << c.hour << ":" << c.minute;
        EXPECT_EQ(times.back(), c.last) << c.hour << ":" << c.minute;
        // No time appears twice in a result.
        EXPECT_EQ(std::set<std::string>(times.begin(), times.end()).size(), times.size());
    }
    // Index 1 is five minutes in, and index 12 is the first time of hour one.
    const auto every = rules::distribute_times("*", "*");
    EXPECT_EQ(every[1], "00:05");
    EXPECT_EQ(every[12], "01:00");
    // Hours above 23 or minutes above 59 are rejected. So are letters, an empty text and three
    // digits ("007"); only one or two digits are accepted.
    for (auto [h, m] :
         {std::pair{"24", "00"}, {"07", "60"}, {"ab", "*"}, {"*", "x"}, {"", "10"}, {"007", "10"}})
        EXPECT_THROW(rules::distribute_times(h, m), std::invalid_argument) << h << ":" << m;
}

TEST(TimerDays, EveryGivenConstraintApplies) {
    // Each Day holds a date and a weekday index counted from Monday as 0, matching 2025-03-03 to
    // 2025-03-05.
    const Day tue{{2025, 3, 4}, 1}, wed{{2025, 3, 5}, 2}, mon{{2025, 3, 3}, 0};
    struct Case {
        const char* name;
        std::string start, end, days;
        Day day;
        bool runs;
    } cases[] = {
        {"every day", "*", "*", "*", wed, true},
        {"weekdays listed", "*", "*", "0,2,4", wed, true},
        {"weekday not listed", "*", "*", "0,2,4", tue, false},
        {"blanks around weekdays", "*", "*", " 4 , 2 ", wed, true},
        {"one day, today", "2025-03-05", "2025-03-05", "*", wed, true},
        {"one day, tomorrow", "2025-03-06", "2025-03-06", "*", wed, false},
        {"one day, yesterday", "2025-03-04", "2025-03-04", "*", wed, false},
        {"open start up to a future end", "*", "2025-03-10", "*", wed, true},
        {"open start, end passed", "*", "2025-03-04", "*", wed, false},
        // An end date "*" is open: "from the 1st on" runs.
        {"open end from a past start", "2025-03-01", "*", "*", wed, true},
        {"open end from a future start", "2025-03-06", "*", "*", wed, false},
        {"range including today", "2024-12-31", "2025-12-31", "*", wed, true},
        // The weekday applies once a date is given too: Mondays in March.
        {"weekday inside dates, not listed", "2025-03-01", "2025-03-31", "0", wed, false},
        {"weekday inside dates, listed", "2025-03-01", "2025-03-31", "0", mon, true},
        {"open end with weekday not listed", "2025-03-01", "*", "1", wed, false},
        {"start after end", "2025-03-06", "2025-03-04", "*", wed, false},
    };
    // Start and end are inclusive, "*" leaves a side open, and a weekday list, when not "*", must
    // also contain the day's index.
    for (const auto& c : cases)
        EXPECT_EQ(rules::runs_on(c.start, c.end, c.days, c.day), c.runs) << c.name;
}

// Dates must be YYYY-MM-DD with two-digit month and day and must exist in the calendar. Weekday
// lists take only whole numbers 0 to 6 with no empty item.
TEST(TimerDays, TextsThatAreNoDateOrWeekdayAreErrors) {
    const Day wed{{2025, 3, 5}, 2};
    struct Case {
        std::string start, end, days;
    } cases[] = {
        {"2025-3-5", "*", "*"},   {"*", "2025-02-30", "*"}, {"*", "2025-13-01", "*"},
        {"05-03-2025", "*", "*"}, {"", "*", "*"},           {"*", "*", "x"},
        {"*", "*", "2,"},         {"*", "*", "7"},          {"*", "*", "-1"},
        {"*", "*", "1.5"},
    };
    for (const auto& c : cases)
        EXPECT_THROW(rules::runs_on(c.start, c.end, c.days, wed), std::invalid_argument)
            << c.start << " " << c.end << " " << c.days;
    // February 29 is accepted in a leap year and thrown out otherwise.
    EXPECT_EQ(rules::parse_date("2024-02-29"), (Date{2024, 2, 29}));
    EXPECT_THROW(rules::parse_date("2025-02-29"), std::invalid_argument);
}

TEST(TimerPacketIds, RunFrom1To59999ThenWrapTo1) {
    rules::TimerPacketIds ids;
    int last = 0;
    // Each `take` hands out the next id; the 59999 takes here yield 1 to 59999 in turn.
    for (int run = 1; run <= 59999; ++run) last = ids.take();
    EXPECT_EQ(last, 59999);    // the 59999th run
    EXPECT_EQ(ids.take(), 1);  // the 60000th
    EXPECT_EQ(ids.take(), 2);

    // Taken from many threads at once, no id is handed out twice within one round.
    ids.set_next(59000);
    std::vector<std::thread> threads;
    std::vector<std::vector<int>> got(8);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 1000; ++i) got[t].push_back(ids.take());
        });
    for (auto& t : threads) t.join();
    std::set<int> all;
    for (const auto& g : got) all.insert(g.begin(), g.end());
    EXPECT_EQ(all.size(), 8000u);
    EXPECT_EQ(*all.begin(), 1);
    EXPECT_EQ(*all.rbegin(), 59999);
    EXPECT_EQ(all.count(0) + all.count(60000), 0u);
}

// Connected devices in pages of 10, and subscription QoS by (client, topic).
class FakeDevices : public rules::DeviceQueries {
public:
    // Served in this order, 10 per page from the requested offset.
    std::vector<rules::DeviceEntry> connected;
    // Keyed by client and exact topic text; a missing key gives QoS 0.
    std::map<std::pair<std::string, std::string>, int> qos;
    // When set, `get_device_list` throws before counting a page.
    bool fail = false;
    int pages_read = 0;

    rules::DeviceList get_device_list(const std::string& status,
                                      const std::optional<std::string>& search,
                                      int offset) override {
        if (fail) throw std::runtime_error("device list failed");
        // Records a test failure if the engine asks for any status other than "act" or passes a
        // search text.
        EXPECT_EQ(status, "act");
        EXPECT_FALSE(search);
        ++pages_read;
        rules::DeviceList out;
        out.status = "Success";
        // Page count rounded up: 25 devices give 3 pages.
        out.page = static_cast<int>((connected.size() + 9) / 10);
        // An offset at or past the end yields an empty device list, with status still "Success".
        for (std::size_t i = offset; i < connected.size() && out.devices.size() < 10; ++i)
            out.devices.push_back(connected[i]);
        return out;
    }
    int getqos(const std::string& client, const std::string& topic) override {
        auto it = qos.find({client, topic});
        return it == qos.end() ? 0 : it->second;
    }
};

struct Published {
    std::string username, client, topic, message;
    int qos, retain, packetid, dup;
    // Defaulted equality compares every field, so a wrong QoS, packet id or flag fails the
    // comparison.
    bool operator==(const Published&) const = default;
};

class TimerEngine : public ::testing::Test {
protected:
    void SetUp() override {
        // The manual clock is installed process-wide; TearDown resets it so later tests see the
        // real clock again.
        clock = std::make_shared<base::ManualClock>(at(2025, 3, 5, 9, 0, 0));  // a Wednesday
        base::set_clock(clock);
        devices = std::make_shared<FakeDevices>();
        for (int i = 0; i < 25; ++i)
            devices->connected.push_back({"dev" + std::to_string(i), "10.0.0.1"});
    }
    void TearDown() override { base::set_clock(nullptr); }

    // The row source lambda returns `rows` as it is at call time, so a test can change `rows`
    // between loads. An empty `node` leaves the engine unbound to a node.
    std::unique_ptr<rules::RuleEngine> make(std::optional<std::string> node = {}) {
        auto e = std::make_unique<rules::RuleEngine>(
            rules::RuleEngine::Options{&scheduler, [this] { return rows; }, devices, node});
        // The broker callback throws for client "fails" to stand for a failed publish; other calls
        // are recorded in order.
        e->setbrokerobject([this](const std::string& u, const std::string& c, const std::string& t,
                                  const std::string& m, int q, int r, int p, int d) {
            if (c == "fails") throw std::runtime_error("publish failed");
            published.push_back({u, c, t, m, q, r, p, d});
        });
        return e;
    }

    std::shared_ptr<base::ManualClock> clock;
    std::shared_ptr<FakeDevices> devices;
    base::JobScheduler scheduler;
    std::vector<rules::RuleRow> rows;
    std::vector<Published> published;
};

// Packet ids are taken one per call, 1 to 5, even for "gone", which is not connected; that is why
// dev2 gets 5. dev23 sits at index 23, so the engine must read past the first two pages to find
// it.
TEST_F(TimerEngine, PublishGoesToAConnectedTargetWithItsSubscriptionQoS) {
    auto e = make();
    devices->qos[{"dev23", "lamp"}] = 2;
    devices->qos[{"dev22", "lamp"}] = 7;                // no valid QoS: 0
    e->schedule_publish({"dev23", "lamp", "on", "u"});  // on the third page
    e->schedule_publish({"dev22", "lamp", "off", "u"});
    e->schedule_publish({"dev1", "other", "x", "u"});  // no subscription to exactly this topic
    e->schedule_publish({"gone", "lamp", "on", "u"});  // not connected: nothing, still counted
    e->schedule_publish({"dev2", "lamp", "on", "u"});
    EXPECT_EQ(published, (std::vector<Published>{{"u", "dev23", "lamp", "on", 2, 0, 1, 0},
                                                 {"u", "dev22", "lamp", "off", 0, 0, 2, 0},
                                                 {"u", "dev1", "other", "x", 0, 0, 3, 0},
                                                 {"u", "dev2", "lamp", "on", 0, 0, 5, 0}}));
}

// In a cluster every node sees every connected client: only the node the target is
// connected to publishes.
TEST_F(TimerEngine, InAClusterOnlyTheTargetsNodePublishes) {
    devices->connected.push_back({"far", "10.0.0.2"});
    auto here = make("10.0.0.1");
    here->schedule_publish({"far", "t", "m", "u"});
    here->schedule_publish({"dev3", "t", "m", "u"});
    auto there = make("10.0.0.2");
    there->schedule_publish({"far", "t", "m", "u"});
    there->schedule_publish({"dev3", "t", "m", "u"});
    ASSERT_EQ(published.size(), 2u);
    EXPECT_EQ(published[0].client, "dev3");
    EXPECT_EQ(published[1].client, "far");
}

// `e` spends packet ids 1 and 2 on the throwing publish and the throwing device list. Its next
// successful publish carries 3, so the separate engine without a broker does not touch `e`'s
// counter.
TEST_F(TimerEngine, FailuresAreLoggedAndTheCounterStillAdvances) {
    LogCapture log{spdlog::level::trace};
    devices->connected.push_back({"fails", "10.0.0.1"});
    auto e = make();
    e->schedule_publish({"fails", "t", "m", "u"});
    devices->fail = true;
    e->schedule_publish({"dev1", "t", "m", "u"});
    devices->fail = false;
    // Options with an empty row source, no broker callback set and no node.
    rules::RuleEngine without_broker({&scheduler, {}, devices, {}});
    without_broker.schedule_publish({"dev1", "t", "m", "u"});
    e->schedule_publish({"dev1", "t", "m", "u"});
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].packetid, 3);
    const std::string text = log.text();
    EXPECT_NE(text.find("error|publish failed"), std::string::npos) << text;
    EXPECT_NE(text.find("error|device list failed"), std::string::npos) << text;
    EXPECT_NE(text.find("no broker object"), std::string::npos) << text;
}

TEST_F(TimerEngine, LoadAddsTodaysJobsAndReplacesTheOldOnes) {
    auto e = make();
    // On Wednesday 2025-03-05, row 1 gives 288 jobs, row 2 (Tuesdays) none, and row 3 twelve jobs
    // at hour 7 today: 300.
    rows = {rule_rows::timer(1, "dev1", "t", "m", "*", "*"),
            rule_rows::timer(2, "dev1", "t", "m", "*", "30", "*", "*", "1"),  // Tuesdays only
            rule_rows::timer(3, "dev1", "t", "m", "7", "*", "2025-03-05", "2025-03-05")};
    e->initial_update();
    EXPECT_EQ(scheduler.count(rules::timer_tag), 288u + 12u);
    // A new load drops the earlier timer jobs before adding its own.
    rows = {rule_rows::timer(1, "dev1", "t", "m", "10", "15")};
    e->initial_update();
    EXPECT_EQ(scheduler.count(rules::timer_tag), 1u);
    // 10:15 today is the only job left.
    EXPECT_EQ(scheduler.next_run(rules::timer_tag), at(2025, 3, 5, 10, 15, 0));
    rows.clear();  // no rows: every timer job goes
    e->initial_update();
    EXPECT_EQ(scheduler.count(rules::timer_tag), 0u);
    rows = {rule_rows::timer(1, "dev1", "t", "m", "10", "15")};
    e->initial_update();
    // `drop_job` removes every job with the timer tag.
    e->drop_job();
    EXPECT_EQ(scheduler.count(rules::timer_tag), 0u);
}

// A rule for tomorrow only gets its jobs from the reload at 00:01 of that day; its job then
// publishes at its time, and the day after's reload removes it again.
TEST_F(TimerEngine, DailyReloadAt0001DecidesEachDayAfresh) {
    auto e = make();
    // The reload is itself a job but not one with the timer tag, so it stays as the single
    // scheduler entry after a load that adds no timer jobs.
    e->add_daily_reload();
    devices->qos[{"dev4", "lamp"}] = 1;
    rows = {rule_rows::timer(1, "dev4", "lamp", "on", "10", "00", "2025-03-06", "2025-03-06"),
            rule_rows::timer(2, "dev5", "lamp", "every", "*", "*", "*", "*", "3")};  // Thursdays
    // On Wednesday neither row applies: rule 1 is for the 6th only and rule 2 for weekday 3.
    e->initial_update();
    EXPECT_EQ(scheduler.count(rules::timer_tag), 0u);
    EXPECT_EQ(scheduler.size(), 1u);  // the reload itself

    clock->set(at(2025, 3, 6, 0, 1, 0));
    scheduler.run_pending();
    // Thursday's reload adds rule 1's single job and rule 2's 288.
    EXPECT_EQ(scheduler.count(rules::timer_tag), 1u + 288u);
    // The jobs added by the reload did not publish during the run that added them, including the
    // 00:00 slot already past.
    EXPECT_TRUE(published.empty());

    clock->set(at(2025, 3, 6, 10, 0, 0));
    scheduler.run_pending();
    // dev5's every-five-minute jobs also publish at 10:00, so only dev4's publishes are counted.
    const auto dev4 = std::count_if(published.begin(), published.end(),
                                    [](const Published& p) { return p.client == "dev4"; });
    EXPECT_EQ(dev4, 1);
    const auto it = std::find_if(published.begin(), published.end(),
                                 [](const Published& p) { return p.client == "dev4"; });
    // Username comes from the row's action and QoS from the subscription; the packet id is taken
    // as found, since dev5's jobs share the counter.
    EXPECT_EQ(*it, (Published{"timer-user", "dev4", "lamp", "on", 1, 0, it->packetid, 0}));

    clock->set(at(2025, 3, 7, 0, 1, 0));
    scheduler.run_pending();
    // Friday's reload applies neither rule, so only the reload itself remains.
    EXPECT_EQ(scheduler.count(rules::timer_tag), 0u);
    EXPECT_EQ(scheduler.size(), 1u);
}

// Both jobs fall due at 10:00; the broker throws for "fails", yet dev6's job in the same run still
// publishes.
TEST_F(TimerEngine, AFailingJobDoesNotStopTheOthers) {
    devices->connected.push_back({"fails", "10.0.0.1"});
    auto e = make();
    rows = {rule_rows::timer(1, "fails", "t", "m", "10", "00"),
            rule_rows::timer(2, "dev6", "t", "m", "10", "00")};
    e->initial_update();
    clock->set(at(2025, 3, 5, 10, 0, 0));
    scheduler.run_pending();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].client, "dev6");
}

TEST_F(TimerEngine, WithoutRowSourceNothingLoads) {
    // No row source and no device lookups: loading, the reload and rule checks must all do nothing
    // without throwing.
    rules::RuleEngine e({&scheduler, {}, nullptr, {}});
    e.add_daily_reload();
    EXPECT_NO_THROW(e.initial_update());
    clock->set(at(2025, 3, 6, 0, 1, 0));
    EXPECT_NO_THROW(scheduler.run_pending());
    EXPECT_EQ(scheduler.count(rules::timer_tag), 0u);
    EXPECT_TRUE(e.check_rules("a", "b", "1").dynamic_hits.empty());
}

TEST_F(TimerEngine, ALoadThatCannotReadTheRowsKeepsTheOldRulesAndJobs) {
    auto e = make();
    rows = {rule_rows::timer(1, "dev1", "t", "m", "10", "15"),
            rule_rows::rule(2, 3, "", "t", "on", "A", "a")};
    e->initial_update();
    // `broken` shares `scheduler` with `e`, so a load whose row source throws must leave the
    // shared timer jobs in place and pass the exception up.
    rules::RuleEngine broken(
        {&scheduler,
         []() -> std::vector<rules::RuleRow> { throw std::runtime_error("connection refused"); },
         devices,
         {}});
    EXPECT_THROW(broken.initial_update(), std::runtime_error);
    EXPECT_EQ(scheduler.count(rules::timer_tag), 1u);
    // `e` still holds its condition rule: one hit is the flat pair "A", "a", size 2.
    EXPECT_EQ(e->check_rules("x", "t", "on").dynamic_hits.size(), 2u);
}

TEST(RuleScheduler, TheThreadRunsDueJobsUntilStopped) {
    auto clock = std::make_shared<base::ManualClock>(at(2025, 3, 5, 9, 0, 0));
    base::set_clock(clock);
    base::JobScheduler scheduler;
    std::atomic<int> runs{0};
    scheduler.every_seconds(1, [&] { ++runs; });
    std::atomic<bool> stop{false};
    // `run_scheduler` polls on its own thread until `stop` is set.
    std::thread t([&] { rules::run_scheduler(scheduler, &stop); });
    for (int i = 0; i < 3; ++i) {
        const int before = runs;
        clock->advance(1s);
        // Each one-second advance must give exactly one run; the deadline only keeps a broken loop
        // from hanging the test.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (runs == before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(runs, before + 1);
    }
    stop = true;
    t.join();
    base::set_clock(nullptr);
}

// A job that is still running is not started again by another poller, however late it is.
TEST(RuleScheduler, ARunningJobIsNotStartedTwice) {
    auto clock = std::make_shared<base::ManualClock>(at(2025, 3, 5, 9, 0, 0));
    base::set_clock(clock);
    base::JobScheduler scheduler;
    std::atomic<int> running{0}, most{0}, runs{0};
    std::atomic<bool> release{false};
    // The job blocks until `release`; `running` counts how many copies run at once and `most`
    // keeps the peak.
    scheduler.every_seconds(1, [&] {
        const int now = ++running;
        most = std::max(most.load(), now);
        ++runs;
        while (!release) std::this_thread::sleep_for(1ms);
        --running;
    });
    clock->advance(1s);
    std::thread first([&] { scheduler.run_pending(); });
    while (runs == 0) std::this_thread::sleep_for(1ms);
    for (int i = 0; i < 5; ++i) {
        clock->advance(1s);
        scheduler.run_pending();  // the job is due again, but still running
    }
    release = true;
    first.join();
    // The five polls while it ran did not start it; `most` stays 1, so no two copies ran at once.
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(most, 1);
    clock->advance(1s);
    scheduler.run_pending();
    // After release, one more advance gives exactly one more run.
    EXPECT_EQ(runs, 2);
    base::set_clock(nullptr);
}

}  // namespace

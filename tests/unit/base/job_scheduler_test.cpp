// The job scheduler driven by a manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/job_scheduler.h"
#include "base/logging.h"
#include "test_files.h"

namespace {

using namespace std::chrono_literals;
using base::JobScheduler;
using testfiles::at;

// Each test starts with a manual clock at 2025-03-07 10:25:00, installed through base::set_clock.
// Tests then move time only with advance and set. TearDown passes nullptr so the next test does
// not see this clock.
class Scheduler : public ::testing::Test {
protected:
    void SetUp() override {
        clock = std::make_shared<base::ManualClock>(at(2025, 3, 7, 10, 25, 0));
        base::set_clock(clock);
    }
    void TearDown() override { base::set_clock(nullptr); }
    std::shared_ptr<base::ManualClock> clock;
    // s is built with the fixture, before SetUp installs the clock. Only jobs added after that are
    // checked against it.
    JobScheduler s;
};

// The first run is due at 10:25:10. At 9 s nothing runs. At 10 s the job runs once, and a second
// poll at the same instant does not repeat it.
TEST_F(Scheduler, EverySecondsRunsOncePerIntervalFromItsLastRun) {
    int runs = 0;
    const auto id = s.every_seconds(10, [&] { ++runs; });
    clock->advance(9s);
    s.run_pending();
    EXPECT_EQ(runs, 0);
    clock->advance(1s);
    s.run_pending();
    s.run_pending();
    EXPECT_EQ(runs, 1);
    // A late poll runs the job once and counts the next interval from then.
    clock->advance(35s);
    s.run_pending();
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(s.next_run_of(id), at(2025, 3, 7, 10, 25, 55));
}

// every_hours lands on hour boundaries: from 10:25, one hour gives 11:00 and three hours give
// 13:00. A daily time not after now moves to the next day. "10:25" equals now, so it goes to the
// 8th, while "10:25:30" is still ahead today. Seconds are optional.
TEST_F(Scheduler, FirstRunTimes) {
    struct Case {
        std::function<JobScheduler::JobId()> add;
        std::chrono::system_clock::time_point expected;
    } cases[] = {
        {[&] { return s.every_hours(1, [] {}); }, at(2025, 3, 7, 11, 0, 0)},
        {[&] { return s.every_hours(3, [] {}); }, at(2025, 3, 7, 13, 0, 0)},
        {[&] { return s.daily_at("00:01", [] {}); }, at(2025, 3, 8, 0, 1, 0)},
        {[&] { return s.daily_at("23:00", [] {}); }, at(2025, 3, 7, 23, 0, 0)},
        {[&] { return s.daily_at("10:25:30", [] {}); }, at(2025, 3, 7, 10, 25, 30)},
        {[&] { return s.daily_at("10:25", [] {}); }, at(2025, 3, 8, 10, 25, 0)},
    };
    for (auto& c : cases) EXPECT_EQ(s.next_run_of(c.add()), c.expected);
}

// A poll at 12:00:02 still runs the hourly job once. next_run over all jobs is the earliest: the
// hourly 13:00, ahead of the daily job's next 11:30.
TEST_F(Scheduler, HourlyAndDailyJobsRunAtTheirTimes) {
    std::vector<std::string> ran;
    s.every_hours(1, [&] { ran.push_back("hourly"); });
    s.daily_at("11:30", [&] { ran.push_back("daily"); });
    clock->set(at(2025, 3, 7, 10, 59, 59));
    s.run_pending();
    EXPECT_TRUE(ran.empty());
    clock->set(at(2025, 3, 7, 11, 0, 0));
    s.run_pending();
    clock->set(at(2025, 3, 7, 11, 30, 0));
    s.run_pending();
    clock->set(at(2025, 3, 7, 12, 0, 2));
    s.run_pending();
    EXPECT_EQ(ran, (std::vector<std::string>{"hourly", "daily", "hourly"}));
    EXPECT_EQ(s.next_run(), at(2025, 3, 7, 13, 0, 0));
}

// Only two-digit HH:MM or HH:MM:SS in range is taken, and intervals must be positive. A rejected
// call adds nothing, so size stays zero.
TEST_F(Scheduler, RejectsBadIntervalsAndTimesOfDay) {
    for (const char* t :
         {"", "1:00", "24:00", "12:60", "12:00:60", "12:00:", "aa:bb", "12-00", "+1:00"})
        EXPECT_THROW(s.daily_at(t, [] {}), std::invalid_argument) << t;
    EXPECT_THROW(s.every_seconds(0, [] {}), std::invalid_argument);
    EXPECT_THROW(s.every_hours(-1, [] {}), std::invalid_argument);
    EXPECT_EQ(s.size(), 0u);
}

// The optional third argument tags a job. next_run(tag) is the earliest among that tag's jobs, and
// an unknown tag gives an empty optional. clear returns how many it removed. The untagged 1-second
// job then leads at 10:25:01.
TEST_F(Scheduler, TagsRemoveAndQueryTheirJobsOnly) {
    s.every_seconds(
        5, [] {}, "timer");
    s.every_seconds(
        50, [] {}, "timer");
    s.daily_at(
        "00:01", [] {}, "reload");
    s.every_seconds(1, [] {});
    EXPECT_EQ(s.count("timer"), 2u);
    EXPECT_EQ(s.next_run("timer"), at(2025, 3, 7, 10, 25, 5));
    EXPECT_EQ(s.next_run("reload"), at(2025, 3, 8, 0, 1, 0));
    EXPECT_FALSE(s.next_run("none").has_value());
    EXPECT_EQ(s.clear("timer"), 2u);
    EXPECT_EQ(s.size(), 2u);
    EXPECT_EQ(s.next_run(), at(2025, 3, 7, 10, 25, 1));
    s.clear_all();
    EXPECT_FALSE(s.next_run().has_value());
}

// Logging goes to a temporary file so the error line can be read back. Closing both loggers before
// reading makes that line present. The throwing job's exception stays inside run_pending, the
// other due job still runs, and the line names the tag "bad".
TEST_F(Scheduler, FailingJobIsLoggedAndTheOthersStillRun) {
    testfiles::TempDir dir;
    base::LogConf conf;
    conf.log_file_path = dir.file("t.log");
    base::setup_loggers(conf);
    int runs = 0;
    s.every_seconds(
        1, [] { throw std::runtime_error("boom"); }, "bad");
    s.every_seconds(1, [&] { ++runs; });
    clock->advance(1s);
    EXPECT_NO_THROW(s.run_pending());
    base::closeLogger(base::logger_p);
    base::closeLogger(base::logger_c);
    EXPECT_EQ(runs, 1);
    EXPECT_NE(testfiles::read(dir.file("t.log")).find(":ERROR] [job_scheduler.cpp:run_pending:"),
              std::string::npos);
    EXPECT_NE(testfiles::read(dir.file("t.log")).find("bad failed: boom"), std::string::npos);
}

// A running job clears and re-adds tagged jobs. After two polls there is still exactly one "timer"
// job, since each reload removes the one before.
TEST_F(Scheduler, JobsMayChangeTheSchedulerWhileTheyRun) {
    int reloads = 0, timers = 0;
    s.every_seconds(1, [&] {
        ++reloads;
        s.clear("timer");
        s.every_seconds(
            1, [&] { ++timers; }, "timer");
    });
    clock->advance(1s);
    s.run_pending();
    clock->advance(1s);
    s.run_pending();
    EXPECT_EQ(reloads, 2);
    EXPECT_EQ(timers, 1);
    EXPECT_EQ(s.count("timer"), 1u);
}

// Eight threads poll at once each round. The count rising by exactly 20 per round shows each of
// the 20 due jobs ran once, not once per poller.
TEST_F(Scheduler, SeveralPollersRunEachDueJobOnce) {
    std::atomic<int> runs{0};
    for (int i = 0; i < 20; ++i) s.every_seconds(10, [&] { ++runs; });
    for (int round = 1; round <= 5; ++round) {
        clock->advance(10s);
        std::vector<std::thread> pollers;
        for (int p = 0; p < 8; ++p) pollers.emplace_back([&] { s.run_pending(); });
        for (auto& t : pollers) t.join();
        EXPECT_EQ(runs.load(), 20 * round);
    }
}

// Removed jobs leave no trace that keeps later jobs from running, however many come and go.
TEST_F(Scheduler, JobsAddedAfterManyRemovalsStillRun) {
    for (int round = 0; round < 50; ++round) {
        for (int i = 0; i < 100; ++i)
            s.every_seconds(
                1, [] {}, "gone");
        s.clear("gone");
    }
    int runs = 0;
    // 5000 jobs were added and cleared before this one. It is still the only job, runs at 10:25:01
    // and is next due at 10:25:02.
    const auto id = s.every_seconds(1, [&] { ++runs; });
    EXPECT_EQ(s.size(), 1u);
    clock->advance(1s);
    s.run_pending();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(s.next_run_of(id), at(2025, 3, 7, 10, 25, 2));
}

// replace_tagged removes every job with the tag and adds the given daily jobs under it.
TEST_F(Scheduler, ReplaceTaggedSwapsTheTaggedJobsInOneStep) {
    std::vector<std::string> ran;
    s.every_seconds(60, [&] { ran.push_back("untagged"); });
    s.daily_at(
        "10:26", [&] { ran.push_back("old"); }, "timer");
    std::vector<JobScheduler::DailyJob> jobs;
    jobs.push_back({"10:26", [&] { ran.push_back("new 10:26"); }});
    jobs.push_back({"10:27", [&] { ran.push_back("new 10:27"); }});
    s.replace_tagged("timer", std::move(jobs));
    EXPECT_EQ(s.count("timer"), 2u);
    // A bad time of day refuses the whole replacement: the jobs in place stay.
    std::vector<JobScheduler::DailyJob> bad;
    bad.push_back({"10:30", [&] { ran.push_back("never"); }});
    bad.push_back({"7:30", [&] { ran.push_back("never"); }});
    // "7:30" fails the two-digit hour, so nothing is replaced even though "10:30" was valid.
    EXPECT_THROW(s.replace_tagged("timer", std::move(bad)), std::invalid_argument);
    EXPECT_EQ(s.count("timer"), 2u);
    // Advancing to 10:27 runs the untagged 60-second job and both new jobs once each. The old
    // "timer" job never runs, so it was removed.
    clock->advance(2min);
    s.run_pending();
    EXPECT_EQ(ran, (std::vector<std::string>{"untagged", "new 10:26", "new 10:27"}));
}

TEST(SchedulerInstance, OneForTheProcess) {
    // Every call returns the same scheduler object.
    EXPECT_EQ(&base::job_scheduler(), &base::job_scheduler());
}

}  // namespace

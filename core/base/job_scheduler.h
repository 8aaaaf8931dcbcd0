#pragma once
// The process-wide job scheduler.
//
// Holds jobs that run every N seconds, every N hours at minute 0, or daily at a local time of
// day. Nothing runs by itself: whichever thread calls run_pending() runs the jobs that are due,
// on that thread. Several threads may poll: a due job is taken (and its next run set) under the
// scheduler's one lock, so it runs once; jobs run outside the lock, so a job may add or remove
// jobs. A job that is still running is not started again by another poller, however late it
// is: it becomes due again only once its run has ended. A job taken before it was removed
// still runs that once. A job that throws is logged on logger_p and the poller goes on with
// the next job.
// Jobs wait in a heap ordered by next run: a poll looks only at the jobs that are due, so
// thousands of daily jobs cost nothing between their times.
// Time comes from the clock interface (clock.h), so tests drive it with a ManualClock.
//
// Next runs, from the time a job is added or last ran (t):
//   every_seconds(n)  t + n seconds
//   every_hours(n)    t + n hours, then minute and second set to 0 (e.g. 10:25 + 1 h -> 11:00)
//   daily_at("HH:MM[:SS]")  that time today if still ahead of t, else tomorrow

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace base {

class JobScheduler {
public:
    using time_point = std::chrono::system_clock::time_point;
    using Job = std::function<void()>;
    using JobId = std::uint64_t;

    // n must be >= 1 (std::invalid_argument otherwise).
    JobId every_seconds(int n, Job job, std::string tag = {});
    JobId every_hours(int n, Job job, std::string tag = {});
    // "HH:MM" or "HH:MM:SS" (24-hour); std::invalid_argument for any other text.
    JobId daily_at(std::string_view time_of_day, Job job, std::string tag = {});

    // Throws std::invalid_argument unless `time_of_day` is a time daily_at() takes.
    static void check_time_of_day(std::string_view time_of_day);

    // Removes every job with this tag and adds the given daily jobs with that tag, in one
    // step under the lock: a poller sees either the old jobs or the new ones. Every time of
    // day is checked first; on a bad one (std::invalid_argument) nothing changes.
    struct DailyJob {
        std::string time_of_day;
        Job job;
    };
    void replace_tagged(std::string_view tag, std::vector<DailyJob> jobs);

    // Removes every job with this tag; returns how many were removed.
    std::size_t clear(std::string_view tag);
    void clear_all();
    bool cancel(JobId id);

    // Earliest next run of all jobs (or of the jobs with the tag); nullopt when there is none.
    std::optional<time_point> next_run() const;
    std::optional<time_point> next_run(std::string_view tag) const;
    std::optional<time_point> next_run_of(JobId id) const;
    std::size_t size() const;
    std::size_t count(std::string_view tag) const;

    // Runs every job due now (oldest due first) on the calling thread.
    void run_pending();

private:
    enum class Kind { seconds, hours, daily };
    struct Entry {
        JobId id;
        Kind kind;
        int interval;
        int hour, minute, second;  // daily
        std::string tag;
        std::shared_ptr<Job> job;
        time_point next;
        bool running = false;  // taken by a poller; back in the heap when its run ends
    };
    // A heap slot: the job's next run when it was pushed. A slot whose job is gone, running,
    // or has another next run by now is stale and dropped when it reaches the top.
    struct Slot {
        time_point next;
        JobId id;
        bool operator>(const Slot& o) const { return next != o.next ? next > o.next : id > o.id; }
    };
    static Entry daily_entry(std::string_view time_of_day, Job job, std::string tag);
    JobId add(Entry entry);
    JobId add_locked(Entry entry);
    void push_locked(const Entry& e);
    void compact_locked();
    static time_point compute_next(const Entry& e, time_point from);

    mutable std::mutex mutex_;
    std::unordered_map<JobId, Entry> jobs_;
    std::vector<Slot> heap_;  // min-heap by (next, id)
    JobId next_id_ = 1;
};

// The one scheduler of the process.
JobScheduler& job_scheduler();

}  // namespace base

/*
 * Runs timed jobs: entries live in jobs_ keyed by id, and heap_ holds (next run, id) slots with
 * the earliest on top, so run_pending pops only what is due. Removing a job touches only jobs_,
 * and its slots stay behind as stale entries that run_pending skips and compact_locked sweeps out.
 * Every public member takes mutex_, and next-run times come from clock_now and compute_next,
 * mostly worked out before the lock is taken. run_pending marks a taken job running, keeps it out
 * of the heap during its run, and then pushes it again.
 */
#include "base/job_scheduler.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "base/clock.h"
#include "base/logging.h"

namespace base {
namespace {

// Each field must be exactly two characters that from_chars reads whole as a value in 0..max. So
// "07" passes, "7" fails, "60" fails as minutes, and "-1" is refused by the lower bound; `whole`
// only feeds the message.
int parse_field(std::string_view text, int max, std::string_view whole) {
    int value = -1;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.size() != 2 || ec != std::errc{} || end != text.data() + text.size() || value < 0 ||
        value > max)
        throw std::invalid_argument("invalid time of day '" + std::string(whole) +
                                    "' (expected HH:MM or HH:MM:SS)");
    return value;
}

}  // namespace

JobScheduler::time_point JobScheduler::compute_next(const Entry& e, time_point from) {
    using namespace std::chrono;
    switch (e.kind) {
        case Kind::seconds:
            return from + seconds(e.interval);
        case Kind::hours: {
            // Adds the hours first and then truncates to the hour: every_hours(2) added at
            // 10:59:30 first runs at 12:00:00.
            std::tm tm = local_tm(from + hours(e.interval));
            tm.tm_min = 0;
            tm.tm_sec = 0;
            return from_local_tm(tm);
        }
        case Kind::daily: {
            std::tm tm = local_tm(from);
            tm.tm_hour = e.hour;
            tm.tm_min = e.minute;
            tm.tm_sec = e.second;
            time_point today = from_local_tm(tm);
            // The test is strictly later. A job run at exactly 12:00:00, with from equal to that
            // time, is set for tomorrow rather than again today.
            if (today > from) return today;
            // Rebuilds from from's local fields and moves the day forward by one before setting
            // the time of day again.
            tm = local_tm(from);
            tm.tm_mday += 1;
            tm.tm_hour = e.hour;
            tm.tm_min = e.minute;
            tm.tm_sec = e.second;
            return from_local_tm(tm);
        }
    }
    // Reached only for a Kind value outside the three cases.
    return from;
}

JobScheduler::JobId JobScheduler::add(Entry entry) {
    // Daily entries carry interval 1, so this check only bites for the every_ kinds; 0 or a
    // negative n throws before anything changes.
    if (entry.interval < 1) throw std::invalid_argument("job interval must be at least 1");
    // The first run is computed before the lock is taken, so clock and local-time work stays
    // outside mutex_.
    entry.next = compute_next(entry, clock_now());
    std::lock_guard lock(mutex_);
    return add_locked(std::move(entry));
}

JobScheduler::JobId JobScheduler::add_locked(Entry entry) {
    // Ids start at 1 and are never reused within one scheduler.
    entry.id = next_id_++;
    const JobId id = entry.id;
    // In the table before its slot is pushed: a compaction keeps only slots of known jobs.
    const Entry& e = jobs_.emplace(id, std::move(entry)).first->second;
    push_locked(e);
    return id;
}

// Pushes the entry's current next run as a new slot, and any older slots of the same job turn
// stale. With 10 live jobs, compaction happens once the heap exceeds 84 slots (2 * 10 + 64).
void JobScheduler::push_locked(const Entry& e) {
    heap_.push_back({e.next, e.id});
    std::push_heap(heap_.begin(), heap_.end(), std::greater<>{});
    // Removed jobs leave stale slots behind; keep them from piling up.
    if (heap_.size() > 2 * jobs_.size() + 64) compact_locked();
}

void JobScheduler::compact_locked() {
    // Drops exactly the slots run_pending would skip, including those of running jobs, which are
    // pushed again when their run ends.
    std::erase_if(heap_, [&](const Slot& s) {
        auto it = jobs_.find(s.id);
        return it == jobs_.end() || it->second.running || it->second.next != s.next;
    });
    // Erasing from the array breaks the heap order, so it is rebuilt.
    std::make_heap(heap_.begin(), heap_.end(), std::greater<>{});
}

JobScheduler::JobId JobScheduler::every_seconds(int n, Job job, std::string tag) {
    // Aggregate order is id, kind, interval, hour, minute, second, tag, job, next, and add fills
    // in id and next. The job sits behind a shared_ptr so run_pending can keep it alive while
    // calling it outside the lock, even if the entry is erased meanwhile.
    return add(Entry{
        0, Kind::seconds, n, 0, 0, 0, std::move(tag), std::make_shared<Job>(std::move(job)), {}});
}

JobScheduler::JobId JobScheduler::every_hours(int n, Job job, std::string tag) {
    return add(Entry{
        0, Kind::hours, n, 0, 0, 0, std::move(tag), std::make_shared<Job>(std::move(job)), {}});
}

void JobScheduler::check_time_of_day(std::string_view time_of_day) {
    // Builds and discards an entry with an empty job, so validation and daily_at share one parser.
    daily_entry(time_of_day, {}, {});
}

JobScheduler::Entry JobScheduler::daily_entry(std::string_view t, Job job, std::string tag) {
    // Length and colon checks come first: "7:30" (4 characters) and "07.30" are refused here, and
    // "24:00" is refused by parse_field. Seconds default to 0 for "HH:MM".
    if (t.size() != 5 && t.size() != 8)
        throw std::invalid_argument("invalid time of day '" + std::string(t) +
                                    "' (expected HH:MM or HH:MM:SS)");
    if (t[2] != ':' || (t.size() == 8 && t[5] != ':'))
        throw std::invalid_argument("invalid time of day '" + std::string(t) +
                                    "' (expected HH:MM or HH:MM:SS)");
    int hour = parse_field(t.substr(0, 2), 23, t);
    int minute = parse_field(t.substr(3, 2), 59, t);
    int second = t.size() == 8 ? parse_field(t.substr(6, 2), 59, t) : 0;
    return Entry{0,
                 Kind::daily,
                 1,
                 hour,
                 minute,
                 second,
                 std::move(tag),
                 std::make_shared<Job>(std::move(job)),
                 {}};
}

JobScheduler::JobId JobScheduler::daily_at(std::string_view time_of_day, Job job, std::string tag) {
    return add(daily_entry(time_of_day, std::move(job), std::move(tag)));
}

void JobScheduler::replace_tagged(std::string_view tag, std::vector<DailyJob> jobs) {
    // One `now` serves every new job, and all parsing happens before the lock, so a bad time
    // throws before jobs_ is touched.
    const time_point now = clock_now();
    std::vector<Entry> entries;
    entries.reserve(jobs.size());
    for (auto& j : jobs) {
        entries.push_back(daily_entry(j.time_of_day, std::move(j.job), std::string(tag)));
        entries.back().next = compute_next(entries.back(), now);
    }
    std::lock_guard lock(mutex_);
    // Erased entries leave stale heap slots, which the compaction below sweeps right away. An old
    // job that is running is not pushed again when its run ends, since its id is gone.
    std::erase_if(jobs_, [&](const auto& kv) { return kv.second.tag == tag; });
    for (auto& e : entries) add_locked(std::move(e));
    compact_locked();
}

std::size_t JobScheduler::clear(std::string_view tag) {
    std::lock_guard lock(mutex_);
    // Only jobs_ changes; the heap keeps the removed jobs' slots until they surface or a
    // compaction runs. An empty tag removes every untagged job.
    return std::erase_if(jobs_, [&](const auto& kv) { return kv.second.tag == tag; });
}

void JobScheduler::clear_all() {
    std::lock_guard lock(mutex_);
    jobs_.clear();
    heap_.clear();
}

bool JobScheduler::cancel(JobId id) {
    std::lock_guard lock(mutex_);
    // Cancelling a running job lets that run finish, but the job is not pushed back afterwards.
    return jobs_.erase(id) > 0;
}

std::optional<JobScheduler::time_point> JobScheduler::next_run() const {
    std::lock_guard lock(mutex_);
    std::optional<time_point> best;
    // Scans jobs_ rather than the heap, whose top may be stale; a running job's next run counts
    // too.
    for (const auto& [id, e] : jobs_)
        if (!best || e.next < *best) best = e.next;
    return best;
}

std::optional<JobScheduler::time_point> JobScheduler::next_run(std::string_view tag) const {
    std::lock_guard lock(mutex_);
    std::optional<time_point> best;
    for (const auto& [id, e] : jobs_)
        if (e.tag == tag && (!best || e.next < *best)) best = e.next;
    return best;
}

std::optional<JobScheduler::time_point> JobScheduler::next_run_of(JobId id) const {
    std::lock_guard lock(mutex_);
    if (auto it = jobs_.find(id); it != jobs_.end()) return it->second.next;
    return std::nullopt;
}

std::size_t JobScheduler::size() const {
    std::lock_guard lock(mutex_);
    return jobs_.size();
}

std::size_t JobScheduler::count(std::string_view tag) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(
        jobs_.begin(), jobs_.end(), [&](const auto& kv) { return kv.second.tag == tag; }));
}

void JobScheduler::run_pending() {
    struct Due {
        JobId id;
        std::shared_ptr<Job> job;
        std::string tag;
    };
    std::vector<Due> due;
    {
        // Take the due jobs and set their next runs under the lock: another poller then no
        // longer sees them as due, so each runs once. A taken job stays out of the heap until
        // its run has ended, so a slow job is never run twice at once.
        std::lock_guard lock(mutex_);
        // now is read under the lock, so every due decision of this poll uses one time.
        const time_point now = clock_now();
        while (!heap_.empty() && heap_.front().next <= now) {
            std::pop_heap(heap_.begin(), heap_.end(), std::greater<>{});
            const Slot slot = heap_.back();
            heap_.pop_back();
            auto it = jobs_.find(slot.id);
            // A stale slot is skipped: its job is gone, is running, or has a different next run
            // pushed separately.
            if (it == jobs_.end() || it->second.running || it->second.next != slot.next) continue;
            Entry& e = it->second;
            due.push_back({e.id, e.job, e.tag});
            // The next run is computed from now, not from the missed time, so a late job runs once
            // rather than catching up. For example, every_seconds(10) polled 35 s late runs once
            // and is next due at now + 10 s.
            e.next = compute_next(e, now);
            e.running = true;
        }
    }
    // Jobs run in heap order with no lock held, so a job may call add, cancel or replace_tagged
    // without deadlocking on mutex_.
    for (auto& d : due) {
        try {
            (*d.job)();
        } catch (const std::exception& ex) {
            LOGP_ERROR("Scheduled job {} failed: {}", d.tag.empty() ? "(untagged)" : d.tag,
                       ex.what());
        } catch (...) {
            LOGP_ERROR("Scheduled job {} failed: unknown error",
                       d.tag.empty() ? "(untagged)" : d.tag);
        }
        // The lock is taken again for each job. A job that still exists is marked idle and pushed
        // with the next run set when it was taken; if that time has already passed, it is due on
        // the next poll.
        std::lock_guard lock(mutex_);
        if (auto it = jobs_.find(d.id); it != jobs_.end()) {
            it->second.running = false;
            push_locked(it->second);
        }
    }
}

JobScheduler& job_scheduler() {
    // A function-local static is constructed once, on first call, thread-safely, and shared by
    // every caller.
    static JobScheduler scheduler;
    return scheduler;
}

}  // namespace base

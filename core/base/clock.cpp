/*
 * Keeps the process-wide wall clock behind a shared pointer that set_clock swaps atomically and
 * clock_now reads atomically, so the epoch helpers and the local-time conversions see either the
 * system clock or a test's replacement. ManualClock guards its time point with a mutex, so a test
 * can set or advance it while other threads read it.
 */
#include "base/clock.h"

#include <atomic>

namespace base {
namespace {

class SystemClock : public Clock {
public:
    time_point now() const override { return std::chrono::system_clock::now(); }
};

std::shared_ptr<Clock>& current_clock() {
    // A function-local static is built on first use, so it is ready even when a clock is read
    // during static initialization.
    static std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

}  // namespace

Clock::time_point ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

void ManualClock::set(time_point t) {
    std::lock_guard lock(mutex_);
    now_ = t;
}

void ManualClock::advance(std::chrono::system_clock::duration d) {
    std::lock_guard lock(mutex_);
    now_ += d;
}

Clock::time_point clock_now() {
    // atomic_load hands back its own copy of the pointer, which keeps the clock alive for this
    // call even if set_clock replaces it meanwhile.
    return std::atomic_load(&current_clock())->now();
}

std::int64_t epoch_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(clock_now().time_since_epoch()).count();
}

std::int64_t epoch_s() {
    using namespace std::chrono;
    return duration_cast<seconds>(clock_now().time_since_epoch()).count();
}

double epoch_seconds() {
    using namespace std::chrono;
    return duration_cast<duration<double>>(clock_now().time_since_epoch()).count();
}

void set_clock(std::shared_ptr<Clock> clock) {
    // Null falls back to a fresh SystemClock, so clock_now never dereferences an empty pointer.
    if (!clock) clock = std::make_shared<SystemClock>();
    std::atomic_store(&current_clock(), std::move(clock));
}

std::tm local_tm(Clock::time_point t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    // to_time_t may round; keep the second the time point lies in.
    if (std::chrono::system_clock::from_time_t(secs) > t) --secs;
    std::tm tm{};
    localtime_r(&secs, &tm);
    return tm;
}

Clock::time_point from_local_tm(std::tm tm) {
    // With -1, mktime decides whether daylight saving applies instead of trusting the caller's
    // field.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

}  // namespace base

#pragma once
// The clock the product reads wall time through. Unit tests replace it with a ManualClock to
// drive anything that depends on the time of day (job scheduler, console prefix, ...).
// Intervals that only measure elapsed time (sleeps, timeouts) use std::chrono::steady_clock.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>

namespace base {

class Clock {
public:
    using time_point = std::chrono::system_clock::time_point;
    virtual ~Clock() = default;
    virtual time_point now() const = 0;
};

// A clock that only moves when told to (tests).
class ManualClock : public Clock {
public:
    explicit ManualClock(time_point start = std::chrono::system_clock::now()) : now_(start) {}
    time_point now() const override;
    void set(time_point t);
    void advance(std::chrono::system_clock::duration d);

private:
    mutable std::mutex mutex_;
    time_point now_;
};

// Current time of the process clock (the system clock unless replaced).
Clock::time_point clock_now();
// Epoch time in milliseconds / whole seconds / seconds with fraction.
std::int64_t epoch_ms();
std::int64_t epoch_s();
double epoch_seconds();

// Replaces the process clock; nullptr restores the system clock. Tests only; not thread-safe
// against concurrent readers swapping (set it before starting the code under test).
void set_clock(std::shared_ptr<Clock> clock);

// Local broken-down time of a time point (localtime_r).
std::tm local_tm(Clock::time_point t);
// The time point of a local broken-down time (mktime, DST decided by the C library).
Clock::time_point from_local_tm(std::tm tm);

}  // namespace base

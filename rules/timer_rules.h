#pragma once
// Timer rules (rule type 50): a fixed message published to one device at set times of day,
// on the days the rule names.
//
// Deciding a rule for one day (runs_on): every given constraint applies.
//   start_date, end_date  "*" (open on that side) or a date YYYY-MM-DD; the day must lie
//                         within them, both ends included; dates are compared as dates.
//   day_of_week           "*" or weekday numbers joined by commas (Monday 0 to Sunday 6,
//                         blanks around a number allowed); the day's weekday must be listed.
// A date or weekday text that does not read as one is an error (std::invalid_argument).
//
// The times of one day (distribute_times), by the hour text h and minute text m:
//   "*" / "*"      288 times: every hour 00 to 23 at 00, 05, ... 55
//   "*" / m        24 times: every hour at minute m
//   h / "*"        12 times: hour h at 00, 05, ... 55
//   h / m          one time
// An hour or minute given with one digit gets its leading zero; a time the job scheduler
// refuses (hour 24, minute 60, letters) is an error (std::invalid_argument).

#include <atomic>
#include <compare>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace rules {

struct Date {
    int year = 0, month = 0, day = 0;
    auto operator<=>(const Date&) const = default;
};

// The local date and weekday (Monday 0 ... Sunday 6) of a time point.
struct Day {
    Date date;
    int weekday = 0;
};
Day day_of(base::Clock::time_point t);

// "YYYY-MM-DD" of a real calendar day; std::invalid_argument otherwise.
Date parse_date(std::string_view text);

bool runs_on(const std::string& start_date, const std::string& end_date,
             const std::string& day_of_week, const Day& day);

std::vector<std::string> distribute_times(const std::string& hr, const std::string& mint);

// What one timer job publishes.
struct TimerTarget {
    std::string client;
    std::string topic;
    std::string message;
    std::string username;
};

// The packet ids of timer publishes: 1 to 59999, then 1 again. Shared by every timer job;
// take() is atomic.
class TimerPacketIds {
public:
    int take();
    int peek() const { return next_.load(); }
    void set_next(int id) { next_.store(id); }  // tests

private:
    std::atomic<int> next_{1};
};

}  // namespace rules

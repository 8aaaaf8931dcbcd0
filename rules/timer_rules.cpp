/*
 * Reads the date, weekday and time fields of timer rules and decides on which days and at which
 * times a timer job runs. A bad field throws std::invalid_argument naming it. day_of supplies the
 * Day that runs_on compares against, and TimerPacketIds numbers the timer publishes.
 */
#include "rules/timer_rules.h"

#include <charconv>
#include <stdexcept>

#include "base/job_scheduler.h"

namespace rules {
namespace {

// Only spaces and tabs are trimmed; the rest must be one decimal int, so "", "+3" and "3a" throw.
int whole_number(std::string_view text, std::string_view what) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size())
        throw std::invalid_argument(std::string(what) + " '" + std::string(text) +
                                    "' is not a whole number");
    return value;
}

bool leap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

std::string two_digits(const std::string& text) {
    return text.size() == 1 ? "0" + text : text;
}

std::string at(int hour, int minute) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d:%02d", hour, minute);
    return buf;
}

}  // namespace

Day day_of(base::Clock::time_point t) {
    const std::tm tm = base::local_tm(t);
    // tm_wday counts from Sunday as 0; adding 6 modulo 7 makes Monday 0 and Sunday 6. Example:
    // Sunday (0) becomes 6, Monday (1) becomes 0.
    return Day{Date{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday}, (tm.tm_wday + 6) % 7};
}

Date parse_date(std::string_view t) {
    const auto bad = [&] {
        return std::invalid_argument("date '" + std::string(t) + "' is not a day YYYY-MM-DD");
    };
    // The shape is checked first, so the whole_number calls below cannot fail. The day check then
    // refuses "2023-02-29" but accepts "2024-02-29".
    if (t.size() != 10 || t[4] != '-' || t[7] != '-') throw bad();
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (t[i] < '0' || t[i] > '9') throw bad();
    Date d{whole_number(t.substr(0, 4), "year"), whole_number(t.substr(5, 2), "month"),
           whole_number(t.substr(8, 2), "day")};
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (d.month < 1 || d.month > 12) throw bad();
    const int last = days[d.month - 1] + (d.month == 2 && leap(d.year) ? 1 : 0);
    if (d.day < 1 || d.day > last) throw bad();
    return d;
}

bool runs_on(const std::string& start_date, const std::string& end_date,
             const std::string& day_of_week, const Day& day) {
    // Read every constraint first, so that a bad one is reported whatever the day.
    const bool open_start = start_date == "*", open_end = end_date == "*";
    const Date start = open_start ? Date{} : parse_date(start_date);
    const Date end = open_end ? Date{} : parse_date(end_date);
    bool weekday_listed = day_of_week == "*";
    if (!weekday_listed) {
        std::string_view rest = day_of_week;
        for (;;) {
            const std::size_t comma = rest.find(',');
            // Each comma-separated item is read on its own, so "0, 6" is accepted, while "1,,2" or
            // a trailing comma throws.
            const int wd = whole_number(rest.substr(0, comma), "weekday");
            if (wd < 0 || wd > 6)
                throw std::invalid_argument("weekday " + std::to_string(wd) +
                                            " is not 0 (Monday) to 6 (Sunday)");
            if (wd == day.weekday) weekday_listed = true;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    if (!open_start && day.date < start) return false;
    if (!open_end && day.date > end) return false;
    return weekday_listed;
}

std::vector<std::string> distribute_times(const std::string& hr, const std::string& mint) {
    std::vector<std::string> times;
    if (hr == "*" && mint == "*") {
        for (int h = 0; h < 24; ++h)
            for (int m = 0; m < 60; m += 5) times.push_back(at(h, m));
    } else if (hr == "*") {
        // Example: hour "*" with minute "7" gives "00:07" to "23:07"; minute "*" with hour "9"
        // gives "09:00", "09:05" to "09:55". Two "*" give every fifth minute.
        for (int h = 0; h < 24; ++h) times.push_back(at(h, 0).substr(0, 3) + two_digits(mint));
    } else if (mint == "*") {
        for (int m = 0; m < 60; m += 5) times.push_back(two_digits(hr) + at(0, m).substr(2));
    } else {
        times.push_back(two_digits(hr) + ":" + two_digits(mint));
    }
    // Fields are only padded, not parsed, so each built time goes through the scheduler's
    // check_time_of_day before any is returned.
    for (const std::string& t : times) base::JobScheduler::check_time_of_day(t);
    return times;
}

int TimerPacketIds::take() {
    int id = next_.load();
    // Takes the current id and advances it atomically, so concurrent jobs get distinct ids; after
    // 59999 comes 1.
    while (!next_.compare_exchange_weak(id, id >= 59999 ? 1 : id + 1)) {
    }
    return id;
}

}  // namespace rules

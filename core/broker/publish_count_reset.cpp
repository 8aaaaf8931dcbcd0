// The publish-count reset: with the publish limit on, the engine's count of every device's
// publishes starts again every publish_interval hours, first at the next whole multiple of
// the interval (local time). update_start_hour_for_publish_limit_interval is the body of the
// thread that runs the jobs.

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <thread>

#include "base/clock.h"
#include "base/logging.h"
#include "broker/broker_internal.h"

namespace broker {
namespace {

std::string local_time_text(std::chrono::system_clock::time_point t) {
    const std::tm tm = base::local_tm(t);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

}  // namespace

int first_reset_hour(int local_hour, int interval_hours) {
    if (interval_hours < 1)
        throw std::invalid_argument(
            fmt::format("publish interval of {} hour(s) is below 1", interval_hours));
    return ((local_hour / interval_hours) + 1) * interval_hours % 24;
}

void MQTTbroker::reset_publish_count() {
    base::logger_p->info(
        "Resetting Publish Count of all devices. Each device can publish {} messages for the next "
        "{} hour(s)",
        cfg_.publish_limit, cfg_.publish_interval);
    need(api().reset_publish_count)();
}

void MQTTbroker::schedule_publish_count_reset(base::JobScheduler& scheduler, int local_hour_now) {
    const int n = cfg_.publish_interval;
    const int hour = first_reset_hour(local_hour_now, n);
    auto first_id = std::make_shared<std::atomic<base::JobScheduler::JobId>>(0);
    *first_id = scheduler.daily_at(
        fmt::format("{:02d}:00", hour),
        [this, &scheduler, first_id, n] {
            // Runs once: it gives way to the every-N-hours job.
            scheduler.cancel(first_id->load());
            reset_publish_count();
            scheduler.every_hours(
                n, [this] { reset_publish_count(); }, "publish_count_reset");
        },
        "publish_count_reset");
}

void MQTTbroker::update_start_hour_for_publish_limit_interval() {
    base::JobScheduler& scheduler = base::job_scheduler();
    try {
        schedule_publish_count_reset(scheduler, base::local_tm(base::clock_now()).tm_hour);
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
    }
    for (;;) {
        try {
            const auto next = scheduler.next_run();
            base::logger_p->debug("Publish count will be reset at: {}",
                                  next ? local_time_text(*next) : std::string("None"));
            scheduler.run_pending();
        } catch (const std::exception& e) {
            LOGP_ERROR("{}", e.what());
        }
        std::this_thread::sleep_for(std::chrono::seconds(60));
    }
}

}  // namespace broker

// The dashboard handlers: the all-time dashboard, the 30-minute dashboard and the metric
// dashboard, which reads the dashboard counters and fills them once from the database.
#include <nlohmann/json.hpp>

#include <set>

#include "base/clock.h"
#include "base/json_read.h"
#include "base/logging.h"
#include "console/data_internal.h"
#include "console_queries/queries.h"
#include "live/dashboard_cache.h"

namespace console::data {

namespace {

using ordered_json = nlohmann::ordered_json;

std::string dump(const ordered_json& j) {
    return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::int64_t sum_of_counts(const ordered_json& buckets) {
    std::int64_t total = 0;
    for (const auto& b : buckets) total += b.at("count").get<std::int64_t>();
    return total;
}

// The 30-minute dashboard with its bucket lists summed. The query's status is carried: a
// dashboard whose query failed is not shown as a success.
Answer last_30_min(const DataServices& s, const Request&) {
    const auto d = base::parse_json<ordered_json>(queries_of(s).get_last_30_min_dashboard());
    std::set<std::string> topics;
    for (const auto& b : d.at("received_message_count"))
        for (const auto& t : b.at("topic")) topics.insert(t.get<std::string>());
    const ordered_json answer{
        {"status", d.at("status")},
        {"connected_device_count", d.at("connected_device_count")},
        {"received_message_count", sum_of_counts(d.at("received_message_count"))},
        {"sent_message_count", sum_of_counts(d.at("sent_message_count"))},
        {"connected_devices", d.at("connected_devices")},
        {"received_messages", d.at("received_messages")},
        {"disconnected_devices", d.at("disconnected_devices")},
        {"error_log", d.at("error_log")},
        {"topic_count", topics.size()}};
    return Answer::json(dump(answer));
}

std::vector<live::dashboard_cache::Bucket> buckets_of(const ordered_json& list) {
    std::vector<live::dashboard_cache::Bucket> out;
    for (const auto& b : list) {
        live::dashboard_cache::Bucket bucket{b.at("start").get<std::int64_t>(),
                                             b.at("end").get<std::int64_t>(),
                                             b.at("count").get<std::int64_t>(),
                                             {}};
        if (b.contains("topic"))
            for (const auto& t : b["topic"]) bucket.topic.push_back(t.get<std::string>());
        out.push_back(std::move(bucket));
    }
    return out;
}

// The database keeps client and message times in milliseconds; the counters keep the
// engine's seconds.
std::int64_t seconds_of_ms(const ordered_json& entry) {
    return entry.at("time").get<std::int64_t>() / 1000;
}

// Installs the 30-minute dashboard `d` into the counters (the metric dashboard's first fill).
void install(live::dashboard_cache::DashboardCounters& c, const ordered_json& d) {
    c.install_received(buckets_of(d.at("received_message_count")));
    c.install_sent(buckets_of(d.at("sent_message_count")));
    c.set_active_connect(d.at("connected_device_count").get<std::int64_t>());
    for (const auto& e : d.at("connected_devices"))
        c.append_connected({e.at("device"), e.at("ip"), seconds_of_ms(e)});
    for (const auto& e : d.at("disconnected_devices"))
        c.append_disconnected({e.at("device"), e.at("ip"), seconds_of_ms(e)});
    for (const auto& e : d.at("error_log"))
        c.append_error({e.at("device"), e.at("detail"), e.at("ip"), e.at("time")});
    for (const auto& e : d.at("received_messages"))
        c.append_received(
            {e.at("device"), e.at("topic"), e.at("message").get<std::string>(), seconds_of_ms(e)});
}

// The metric dashboard: the live counters, with the topic and subscription counts of the
// database. Within the first 1800 seconds of the process (cluster mode off) the first call
// fills the counters from the 30-minute dashboard, so that a restart does not show an empty
// half hour. A fill whose query failed installs nothing and leaves the fill to a later call.
Answer metric(const DataServices& s, const Request&) {
    base::logger_p->info("API:/zizoz/api/v1/metric_dashboard/.");
    if (!s.counters) throw std::runtime_error("No dashboard counters");
    auto& c = *s.counters;
    auto& q = queries_of(s);
    std::optional<ordered_json> counts;
    if (!s.clustering_enabled && !c.broker_dashboard() &&
        base::epoch_s() - c.Broker_time() <= 1800) {
        base::logger_p->debug("Collecting data");
        auto d = base::parse_json<ordered_json>(q.get_last_30_min_dashboard());
        if (d.value("status", "") == "Success") {
            if (c.claim_fill()) install(c, d);
            counts = std::move(d);
        } else {
            base::logger_p->info("The 30-minute dashboard failed; the counters stay as they are");
        }
    }
    // The disconnected count is the device list's: the clients the database has as not
    // connected, taken once; the callbacks keep it from then on.
    if (!s.clustering_enabled && !c.disconnected_filled())
        if (auto ids = q.disconnected_client_ids(); ids && c.claim_disconnected_fill())
            c.set_disconnected(std::move(*ids));
    if (!counts) counts = base::parse_json<ordered_json>(q.metric_dashboard());
    if (!counts->contains("topic_all") || !counts->contains("active_sub"))
        throw std::runtime_error("The back end gives no topic and subscription counts");
    const ordered_json answer{{"status", "Success"},
                              {"connected_device_count", c.active_connect()},
                              {"disconnected_device_count", c.deactive_connect()},
                              {"total_msg", c.received_total() + c.sent_total()},
                              {"topic_all", counts->at("topic_all")},
                              {"active_sub", counts->at("active_sub")},
                              // Never lowered: the page's chart takes the messages of an
                              // interval as the difference of two samples.
                              {"received_since_start", c.received_since_start()},
                              {"sent_since_start", c.sent_since_start()}};
    std::string text = dump(answer);
    base::logger_p->info("Returning: {}", text);
    return Answer::json(std::move(text));
}

}  // namespace

void add_dashboard_handlers(HandlerSet& set, const Services& services) {
    add_guarded(set, services, "getDashboard", Answer::empty(),
                [](const DataServices& s, const Request&) {
                    return Answer::json(queries_of(s).get_dashboard());
                });
    add_guarded(set, services, "getDashboard_", Answer::empty(), last_30_min);
    add_guarded(set, services, "getDashboard_metric", Answer::empty(), metric);
}

}  // namespace console::data

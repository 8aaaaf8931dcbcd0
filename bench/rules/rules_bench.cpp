// Rule engine benchmark: time of the checks per received message with 0, 100 and 10,000
// rules (1 to 50 of them under the keys of the message), the load of 10,000 rules (from rows,
// and read from an SQLite rule_table through the Store), check latency while loads run back
// to back, and the job scheduler's poll with tens of thousands of timer jobs.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/job_scheduler.h"
#include "datastore/schema.h"
#include "datastore/store.h"
#include "rule_rows.h"
#include "rules/rule_engine.h"
#include "rules/rule_service.h"

namespace {

using Clock = std::chrono::steady_clock;
using rule_rows::rule;

// `total` rules, `hot` of them on the topic "hot" (every client; numeric and text mixed),
// the rest on other topics and clients.
std::vector<rules::RuleRow> make_rows(int total, int hot) {
    std::vector<rules::RuleRow> rows;
    // The type is chosen by i / 2 cycling through each array: row 0 takes numeric_types[0] and row
    // 2 takes numeric_types[1], while row 1 takes text_types[0] and row 3 takes text_types[1].
    static const int numeric_types[] = {3, 5, 6, 73, 74};
    static const int text_types[] = {3, 4, 71, 72};
    for (int i = 0; i < total; ++i) {
        // The first `hot` rows share the topic "hot"; every other row uses its own target "out/i"
        // as its topic, so it sits under a key of its own.
        const bool is_hot = i < hot;
        std::string topic = "hot", target = "out/";
        target += std::to_string(i);
        if (!is_hot) topic = target;
        // Even rows get the condition value i % 40 (0 to 39), and odd rows get "v" plus i % 7; for
        // example, row 5 gets "v5".
        if (i % 2 == 0)
            rows.push_back(
                rule(i, numeric_types[i / 2 % 5], "", topic, std::to_string(i % 40), target, "r"));
        else
            rows.push_back(rule(i, text_types[i / 2 % 4], "", topic,
                                std::string(1, 'v') += std::to_string(i % 7), target, "r"));
    }
    return rows;
}

// Each round runs both the dynamic and the static check, so the result is nanoseconds for the pair
// on one message.
double ns_per_check(const rules::RuleTables& t, const std::string& payload, int rounds) {
    std::size_t sink = 0;
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        sink += t.check_dynamic_rule("dev", "hot", payload).size();
        sink += t.check_static_rule("dev", "hot", payload).size();
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    // The result sizes are summed and tested so that every check's result is consumed.
    if (sink == 1) std::puts("");
    return ns / rounds;
}

struct Latency {
    double p50, p99, max;
};
// Each check is timed alone in microseconds and the times are sorted; with n = 200000, p50 is
// index 100000 and p99 is index 198000. n must be positive.
Latency latencies(rules::RuleEngine& e, int n) {
    std::vector<double> us;
    us.reserve(n);
    for (int i = 0; i < n; ++i) {
        const auto s = Clock::now();
        // The payloads cycle from "0" to "39", the range of the even rows' condition values.
        auto hits = e.check_rules("dev", "hot", std::to_string(i % 40));
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
    }
    std::sort(us.begin(), us.end());
    return {us[n / 2], us[n * 99 / 100], us.back()};
}

}  // namespace

int main() {
    std::puts("== checks per message (dynamic + static), ns");
    std::puts("rules total | under the message's keys | numeric payload | text payload");
    for (int total : {0, 100, 10000})
        for (int hot : {1, 10, 50}) {
            // With total 0, hot is clamped to 0 in every case, so only one row is printed.
            if (total == 0 && hot != 1) continue;
            const auto t =
                rules::build_rules(make_rows(total, std::min(hot, total)), {{2025, 3, 5}, 2})
                    .tables;
            // "17" equals the condition value of even rows where i % 40 == 17, and "v3" equals
            // that of odd rows where i % 7 == 3.
            std::printf("%11d | %24d | %15.0f | %12.0f\n", total, std::min(hot, total),
                        ns_per_check(t, "17", 200000), ns_per_check(t, "v3", 200000));
        }

    std::puts("\n== load of 10,000 rules");
    const auto rows = make_rows(10000, 50);
    {
        const auto s = Clock::now();
        auto loaded = rules::build_rules(rows, {{2025, 3, 5}, 2});
        std::printf("from rows (parse JSON, build tables): %.1f ms, %zu rules\n",
                    std::chrono::duration<double, std::milli>(Clock::now() - s).count(),
                    loaded.tables.rule_count);
    }
    // The process id in the name keeps concurrent runs apart; the directory is removed once the
    // store's scope ends.
    const auto dir =
        std::filesystem::temp_directory_path() / ("rules_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        auto store = datastore::Store::sqlite((dir / "b.db").string(), "b.db");
        {
            auto c = store->lease();
            c->execute(datastore::schema::create_table(datastore::db::Dialect::sqlite,
                                                       datastore::schema::Table::rule_table));
            // All 10,000 inserts go into one transaction, committed below, before autocommit is
            // restored.
            c->set_autocommit(false);
            for (const auto& r : rows)
                c->execute(
                    "INSERT INTO rule_table (rcondition, action, rule_type) VALUES (?, ?, ?)",
                    {r.rcondition, r.action, static_cast<int>(r.rule_type)});
            c->commit();
            c->set_autocommit(true);
        }
        // The scheduler is declared before the engine, so it outlives the engine that keeps its
        // address.
        base::JobScheduler scheduler;
        auto options = rules::store_options(store, false);
        options.scheduler = &scheduler;
        rules::RuleEngine engine(std::move(options));
        const auto s = Clock::now();
        engine.initial_update();
        std::printf("initial_update from SQLite rule_table: %.1f ms\n",
                    std::chrono::duration<double, std::milli>(Clock::now() - s).count());

        std::puts("\n== check latency, 10,000 rules (50 under the keys), us");
        const Latency quiet = latencies(engine, 200000);
        std::printf("no load running      p50 %.2f  p99 %.2f  max %.1f\n", quiet.p50, quiet.p99,
                    quiet.max);
        std::atomic<bool> stop{false};
        std::atomic<int> loads{0};
        // Loads run back to back on a second thread while this thread times its checks against the
        // same engine.
        std::thread reload([&] {
            while (!stop) {
                engine.initial_update();
                ++loads;
            }
        });
        const Latency busy = latencies(engine, 200000);
        // Stop is set only after the busy measurement, and the join comes before `loads` is
        // printed, so every completed load is counted.
        stop = true;
        reload.join();
        std::printf("loads back to back   p50 %.2f  p99 %.2f  max %.1f  (%d loads meanwhile)\n",
                    busy.p50, busy.p99, busy.max, loads.load());
    }
    std::filesystem::remove_all(dir);

    std::puts("\n== job scheduler poll with timer jobs (\"*\"/\"*\" rules: 288 jobs each)");
    for (int n : {1, 100, 1000}) {
        base::JobScheduler scheduler;
        std::vector<base::JobScheduler::DailyJob> jobs;
        // Each of the n rules adds all the times distribute_times returns; at 288 per rule, n =
        // 1000 makes 288,000 jobs.
        for (int r = 0; r < n; ++r)
            for (const auto& t : rules::distribute_times("*", "*")) jobs.push_back({t, [] {}});
        scheduler.replace_tagged("clear", std::move(jobs));
        const int polls = 10000;
        const auto s = Clock::now();
        // The polls run right after scheduling, and the total is divided by `polls` to give the
        // figure per poll.
        for (int i = 0; i < polls; ++i) scheduler.run_pending();
        std::printf("%7zu jobs: %.2f us per poll with nothing due\n", scheduler.size(),
                    std::chrono::duration<double, std::micro>(Clock::now() - s).count() / polls);
    }
}

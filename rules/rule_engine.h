#pragma once
// The rule engine (`rule_engine`): the rule tables loaded from `rule_table`, the checks run
// on every message a client publishes, the timer rules' daily jobs, the daily reload, the
// scheduler thread and the `custom_scheduler` extension's jobs.
//
// Loads (initial_update) run one at a time (the load lock). Each reads every row, builds new
// tables and timer jobs apart, and then puts both in place in one step under the rule-table
// lock: the timer jobs tagged "clear" in the job scheduler are replaced by the new ones in
// the same step. A check takes the tables in place when it begins and works on them alone,
// so it never waits for a load and never sees a mix of old and new rules.
//
// A row that cannot be used is logged at ERROR with its rule id and skipped; every other row
// still loads. Refused: a condition or action that is not a JSON object; a key its type reads
// that is missing or not a string; a numeric rule (types 5, 6, 10, 11, 73, 74, 83, 84) whose
// value is not a number; a timer rule whose dates, weekdays or times do not read. A failure
// to reach the database or to read the rows leaves the tables and timer jobs in place and
// reaches the caller.
//
// With persistence off the engine has no row source: no database is opened, loads and the
// daily reload do nothing, and no rule runs.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/job_scheduler.h"
#include "bridge/callbacks.h"
#include "datastore/db.h"
#include "rules/device_queries.h"
#include "rules/rule_tables.h"
#include "rules/timer_rules.h"

namespace commands {
class ConsoleCommands;
}

namespace rules {

// The tag of the timer rules' jobs in the job scheduler.
inline constexpr char timer_tag[] = "clear";

// One row of rule_table.
struct RuleRow {
    std::int64_t rule_id = 0;
    std::string rcondition;
    std::string action;
    std::int64_t rule_type = 0;
};

// Every row of rule_table, in the back end's own order.
std::vector<RuleRow> read_rule_rows(datastore::db::Connection& connection);

// The tables and timer jobs of a set of rows, decided for `today`. Refused rows are logged.
struct LoadedRules {
    RuleTables tables;
    std::vector<std::pair<std::string, TimerTarget>> timer_jobs;  // (HH:MM, target)
    std::vector<std::int64_t> refused;                            // rule ids
};
LoadedRules build_rules(const std::vector<RuleRow>& rows, const Day& today);

class RuleEngine : public bridge::RuleChecks {
public:
    using RowSource = std::function<std::vector<RuleRow>()>;
    // The publish to one client (private_publish_HttpHandler_call): username, client id,
    // topic, message, qos, retain, packet id, dup.
    using TimerPublish =
        std::function<void(const std::string&, const std::string&, const std::string&,
                           const std::string&, int, int, int, int)>;
    struct Options {
        base::JobScheduler* scheduler = nullptr;  // the process's one by default
        RowSource rows;                           // empty: persistence off
        std::shared_ptr<DeviceQueries> devices;
        // In cluster mode this node's broker_ip: a timer job runs only for a target whose
        // stored row holds it. Empty outside cluster mode.
        std::optional<std::string> this_node;
    };
    explicit RuleEngine(Options options);
    ~RuleEngine() override;

    // Adds the daily reload (next_day_run at 00:01, untagged: no load removes it).
    void add_daily_reload();

    void initial_update();
    void next_day_run() { initial_update(); }
    // Removes every timer job.
    void drop_job();

    void setbrokerobject(commands::ConsoleCommands* broker);
    void setbrokerobject(TimerPublish publish);

    // The body of a timer job: the target looked up among the connected clients; when it is
    // connected (at this node), the message published with the QoS of its subscription to
    // exactly this topic (0 without one). A failure is logged. The packet id advances in
    // every case.
    void schedule_publish(const TimerTarget& target);
    TimerPacketIds& timer_pktid() { return timer_pktid_; }

    std::shared_ptr<const RuleTables> tables() const;

    // The condition and static rules' replies, both from the tables as they stand at the call.
    // The payload text is asked for only when a rule is kept for the client or the topic.
    bridge::RuleHits check_rules(const std::string& clientid, const std::string& topic,
                                 const base::Payload& payload) override;

private:
    base::JobScheduler& scheduler_;
    RowSource rows_;
    std::shared_ptr<DeviceQueries> devices_;
    std::optional<std::string> this_node_;

    std::mutex load_mutex_;
    mutable std::mutex table_mutex_;
    std::shared_ptr<const RuleTables> tables_;

    std::mutex publish_mutex_;
    TimerPublish publish_;
    TimerPacketIds timer_pktid_;
};

// The scheduler thread's body: runs the due jobs of `scheduler`, then sleeps a second; until
// `stop` (when given) is set. A failing job is logged by the scheduler.
void run_scheduler(base::JobScheduler& scheduler, const std::atomic<bool>* stop = nullptr);

// The jobs of the custom_scheduler extension, added untagged to `scheduler`. A missing file
// or a failing custom_schedules is logged and adds nothing; an item that cannot be used is
// logged and skipped, and the items after it are still added.
void add_custom_schedule_jobs(base::JobScheduler& scheduler);

}  // namespace rules

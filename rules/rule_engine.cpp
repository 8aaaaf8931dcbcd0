/*
 * Turns the stored rule rows into lookup tables and daily timer jobs, and answers the per-message
 * rule checks. add_rule parses each row's condition and action JSON and either fills RuleTables
 * or, for type 50, adds one timer job per time; a row that throws is skipped on load, and the same
 * throw becomes the refusal text of rule_refusal. RuleEngine keeps the current tables as a
 * shared_ptr swapped under table_mutex_, so check_rules works on a snapshot while initial_update
 * builds the next set. Timer jobs find the client among the active devices and publish through the
 * callback set by setbrokerobject.
 */
#include "rules/rule_engine.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/json_read.h"
#include "base/logging.h"
#include "commands/console_commands.h"
#include "exthost/extension_host.h"
#include "rules/rule_check.h"
#include "rules/rule_number.h"

namespace rules {
namespace {

using json = nlohmann::json;

// Text that does not parse comes back discarded; both that and valid non-object JSON, such as an
// array, throw invalid_argument, with `what` naming the part.
json object_of(const std::string& text, const char* what) {
    json j = base::parse_json<json>(text, false);
    if (j.is_discarded() || !j.is_object())
        throw std::invalid_argument(std::string(what) + " is not a JSON object");
    return j;
}

// A missing key and a non-string value throw different messages, e.g. "condition has no 'topic'";
// these messages become the refusal or log text.
std::string text_of(const json& object, const char* key, const char* what) {
    auto it = object.find(key);
    if (it == object.end())
        throw std::invalid_argument(std::string(what) + " has no '" + key + "'");
    if (!it->is_string())
        throw std::invalid_argument(std::string("'") + key + "' of the " + what +
                                    " is not a string");
    return it->get<std::string>();
}

// Only these types read "publisher" into their key; for every other type the key's publisher is
// empty.
bool watches_one_client(std::int64_t type) {
    return type == 1 || type == 2 || (type >= 8 && type <= 11) || (type >= 81 && type <= 84);
}

void add_timer_job(const json& condition, const json& action, const Day& today, LoadedRules& out) {
    const std::string publisher = text_of(condition, "publisher", "condition");
    const std::string topic = text_of(condition, "topic", "condition");
    const std::string msg = text_of(condition, "msg", "condition");
    const std::string hour = text_of(condition, "hour", "condition");
    const std::string minute = text_of(condition, "minute", "condition");
    const std::string start_date = text_of(condition, "start_date", "condition");
    const std::string end_date = text_of(condition, "end_date", "condition");
    const std::string day_of_week = text_of(condition, "day_of_week", "condition");
    const std::string username = text_of(action, "username", "action");
    // The times are read whatever the day, so that a rule that cannot run is said at once.
    const std::vector<std::string> times = distribute_times(hour, minute);
    // A rule that does not run today adds no job but counts as loaded; the daily reload reads it
    // again.
    if (!runs_on(start_date, end_date, day_of_week, today)) return;
    for (const std::string& t : times)
        out.timer_jobs.push_back({t, TimerTarget{publisher, topic, msg, username}});
}

// Every key is read before anything is added, so a row that throws leaves the tables unchanged.
// Types below 3 leave value empty. Types 3/8 and 71/81 choose numeric or text comparison by
// whether the value parses as a number. Each type that passes `reply` has a twin passing nullopt,
// such as 1 and 2, or 3 and 71.
void add_rule(const RuleRow& row, const Day& today, LoadedRules& out) {
    const json condition = object_of(row.rcondition, "condition");
    const json action = object_of(row.action, "action");
    const std::int64_t type = row.rule_type;
    if (type == 50) {
        add_timer_job(condition, action, today, out);
        return;
    }
    const std::string publisher =
        watches_one_client(type) ? text_of(condition, "publisher", "condition") : std::string();
    const std::string value = type >= 3 ? text_of(condition, "publishedmsg", "condition") : "";
    const std::string topic = text_of(condition, "publishedtopic", "condition");
    const std::string target = text_of(action, "forwardingtopic", "action");
    const std::string reply = text_of(action, "forwardingmsg", "action");
    const RuleKey key{publisher, topic};
    const bool number = parse_number(value).has_value();
    using T = RuleTables::TextTest;
    RuleTables& t = out.tables;
    switch (type) {
        case 1:
            t.add_static(key, target, reply);
            break;
        case 2:
            t.add_static(key, target, std::nullopt);
            break;
        case 3:
        case 8:
            if (number)
                t.add_numeric(key, value, '=', target, reply);
            else
                t.add_text(key, value, T::equal, target, reply);
            break;
        case 4:
        case 9:
            t.add_text(key, value, T::differ, target, reply);
            break;
        case 5:
        case 10:
            t.add_numeric(key, value, '<', target, reply);
            break;
        case 6:
        case 11:
            t.add_numeric(key, value, '>', target, reply);
            break;
        case 71:
        case 81:
            if (number)
                t.add_numeric(key, value, '=', target, std::nullopt);
            else
                t.add_text(key, value, T::equal, target, std::nullopt);
            break;
        case 72:
        case 82:
            t.add_text(key, value, T::differ, target, std::nullopt);
            break;
        case 73:
        case 83:
            t.add_numeric(key, value, '<', target, std::nullopt);
            break;
        case 74:
        case 84:
            t.add_numeric(key, value, '>', target, std::nullopt);
            break;
        // An unknown type is only logged; it throws nothing and so never reaches
        // LoadedRules::refused.
        default:
            base::logger_p->warn("Rule {} of type {} ignored: no such rule type", row.rule_id,
                                 type);
            break;
    }
}

}  // namespace

// A NULL rule_type becomes 0, which add_rule logs as an unknown type.
std::vector<RuleRow> read_rule_rows(datastore::db::Connection& connection) {
    std::vector<RuleRow> rows;
    for (const datastore::db::Row& r :
         connection.query("SELECT rule_id, rcondition, action, rule_type FROM rule_table").rows)
        rows.push_back({r.integer(0), r.text(1), r.text(2), r.is_null(3) ? 0 : r.integer(3)});
    return rows;
}

// from_chars takes neither spaces nor a '+' sign, and p != end refuses trailing text, so "12a", "
// 5" and "" are refused, while "050" reads as 50. The trial load uses today's date only to choose
// timer jobs; a timer rule whose dates or weekdays exclude today still passes, since only
// exceptions refuse.
std::optional<std::string> rule_refusal(const std::string& condition, const std::string& action,
                                        const std::string& rule_type) {
    std::int64_t type = 0;
    const char* end = rule_type.data() + rule_type.size();
    auto [p, ec] = std::from_chars(rule_type.data(), end, type);
    if (rule_type.empty() || ec != std::errc{} || p != end)
        return "the rule type is not a whole number";
    // The types add_rule knows (the load ignores any other with a warning).
    static constexpr std::int64_t known[] = {1,  2,  3,  4,  5,  6,  8,  9,  10, 11,
                                             50, 71, 72, 73, 74, 81, 82, 83, 84};
    if (std::find(std::begin(known), std::end(known), type) == std::end(known))
        return "no such rule type " + std::to_string(type);
    try {
        LoadedRules scratch;
        add_rule(RuleRow{0, condition, action, type}, day_of(base::clock_now()), scratch);
    } catch (const std::exception& e) {
        return e.what();
    }
    return std::nullopt;
}

// One bad row does not stop the load: its id goes to refused and the next row is tried.
LoadedRules build_rules(const std::vector<RuleRow>& rows, const Day& today) {
    LoadedRules out;
    for (const RuleRow& row : rows) {
        try {
            add_rule(row, today, out);
        } catch (const std::exception& e) {
            LOGP_ERROR("Rule {} skipped: {}", row.rule_id, e.what());
            out.refused.push_back(row.rule_id);
        }
    }
    return out;
}

// The tables start empty, so check_rules can run before the first initial_update.
RuleEngine::RuleEngine(Options o)
    : scheduler_(o.scheduler ? *o.scheduler : base::job_scheduler()),
      rows_(std::move(o.rows)),
      devices_(std::move(o.devices)),
      this_node_(std::move(o.this_node)),
      tables_(std::make_shared<const RuleTables>()) {}

RuleEngine::~RuleEngine() = default;

// The job captures this and runs next_day_run on this engine at 00:01 every day.
void RuleEngine::add_daily_reload() {
    scheduler_.daily_at("00:01", [this] { next_day_run(); });
}

// load_mutex_ lets only one load run at a time. Without a row source the previous tables and jobs
// stay. The new timer jobs and tables are installed together under table_mutex_, so tables() never
// sees one without the other. Each job holds its own moved TimerTarget.
void RuleEngine::initial_update() {
    std::lock_guard load(load_mutex_);
    if (!rows_) return;
    const std::vector<RuleRow> rows = rows_();
    LoadedRules loaded = build_rules(rows, day_of(base::clock_now()));
    std::vector<base::JobScheduler::DailyJob> jobs;
    jobs.reserve(loaded.timer_jobs.size());
    for (auto& [at, target] : loaded.timer_jobs)
        jobs.push_back({at, [this, target = std::move(target)] { schedule_publish(target); }});
    auto tables = std::make_shared<const RuleTables>(std::move(loaded.tables));
    base::logger_p->debug("Rules loaded: {} rules, {} timer jobs, {} rows skipped",
                          tables->rule_count, jobs.size(), loaded.refused.size());
    {
        std::lock_guard swap(table_mutex_);
        scheduler_.replace_tagged(timer_tag, std::move(jobs));
        tables_.swap(tables);
    }
    // The old tables are freed here, on the loading thread, once the checks that began on
    // them have ended (they are short): never under the lock, and never by the last check on
    // an engine callback thread.
    while (tables.use_count() > 1) std::this_thread::yield();
}

// Clears the tagged timer jobs only; the rule tables stay in place.
void RuleEngine::drop_job() {
    scheduler_.clear(timer_tag);
}

void RuleEngine::setbrokerobject(commands::ConsoleCommands* broker) {
    // A null broker stores an empty callback, so later timer jobs log that there is no broker
    // object instead of publishing.
    if (!broker) return setbrokerobject(TimerPublish{});
    setbrokerobject([broker](const std::string& username, const std::string& client,
                             const std::string& topic, const std::string& message, int qos,
                             int retain, int packetid, int dup) {
        broker->private_publish_HttpHandler_call(username, client, topic, message, qos, retain,
                                                 packetid, dup);
    });
}

// schedule_publish copies this callback under the same mutex and calls the copy outside it, so
// replacing the callback never waits on a publish in progress.
void RuleEngine::setbrokerobject(TimerPublish publish) {
    std::lock_guard lock(publish_mutex_);
    publish_ = std::move(publish);
}

void RuleEngine::schedule_publish(const TimerTarget& target) {
    // The packet id is taken before any check, so a run that returns early still uses one.
    const int packetid = timer_pktid_.take();
    try {
        if (!devices_) throw std::runtime_error("no device lookup for timer rules");
        std::optional<DeviceEntry> found;
        // Reads pages of 10 until the client appears, a page is empty or the last page is read.
        // With page 3, offsets 0 and 10 continue and offset 20 stops, since 20 / 10 + 1 = 3. When
        // the id appears more than once on a page, the last entry wins.
        for (int offset = 0;; offset += 10) {
            const DeviceList list = devices_->get_device_list("act", std::nullopt, offset);
            for (const DeviceEntry& d : list.devices)
                if (d.client_id == target.client) found = d;
            if (found || list.devices.empty() || offset / 10 + 1 >= list.page) break;
        }
        if (!found) return;
        // When this_node_ is set, a client connected to another node is left to that node's own
        // timer job.
        if (this_node_ && found->broker_ip != *this_node_) return;
        int qos = devices_->getqos(target.client, target.topic);
        // A QoS outside 0..2 is published as 0, and retain and dup are always 0.
        if (qos < 0 || qos > 2) qos = 0;
        TimerPublish publish;
        {
            std::lock_guard lock(publish_mutex_);
            publish = publish_;
        }
        if (!publish)
            throw std::runtime_error("timer rule for " + target.client +
                                     ": no broker object to publish with");
        publish(target.username, target.client, target.topic, target.message, qos, 0, packetid, 0);
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
    }
}

// Copies the pointer under the lock, so the caller keeps its snapshot alive even if initial_update
// swaps in new tables.
std::shared_ptr<const RuleTables> RuleEngine::tables() const {
    std::lock_guard lock(table_mutex_);
    return tables_;
}

bridge::RuleHits RuleEngine::check_rules(const std::string& clientid, const std::string& topic,
                                         const base::Payload& payload) {
    const std::shared_ptr<const RuleTables> t = tables();
    // any_rule_for filters first, so messages without a rule never read the payload text. The
    // results go into RuleHits in the order dynamic, then static.
    if (!t->any_rule_for(clientid, topic)) return {};
    const std::string& text = payload.text();
    return {t->check_dynamic_rule(clientid, topic, text),
            t->check_static_rule(clientid, topic, text)};
}

// A null stop runs forever. A stop request takes effect after the current run and the one-second
// sleep, and an exception from a job is logged without ending the loop.
void run_scheduler(base::JobScheduler& scheduler, const std::atomic<bool>* stop) {
    while (!stop || !stop->load()) {
        try {
            scheduler.run_pending();
        } catch (const std::exception& e) {
            LOGP_ERROR("{}", e.what());
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

// A failed read adds no jobs, and a disabled schedule adds none silently. Otherwise each job is
// added on its own, so one failure skips only that job; the reasons for entries already skipped
// are logged after the jobs are added.
void add_custom_schedule_jobs(base::JobScheduler& scheduler) {
    auto schedules = exthost::get_custom_schedules();
    if (!schedules.ok()) {
        LOGP_ERROR("No Custom Schedule Job added: {}", schedules.error());
        return;
    }
    if (!schedules->enabled) return;
    for (const auto& job : schedules->jobs) {
        try {
            exthost::add_to_scheduler(scheduler, job);
            base::logger_p->info("Added Custom Schedule Job: {}", job.description);
        } catch (const std::exception& e) {
            LOGP_ERROR("Custom Schedule Job {} skipped: {}", job.description, e.what());
        }
    }
    for (const std::string& why : schedules->skipped)
        LOGP_ERROR("Custom Schedule Job skipped: {}", why);
}

}  // namespace rules

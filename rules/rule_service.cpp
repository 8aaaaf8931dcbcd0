/*
 * Builds the process's one rule engine on the data store. store_options turns the store into a row
 * source and device lookups, load_rule_engine owns the engine in g_engine and wires the reload,
 * the thread and the bridge, and rule_engine returns that pointer.
 */
#include "rules/rule_service.h"

#include <memory>
#include <mutex>
#include <stdexcept>

#include "base/logging.h"
#include "base/process_threads.h"
#include "base/settings.h"
#include "console_queries/queries.h"
#include "datastore/datastore.h"

namespace rules {
namespace {

std::unique_ptr<RuleEngine> g_engine;

}  // namespace

WithConnection with_store(std::shared_ptr<datastore::Store> store) {
    return [store = std::move(store)](const std::function<void(datastore::db::Connection&)>& use) {
        datastore::Lease lease = store->lease();
        use(*lease);
    };
}

RuleEngine::Options store_options(std::shared_ptr<datastore::Store> store,
                                  bool clustering_enabled) {
    RuleEngine::Options o;
    if (store) {
        o.devices = std::make_shared<ConsoleDevices>(console_queries::make_queries(store));
        WithConnection with = with_store(std::move(store));
        // The lambda keeps its own copy of `with`, and so of the store, for as long as the engine
        // holds the row source.
        o.rows = [with] {
            std::vector<RuleRow> rows;
            with([&](datastore::db::Connection& c) { rows = read_rule_rows(c); });
            return rows;
        };
    }
    if (clustering_enabled) o.this_node = base::globalvar::settings().broker_node_ip;
    return o;
}

RuleEngine* load_rule_engine(std::shared_ptr<datastore::Store> store, bool clustering_enabled) {
    try {
        g_engine =
            std::make_unique<RuleEngine>(store_options(std::move(store), clustering_enabled));
        g_engine->add_daily_reload();
        // No stop flag is passed, so this thread has no end of its own.
        base::process_threads().start("daemon", [] { run_scheduler(base::job_scheduler()); });
        // Engine callbacks ask for hits only with persistence on; the checks are the engine's.
        bridge::set_rule_checks(std::shared_ptr<bridge::RuleChecks>(g_engine.get(), [](auto*) {}));
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
    }
    // After a failure this is nullptr when building the engine threw on the first call, but the
    // new engine when a later step threw.
    return g_engine.get();
}

RuleEngine* rule_engine() {
    return g_engine.get();
}

}  // namespace rules

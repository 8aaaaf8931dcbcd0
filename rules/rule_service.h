#pragma once
// The rule engine of the process, as the start-up loads it (start step 5, with or without
// persistence), and how it reaches the database.
//
// load_rule_engine(): binds the device lookups, creates the empty tables, adds the daily
// reload at 00:01, starts the scheduler thread "daemon" among the process's threads and
// installs the checks in the bridge. A failure is logged at ERROR and the steps after it are
// not done. Called once.

#include <functional>
#include <memory>

#include "datastore/db.h"
#include "datastore/store.h"
#include "rules/rule_engine.h"

namespace rules {

// Runs its argument with a connection of the configured back end.
using WithConnection = std::function<void(const std::function<void(datastore::db::Connection&)>&)>;

// How the rule engine reaches the database: `use` runs on a connection the store lends
// (datastore/store.h), given back also when `use` throws. Throws when none can be had.
WithConnection with_store(std::shared_ptr<datastore::Store> store);

// The engine's options on `store` (rows of rule_table through it, and the device lookups of
// the console queries on it; none when `store` is empty) and, in cluster mode, this node's
// broker_ip.
RuleEngine::Options store_options(std::shared_ptr<datastore::Store> store, bool clustering_enabled);

// `store` is the process's Store, empty with persistence off (the engine then opens nothing
// and loads nothing).
RuleEngine* load_rule_engine(std::shared_ptr<datastore::Store> store, bool clustering_enabled);
// The engine load_rule_engine made; nullptr before.
RuleEngine* rule_engine();

}  // namespace rules

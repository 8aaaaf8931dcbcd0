// Binding the console queries of the configured back end, after the datastore set-up.
#include "base/logging.h"
#include "base/settings.h"
#include "datastore/datastore.h"
#include "live/dashboard_cache.h"
#include "queries.h"

namespace console_queries {

std::unique_ptr<Queries> bind_configured() {
    Options options;
    options.range_time = dashboard_cache::counters().range_time();
    options.web_authentication = globalvar::settings().web_authentication;
    dashboard_cache::start_threads();
    namespace cfg = BrokerDBconfig;
    const std::string& kind = cfg::dbserver;
    if (kind == cfg::SQLITE) return ui_sqlite(cfg::dbloc, options);
    if (kind == cfg::MYSQL && cfg::dbpool) return ui_mysql(cfg::dbpool, cfg::dbname, options);
    if (kind == cfg::POSTGRES && cfg::dbpool) return ui_psql(cfg::dbpool, options);
    if (kind == cfg::MSSQL && cfg::cnxn && cfg::cnxn_lock)
        return ui_mssql(cfg::cnxn, cfg::cnxn_lock, cfg::dbname, db::Dialect::mssql, options);
    LOGP_ERROR("No console queries for the back end {}", kind);
    return nullptr;
}

}  // namespace console_queries

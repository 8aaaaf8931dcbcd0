// Choosing the console queries of the store's back end, and binding them at start.
#include "base/logging.h"
#include "base/settings.h"
#include "console_queries/backend.h"
#include "console_queries/queries.h"
#include "datastore/datastore.h"
#include "live/dashboard_cache.h"

namespace console_queries {

namespace {

// Over-long values must be refused, not cut: that takes a strict sql_mode, the server's
// default. Say so when the server runs without it.
void warn_without_strict_mode(datastore::Store& store) {
    // Failures to lease a connection or to read the mode are only logged, so make_queries still
    // goes on to bind the MySQL variant.
    try {
        datastore::Lease c = store.lease();
        auto r = c->query("SELECT @@SESSION.sql_mode");
        // A server that answers no row counts as an empty mode, which holds neither strict flag
        // and so draws the warning.
        const std::string mode = r.rows.empty() ? "" : r.rows[0].text(0);
        if (mode.find("STRICT_TRANS_TABLES") == std::string::npos &&
            mode.find("STRICT_ALL_TABLES") == std::string::npos)
            base::logger_p->warn(
                "MySQL server runs without a strict sql_mode ({}): console changes with over-long "
                "values are cut instead of refused",
                mode);
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
    }
}

}  // namespace

std::unique_ptr<Queries> make_queries(std::shared_ptr<datastore::Store> store, Options options) {
    std::unique_ptr<Backend> backend;
    switch (store->kind()) {
        case datastore::Kind::sqlite:
            backend = ui_sqlite();
            break;
        case datastore::Kind::mysql:
            // The strict-mode check runs on a connection leased from the store before the MySQL
            // variant is made.
            warn_without_strict_mode(*store);
            backend = ui_mysql();
            break;
        case datastore::Kind::postgres:
            backend = ui_psql();
            break;
        case datastore::Kind::mssql:
            // The SQL Server variant takes the store's dialect, so the same variant speaks
            // PostgreSQL SQL when the ODBC path runs against it.
            backend = ui_mssql(store->dialect());
            break;
    }
    return std::make_unique<Queries>(std::move(backend), std::move(store), std::move(options));
}

std::unique_ptr<Queries> bind_configured(std::shared_ptr<datastore::Store> store) {
    Options options;
    // The options are gathered and the dashboard cache threads started before the store is
    // checked, so the threads run even when no queries are bound.
    options.range_time = live::dashboard_cache::counters().range_time();
    options.web_authentication = base::globalvar::settings().web_authentication;
    live::dashboard_cache::start_threads();
    // A null store logs the configured server name and answers null, which callers must handle.
    if (!store) {
        LOGP_ERROR("No console queries for the back end {}", datastore::BrokerDBconfig::dbserver);
        return nullptr;
    }
    return make_queries(std::move(store), std::move(options));
}

}  // namespace console_queries

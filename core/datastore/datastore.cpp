// The datastore module: handles, module load and the choice of back end.
#include "datastore/datastore.h"

#include "base/clock.h"
#include "base/console_out.h"
#include "base/logging.h"
#include "base/process_exit.h"
#include "base/settings.h"
#include "datastore/schema_rows.h"
#include "datastore/stored_password.h"

namespace datastore::BrokerDBconfig {

// This starts at "SQLITE" and setup() puts it back to that before the settings are read.
std::string dbserver{"SQLITE"};
std::string dbloc = "../data/quarnvale";
std::string dbname = "quarnvale";
std::string ibc_password;
// This stays 0 until initialize_database runs.
double start_time = 0;

namespace detail {
// Drops the fraction of start_time, so 1234.9 ms gives 1234.
std::int64_t start_ms() {
    return static_cast<std::int64_t>(start_time);
}
}  // namespace detail

// The seconds are whole, so the text always ends in 000; an epoch_s of 12 gives "12000".
std::string to_timestamp() {
    return std::to_string(base::epoch_s() * 1000);
}

std::shared_ptr<datastore::Store> initialize_database() {
    // The start time is taken before the kind is parsed, so it is set even when DB_SERVER names no
    // back end.
    start_time = base::epoch_seconds() * 1000.0;
    dbserver = base::globalvar::settings().db_server;
    datastore::Kind kind;
    try {
        // A text that is none of the four kinds throws UnknownKind; this returns null without
        // setting up anything.
        kind = datastore::parse_kind(dbserver);
    } catch (const datastore::UnknownKind&) {
        LOGP_ERROR("Unknown Database selected. Check your datastore configuration");
        return nullptr;
    }
    switch (kind) {
        case datastore::Kind::sqlite:
            return detail::initialize_sqlite();
        case datastore::Kind::mysql:
            return detail::initialize_mysql();
        case datastore::Kind::postgres:
            return detail::initialize_psql();
        case datastore::Kind::mssql:
            return detail::initialize_mssql();
    }
    // This is reached only by a kind value that none of the four cases match.
    return nullptr;
}

std::shared_ptr<datastore::Store> setup() {
    // The three values are reset on each call, so each back end's set-up begins from the defaults.
    dbserver = "SQLITE";
    dbloc = "../data/quarnvale";
    dbname = "quarnvale";
    const base::globalvar::Settings& conf = base::globalvar::settings();
    try {
        // If making the stored form fails, the error is logged and the clear password is kept.
        ibc_password =
            stored_password::make_for_mqtt(conf.ibc_plain_password, conf.is_password_hashed);
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
        ibc_password = conf.ibc_plain_password;
    }
    // With persistence off nothing is opened: the start-up load reads the default file, read-only,
    // only when it is there.
    if (!conf.persistence_enabled) return datastore::Store::sqlite(dbloc, dbname);
    try {
        return initialize_database();
    } catch (const std::exception& e) {
        LOGP_ERROR("Unable to configure Database. {}", e.what());
        base::print_plain(e.what());
        // A set-up failure that escapes the back end is printed, logged, and ends the process with
        // status 0.
        base::end_process(0);
    }
    return nullptr;
}

}  // namespace datastore::BrokerDBconfig

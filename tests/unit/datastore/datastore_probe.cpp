// Runs the datastore step of the start-up in an installation tree (working directory
// <root>/bin), the same way the Broker's start-up does: loggers, settings, then
// BrokerDBconfig::setup(). Prints what the Store it built holds and ends with status 7 when
// the step returned, so a test can tell it from the step ending the process itself (status 0).
#include <cstdio>
#include <exception>

#include "base/logging.h"
#include "base/process_exit.h"
#include "base/settings.h"
#include "datastore/datastore.h"

int main() {
    try {
        base::setup_loggers();
    } catch (const std::exception& e) {
        std::printf("probe: loggers: %s\n", e.what());
        return 2;
    }
    if (!base::globalvar::read_conf()) {
        std::printf("probe: settings could not be read\n");
        base::end_process(2);
    }
    const auto store = datastore::BrokerDBconfig::setup();
    namespace B = datastore::BrokerDBconfig;
    using datastore::Kind;
    // pool: the store lends pool connections; cnxn: it lends the one SQL Server connection.
    // Both need the set-up to have run (persistence on).
    const bool set_up = store && base::globalvar::settings().persistence_enabled;
    const bool pool = set_up && (store->kind() == Kind::mysql || store->kind() == Kind::postgres);
    const bool cnxn = set_up && store->kind() == Kind::mssql;
    const bool ext =
        store && (store->extension_handle().worker || store->extension_handle().connection);
    std::printf("probe: dbserver=%s dbloc=%s dbname=%s pool=%d cnxn=%d ext=%d\n",
                B::dbserver.c_str(), B::dbloc.c_str(), B::dbname.c_str(), pool ? 1 : 0,
                cnxn ? 1 : 0, ext ? 1 : 0);
    base::end_process(7);
}

// Runs the datastore step of the start-up in an installation tree (working directory
// <root>/bin), the same way the Broker's start-up does: loggers, settings, then
// BrokerDBconfig::setup(). Prints the handles and ends with status 7 when the step
// returned, so a test can tell it from the step ending the process itself (status 0).
#include <cstdio>
#include <exception>

#include "datastore/datastore.h"
#include "base/logging.h"
#include "base/process_exit.h"
#include "base/settings.h"

int main() {
    try {
        setup_loggers();
    } catch (const std::exception& e) {
        std::printf("probe: loggers: %s\n", e.what());
        return 2;
    }
    if (!globalvar::read_conf()) {
        std::printf("probe: settings could not be read\n");
        end_process(2);
    }
    BrokerDBconfig::setup();
    namespace B = BrokerDBconfig;
    std::printf("probe: dbserver=%s dbloc=%s dbname=%s pool=%d cnxn=%d ext=%d\n", B::dbserver.c_str(),
                B::dbloc.c_str(), B::dbname.c_str(), B::dbpool ? 1 : 0, B::cnxn ? 1 : 0,
                (B::extension_db.worker || B::extension_db.connection) ? 1 : 0);
    end_process(7);
}

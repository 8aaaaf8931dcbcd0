// dbupdate_mssql: the SQL Server writer, on the one connection of the process under its lock
// for the length of an operation, the configured database selected (the Store does both). The
// connection runs in autocommit; the writer turns it off for the operation's transaction and
// back on after.
#include "persistence/dbupdate.h"

namespace persistence {
namespace {

class MssqlBackend final : public Backend {
public:
    const char* module_name() const override { return "dbupdate_mssql"; }
    std::string clients_of_down_brokers_sql() const override {
        return "UPDATE c SET c.connect_status = 0 FROM customer_x_clients c JOIN brokers b ON "
               "c.broker_ip = b.broker_ip WHERE c.connect_status = 2 AND c.broker_ip <> ? AND "
               "b.status = 0";
    }
};

}  // namespace

std::unique_ptr<Backend> dbupdate_mssql() {
    return std::make_unique<MssqlBackend>();
}

}  // namespace persistence

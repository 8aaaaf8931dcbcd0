// dbupdate_mysql: the MySQL writer, one pool connection per operation with the configured
// database selected (the Store does both).
#include "persistence/dbupdate.h"

namespace persistence {
namespace {

class MysqlBackend final : public Backend {
public:
    const char* module_name() const override { return "dbupdate_mysql"; }
    std::string clients_of_down_brokers_sql() const override {
        return "UPDATE customer_x_clients c JOIN brokers b ON c.broker_ip = b.broker_ip SET "
               "c.connect_status = 0 WHERE c.connect_status = 2 AND c.broker_ip <> ? AND "
               "b.status = 0";
    }
    bool logs_heartbeat_counts() const override { return true; }
    bool heartbeat_failure_with_place() const override { return true; }
};

}  // namespace

std::unique_ptr<Backend> dbupdate_mysql() {
    return std::make_unique<MysqlBackend>();
}

}  // namespace persistence

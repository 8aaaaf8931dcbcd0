// message_delivery_mssql: the delivery loops on SQL Server. The process has one connection, shared
// under its lock with every other user; each statement takes the lock (and selects the database)
// for itself and lets it go, so a pass never holds it across an engine call.
#include "persistence/message_delivery.h"

namespace persistence {
namespace {

class MssqlDelivery final : public DeliveryBackend {
public:
    const char* module_name() const override { return "message_delivery_mssql"; }
    std::array<const char*, 3> loop_names() const override {
        return {"send_stored_session_messages_mssql", "tracking_sent_messages_mssql",
                "tracking_received_messages_mssql"};
    }
    std::array<void (*)(), 3> loop_bodies() const override {
        return {&send_stored_session_messages_mssql, &tracking_sent_messages_mssql,
                &tracking_received_messages_mssql};
    }
    bool connection_per_pass() const override { return false; }
};

}  // namespace

std::unique_ptr<DeliveryBackend> message_delivery_mssql() {
    return std::make_unique<MssqlDelivery>();
}

void send_stored_session_messages_mssql() {
    detail::run_process_loop(detail::Loop::send);
}
void tracking_sent_messages_mssql() {
    detail::run_process_loop(detail::Loop::sent_tracking);
}
void tracking_received_messages_mssql() {
    detail::run_process_loop(detail::Loop::received_tracking);
}

}  // namespace persistence

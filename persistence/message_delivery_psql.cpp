// message_delivery_psql: the delivery loops on PostgreSQL. A pass takes one connection of the pool,
// which closes it when it is given back at the pass's end; every update commits at once
// (autocommit).
#include "persistence/message_delivery.h"

namespace persistence {
namespace {

class PsqlDelivery final : public DeliveryBackend {
public:
    const char* module_name() const override { return "message_delivery_psql"; }
    std::array<const char*, 3> loop_names() const override {
        return {"send_stored_session_messages_psql", "tracking_sent_messages_psql",
                "tracking_received_messages_psql"};
    }
    std::array<void (*)(), 3> loop_bodies() const override {
        return {&send_stored_session_messages_psql, &tracking_sent_messages_psql,
                &tracking_received_messages_psql};
    }
    bool connection_per_pass() const override { return true; }
};

}  // namespace

std::unique_ptr<DeliveryBackend> message_delivery_psql() {
    return std::make_unique<PsqlDelivery>();
}

void send_stored_session_messages_psql() {
    detail::run_process_loop(detail::Loop::send);
}
void tracking_sent_messages_psql() {
    detail::run_process_loop(detail::Loop::sent_tracking);
}
void tracking_received_messages_psql() {
    detail::run_process_loop(detail::Loop::received_tracking);
}

}  // namespace persistence

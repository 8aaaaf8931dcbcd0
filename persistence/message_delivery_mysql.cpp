// message_delivery_mysql: the delivery loops on MySQL and MariaDB. A pass takes one pool connection
// (the Store selects the database) and gives it back at its end; every update commits at once
// (autocommit).
#include "persistence/message_delivery.h"

namespace persistence {
namespace {

class MysqlDelivery final : public DeliveryBackend {
public:
    const char* module_name() const override { return "message_delivery_mysql"; }
    std::array<const char*, 3> loop_names() const override {
        return {"send_stored_session_messages_mysql", "tracking_sent_messages",
                "tracking_received_messages"};
    }
    std::array<void (*)(), 3> loop_bodies() const override {
        return {&send_stored_session_messages_mysql, &tracking_sent_messages,
                &tracking_received_messages};
    }
    bool connection_per_pass() const override { return true; }
    bool logs_tracking_resends() const override { return true; }
    // InnoDB's statistics lag behind a fast-growing table; the optimizer then starts from the
    // few clients and reads every message row of each.
    std::string_view select_keyword() const override { return "SELECT STRAIGHT_JOIN"; }
};

}  // namespace

std::unique_ptr<DeliveryBackend> message_delivery_mysql() {
    return std::make_unique<MysqlDelivery>();
}

void send_stored_session_messages_mysql() {
    detail::run_process_loop(detail::Loop::send);
}
void tracking_sent_messages() {
    detail::run_process_loop(detail::Loop::sent_tracking);
}
void tracking_received_messages() {
    detail::run_process_loop(detail::Loop::received_tracking);
}

}  // namespace persistence

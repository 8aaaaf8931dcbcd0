// message_delivery_sqlite: the delivery loops on SQLite. Every statement leases the Store's own
// connection on the file (WAL, foreign keys on) and gives it back at once: the event writer shares
// that connection under the Store's lock, and a pass never holds it across an engine call. A
// connection rather than a worker, so that a failed statement is known and ends the pass.
#include "persistence/message_delivery.h"

namespace persistence {
namespace {

class SqliteDelivery final : public DeliveryBackend {
public:
    const char* module_name() const override { return "message_delivery_sqlite"; }
    std::array<const char*, 3> loop_names() const override {
        return {"send_stored_session_messages_sqlite", "tracking_sent_messages_sqlite",
                "tracking_received_messages_sqlite"};
    }
    std::array<void (*)(), 3> loop_bodies() const override {
        return {&send_stored_session_messages_sqlite, &tracking_sent_messages_sqlite,
                &tracking_received_messages_sqlite};
    }
    bool connection_per_pass() const override { return false; }
};

}  // namespace

std::unique_ptr<DeliveryBackend> message_delivery_sqlite() {
    return std::make_unique<SqliteDelivery>();
}

void send_stored_session_messages_sqlite() {
    detail::run_process_loop(detail::Loop::send);
}
void tracking_sent_messages_sqlite() {
    detail::run_process_loop(detail::Loop::sent_tracking);
}
void tracking_received_messages_sqlite() {
    detail::run_process_loop(detail::Loop::received_tracking);
}

}  // namespace persistence

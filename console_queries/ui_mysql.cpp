// ui_mysql: the console queries on MySQL (a pool connection per operation with the configured
// database selected, given back rolled back, so no transaction stays open after a failure).
#include "backend.h"
#include "shared.h"

namespace console_queries {
namespace {

class MysqlBackend final : public Backend {
public:
    const char* module_name() const override { return "ui_mysql"; }
    LogForm log_form(Op op) const override {
        return op == Op::login_change || op == Op::topic_page || op == Op::active_topics ||
                       op == Op::acl || op == Op::acl_devices
                   ? LogForm::positioned
                   : LogForm::plain;
    }
    bool mysql_topic_page() const override { return true; }
    std::string_view published_topics_order() const override { return ""; }
    bool published_topics_one_per_topic() const override { return false; }
    bool newest_messages_before_joins() const override { return true; }
    // The grouped newest times first, then their messages through the topic index: MySQL
    // otherwise walks every message from the devices (3 s at 10^6 messages, 0.4 s so).
    std::string published_topics_from() const override {
        return std::string(" FROM ") + newest_per_topic +
               " STRAIGHT_JOIN received_messages m ON m.topic_id = x.topic_id AND m.timestamp = "
               "x.newest"
               " STRAIGHT_JOIN customer_x_clients c ON m.client_no = c.client_no"
               " STRAIGHT_JOIN topic_details t ON m.topic_id = t.topic_id";
    }
};

}  // namespace

std::unique_ptr<Backend> ui_mysql() {
    return std::make_unique<MysqlBackend>();
}

}  // namespace console_queries

#include "events/event_records.h"
#include "events/extension_queues.h"

#include <cmath>

#include "base/clock.h"

namespace bridge {

const char* record_tag(const EventRecord& record) {
    return std::visit([](const auto& r) -> const char* { return r.tag; }, record);
}

EventQueue& event_queue() {
    static EventQueue queue;
    return queue;
}

HookQueue& hook_queue() {
    static HookQueue queue;
    return queue;
}

AuthQueue& auth_queue() {
    static AuthQueue queue;
    return queue;
}

std::int64_t current_broker_time() {
    return static_cast<std::int64_t>(std::llround(lumora::epoch_seconds() * 1000.0));
}

}  // namespace bridge

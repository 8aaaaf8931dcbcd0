// callbacks.h - turning engine values into the C callback arguments.
#pragma once

#include <vector>

#include "engine/codec/packet.h"
#include "engine/include/mqttbroker.h"

namespace lumora::engine {

// Fills a property record whose pointers refer into `p` (valid while `p`
// lives and is not changed).
void fill_record(const mqtt::Properties& p, mqttbroker_properties& rec);

// Property record for a callback: NULL for MQTT 3.1.1 (`version` < 5).
struct Record {
    mqttbroker_properties rec{};
    bool present = false;
    Record() = default;
    Record(const mqtt::Properties& p, int version) {
        if (version >= mqtt::kMqtt5) {
            fill_record(p, rec);
            present = true;
        }
    }
    const mqttbroker_properties* get() const { return present ? &rec : nullptr; }
};

}  // namespace lumora::engine

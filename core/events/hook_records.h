#pragma once
// The records custom_store's hooks receive: a received message ("recv") and a delivery
// ("sent"). The engine callbacks build them, the hook queue (extension_queues.h) carries them,
// and the extension host hands them to Python (exthost::call_on_message_received/_sent).
// `datetime` is filled from `timestamp` (local time, "YYYY-MM-DD HH:MM:SS[.ffffff]") when left
// empty.

#include <cstdint>
#include <string>

namespace events {

struct ReceivedRecord {
    std::string sender;  // client id of the publisher
    std::string topic;
    std::string message;
    double timestamp = 0;  // epoch seconds
    std::string datetime;
};
struct SentRecord {
    std::string sender;  // client id of the receiving client
    std::string topic;
    std::int64_t sent_packetid = 0;
    int retain = 0;
    int qos = 0;
    std::string message;
    double timestamp = 0;
    std::string datetime;
};

}  // namespace events

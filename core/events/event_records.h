#pragma once
// Event records: what the engine callbacks hand to the event writer through the event queue.
//
// One struct per record tag, fields in their fixed order. Every record but `qverr` carries
// the broker time of the callback (epoch milliseconds); `qverr` carries the engine's time
// stamp in seconds. Properties texts are the JSON text of the MQTT 5 properties, or "None"
// when the client sent none; only the console's send-to-topic record has no properties at all.
//
// The event queue is process-wide, unbounded and safe for many writers; the bridge's
// callbacks, demo_error and the console's send-to-topic write it, the event writer alone
// reads it. Records are queued only while persistence is on (the writers check that).

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/fifo_queue.h"

namespace bridge {

struct ConnectEvent {
    static constexpr const char tag[] = "connect";
    std::string clientid;
    std::string username;
    std::int64_t broker_time = 0;
    int cleansession = 0;
    std::string ipaddr;
    int keep_alive = 0;
    int version = 0;
    std::string properties;
};

struct WillEvent {
    static constexpr const char tag[] = "will";
    std::string clientid;
    std::string username;
    std::string willtopic;
    std::string willmessage;
    int will_qos = 0;
    int will_retain = 0;
    std::int64_t broker_time = 0;
    int cleansession = 0;
    std::string ipaddr;
    int keep_alive = 0;
    int version = 0;
    std::string properties;
    std::string will_properties;
};

struct DisconnEvent {
    static constexpr const char tag[] = "disconn";
    std::string clientid;
    std::string username;
    int mode = 0;  // stored as the connect state
    std::int64_t broker_time = 0;
    int cleansession = 0;
    int version = 0;
    std::string properties;
};

struct ReceivedEvent {
    static constexpr const char tag[] = "received";
    std::string clientid;
    std::string username;
    std::string topic;
    std::string message;
    int qos = 0;
    int retain = 0;
    int packetid = 0;
    std::int64_t broker_time = 0;
    int status = 0;  // the engine's status of the receipt; 0 for the console's send-to-topic
    std::optional<std::string> properties;  // nullopt only for the console's send-to-topic
};

struct SentEvent {
    static constexpr const char tag[] = "sent";
    std::string clientid;  // the receiving client
    std::string username;
    std::string topic;
    std::string message;
    int qos = 0;
    int retain = 0;
    int packetid = 0;
    std::int64_t broker_time = 0;
    int status = 0;  // 0 the engine failed to send the PUBLISH, any other value sent
    std::string properties;
};

struct AckEvent {
    static constexpr const char tag[] = "ack";
    std::string clientid;
    std::string username;
    int packettype = 0;  // 4 PUBACK, 5 PUBREC, 6 PUBREL, 7 PUBCOMP, 9 SUBACK, 11 UNSUBACK
    int packetid = 0;
    int direction = 0;  // 0 the broker received the packet, 1 it sent it
    int status = 0;     // 1 done, anything else failed
    std::int64_t broker_time = 0;
};

struct SubscribeEvent {
    static constexpr const char tag[] = "subscribe";
    std::string clientid;
    std::string username;
    std::string topic;
    int qos = 0;  // granted QoS (the engine reports no refused filter)
    int packetid = 0;
    std::int64_t broker_time = 0;
    std::string properties;
};

struct UnsubscribeEvent {
    static constexpr const char tag[] = "unsubscribe";
    std::string clientid;
    std::string username;
    std::string topic;
    int packetid = 0;
    std::int64_t broker_time = 0;
};

struct QverrEvent {
    static constexpr const char tag[] = "qverr";
    std::string code;
    std::string clientid;
    double time_stamp = 0;  // the engine's, epoch seconds
    std::string ipaddr;
    std::string details;  // the engine's own text
};

// A will that the engine really published (on_will_publish): a retained one becomes its
// topic's retained message then, and not when the client connected or dropped.
struct WillPublishedEvent {
    static constexpr const char tag[] = "willpub";
    std::string clientid;
    std::string willtopic;
    std::string willmessage;
    int will_qos = 0;
    int will_retain = 0;  // 1: published as retained
    std::int64_t broker_time = 0;
};

using EventRecord = std::variant<ConnectEvent, WillEvent, DisconnEvent, ReceivedEvent, SentEvent,
                                 AckEvent, SubscribeEvent, UnsubscribeEvent, QverrEvent,
                                 WillPublishedEvent>;
using EventQueue = lumora::FifoQueue<EventRecord>;

// The tag of a record ("connect", "will", ...).
const char* record_tag(const EventRecord& record);

// The process-wide event queue.
EventQueue& event_queue();

// Broker time: now in epoch milliseconds (seconds x 1000, rounded), through the clock
// interface.
std::int64_t current_broker_time();

}  // namespace bridge

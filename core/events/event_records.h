#pragma once
// Event records: what the engine callbacks hand to the event writer through the event queue.
//
// One struct per record tag, fields in their fixed order. Every record but `qverr` carries
// the broker time of the callback (epoch milliseconds); `qverr` carries the engine's time
// stamp in seconds. Properties texts are the JSON text of the MQTT 5 properties, or "None"
// when the client sent none; only the console's send-to-topic record has no properties at all.
//
// The event queue is process-wide and safe for many writers; it holds the publishers back
// when the event writer falls behind (EventQueue); the bridge's
// callbacks, demo_error and the console's send-to-topic write it, the event writer alone
// reads it. Records are queued only while persistence is on (the writers check that).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/fifo_queue.h"
#include "base/payload.h"
#include "mqtt/ack_types.h"

namespace events {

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
    base::Payload message;  // the payload text, made where it is first needed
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
    base::Payload message;  // the payload text, made where it is first needed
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
    // PUBACK, PUBREC, PUBREL, PUBCOMP, SUBACK or UNSUBACK
    mqtt::PacketType packettype = mqtt::PacketType::puback;
    int packetid = 0;
    mqtt::AckDirection direction = mqtt::AckDirection::received;
    mqtt::AckStatus status = mqtt::AckStatus::failed;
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
    int options = 0;  // MQTT 5 subscription options (MQTTBROKER_SUB_* bits), 0 for MQTT 3.1.1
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

using EventRecord =
    std::variant<ConnectEvent, WillEvent, DisconnEvent, ReceivedEvent, SentEvent, AckEvent,
                 SubscribeEvent, UnsubscribeEvent, QverrEvent, WillPublishedEvent>;

// What a record holds in memory, roughly: the record itself and its texts. Counts towards the
// event writer's backlog (EventQueue).
std::size_t record_bytes(const EventRecord& record);

// The event queue: the records for the event writer, first in first out, and the writer's
// backlog: every record counts from its push until the writer reports it written (or dropped)
// with done(), once the batch that holds it has been written, by its record_bytes.
//
// Backpressure: when the backlog reaches backlog_pause_bytes, the intake control (set with
// set_intake_control; the engine's pause_publishers) is told to pause, and the engine stops
// reading from publishing clients; once the backlog is down to backlog_resume_bytes it is told
// to resume. So a burst that the writer cannot store as fast as it comes holds the publishers
// back (TCP flow control) instead of filling memory, while subscribers, acknowledgements and
// new connections go on. close_intake() pauses the intake for good (shutdown).
//
// Pause and resume are decided under one lock, from the backlog as it is then, and decided
// again until the decision stands: a push and a done() that cross each other never leave the
// intake paused with nothing left for the writer to report (which would hold the publishers
// for ever).
//
// Any number of threads push; the event writer alone pops and calls done().
class EventQueue : public base::FifoQueue<EventRecord> {
public:
    static constexpr std::size_t backlog_pause_bytes = std::size_t(32) << 20;
    static constexpr std::size_t backlog_resume_bytes = std::size_t(8) << 20;

    // pause: true to pause, false to resume; wait_ms as pause_publishers takes it.
    using IntakeControl = std::function<int(bool pause, int wait_ms)>;

    void push(EventRecord record);

    // The writer is done with `records` records of `bytes` record_bytes in all. True when
    // this ends a burst (the backlog had reached backlog_resume_bytes and is now below an
    // eighth of it): memory the burst took may be given back.
    bool done(std::size_t records, std::size_t bytes);

    std::size_t backlog_records() const { return records_.load(); }
    std::size_t backlog_bytes() const { return bytes_.load(); }
    bool intake_paused() const { return paused_.load(); }

    // Records pushed so far, and records the writer is done with so far (both since the
    // start): the writer has stored everything pushed before a moment once done_total()
    // reaches what pushed_total() was then.
    std::uint64_t pushed_total() const { return pushed_.load(); }
    std::uint64_t done_total() const { return done_.load(); }
    // Waits until done_total() >= target, at most `timeout`; false on time-out.
    bool wait_done(std::uint64_t target, std::chrono::milliseconds timeout);

    void set_intake_control(IntakeControl control);
    // Pauses the intake for good: it is not resumed when the backlog drains. With wait_ms >
    // 0 also waits until the engine has finished every PUBLISH it was handling (their records
    // are then in the queue); returns what the intake control returned (0 without one).
    int close_intake(int wait_ms);

private:
    void update_intake();

    std::atomic<std::size_t> records_{0};
    std::atomic<std::size_t> bytes_{0};
    std::atomic<std::size_t> peak_{0};  // most bytes since the last burst ended
    std::atomic<std::uint64_t> pushed_{0};
    std::atomic<std::uint64_t> done_{0};
    std::atomic<bool> paused_{false};

    std::mutex gate_mutex_;  // guards control_, closed_, the log state and pause / resume
    IntakeControl control_;
    bool closed_ = false;
    std::chrono::steady_clock::time_point last_pause_log_{};
    std::size_t pauses_ = 0;  // pauses since the last one logged

    std::mutex done_mutex_;
    std::condition_variable done_cv_;
};

// The tag of a record ("connect", "will", ...).
const char* record_tag(const EventRecord& record);

// The process-wide event queue.
EventQueue& event_queue();

// Broker time: now in epoch milliseconds (seconds x 1000, rounded), through the clock
// interface.
std::int64_t current_broker_time();

}  // namespace events

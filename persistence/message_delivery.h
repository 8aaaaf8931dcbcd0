#pragma once
// The stored-message delivery (unit `message_delivery`): three loops that take up the QoS 1
// and QoS 2 exchanges the event writer filed but that did not run to their end, by sending the
// due packet again through the broker object's resend commands.
//
//   send loop         rows the engine could not write (status 0) and rows left in flight from
//                     an earlier run of the process, for clients that are connected with a
//                     persistent session (received rows: whatever the session): the PUBLISH,
//                     PUBREL, PUBACK or PUBREC again. It runs a pass at start, then every
//                     interval, and at once for one client when the event writer has stored
//                     that client's connect with a persistent session (clients_connected), so a
//                     client that comes back gets its messages without waiting for a pass.
//                     Every sent row names the node that filed it (broker_ip): the one whose
//                     engine wrote the exchange last. The passes also take up the client's
//                     exchanges in flight that another node filed and the engine's session
//                     does not hold (holds_in_flight): a client that moved here from another
//                     broker of the cluster gets what it left unacknowledged there at once,
//                     MQTT 3.1.1 and MQTT 5 alike; what the other node files only after the
//                     client's connect here is taken up at the next pass over every client.
//                     A row taken up is filed as this node's. This node's rows of this run are
//                     never taken up: the engine holds them (or has finished them).
//                     Only clients connected to this node are served.
//                     Such a pass ends with stored_messages_sent for the client (also when it
//                     failed): the engine holds the client's new traffic until then, so that
//                     no live message overtakes a stored one.
//   sent tracking     PUBLISH and PUBREL in flight for longer than one interval to connected
//                     MQTT 3.1.1 clients: sent again (dup 1). MQTT 5 allows a resend only
//                     after a reconnect, which the engine does from the session it holds.
//   received tracking received QoS 2 rows waiting for the client's PUBREL for longer than one
//                     interval: PUBREC again at three passes that see the row, then the row
//                     goes to the send loop (2, 0, 1), which sends PUBREC once the client is
//                     connected.
//
// Ownership of an exchange: the engine owns the in-flight exchanges of every session it holds
// and resends them itself at a reconnect; the loops take up what the engine could not write
// and what was in flight before this process started. A session the start-up load restored
// into the engine (broker/stored_state.h) starts with nothing in flight, so the rows an earlier
// run left in flight stay the loops' own: they send them once the client is back. A row
// whose PUBLISH was never written keeps its arrival time in `timestamp`; an MQTT 5 message
// whose message expiry interval has passed by then is set aside (status 9) instead of sent,
// and one that is sent carries the interval that is left.
//
// Commands: private_publish / private_ack answer 1 (sent), 0 (not sent), nothing (the command
// failed, logged by the broker object). Rows change only on 1, and only when they still hold
// the codes the pass read (the event writer may have moved them on meanwhile). A pass that
// finds no broker object yet, or any other failure inside a pass, ends that pass with an
// ERROR "{}-{}" (the failure and the source line); the next pass starts afresh.
//
// Connections: each statement names its rows by `msg_id`, every update is committed at once.
// The back end decides whether a pass keeps one connection for its whole length (the pool back
// ends) or takes one per statement (the shared SQLite and SQL Server connections, so that
// their lock is never held across an engine call).
//
// Threads: the loops run on threads of their own; clients_connected() and setbrokerobject()
// may be called from any thread. Time is read through the process clock (base/clock.h), so
// tests run passes at once with a ManualClock.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "commands/resend_commands.h"
#include "datastore/store.h"

namespace persistence {

// The fixed time between two passes of a loop, and the age a row in flight must reach before
// a tracking loop sends it again.
inline constexpr std::chrono::milliseconds delivery_interval{90'000};

// What differs between the back ends: the names of their three loops and how a pass uses its
// connection. The statements are the same everywhere (the Store's dialect).
class DeliveryBackend {
public:
    virtual ~DeliveryBackend() = default;
    virtual const char* module_name() const = 0;
    // Thread names, in start order: send loop, sent tracking, received tracking.
    virtual std::array<const char*, 3> loop_names() const = 0;
    // Their thread bodies, in the same order.
    virtual std::array<void (*)(), 3> loop_bodies() const = 0;
    // True: a pass keeps one connection from its first statement to its end. False: every
    // statement leases its own and gives it back before the next engine call.
    virtual bool connection_per_pass() const = 0;
    // How the selections begin: "SELECT", or a form that fixes the join order (the message
    // table first, by its state index), where the optimizer may otherwise start from the
    // clients and scan every message of each.
    virtual std::string_view select_keyword() const { return "SELECT"; }
    // True: the sent tracking logs each PUBLISH it sends again at DEBUG.
    virtual bool logs_tracking_resends() const { return false; }
};

std::unique_ptr<DeliveryBackend> message_delivery_sqlite();
std::unique_ptr<DeliveryBackend> message_delivery_mysql();
std::unique_ptr<DeliveryBackend> message_delivery_psql();
std::unique_ptr<DeliveryBackend> message_delivery_mssql();
std::unique_ptr<DeliveryBackend> message_delivery_for(datastore::Kind kind);

// The broker object the loops send through; set once at start by the main thread, read by the
// three loops (nullptr: not handed over yet).
void setbrokerobject(commands::ResendCommands* broker);
commands::ResendCommands* delivery_broker();

// What a pass did, for the log and for tests.
struct PassCounts {
    std::size_t selected = 0;
    std::size_t sent = 0;         // commands answered 1
    std::size_t not_sent = 0;     // commands answered 0 or nothing
    std::size_t expired = 0;      // set aside: their message expiry interval had passed
    std::size_t handed_over = 0;  // received rows given to the send loop (2, 0, 1)
    bool failed = false;          // the pass ended on a failure (logged)
};

class MessageDelivery {
public:
    // `started_ms`: when this process started (epoch ms); rows in flight since before then
    // belong to an earlier run and are the send loop's. `node`: this node's broker_ip, with
    // which the event writer files its rows (sent_messages.broker_ip); rows in flight that
    // another node filed are the send loop's too, once their client is connected here.
    MessageDelivery(std::shared_ptr<datastore::Store> store,
                    std::unique_ptr<DeliveryBackend> backend, std::int64_t started_ms,
                    std::string node);
    ~MessageDelivery();
    MessageDelivery(const MessageDelivery&) = delete;
    MessageDelivery& operator=(const MessageDelivery&) = delete;

    const DeliveryBackend& backend() const { return *backend_; }

    // One pass of each loop. send_pass with a client id handles that client's rows only.
    PassCounts send_pass(const std::optional<std::string>& client_id = std::nullopt);
    PassCounts sent_tracking_pass();
    PassCounts received_tracking_pass();

    // Asks the send loop for a pass over these clients' rows now.
    void wake(const std::vector<std::string>& client_ids);

    // The loops: a pass, then the interval (the send loop also wakes for clients), until
    // `stop` is set (tests) or for ever (nullptr).
    void run_send_loop(const std::atomic<bool>* stop);
    void run_sent_tracking(const std::atomic<bool>* stop);
    void run_received_tracking(const std::atomic<bool>* stop);
    // Wakes every loop so that it sees its `stop` flag.
    void interrupt();

private:
    struct Pass;
    void sleep_interval(const std::atomic<bool>* stop);

    std::shared_ptr<datastore::Store> store_;
    std::unique_ptr<DeliveryBackend> backend_;
    std::int64_t started_ms_;
    std::optional<std::string> node_;  // always set; an optional to be bound as a row's node

    std::mutex mutex_;
    std::condition_variable cv_;
    std::set<std::string> woken_;  // clients the send loop has to take up now

    // Sightings of the received rows waiting for PUBREL (received tracking thread only).
    std::map<std::int64_t, int> sightings_;
};

// Starts the three loops of the store's back end on the process's threads (persistence on).
void start_message_delivery(std::shared_ptr<datastore::Store> store);
// The event writer has stored the connect of these clients with a persistent session: their
// stored messages are due. Does nothing while the delivery is not running.
void clients_connected(const std::vector<std::string>& client_ids);

// The twelve thread bodies (the three of the configured back end run); they never return.
[[noreturn]] void send_stored_session_messages_sqlite();
[[noreturn]] void tracking_sent_messages_sqlite();
[[noreturn]] void tracking_received_messages_sqlite();
[[noreturn]] void send_stored_session_messages_mysql();
[[noreturn]] void tracking_sent_messages();
[[noreturn]] void tracking_received_messages();
[[noreturn]] void send_stored_session_messages_psql();
[[noreturn]] void tracking_sent_messages_psql();
[[noreturn]] void tracking_received_messages_psql();
[[noreturn]] void send_stored_session_messages_mssql();
[[noreturn]] void tracking_sent_messages_mssql();
[[noreturn]] void tracking_received_messages_mssql();

namespace detail {
enum class Loop { send, sent_tracking, received_tracking };
// Runs loop `loop` of the process's delivery for ever.
[[noreturn]] void run_process_loop(Loop loop);
}  // namespace detail

}  // namespace persistence

// engine.h - the running engine: I/O workers, listeners, sessions, routing.
//
// Locking: the engine's locks (sessions, connections, subscriptions,
// retained messages, one per session) are each held briefly and never while
// a callback or a Policy method runs. Connection state is touched only on
// the connection's strand.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/codec/packet.h"
#include "engine/keep_alive.h"
#include "engine/policy.h"
#include "engine/small_mutex.h"
#include "engine/topic_tree.h"

namespace lumora::engine {

namespace asio = boost::asio;
// A connection's executor. Each io_context is run by exactly one I/O thread,
// so its executor already runs a connection's handlers one at a time; a
// strand of its own per connection would only cost memory (about 100 bytes
// per idle connection).
using Strand = asio::io_context::executor_type;

double now_seconds();     // epoch seconds
double steady_seconds();  // monotonic seconds

// One application message, shared by every delivery of it.
struct Message {
    std::string topic;
    std::string payload;
    uint8_t qos = 0;
    bool retain = false;
    // Publication properties forwarded to subscribers (no topic alias, no
    // subscription identifiers).
    mqtt::Properties properties;
    // Steady-clock deadline in seconds (message expiry), 0: none.
    double expires_at = 0;
    std::string sender;  // client id of the publisher, for no-local
};
using MessagePtr = std::shared_ptr<const Message>;

// Copies the publication properties a subscriber receives (payload format,
// message expiry, content type, response topic, correlation data, user
// properties) from a PUBLISH or a will into `m`; the topic alias, the
// subscription identifiers and the will delay stay behind. A message expiry
// counts from `expiry_starts_at` (steady seconds).
void forward_properties(const mqtt::Properties& src, Message& m, double expiry_starts_at);

struct SubOptions {
    uint8_t qos = 0;
    bool no_local = false;
    bool retain_as_published = false;
    uint8_t retain_handling = 0;
    uint32_t subscription_id = 0;
};

class Connection;
struct Session;
using SessionPtr = std::shared_ptr<Session>;

// A subscription as the trie holds it.
struct SubEntry {
    SessionPtr session;
    SubOptions options;
};
using SubscriptionTree = TopicTree<Session*, SubEntry>;

// A PUBLISH sent to a client and not yet completed.
struct Outflight {
    MessagePtr message;  // null for a PUBREL-only entry (private_ack)
    uint8_t qos = 0;
    bool retain = false;
    std::vector<uint32_t> subscription_ids;
    bool pubrel_sent = false;  // QoS 2: PUBREC received, PUBREL sent
    // Not written again yet since the session was resumed: more were in flight
    // than the new connection's receive maximum allows (drain_pending sends it
    // as slots free up).
    bool resend_held = false;
};

// What one queued delivery of `m` counts against a connection's queue bound:
// its topic and payload plus the bookkeeping that holds it.
inline size_t queued_size(const Message& m) {
    return m.topic.size() + m.payload.size() + 64;
}

// A delivery waiting for a free slot of the client's receive maximum.
struct PendingDelivery {
    MessagePtr message;
    uint8_t qos = 0;
    bool retain = false;
    std::vector<uint32_t> subscription_ids;
    mqttbroker_on_send_publish_cb callback = nullptr;
    // A resend of the management server (private_publish) keeps the packet id
    // its exchange was stored with and its dup flag; 0: the engine picks one.
    uint16_t packet_id = 0;
    bool dup = false;
};

// The connection whose PUBLISH this thread is routing right now (set by the
// connection around Engine::route); null on any other call.
Connection*& routing_publisher();
// The message whose on_recv_publish callback runs on this thread now (null
// outside one): what hold_received_payload keeps.
const std::shared_ptr<Message>*& reported_message();

// Whether the management server keeps offline messages (set by
// set_persistence_enabled; true until told otherwise). When false the
// engine keeps them in the session's OfflineQueue.
bool relational_persistence();
// Connections the accepting I/O thread serves itself before the next goes to
// the least loaded thread (set_packed_connections; 16 until told otherwise).
int packed_connections();
// How long a reconnecting persistent session's new traffic waits for its
// stored messages, in milliseconds (set_stored_delivery_wait; 0: not at all).
int stored_delivery_wait_ms();

// Messages kept for a persistent session while relational persistence is
// off: those published while it was offline, and, once it is back, every
// later delivery until the queue has been written out, so that the client
// gets them in order and before new traffic. Bounded per session and for all
// sessions together (bytes as counted by offline_cost).
struct OfflineQueue {
    std::deque<PendingDelivery> items;
    size_t bytes = 0;
    bool overflow_logged = false;  // one log line per episode
};
inline constexpr size_t kMaxOfflineBytes = size_t(16) * 1024 * 1024;
inline constexpr size_t kMaxOfflineBytesTotal = size_t(256) * 1024 * 1024;
// What one kept message counts against the bounds.
size_t offline_cost(const Message& m);

// Protocol state of one client id; outlives connections when persistent.
struct Session {
    explicit Session(std::string id) : clientid(std::move(id)) {}
    const std::string clientid;

    // Guarded by mu (the small fields first: they share one word).
    SmallMutex mu;
    uint16_t last_packet_id = 0;
    std::atomic<bool> online{false};  // also read without mu
    bool ended = false;               // removed from the engine
    // New traffic waits for the stored messages (set_stored_delivery_wait):
    // routed PUBLISH packets go to the offline queue until the connection
    // ends the wait.
    bool held = false;
    int version = mqtt::kMqtt311;
    // Seconds the session lives after its connection ends: 0 ends it at
    // once, 0xFFFFFFFF never.
    uint32_t expiry_interval = 0;
    std::weak_ptr<Connection> connection;
    std::string username;
    // By full filter; made at the first subscription.
    std::unique_ptr<std::map<std::string, SubOptions>> subscriptions;

    // What a session holds only once messages are under way, or while it is
    // offline: made at first use (flight()), so that a connected client with
    // nothing in flight costs no more than the fields above. Readers on the
    // paths every connection takes (connect, close) look at flight_ first
    // instead of making it.
    struct Flight {
        std::map<uint16_t, Outflight> outflight;
        std::vector<PendingDelivery> pending;  // FIFO; small, and no memory when empty
        // queued_size() of everything in pending; every change is also made to
        // Engine::queued_bytes.
        size_t pending_bytes = 0;
        std::unordered_set<uint16_t> qos2_received;  // awaiting PUBREL
        std::shared_ptr<asio::steady_timer> expiry_timer;
        std::shared_ptr<asio::steady_timer> will_timer;
        MessagePtr pending_will;                // a delayed will waiting for its timer
        std::unique_ptr<OfflineQueue> offline;  // null when empty
        bool resend_held = false;               // an outflight entry has resend_held
    };
    std::unique_ptr<Flight> flight_;
    Flight& flight() {
        if (!flight_) flight_ = std::make_unique<Flight>();
        return *flight_;
    }

    // Next free packet id (caller holds mu).
    uint16_t next_packet_id();
    // The outflight entries oldest first: packet ids are handed out in rising
    // order from last_packet_id, wrapping at 65535 (caller holds mu).
    template <class F>
    void for_each_outflight_oldest_first(F&& f) {
        auto& out = flight().outflight;
        const uint16_t start = last_packet_id == 65535 ? 1 : uint16_t(last_packet_id + 1);
        const auto split = out.lower_bound(start);
        for (auto it = split; it != out.end(); ++it)
            if (!f(it->first, it->second)) return;
        for (auto it = out.begin(); it != split; ++it)
            if (!f(it->first, it->second)) return;
    }
};

struct IoWorker {
    explicit IoWorker(KeepAliveWatch::Check check) : keep_alive(ioc, check, steady_seconds) {}
    asio::io_context ioc{1};
    // Declared after ioc: let go (and its timer destroyed) before it.
    KeepAliveWatch keep_alive;
    std::thread thread;
    std::atomic<int64_t> connections{0};  // placed here, not yet closed
    // Packets this thread has handled (written by it alone), on a line of
    // its own; and its recent packet rate, kept by the thread itself
    // (count_packet reads the clock every kRateSampleEvery packets) for
    // Engine::place_connection on the accepting thread: the rate of its last
    // window of at least kRateWindow seconds, the count and time at that
    // window's end, and the count and time of the last sample.
    alignas(64) std::atomic<uint64_t> packets{0};
    uint64_t window_packets = 0;
    double window_end = 0;
    double window_rate = 0;
    uint64_t sampled_packets = 0;
    double sampled_at = 0;
    // Takes a sample (`n`: the count) and closes the current window once it is
    // kRateWindow long.
    void sample_rate(uint64_t n);
    // The packets per second the thread handles at `now`, asked on the thread
    // itself: the last window's rate while samples come, else (fewer than
    // kRateSampleEvery packets for kRateWindow) the rate since the last sample.
    double recent_rate(double now) const;
    static constexpr double kRateWindow = 0.1;
    static constexpr uint64_t kRateSampleEvery = 64;  // packets between clock reads
};

class Engine final : public EngineServices {
public:
    explicit Engine(StartConfig config);
    ~Engine() override;

    // start() binds the listeners and starts the I/O threads; the listeners accept
    // only once begin_accepting() has been called (connections wait in the backlog
    // until then), so that what the starter restores is in place first.
    mqttbroker_listener start();
    void begin_accepting();
    void stop();

    // EngineServices
    bool complete_connect(int64_t connection_id, int64_t io_index, bool accepted,
                          uint8_t reason_code, std::optional<WillInfo> will) override;
    void publish_internal(std::string_view topic, std::string_view payload, bool retain) override;
    bool disconnect_client(std::string_view clientid, uint8_t reason_code) override;
    std::optional<ClientSummary> find_client(std::string_view clientid) override;
    std::vector<ClientSummary> clients() override;
    EngineStats stats() override;
    void log(int log_type, std::string_view message, const char* file, const char* function,
             int line) override;
    void report_error(std::string_view code, std::string_view clientid, std::string_view ipaddr,
                      std::string_view details) override;
    const StartConfig& config() const override { return config_; }

    Policy& policy() { return *policy_; }
    bool log_enabled(int log_type) const;

    // Connections. Only a connect held for its verdict is registered (found
    // by connection_by_id for complete_connect); every other connection is
    // found through its session, so that an idle one costs no entry here.
    // unregister_connection is called by every connection as it closes.
    void register_connection(const std::shared_ptr<Connection>& c);
    void unregister_connection(const Connection& c);
    // Picks and counts the I/O thread for a new connection accepted on thread
    // `self` (always the same thread): `self` while it holds fewer than
    // packed_connections() and is not busy, else the least loaded thread
    // (`self` unless another holds fewer connections).
    // unregister_connection (or connection_ended, for one that never started)
    // takes it off the count.
    size_t place_connection(size_t self);
    // Counts a packet handled on thread `index` (called by that thread).
    void count_packet(size_t index) {
        IoWorker& w = *workers_[index];
        const uint64_t n = w.packets.load(std::memory_order_relaxed) + 1;
        w.packets.store(n, std::memory_order_relaxed);
        if (n % IoWorker::kRateSampleEvery == 0) w.sample_rate(n);
    }
    void connection_ended(size_t index);
    asio::io_context& io_context(size_t index) { return workers_[index]->ioc; }
    // The index of the engine's I/O thread the caller runs on; -1 on any
    // other thread.
    long caller_io_thread() const;
    KeepAliveWatch& keep_alive_watch(size_t index) { return workers_[index]->keep_alive; }
    std::shared_ptr<Connection> connection_by_id(int64_t id);
    // The session of a client id, held or not by a connection (nullptr: none).
    SessionPtr session_by_clientid(std::string_view id);
    std::shared_ptr<Connection> connection_by_clientid(std::string_view id);
    // The client ids whose session has a connected connection now.
    std::vector<std::string> connected_clientids();
    // holds_in_flight (mqttbroker.h): topic null asks for a PUBREL in flight.
    bool holds_in_flight(std::string_view id, uint16_t packet_id, const std::string* topic,
                         std::string_view payload);
    int64_t next_connection_id() { return ++last_connection_id_; }

    // Sessions. attach_session binds `c` to the session of its client id,
    // taking it over from an older connection; returns the session and whether
    // it was present (resumed). `persistent`: the session outlives the
    // connection (its expiry interval is above 0), so the management server
    // may hold stored messages for it (Session::held).
    std::pair<SessionPtr, bool> attach_session(const std::shared_ptr<Connection>& c,
                                               const std::string& clientid, bool clean_start,
                                               bool persistent);
    // The connection of `s` ended; apply session expiry.
    void detach_session(const SessionPtr& s, const Connection* c);
    void end_session(const SessionPtr& s);
    // Ends the offline session `s` after `expiry` seconds unless its client is back
    // first (0xFFFFFFFF: never).
    void arm_expiry(const SessionPtr& s, uint32_t expiry);
    // restore_sessions() of the C interface.
    size_t restore_sessions(const mqttbroker_stored_session* stored, size_t count);

    // Subscriptions
    bool add_subscription(const SessionPtr& s, const std::string& filter,
                          const SubOptions& options);
    bool remove_subscription(const SessionPtr& s, const std::string& filter);

    // Routing: delivers `m` to every matching subscriber. `cb` reports each
    // delivery (null: the start's on_send_publish).
    void route(const MessagePtr& m, mqttbroker_on_send_publish_cb cb = nullptr);
    // Delivers to one session (online: to its connection; offline persistent:
    // reported with status 0 and a packet id).
    void deliver(const SessionPtr& s, const MessagePtr& m, uint8_t qos, bool retain,
                 std::vector<uint32_t> sub_ids, mqttbroker_on_send_publish_cb cb);
    // A QoS 1/2 PUBLISH that cannot be sent to `s` now. The engine keeps it in
    // the session's offline queue (true returned) while the client is
    // connected (it is behind: written once it has caught up), and for an
    // offline persistent session with relational persistence off; otherwise
    // (persistence on or a clean session while offline, QoS 0, expired, over a
    // bound) false, and the caller reports it unsent.
    bool keep_undelivered(const SessionPtr& s, PendingDelivery d);
    enum class Kept { kept, expired, full };
    // Appends to the offline queue of `s` (caller holds s->mu).
    // `log_overflow`: the first drop of an episode, for log_offline_overflow
    // outside the lock.
    Kept keep_offline_locked(Session& s, PendingDelivery d, bool& log_overflow);
    // Takes the first kept message of `s` (caller holds s->mu); false when
    // there is none.
    bool take_offline_locked(Session& s, PendingDelivery& d);
    // Drops every kept message of `s` (caller holds s->mu).
    void clear_offline_locked(Session& s);
    void log_offline_overflow(const Session& s);
    // Reports a PUBLISH that could not be sent to `s`, with the identifiers of
    // the subscriptions it matched (kept with the stored copy, so that its
    // later delivery carries them).
    void report_unsent(const SessionPtr& s, const MessagePtr& m, uint8_t qos, bool retain,
                       uint16_t packet_id, const std::vector<uint32_t>& sub_ids,
                       mqttbroker_on_send_publish_cb cb);

    // Retained messages
    void store_retained(const MessagePtr& m);
    std::vector<MessagePtr> retained_matching(std::string_view filter);
    // Stores each message (retained, non-empty payload) as its topic's retained message;
    // returns how many.
    size_t restore_retained(std::vector<MessagePtr> messages);

    // Wills: publishes now or after `delay` seconds unless the session
    // reconnects first.
    void schedule_will(const SessionPtr& s, MessagePtr will, uint32_t delay);
    // Publishes a will: reports it (set_will_publish_callback), stores it when
    // retained, and routes it to the subscribers.
    void publish_will(const MessagePtr& will);

    asio::io_context& timer_context() { return workers_[0]->ioc; }

    // Counters for $SYS. publish_dropped: PUBLISH messages not delivered to a
    // client: QoS 0 past its queue bound, or larger than its Maximum Packet
    // Size.
    std::atomic<uint64_t> messages_received{0}, messages_sent{0}, publish_received{0},
        publish_sent{0}, publish_dropped{0};
    // Bytes all connections hold for their clients together: their write
    // buffers and the deliveries waiting for a receive-maximum slot
    // (kMaxQueuedBytesTotal).
    std::atomic<size_t> queued_bytes{0};

    // Intake of PUBLISH packets from clients (pause_publishers). While it is
    // paused, a connection that comes to a PUBLISH stops before it and reads
    // no more (the client's further packets stay in the kernel's buffers, so
    // TCP flow control holds it back) until the intake resumes; every other
    // connection goes on, and so do deliveries, acknowledgements, pings and
    // new connections.
    bool intake_paused() const { return intake_paused_.load(std::memory_order_acquire); }
    void set_intake(bool paused);
    // The same for the clients that are not peer links (hold_client_publishers):
    // a connection of the inter-broker account is read on while only this holds.
    bool clients_held() const { return clients_held_.load(std::memory_order_acquire); }
    void set_clients_held(bool held);
    // Whether a PUBLISH of `c` waits now: the intake is paused, or clients are
    // held and `c` is not a peer link.
    bool intake_holds(const Connection& c) const;
    // Keeps `c` for resumption while its intake is held (intake_holds); false
    // when it has resumed meanwhile (the caller reads on).
    bool hold_for_intake(const std::shared_ptr<Connection>& c);
    // Waits until every I/O thread has finished the work it was doing when
    // called (so a PUBLISH being handled then has been reported and
    // acknowledged), at most `timeout`. False on time-out and when called on
    // an I/O thread (which cannot wait for itself).
    bool wait_io_threads(std::chrono::milliseconds timeout);
    std::atomic<int64_t> clients_connected{0};
    std::atomic<uint64_t> clients_maximum{0};

    // Connects held for a custom-authentication verdict right now. A connect
    // that would be held beyond kMaxHeldConnects is refused at once with
    // "Server busy" instead: the decisions are made one at a time by the
    // management server, so an unbounded backlog would only make every later
    // client wait out its hold time-out.
    static constexpr int64_t kMaxHeldConnects = 1000;
    // And at most kMaxHeldConnectsPerAddress of them from one client address,
    // so that one source cannot fill the bound (and the decision queue) for
    // everyone: a connect beyond it is refused at once with "connection rate
    // exceeded" while the other addresses are held and decided as usual.
    static constexpr uint32_t kMaxHeldConnectsPerAddress = 64;
    std::atomic<int64_t> held_connects{0};
    enum class HoldSlot { taken, engine_full, address_full };
    // Takes a held-connect slot for a connect from `address`; give it back
    // with release_held_slot (same address).
    HoldSlot take_held_slot(const std::string& address);
    void release_held_slot(const std::string& address);
    // Whether the connect (connection_id, io_index) still waits for its verdict.
    bool connect_is_held(int64_t connection_id, int64_t io_index);

    std::string assign_clientid();

private:
    // Memory given back after a burst of closes: the allocator keeps what freed
    // connections held (their read buffers, their state) for reuse and would
    // not return it to the system by itself, so a wave of connections that went
    // away would leave the process at its peak for good. A timer on the first
    // I/O thread looks every kTrimCheck; once at least kTrimAfterCloses
    // connections closed since the last trim and the closes have calmed down
    // (fewer than kTrimQuietCloses in the last period), the allocator's free
    // memory is handed back. Steady churn never trims (its memory is reused);
    // a single message never does.
    // The same after queues have emptied: once the bytes held for clients
    // (queued_bytes and the kept-message queues) are kTrimAfterReleasedBytes
    // below their highest figure seen since the last trim (subscribers that
    // had stopped reading left, or caught up), the memory those queues took
    // is handed back too, and again at each of the kTrimFollowChecks checks
    // after that, a window that closes meanwhile extend (the rest of a wave of
    // leaving subscribers, whose queues are freed over a few seconds as their
    // closes linger); and at any later check that finds the held bytes
    // kTrimAgainBytes below their figure at the last trim, so that the last
    // queue of a wave that took longer to go is given back too. A queue that
    // fills and drains by less never trims. The allocator itself gives back
    // only the tops of its heaps, and those only past a fixed size
    // (fix_allocator_thresholds in engine.cpp): the rest returns through these
    // trims.
    static constexpr auto kTrimCheck = std::chrono::seconds(2);
    static constexpr uint64_t kTrimAfterCloses = 1000;
    static constexpr uint64_t kTrimQuietCloses = 100;
    static constexpr size_t kTrimAfterReleasedBytes = size_t(32) * 1024 * 1024;
    static constexpr int kTrimFollowChecks = 5;
    static constexpr size_t kTrimAgainBytes = size_t(4) * 1024 * 1024;
    void arm_trim_timer();
    std::atomic<uint64_t> closes_{0};                    // connections closed, ever
    uint64_t closes_at_trim_ = 0, closes_at_check_ = 0;  // on the timer's thread
    size_t held_peak_ = 0;                               // on the timer's thread
    size_t held_at_trim_ = 0;                            // on the timer's thread
    int follow_checks_ = 0;                              // on the timer's thread
    std::unique_ptr<asio::steady_timer> trim_timer_;

    void start_tcp(int port, mqttbroker_listener& result);
    bool start_ws(int port, mqttbroker_listener& result);

    StartConfig config_;
    std::unique_ptr<Policy> policy_;
    std::vector<std::unique_ptr<IoWorker>> workers_;
    std::vector<std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>>>
        guards_;
    std::atomic<int64_t> last_connection_id_{0};
    double start_time_ = 0;

    struct Listeners;
    std::unique_ptr<Listeners> listeners_;

    std::mutex conns_mu_;
    std::unordered_map<int64_t, std::weak_ptr<Connection>> conns_;  // held connects
    // Held connects by client address (an entry only while it has some).
    std::mutex held_mu_;
    std::unordered_map<std::string, uint32_t> held_per_address_;

    std::mutex sessions_mu_;
    // By client id: a set of the sessions themselves, looked up by a view of
    // the client id, so that an entry holds no copy of it.
    struct SessionHash {
        using is_transparent = void;
        size_t operator()(std::string_view id) const { return std::hash<std::string_view>()(id); }
        size_t operator()(const SessionPtr& s) const { return (*this)(s->clientid); }
    };
    struct SessionIdEqual {
        using is_transparent = void;
        static std::string_view id(std::string_view v) { return v; }
        static std::string_view id(const SessionPtr& s) { return s->clientid; }
        template <typename A, typename B>
        bool operator()(const A& a, const B& b) const {
            return id(a) == id(b);
        }
    };
    std::unordered_set<SessionPtr, SessionHash, SessionIdEqual> sessions_;

    std::shared_mutex subs_mu_;
    SubscriptionTree subs_;

    std::atomic<size_t> offline_bytes_{0};  // all offline queues together

    std::mutex retained_mu_;
    std::map<std::string, MessagePtr, std::less<>> retained_;

    std::mutex intake_mu_;  // guards intake_held_ and changes of both flags below
    std::atomic<bool> intake_paused_{false};
    std::atomic<bool> clients_held_{false};
    // Strong references: a held connection has no read under way, and often
    // no timer, so nothing else keeps it alive until the intake resumes.
    std::vector<std::shared_ptr<Connection>> intake_held_;
    double intake_paused_at_ = 0;
};

// Logging helpers: ENGINE_LOG(engine, level, fmt-args...).
#define ENGINE_LOG(eng, type, ...)                                                   \
    do {                                                                             \
        if ((eng).log_enabled(type))                                                 \
            (eng).log(type, fmt::format(__VA_ARGS__), __FILE__, __func__, __LINE__); \
    } while (0)

inline constexpr int kLogDebug = 1, kLogInfo = 2, kLogWarning = 3, kLogError = 4, kLogCritical = 5;

// The will-publication callback installed with set_will_publish_callback()
// (null when none).
mqttbroker_on_will_publish_cb will_publish_callback();

}  // namespace lumora::engine

// connection.h - one client connection: reads packets, runs the protocol,
// writes packets. All members are used on the connection's strand only,
// except those marked as shared.
#pragma once

#include <bitset>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/codec/codec.h"
#include "engine/engine.h"
#include "engine/include/mqttbroker_errors.hpp"
#include "engine/out_queue.h"
#include "engine/transport.h"

namespace lumora::engine {

// Disconnect modes reported through ondisconnect.
enum DisconnectMode : int {
    kModeClient = 0,    // the client sent DISCONNECT
    kModeLost = 1,      // lost, timed out, protocol error
    kModeBroker = 3,    // disconnected by the broker
    kModeTakeover = 4,  // taken over by a new connection
};

// Which way an acknowledgement went, and how it ended: the ack_send_or_recv and status of the
// on_ack callback (mqttbroker.h); its packettype is the packet's mqtt::PacketType.
enum class AckDirection : int { received = 0, sent = 1 };
enum class AckStatus : int {
    failed = 0,  // could not be sent, or a received ack for an unknown packet id
    done = 1,
};

// Most bytes a connection may announce before its CONNECT is accepted. A
// CONNECT holds at most five 64 KiB fields (client id, will topic and
// payload, user name, password) and its properties; anything larger is not a
// real client, and its claim must not make the engine reserve memory.
inline constexpr uint32_t kMaxConnectPacket = 512 * 1024;
// Kept offline messages written per round: the rest follows as the writes
// complete, so a long queue never sits in the write buffer at once.
inline constexpr size_t kOfflineBatchBytes = 1024 * 1024;
inline constexpr size_t kOfflineBatchPackets = 16384;

// Most a connection holds for a client that reads or acknowledges too
// slowly, in bytes: what waits to be written or is being written, plus the
// QoS 1/2 deliveries waiting for a free receive-maximum slot (queued_size()
// each). The bound is in bytes, not packets, and large, so that a subscriber
// that keeps reading never reaches it however many publishers each run
// their own window ahead of it; it only stops a client that has stopped
// reading from making the broker grow without limit. A delivery beyond it is
// not queued: QoS 0 is dropped for that client, QoS 1/2 is kept in the
// session's kept-message queue (kMaxOfflineBytes) and written, in order, once
// the client has caught up, so that a subscriber that keeps reading loses
// nothing; beyond that bound too it is reported through on_send_publish as
// not sent (status 0), as for an offline session. Acknowledgements and
// control packets are always queued.
//
// All connections together hold at most kMaxQueuedBytesTotal
// (Engine::queued_bytes; the offline queues have bounds of their own). Past
// it a delivery to a connection that already holds kQueueShareFloor or more
// is refused as if that connection's own bound were reached: the clients
// that hold the memory pay for it, while those that keep reading (a few KB
// queued) go on unaffected. The total can so pass its bound by at most
// kQueueShareFloor per connection.
//
// Every QoS 0 message refused is counted (Engine::publish_dropped, published
// as $SYS/broker/messages/publish/dropped). One log line per episode: the
// next only after the client has drained below kQueueShareFloor / 2.
inline constexpr size_t kMaxQueuedBytes = size_t(32) * 1024 * 1024;
inline constexpr size_t kMaxQueuedBytesTotal = size_t(256) * 1024 * 1024;
inline constexpr size_t kQueueShareFloor = size_t(1) * 1024 * 1024;

// With relational persistence off nobody resends a QoS 1/2 delivery that a
// connection's bounds refuse, so a subscriber that reads, only more slowly
// than its publishers publish, would lose messages once they are far enough
// ahead. Instead the publishers wait for it: a PUBLISH routed to a connected
// client that holds kHoldPublishersAbove bytes or more for it (written or
// waiting: write queue, deliveries waiting for a receive-maximum slot, kept
// messages) makes the publishing connection stop before its next PUBLISH and
// read no more (TCP flow control holds the client back) until every client
// it waits for holds less than kResumePublishersBelow. A client that does not
// get there within kHoldPublishersFor is taken as not reading: publishers no
// longer wait for it until it has caught up, and its bounds apply as before.
// QoS 0 never waits; nor does anything with persistence on (the management
// server resends what was refused).
inline constexpr size_t kHoldPublishersAbove = size_t(8) * 1024 * 1024;
inline constexpr size_t kResumePublishersBelow = size_t(2) * 1024 * 1024;
inline constexpr std::chrono::milliseconds kHoldPublishersFor{2000};
inline constexpr std::chrono::milliseconds kHoldPublishersCheck{5};
// What `c`, the connection of `s`, holds for its client in the sense above
// (caller holds s.mu).
size_t delivery_backlog_locked(const Session& s, const Connection& c);

class Connection : public std::enable_shared_from_this<Connection>, private KeepAliveWatch::Member {
public:
    Connection(Engine& engine, std::unique_ptr<Transport> transport, Strand strand, int64_t id,
               size_t io_index);
    ~Connection();

    void start();

    // --- Callable from any thread (posted to the strand). ---
    void post_publish(MessagePtr m, uint8_t qos, bool retain, std::vector<uint32_t> sub_ids,
                      mqttbroker_on_send_publish_cb cb, uint16_t packet_id = 0, bool dup = false);
    void post_ack(int acktype, uint16_t packet_id, mqttbroker_on_ack_cb cb);
    void post_close(int mode, uint8_t reason_code, mqttbroker_ondisconnect_cb cb = nullptr);
    void post_verdict(bool accepted, uint8_t reason_code, std::optional<WillInfo> will);
    // Sends queued deliveries now that receive-maximum slots are free.
    void post_drain();
    // Writes a delivery straight to the client's socket from the caller's
    // thread, another I/O thread of the engine, when the connection is idle
    // (see wtoken_) and nothing holds it back (kept or waiting deliveries, a
    // full receive maximum); reports it as post_publish's delivery would be.
    // On the connection's own thread the same, and when the connection is
    // busy the delivery is queued at once unless a posted one waits. Only for
    // the PUBLISH being handled (direct_from_).
    // False: nothing was done, the caller posts it (post_publish).
    bool try_direct_publish(const MessagePtr& m, uint8_t qos, bool retain,
                            const std::vector<uint32_t>& sub_ids, mqttbroker_on_send_publish_cb cb);
    // Brackets the deliveries of one message on an I/O thread (Engine::route):
    // the direct writes made in between are reported (the management server's
    // callbacks) only at its end, after every subscriber that could be written
    // at once has been, so that the bytes of the last subscriber do not wait
    // for the callbacks of all those before it. Each such write keeps its
    // connection's write token until its report has run. Nests.
    class RouteScope {
    public:
        RouteScope();
        ~RouteScope();
        RouteScope(const RouteScope&) = delete;
        RouteScope& operator=(const RouteScope&) = delete;

    private:
        size_t from_;
    };
    // Reads on after a pause of the intake of PUBLISH packets
    // (Engine::set_intake).
    void post_resume_intake();
    // Called by Engine::deliver on this connection's thread while it routes
    // one of its PUBLISH packets: `target`, the connection of `s`, is behind
    // (kHoldPublishersAbove), so this connection waits for it before its next
    // PUBLISH.
    void wait_for_reader(const SessionPtr& s, const std::shared_ptr<Connection>& target);
    // Bytes this connection holds for its client, as last counted (any thread).
    size_t queued_out() const { return accounted_out_.load(std::memory_order_relaxed); }
    // Set when publishers waited for this client in vain (kHoldPublishersFor);
    // cleared once it has caught up. Any thread.
    std::atomic<bool> not_reading{false};
    // The management server has handed over the stored messages of this
    // client (stored_messages_sent): the new traffic that waited goes out.
    void post_stored_messages_sent();

    const int64_t id;
    const size_t io_index;
    // Shared: true between CONNACK (accepted) and close; the identity fields
    // below are fixed before it becomes true.
    std::atomic<bool> connected{false};
    int version = mqtt::kMqtt311;
    std::string clientid, username, ipaddr;
    ClientSummary summary() const;
    // A peer broker's link (logged in with the inter-broker account); fixed
    // before `connected` becomes true.
    bool peer_link() const { return peer_link_; }
    // True while the connect waits for its custom-authentication verdict
    // (readable from any thread).
    bool awaiting_verdict() const { return awaiting_verdict_.load(); }

    Strand& strand() { return strand_; }

    // The keep-alive check of the I/O thread's watch: a connected client
    // silent for one and a half times its keep-alive is closed.
    static void check_keep_alive(KeepAliveWatch::Member& m, double now);

private:
    // held: waiting for a custom-authentication verdict; answer_delayed: the
    // verdict is made, its CONNACK waits for the policy's delay; taking_over:
    // waiting for the older connection of the same client id to close.
    enum class State { awaiting_connect, held, answer_delayed, taking_over, connected, closed };
    bool paused() const {
        return state_ == State::held || state_ == State::answer_delayed ||
               state_ == State::taking_over;
    }
    bool awaiting_answer() const {
        return state_ == State::held || state_ == State::answer_delayed;
    }

    void start_read();
    // One non-blocking read of at most `limit` bytes from a plain socket whose
    // wait said it is readable, into the I/O thread's own buffer: `data` is
    // valid until the next read on this thread. `again`: nothing there after
    // all (wait once more); otherwise `ec` is set for an error or the end of
    // the stream, or `n` bytes were read.
    struct ReadyBytes {
        const char* data = nullptr;
        size_t n = 0;
        boost::system::error_code ec;
        bool again = false;
    };
    ReadyBytes read_ready(size_t limit);
    void on_read(boost::system::error_code ec, size_t n);
    bool process_input();  // false: stop reading
    // Counts a PUBLISH read, at the time of its read, in the publisher's rate
    // window (slow_publisher_).
    void count_publish();
    // Bytes read into a buffer of the I/O thread's: handled there, the rest
    // kept in in_.
    void on_chunk(const char* data, size_t n);
    // The same for bytes that arrive while the connection's buffer holds the start of an
    // incomplete packet: only what completes it goes through the buffer.
    void continue_chunk(const char* data, size_t n);
    // How many of `n` arriving bytes the packet begun in the buffer still lacks (at most `n`;
    // while its fixed header is incomplete, up to the header's longest); 0: not known.
    size_t completing_bytes(size_t n) const;
    // Handles the complete packets at the start of data[0, len) and returns
    // the bytes they took. `go_on` false: stop reading.
    size_t handle_frames(const char* data, size_t len, bool& go_on);
    void handle_packet(const mqtt::Frame& f, std::string_view body);

    // handle_connect.cpp
    void handle_connect(std::string_view body);
    void refuse_connect(uint8_t reason_code, std::string_view error_code, std::string_view details);
    void accept_connect();
    // Gives back the held-connect slot of this connection, if it has one.
    void release_hold();
    // Watches a held (or answer_delayed) plain-TCP connection for its client
    // going away.
    void watch_held();
    // Sends the policy's verdict on the CONNECT after `delay_ms` (answer_delayed).
    void delay_answer(const ConnectDecision& d);
    void send_connack(bool session_present, uint8_t code, mqtt::Properties props);
    void resend_inflight();
    // The oldest outflight entry resend_inflight held back, when the receive
    // maximum has a slot for it; marks it written (caller holds session_->mu).
    bool take_held_resend(uint16_t& pid, Outflight& copy);
    // Arms the time-out of the session's wait for its stored messages
    // (Session::held), when it waits.
    void arm_stored_wait();
    // Ends that wait and writes what waited (a no-op when it does not wait).
    void end_stored_wait();

    // handle_publish.cpp
    void handle_publish(uint8_t flags, std::string_view body);
    void handle_ack(mqtt::PacketType type, uint8_t flags, std::string_view body);
    void send_publish(MessagePtr m, uint8_t qos, bool retain, std::vector<uint32_t> sub_ids,
                      mqttbroker_on_send_publish_cb cb, uint16_t packet_id, bool dup);
    // `direct`: called by try_direct_publish (the caller holds the write
    // token as kForeign; released here).
    void write_publish(const MessagePtr& m, uint8_t qos, bool retain,
                       const std::vector<uint32_t>& sub_ids, uint16_t packet_id, bool dup,
                       mqttbroker_on_send_publish_cb cb, bool direct = false);
    std::string_view outgoing_alias(const std::string& topic, mqtt::Properties& props,
                                    uint16_t& new_alias);
    // Topics starting with '$' belong to the broker: a client may not publish
    // there, neither in a PUBLISH nor in its will.
    static bool reserved_topic(std::string_view topic) {
        return !topic.empty() && topic.front() == '$';
    }
    bool will_allowed(const mqtt::Will& will);
    void send_ack(mqtt::PacketType type, uint16_t packet_id, uint8_t reason);
    void drain_pending();
    // Whether a delivery now would exceed the queue bounds (caller holds
    // session_->mu). `first`: the client has just reached them (logged once,
    // outside the lock, until it has caught up); `bytes`: what it holds.
    bool queue_full_locked(bool& first, size_t& bytes);

    // handle_subscribe.cpp
    void handle_subscribe(uint8_t flags, std::string_view body);
    void handle_unsubscribe(uint8_t flags, std::string_view body);

    // connection.cpp
    void handle_disconnect(uint8_t flags, std::string_view body);
    void protocol_fault(uint8_t reason_code, std::string_view error_code, std::string_view details);
    // A PUBLISH in out_ / writing_. It is reported through on_send_publish
    // once its bytes have been written to the socket (status 1), or when the
    // connection ends first (status 0; with relational persistence on its
    // in-flight entry is dropped, since the management server now owns the
    // resend).
    struct SentReport {
        MessagePtr message;
        // As sent (MQTT 5), when they differ from the message's own (null and
        // props_of_message: the message's properties went out unchanged).
        std::unique_ptr<mqtt::Properties> properties;
        mqttbroker_on_send_publish_cb callback = nullptr;
        uint16_t packet_id = 0;
        uint8_t qos = 0;
        bool retain = false;
        bool props_of_message = false;
    };
    // Queues a packet; `report` for a PUBLISH, whose payload follows `bytes`
    // (the rest of the packet) from the message itself when `shared_payload`.
    void send(std::string_view bytes, SentReport* report = nullptr, bool shared_payload = false);
    // Reports reports[from, end) and empties `reports`.
    void report_sent(std::vector<SentReport>& reports, size_t from, bool written);
    void report_sent_one(SentReport& r, bool written);
    // Writes a PUBLISH of try_direct_publish (header or whole packet in
    // `bytes`, the payload from the message when `shared_payload`) and
    // releases the write token; what the socket does not take at once goes
    // to the connection's own thread (handoff_).
    void write_direct(std::string_view bytes, SentReport& report, bool shared_payload);

    // The write token. Whoever writes to the socket, or holds output for it
    // (out_, a write under way, the outgoing topic aliases), holds it: the
    // connection's own thread (kOwner) or, while the connection is idle, one
    // other I/O thread writing a delivery directly (kForeign), so that a
    // delivery to an idle subscriber costs no hand-off to its thread and no
    // wake-up of it. The upper bits count deliveries posted to the
    // connection's thread and not yet handled: a direct write is allowed only
    // when the word is 0 (idle, nothing posted), so a direct write never
    // overtakes a posted delivery of the same publisher. kHanded: a direct
    // write left bytes unwritten in handoff_; the owner takes them over
    // before it writes anything else.
    static constexpr uint32_t kOwner = 1, kForeign = 2, kHanded = 3, kTokenMask = 3, kPosted = 4;
    // The connection whose packet this thread handles, while it is the last
    // packet of what the connection read or one of a slow publisher
    // (kSlowPublishes); null otherwise. Only the deliveries of such a PUBLISH
    // are written directly, to a subscriber on another thread or on this one
    // (then ahead of the publisher's acknowledgement, never to the publisher
    // itself, whose packet is being handled). A PUBLISH with more input
    // behind it from a faster publisher belongs to a stream, whose deliveries
    // are better posted: each subscriber's thread then writes many in one
    // system call, instead of the publisher's thread one call per message and
    // subscriber.
    static inline thread_local const Connection* direct_from_ = nullptr;
    // The connection whose direct write this thread reports, holding its
    // write token (a delivery to it from the report's callbacks is posted).
    static inline thread_local const Connection* reporting_direct_ = nullptr;
    // Direct writes of the routes under way on this thread (RouteScope), not
    // yet reported; and how many write tokens this thread holds for them.
    // While it holds any, it never waits for a token (a delivery to a busy
    // connection is posted): two threads each waiting for a token the other
    // holds would wait for ever.
    struct DirectReport {
        std::shared_ptr<Connection> connection;
        SentReport report;
    };
    static inline thread_local std::vector<DirectReport> direct_reports_;
    static inline thread_local size_t route_depth_ = 0;
    static inline thread_local size_t tokens_held_ = 0;
    // Reports a direct write that is complete and gives back the token.
    void report_direct(SentReport& report);
    // Takes the token for the connection's own thread (waiting out a direct
    // write under way, taking over its rest). Never called with a lock held.
    void own_output();
    // Gives the token back once the connection is idle: connected, plain TCP,
    // nothing queued or being written.
    void release_output();
    // Waits until no direct write is under way: an acknowledgement read now
    // is reported only after the delivery it acknowledges.
    void wait_direct_write() const;
    // An acknowledgement of packet_id proves that it, and every packet written
    // before it, reached the client: reported now if still waiting.
    void report_acknowledged_write(uint16_t packet_id);
    // Writes the kept offline messages of the session, in order, as far as
    // the write buffer and the client's receive maximum allow; continued when
    // a write completes or an acknowledgement frees a slot.
    void drain_offline();
    void flush();
    // Brings this connection's write buffers' share of Engine::queued_bytes up
    // to date; called after every change of out_ or writing_.
    void account_out();
    void close(int mode, uint8_t reason_code, bool send_disconnect,
               mqttbroker_ondisconnect_cb cb = nullptr);
    void begin_linger();
    void drain_input();
    void finish_close();
    void arm_keepalive();
    void on_closed_session(int mode, mqttbroker_ondisconnect_cb cb);
    ClientRef client_ref() const;
    void report_ack(mqtt::PacketType type, uint16_t packet_id, AckDirection direction,
                    AckStatus status, mqttbroker_on_ack_cb cb = nullptr);

    Engine& engine_;
    std::unique_ptr<Transport> transport_;
    Strand strand_;
    State state_ = State::awaiting_connect;

    std::string in_;  // unparsed input
    size_t in_len_ = 0;
    // What waits to be written and what is being written; allocated while
    // there is any, so that an idle connection holds no output state.
    struct Output {
        OutQueue queued;                          // waiting to be written
        OutQueue writing;                         // being written
        size_t queued_publishes = 0;              // PUBLISH packets in queued
        size_t writing_publishes = 0;             // PUBLISH packets in writing
        std::vector<SentReport> queued_reports;   // for the PUBLISH packets in queued
        std::vector<SentReport> writing_reports;  // for those in writing
        size_t writing_reported = 0;              // writing_reports already reported (acked)
        // The packet ids of the QoS 1/2 PUBLISH packets in writing_reports not yet
        // reported, when there are many (kIndexedReports): an acknowledgement
        // of a delivery reported already is then told apart without a search.
        std::unique_ptr<std::bitset<65536>> writing_ids;
        size_t bytes() const { return queued.size() + writing.size(); }
        size_t publishes() const { return queued_publishes + writing_publishes; }
    };
    Output& output() {
        if (!out_) out_ = std::make_unique<Output>();
        return *out_;
    }
    size_t output_bytes() const { return out_ ? out_->bytes() : 0; }
    bool output_queued() const { return out_ && !out_->queued.empty(); }
    std::unique_ptr<Output> out_;
    std::unique_ptr<Output> handoff_;  // the rest of a direct write (kHanded)
    std::atomic<uint32_t> wtoken_{kOwner};
    bool direct_capable_ = false;  // plain TCP: direct writes allowed
    bool write_busy_ = false;
    bool draining_ = false;         // sending queued deliveries: do not queue again
    bool batching_ = false;         // drain_offline builds a round: send() does not flush
    bool offline_waiting_ = false;  // drain_offline waits for a write
    bool queue_full_logged_ = false;
    // Stopped before a PUBLISH while the intake is paused; post_resume_intake
    // reads on.
    bool intake_held_ = false;
    // More of the chunk being read follows what in_ holds (continue_chunk): its last packet
    // is not the last one read.
    bool input_follows_ = false;
    // This client's PUBLISH packets in the window begun at rate_window_start_
    // (milliseconds of steady time, modulo 2^16), and whether the window
    // before had few enough for a slow publisher (count_publish).
    bool slow_publisher_ = false;
    uint8_t rate_window_publishes_ = 0;
    uint16_t rate_window_start_ = 0;
    // output_bytes() as counted in queued_bytes; written on the strand only.
    std::atomic<size_t> accounted_out_{0};
    // The clients this connection waits for (wait_for_reader); made at the
    // first wait.
    struct ReaderWait;
    std::unique_ptr<ReaderWait> reader_wait_;
    bool begin_reader_wait();
    void arm_reader_wait();
    // Drops the clients that have caught up, gone or (after
    // kHoldPublishersFor) are taken as not reading; true when none is left.
    bool readers_caught_up();
    bool close_after_write_ = false;
    bool transport_closed_ = false;
    bool read_pending_ = false;  // a read or wait on the transport is under way
    bool lingering_ = false;     // write side shut, input read and discarded
    uint32_t drained_ = 0;       // bytes discarded while lingering

    // Connect timeout, keep-alive, held connect, linger; on the connection's
    // executor (smaller than a timer with a type-erased one). Made when first
    // armed and dropped instead of cancelled, so that a connected client
    // without keep-alive holds no timer.
    using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                             asio::wait_traits<std::chrono::steady_clock>, Strand>;
    std::unique_ptr<Timer> timer_;
    Timer& timer() {
        if (!timer_) timer_ = std::make_unique<Timer>(strand_);
        return *timer_;
    }
    // Cancels what the timer waits for (its handler runs with
    // operation_aborted) and gives back its memory.
    void drop_timer() { timer_.reset(); }
    double last_activity_ = 0;

    // From CONNECT.
    // The CONNECT's password until the connect callback; null when none.
    std::unique_ptr<std::string> password_;
    std::string_view password() const {
        return password_ ? std::string_view(*password_) : std::string_view("");
    }
    // Common name of a verified client certificate; null when none.
    std::unique_ptr<std::string> certificate_cn_;
    // CONNECT properties until the connect callback, then the DISCONNECT's.
    std::unique_ptr<mqtt::Properties> connect_props_;
    std::unique_ptr<mqtt::Will> will_;
    uint32_t session_expiry_ = 0;
    uint16_t client_receive_maximum_ = 65535;
    uint32_t client_max_packet_size_ = mqtt::kMaxRemainingLength + 5;
    uint16_t client_topic_alias_max_ = 0;
    bool request_problem_info_ = true;

    uint8_t disconnect_reason_ = 0;
    bool takeover_done_ = false;
    // Holds one of the engine's held-connect slots (Engine::held_connects).
    bool holds_slot_ = false;
    std::atomic<bool> awaiting_verdict_{false};
    bool watching_held_ = false;  // watch_held's wait is outstanding
    // Here rather than with the rest of CONNECT's fields: they fill the
    // padding.
    bool connect_seen_ = false;  // a valid CONNECT was read
    bool clean_start_ = true;
    uint16_t keep_alive_ = 0;
    bool keep_alive_lowered_ = false;  // to the server's maximum: sent in CONNACK
    bool has_username_ = false, has_password_ = false;
    bool clientid_assigned_ = false;
    bool peer_link_ = false;

    SessionPtr session_;
    // Incoming topic aliases; allocated at the first one.
    std::unique_ptr<std::unordered_map<uint16_t, std::string>> topic_aliases_;
    // Aliases this connection gave to outgoing topics (MQTT 5); made on first
    // use, so a client without a Topic Alias Maximum costs nothing.
    std::unique_ptr<std::unordered_map<std::string, uint16_t>> out_aliases_;
};

// Engine error codes reported through demo_error.
namespace err = ::mqttbroker::errors;

}  // namespace lumora::engine

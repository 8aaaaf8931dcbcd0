// engine.cpp - engine start and stop, sessions, routing, retained messages,
// wills and the services offered to the policy.
#include "engine/engine.h"

#include <fmt/format.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <random>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "engine/callbacks.h"
#include "engine/codec/codec.h"
#include "engine/connection.h"
#include "engine/transport.h"

namespace lumora::engine {

double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

double steady_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

namespace {
// A thread handling more packets a second than this takes no more packed
// connections (Engine::place_connection).
constexpr double kBusyPacketsPerSecond = 20000;
// The engine and index of the I/O thread running this code (set by the
// thread itself); null on every other thread.
thread_local const Engine* tl_io_engine = nullptr;
thread_local size_t tl_io_index = 0;
}  // namespace

const std::shared_ptr<Message>*& reported_message() {
    thread_local const std::shared_ptr<Message>* message = nullptr;
    return message;
}

Connection*& routing_publisher() {
    thread_local Connection* publisher = nullptr;
    return publisher;
}

long Engine::caller_io_thread() const {
    return tl_io_engine == this ? static_cast<long>(tl_io_index) : -1;
}

void forward_properties(const mqtt::Properties& src, Message& m, double expiry_starts_at) {
    auto& dst = m.properties;
    dst.payload_format_indicator = src.payload_format_indicator;
    dst.message_expiry_interval = src.message_expiry_interval;
    dst.content_type = src.content_type;
    dst.response_topic = src.response_topic;
    dst.correlation_data = src.correlation_data;
    dst.user_properties = src.user_properties;
    if (src.message_expiry_interval) m.expires_at = expiry_starts_at + *src.message_expiry_interval;
}

uint16_t Session::next_packet_id() {
    for (int i = 0; i < 65535; ++i) {
        if (++last_packet_id == 0) last_packet_id = 1;
        if (!flight().outflight.count(last_packet_id)) return last_packet_id;
    }
    return 0;
}

namespace {

// The allocator's own give-back, fixed once for the process. glibc's default returns the top of
// a heap to the system from within free() as soon as it passes a threshold that moves with what
// the process happened to free before (128 KiB to 64 MiB): a flow whose messages fill and free a
// few MB then pays an madvise on the I/O thread every few hundred messages, and a page fault for
// each page it touches again, or none of it, depending on its history. Fixed thresholds make
// every process the same: blocks up to kMmapThreshold come from the heaps (no mmap and munmap
// per large payload), and free() gives back the top of a heap only once kTrimThreshold of it is
// free, which a flow's working set does not swing by. A heap's top is the one part the engine's
// own trim (arm_trim_timer, malloc_trim) cannot reach in an I/O thread's arena, so the
// threshold also bounds what each arena may keep after a burst. A process that sets the
// allocator through glibc's tunables or MALLOC_*_ variables keeps its own choice.
constexpr int kMmapThreshold = 4 * 1024 * 1024;
constexpr int kTrimThreshold = 8 * 1024 * 1024;

void fix_allocator_thresholds() {
#ifdef __GLIBC__
    static std::once_flag once;
    std::call_once(once, [] {
        if (std::getenv("GLIBC_TUNABLES") || std::getenv("MALLOC_TRIM_THRESHOLD_") ||
            std::getenv("MALLOC_MMAP_THRESHOLD_") || std::getenv("MALLOC_TOP_PAD_"))
            return;
        mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
        mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
    });
#endif
}

}  // namespace

struct Engine::Listeners {
    std::unique_ptr<tcp::acceptor> mqtt_tcp, mqtt_ws;  // on the first I/O thread
    std::unique_ptr<asio::ssl::context> tls;
};

Engine::Engine(StartConfig config)
    : config_(std::move(config)), listeners_(std::make_unique<Listeners>()) {
    policy_ = make_policy(config_);
    // Never run without authentication and access rules.
    if (!policy_) throw std::logic_error("the engine has no access policy");
    unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
        workers_.push_back(std::make_unique<IoWorker>(&Connection::check_keep_alive));
        guards_.push_back(
            std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
                workers_.back()->ioc.get_executor()));
    }
}

Engine::~Engine() {
    stop();
}

bool Engine::log_enabled(int log_type) const {
    return config_.logging_module && log_type >= 1 && log_type <= 5 &&
           log_type * 10 >= config_.log_level;
}

void Engine::log(int log_type, std::string_view message, const char* file, const char* function,
                 int line) {
    if (!log_enabled(log_type)) return;
    // The log callback takes a NUL-terminated text: a NUL from a client (a client id, a
    // topic) would cut the line there and lose the rest (the address, the reason). It is
    // written as \x00, the form the management server's logger gives every other control
    // character.
    std::string msg;
    msg.reserve(message.size());
    for (char ch : message) {
        if (ch == '\0')
            msg += "\\x00";
        else
            msg.push_back(ch);
    }
    const char* base = file ? std::strrchr(file, '/') : nullptr;
    config_.logging_module(log_type, msg.c_str(), base ? base + 1 : file, function ? function : "",
                           line);
}

void Engine::report_error(std::string_view code, std::string_view clientid, std::string_view ipaddr,
                          std::string_view details) {
    ENGINE_LOG(*this, kLogWarning, "{} client:{} ip:{} {}", code, clientid, ipaddr, details);
    if (!config_.demo_error) return;
    config_.demo_error(code.data(), code.size(), clientid.data(), clientid.size(), now_seconds(),
                       ipaddr.data(), ipaddr.size(), details.data(), details.size());
}

// ---------------------------------------------------------------------------
// Start and stop

namespace {

// One acceptor per listener, on the first I/O thread. Each wake-up accepts
// every connection waiting and places it on the I/O thread that serves it
// (Engine::place_connection): the accepting thread itself unless another holds
// fewer connections. Under a light load connections thus start on a thread
// that is already awake instead of waking a cold one for each, and long-lived
// connections still spread over all threads.
template <typename Accept>
void accept_loop(tcp::acceptor& acceptor, Engine& engine, Accept make) {
    acceptor.async_wait(
        tcp::acceptor::wait_read, [&acceptor, &engine, make](boost::system::error_code ec) {
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
            // IPv4, or IPv6 for a listen address of that kind.
            boost::system::error_code pec;
            const tcp protocol = acceptor.local_endpoint(pec).protocol();
            for (int i = 0; !ec && i < 256; ++i) {
                int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr,
                                   SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0) {
                    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                    if (errno == EINTR || errno == ECONNABORTED) continue;
                    ec.assign(errno, boost::system::system_category());
                    break;
                }
                size_t index = engine.place_connection(0);
                Socket socket(engine.io_context(index).get_executor());
                boost::system::error_code sec;
                socket.assign(protocol, fd, sec);
                if (sec) {
                    ::close(fd);
                    engine.connection_ended(index);
                    continue;
                }
                socket.set_option(tcp::no_delay(true), sec);
                Strand strand = socket.get_executor();
                auto c = std::make_shared<Connection>(engine, make(std::move(socket)), strand,
                                                      engine.next_connection_id(), index);
                if (index == 0)
                    c->start();
                else
                    asio::post(strand, [c] { c->start(); });
            }
            if (ec) {
                // Out of descriptors or memory: report, wait a moment, go on.
                engine.report_error(err::server_busy, "", "", ec.message());
                auto t = std::make_shared<asio::steady_timer>(acceptor.get_executor(),
                                                              std::chrono::milliseconds(200));
                t->async_wait([&acceptor, &engine, make, t](boost::system::error_code) {
                    if (acceptor.is_open()) accept_loop(acceptor, engine, make);
                });
                return;
            }
            accept_loop(acceptor, engine, make);
        });
}

// Every IPv4 interface unless `address` (an IP literal, set_listen_address) names one.
std::unique_ptr<tcp::acceptor> open_acceptor(asio::io_context& ioc, const std::string& address,
                                             int port, boost::system::error_code& ec) {
    auto a = std::make_unique<tcp::acceptor>(ioc);
    tcp::endpoint ep(tcp::v4(), uint16_t(port));
    if (!address.empty()) {
        ep.address(asio::ip::make_address(address, ec));
        if (ec) return nullptr;
    }
    a->open(ep.protocol(), ec);
    if (ec) return nullptr;
    a->set_option(asio::socket_base::reuse_address(true), ec);
    a->bind(ep, ec);
    if (ec) return nullptr;
    a->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return nullptr;
    a->non_blocking(true, ec);  // accept_loop takes connections until EAGAIN
    if (ec) return nullptr;
    return a;
}

}  // namespace

mqttbroker_listener Engine::start() {
    mqttbroker_listener result{0, 0, 0};
    start_time_ = now_seconds();
    fix_allocator_thresholds();
    if (config_.tls()) {
        try {
            auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
            ctx->set_options(asio::ssl::context::default_workarounds |
                             asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                             asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
            ctx->use_certificate_chain_file(config_.certificate);
            ctx->use_private_key_file(config_.key, asio::ssl::context::pem);
            if (!config_.cert_auth.empty()) {
                ctx->load_verify_file(config_.cert_auth);
                ctx->set_verify_mode(asio::ssl::verify_peer);
            }
            listeners_->tls = std::move(ctx);
        } catch (const std::exception& e) {
            ENGINE_LOG(*this, kLogCritical, "TLS set-up failed: {}", e.what());
            result.status = -3;
            return result;
        }
    }
    asio::ssl::context* tls = listeners_->tls.get();
    boost::system::error_code ec;
    const std::string& address = config_.listen_address;
    listeners_->mqtt_tcp = open_acceptor(workers_[0]->ioc, address, config_.portno, ec);
    if (!listeners_->mqtt_tcp) {
        ENGINE_LOG(*this, kLogCritical, "MQTT port {}{} not usable: {}", config_.portno,
                   address.empty() ? std::string() : " of " + address, ec.message());
        result.status = -1;
        return result;
    }
    result.tcp_port = listeners_->mqtt_tcp->local_endpoint().port();
    result.status = 1;
    if (config_.wsport >= 0) {
        listeners_->mqtt_ws = open_acceptor(workers_[0]->ioc, address, config_.wsport, ec);
        if (!listeners_->mqtt_ws) {
            ENGINE_LOG(*this, kLogError, "WebSocket port {} not usable: {}", config_.wsport,
                       ec.message());
            result.status = -2;
        } else {
            result.ws_port = listeners_->mqtt_ws->local_endpoint().port();
            result.status = 2;
        }
    }
    for (size_t i = 0; i < workers_.size(); ++i) {
        IoWorker* wp = workers_[i].get();
        wp->thread = std::thread([this, wp, i] {
            tl_io_engine = this;
            tl_io_index = i;
            for (;;) {
                try {
                    wp->ioc.run();
                    return;
                } catch (const std::exception& e) {
                    ENGINE_LOG(*this, kLogError, "I/O thread error: {}", e.what());
                }
            }
        });
    }
    trim_timer_ = std::make_unique<asio::steady_timer>(timer_context());
    asio::post(timer_context(), [this] { arm_trim_timer(); });
    policy_->start(*this);
    ENGINE_LOG(*this, kLogInfo, "MQTT engine listening on port {}{}{}{}", result.tcp_port,
               address.empty() ? std::string() : " of " + address, tls ? " (TLS)" : "",
               result.ws_port ? fmt::format(", WebSocket port {}", result.ws_port) : std::string());
    return result;
}

void Engine::begin_accepting() {
    asio::ssl::context* tls = listeners_->tls.get();
    // On the acceptors' own thread, which the accept loops run on.
    asio::post(workers_[0]->ioc, [this, tls] {
        if (listeners_->mqtt_tcp) {
            if (tls)
                accept_loop(*listeners_->mqtt_tcp, *this,
                            [tls](Socket s) { return make_tls_transport(std::move(s), *tls); });
            else
                accept_loop(*listeners_->mqtt_tcp, *this,
                            [](Socket s) { return make_tcp_transport(std::move(s)); });
        }
        if (listeners_->mqtt_ws)
            accept_loop(*listeners_->mqtt_ws, *this,
                        [tls](Socket s) { return make_ws_transport(std::move(s), tls); });
    });
}

void Engine::stop() {
    if (workers_.empty()) return;
    if (policy_) policy_->stop();
    for (auto& w : workers_) w->ioc.stop();
    for (auto& w : workers_)
        if (w->thread.joinable()) w->thread.join();
    {
        std::lock_guard lk(conns_mu_);
        conns_.clear();
    }
    decltype(sessions_) sessions;
    {
        std::lock_guard lk(sessions_mu_);
        sessions.swap(sessions_);
    }
    {
        std::unique_lock lk(subs_mu_);
        subs_ = SubscriptionTree();
    }
    {
        std::lock_guard lk(retained_mu_);
        retained_.clear();
    }
    for (auto& s : sessions) {
        std::lock_guard lk(s->mu);
        if (s->flight_) queued_bytes.fetch_sub(s->flight_->pending_bytes);
        clear_offline_locked(*s);
        s->flight_.reset();
    }
    sessions.clear();
    trim_timer_.reset();
    listeners_.reset();
    guards_.clear();
    workers_.clear();  // destroys pending handlers and their connections
    policy_.reset();
}

// ---------------------------------------------------------------------------
// Connections

void Engine::register_connection(const std::shared_ptr<Connection>& c) {
    std::lock_guard lk(conns_mu_);
    conns_[c->id] = c;
}

void Engine::unregister_connection(const Connection& c) {
    connection_ended(c.io_index);
    std::lock_guard lk(conns_mu_);
    conns_.erase(c.id);
}

void Engine::connection_ended(size_t index) {
    workers_[index]->connections.fetch_sub(1, std::memory_order_relaxed);
    closes_.fetch_add(1, std::memory_order_relaxed);
}

void Engine::arm_trim_timer() {
    trim_timer_->expires_after(kTrimCheck);
    trim_timer_->async_wait([this](boost::system::error_code ec) {
        if (ec) return;
        const uint64_t now = closes_.load(std::memory_order_relaxed);
        const bool calm = now - closes_at_check_ < kTrimQuietCloses;
        const bool closed_since = now != closes_at_check_;
        closes_at_check_ = now;
        const size_t held = queued_bytes.load(std::memory_order_relaxed) +
                            offline_bytes_.load(std::memory_order_relaxed);
        held_peak_ = std::max(held_peak_, held);
        const size_t freed = held_peak_ - held;
        bool released = freed >= kTrimAfterReleasedBytes;
        // What an episode frees after its trims (queues of clients that went later, or
        // drained later) goes back too, at the first check that finds kTrimAgainBytes more
        // freed since the last trim: whatever the timing of the closes, the last trim of an
        // episode comes after its last queue has gone.
        const bool freed_since_trim = held + kTrimAgainBytes <= held_at_trim_;
        if (released) {
            follow_checks_ = kTrimFollowChecks;
        } else if (follow_checks_ > 0) {
            // A leaving subscriber's queue is freed only once its close has
            // lingered out, often after the counts above have dropped: each
            // check of the window trims, and closes meanwhile extend it.
            --follow_checks_;
            if (closed_since) follow_checks_ = kTrimFollowChecks;
            released = true;
        }
        if ((calm && now - closes_at_trim_ >= kTrimAfterCloses) || released || freed_since_trim) {
            closes_at_trim_ = now;
            held_peak_ = held;
            held_at_trim_ = held;
#ifdef __GLIBC__
            malloc_trim(0);
#endif
        }
        arm_trim_timer();
    });
}

void IoWorker::sample_rate(uint64_t n) {
    const double now = steady_seconds();
    sampled_packets = n;
    sampled_at = now;
    if (now - window_end < kRateWindow) return;
    window_rate = double(n - window_packets) / (now - window_end);
    window_packets = n;
    window_end = now;
}

double IoWorker::recent_rate(double now) const {
    const double since = now - sampled_at;
    if (since < kRateWindow) return window_rate;
    return double(packets.load(std::memory_order_relaxed) - sampled_packets) / since;
}

size_t Engine::place_connection(size_t self) {
    IoWorker& own = *workers_[self];
    int64_t least = own.connections.load(std::memory_order_relaxed);
    // The accepting thread's load now (not an average over a gap that may hold
    // a burst long over: a broker that has gone quiet again is light again).
    const bool busy = own.recent_rate(steady_seconds()) > kBusyPacketsPerSecond;
    // A light broker's first connections share the accepting thread: their
    // messages then go from client to client without a second thread's
    // wake-up on the way.
    if (least < packed_connections() && !busy) least = 0;
    size_t best = self;
    for (size_t i = 0; i < workers_.size() && least > 0; ++i) {
        int64_t n = workers_[i]->connections.load(std::memory_order_relaxed);
        if (n < least) {
            least = n;
            best = i;
        }
    }
    // Counted now, not when the connection starts on its thread, so that a
    // burst accepted in one go is spread too.
    workers_[best]->connections.fetch_add(1, std::memory_order_relaxed);
    return best;
}

std::shared_ptr<Connection> Engine::connection_by_id(int64_t id) {
    std::lock_guard lk(conns_mu_);
    auto it = conns_.find(id);
    return it == conns_.end() ? nullptr : it->second.lock();
}

SessionPtr Engine::session_by_clientid(std::string_view id) {
    std::lock_guard lk(sessions_mu_);
    auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : *it;
}

std::shared_ptr<Connection> Engine::connection_by_clientid(std::string_view id) {
    SessionPtr s = session_by_clientid(id);
    if (!s) return nullptr;
    std::lock_guard lk(s->mu);
    auto c = s->connection.lock();
    if (c && !c->connected.load()) return nullptr;
    return c;
}

bool Engine::holds_in_flight(std::string_view id, uint16_t packet_id, const std::string* topic,
                             std::string_view payload) {
    SessionPtr s = session_by_clientid(id);
    if (!s) return false;
    std::lock_guard lk(s->mu);
    if (!s->flight_) return false;
    auto it = s->flight_->outflight.find(packet_id);
    if (it == s->flight_->outflight.end()) return false;
    const Outflight& o = it->second;
    if (!topic) return o.pubrel_sent;
    return !o.pubrel_sent && o.message && o.message->topic == *topic &&
           o.message->payload == payload;
}

std::vector<std::string> Engine::connected_clientids() {
    // The sessions are copied out first: a session's own lock is never taken under the table's.
    std::vector<SessionPtr> all;
    {
        std::lock_guard lk(sessions_mu_);
        all.assign(sessions_.begin(), sessions_.end());
    }
    std::vector<std::string> ids;
    for (const SessionPtr& s : all) {
        std::lock_guard lk(s->mu);
        auto c = s->connection.lock();
        if (c && c->connected.load()) ids.push_back(s->clientid);
    }
    return ids;
}

std::string Engine::assign_clientid() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return fmt::format("{}{:016x}", config_.clientid_prefix, rng());
}

// ---------------------------------------------------------------------------
// Intake of PUBLISH packets

void Engine::set_intake(bool paused) {
    std::vector<std::shared_ptr<Connection>> held;
    double paused_for = 0;
    {
        std::lock_guard lk(intake_mu_);
        if (intake_paused_.load() == paused) return;
        intake_paused_.store(paused, std::memory_order_release);
        if (paused) {
            intake_paused_at_ = steady_seconds();
        } else {
            held.swap(intake_held_);
            paused_for = steady_seconds() - intake_paused_at_;
        }
    }
    if (paused) {
        ENGINE_LOG(*this, kLogDebug, "intake of PUBLISH packets paused");
        return;
    }
    for (auto& c : held) c->post_resume_intake();
    const size_t n = held.size();
    ENGINE_LOG(*this, kLogDebug,
               "intake of PUBLISH packets resumed after {:.3f} s; {} clients "
               "read on",
               paused_for, n);
}

void Engine::set_clients_held(bool held) {
    std::vector<std::shared_ptr<Connection>> released;
    {
        std::lock_guard lk(intake_mu_);
        if (clients_held_.load() == held) return;
        clients_held_.store(held, std::memory_order_release);
        // Every held connection looks again: one still held by the paused intake is kept
        // again at its next PUBLISH.
        if (!held) released.swap(intake_held_);
    }
    ENGINE_LOG(*this, kLogDebug, "intake of PUBLISH packets from clients other than peer links {}",
               held ? "held" : "let go");
    for (auto& c : released) c->post_resume_intake();
}

bool Engine::intake_holds(const Connection& c) const {
    return intake_paused() || (clients_held() && !c.peer_link());
}

bool Engine::hold_for_intake(const std::shared_ptr<Connection>& c) {
    std::lock_guard lk(intake_mu_);
    if (!intake_holds(*c)) return false;
    intake_held_.push_back(c);
    return true;
}

bool Engine::wait_io_threads(std::chrono::milliseconds timeout) {
    for (auto& w : workers_)
        if (w->thread.get_id() == std::this_thread::get_id()) return false;
    struct Barrier {
        std::mutex mu;
        std::condition_variable cv;
        size_t left = 0;
    };
    auto b = std::make_shared<Barrier>();
    b->left = workers_.size();
    // A handler posted to an I/O thread's context runs once the handler it is
    // running (and so any PUBLISH it is handling) has returned.
    for (auto& w : workers_)
        asio::post(w->ioc, [b] {
            std::lock_guard lk(b->mu);
            if (--b->left == 0) b->cv.notify_all();
        });
    std::unique_lock lk(b->mu);
    return b->cv.wait_for(lk, timeout, [&] { return b->left == 0; });
}

// ---------------------------------------------------------------------------
// Sessions

std::pair<SessionPtr, bool> Engine::attach_session(const std::shared_ptr<Connection>& c,
                                                   const std::string& clientid, bool clean_start,
                                                   bool persistent) {
    SessionPtr s, discarded;
    bool present = false;
    std::shared_ptr<Connection> old;
    {
        std::lock_guard lk(sessions_mu_);
        auto it = sessions_.find(std::string_view(clientid));
        if (it != sessions_.end()) {
            s = *it;
            {
                std::lock_guard sl(s->mu);
                old = s->connection.lock();
            }
            if (clean_start) {
                discarded = s;
                s.reset();
                sessions_.erase(it);
            } else {
                present = true;
            }
        }
        if (!s) {
            s = std::make_shared<Session>(clientid);
            sessions_.insert(s);
        }
        std::lock_guard sl(s->mu);
        s->connection = c;
        s->online = true;
        // Set before anything can be routed to the new connection.
        s->held = persistent && relational_persistence() && stored_delivery_wait_ms() > 0;
        if (Session::Flight* f = s->flight_.get()) {
            if (f->expiry_timer) {
                f->expiry_timer->cancel();
                f->expiry_timer.reset();
            }
            if (f->will_timer) {  // the session resumed: its delayed will is void
                f->will_timer->cancel();
                f->will_timer.reset();
                f->pending_will.reset();
            }
        }
    }
    if (old && old.get() != c.get()) old->post_close(kModeTakeover, mqtt::rc::session_taken_over);
    if (discarded) end_session(discarded);
    return {s, present};
}

void Engine::detach_session(const SessionPtr& s, const Connection* c) {
    std::vector<PendingDelivery> pending;
    std::vector<uint16_t> ids;
    uint32_t expiry;
    std::string username;
    {
        std::lock_guard lk(s->mu);
        if (s->ended) return;
        auto cur = s->connection.lock();
        if (cur.get() != c) return;  // taken over already
        s->connection.reset();
        s->online = false;
        s->held = false;
        expiry = s->expiry_interval;
        std::unique_ptr<OfflineQueue> later;
        if (Session::Flight* f = s->flight_.get()) {
            pending.swap(f->pending);
            queued_bytes.fetch_sub(f->pending_bytes);
            f->pending_bytes = 0;
            if (expiry > 0 && !relational_persistence()) later = std::move(f->offline);
        }
        if (expiry > 0 && !relational_persistence()) {
            // Kept by the engine: the deliveries that waited for a receive-maximum
            // slot go first, ahead of what was kept while the client was online.
            if (later) offline_bytes_.fetch_sub(later->bytes);
            std::vector<PendingDelivery> rest;
            for (auto& p : pending) {
                bool log = false;
                if (p.qos && keep_offline_locked(*s, p, log) != Kept::full) continue;
                rest.push_back(std::move(p));
            }
            if (later)
                for (auto& p : later->items) {
                    bool log = false;
                    keep_offline_locked(*s, std::move(p), log);
                }
            pending.swap(rest);  // not kept: reported unsent below
        } else if (s->flight_ && s->flight_->offline) {
            // Kept while the client was behind: the management server owns them
            // now (reported unsent below), or the session ends with them.
            for (auto& p : s->flight_->offline->items) pending.push_back(std::move(p));
            clear_offline_locked(*s);
        }
        if (expiry > 0) {
            // A resend held back keeps the id its exchange was stored with.
            for (auto& p : pending) {
                uint16_t id = p.qos ? (p.packet_id ? p.packet_id : s->next_packet_id()) : 0;
                ids.push_back(id);
            }
        }
    }
    if (expiry > 0) {
        for (size_t i = 0; i < pending.size(); ++i) {
            auto& p = pending[i];
            if (p.qos)
                report_unsent(s, p.message, p.qos, p.retain, ids[i], p.subscription_ids,
                              p.callback);
        }
    }
    if (expiry == 0) {
        end_session(s);
        return;
    }
    arm_expiry(s, expiry);
}

void Engine::arm_expiry(const SessionPtr& s, uint32_t expiry) {
    if (expiry == 0xFFFFFFFFu) return;
    auto timer = std::make_shared<asio::steady_timer>(timer_context());
    timer->expires_after(std::chrono::seconds(expiry));
    {
        std::lock_guard lk(s->mu);
        if (s->online || s->ended) return;
        s->flight().expiry_timer = timer;
    }
    std::weak_ptr<Session> ws = s;
    timer->async_wait([this, ws, timer](boost::system::error_code ec) {
        if (ec) return;
        auto s = ws.lock();
        if (!s) return;
        {
            std::lock_guard lk(s->mu);
            if (s->online || s->ended || !s->flight_ || s->flight_->expiry_timer != timer) return;
        }
        ENGINE_LOG(*this, kLogDebug, "session of {} expired", s->clientid);
        end_session(s);
    });
}

void Engine::end_session(const SessionPtr& s) {
    {
        std::lock_guard lk(sessions_mu_);
        auto it = sessions_.find(std::string_view(s->clientid));
        if (it != sessions_.end() && *it == s) sessions_.erase(it);
    }
    std::map<std::string, SubOptions> subs;
    MessagePtr will;
    {
        std::lock_guard lk(s->mu);
        if (s->ended) return;
        s->ended = true;
        if (s->subscriptions) subs.swap(*s->subscriptions);
        if (s->flight_) queued_bytes.fetch_sub(s->flight_->pending_bytes);
        clear_offline_locked(*s);
        if (std::unique_ptr<Session::Flight> f = std::move(s->flight_)) {
            if (f->expiry_timer) f->expiry_timer->cancel();
            if (f->will_timer) {
                // The session ends before the will delay: the will goes out now.
                f->will_timer->cancel();
                will = std::move(f->pending_will);
            }
        }
    }
    {
        std::unique_lock lk(subs_mu_);
        for (auto& [filter, opts] : subs) {
            std::string_view group, inner;
            if (mqtt::split_shared(filter, group, inner))
                subs_.unsubscribe(inner, group, s.get());
            else
                subs_.unsubscribe(filter, {}, s.get());
        }
    }
    if (will) publish_will(will);
}

size_t Engine::restore_sessions(const mqttbroker_stored_session* stored, size_t count) {
    struct Restored {
        SessionPtr session;
        const mqttbroker_stored_session* from;
    };
    std::vector<Restored> made;
    made.reserve(count);
    {
        std::lock_guard lk(sessions_mu_);
        for (size_t i = 0; i < count; ++i) {
            const mqttbroker_stored_session& r = stored[i];
            if (!r.clientid || r.clientid_len == 0 || r.expiry_interval == 0) continue;
            std::string_view id(r.clientid, r.clientid_len);
            if (sessions_.find(id) != sessions_.end()) continue;  // the live one stands
            auto s = std::make_shared<Session>(std::string(id));
            s->version = r.version;
            s->expiry_interval = r.expiry_interval;
            sessions_.insert(s);
            made.push_back({std::move(s), &r});
        }
    }
    std::vector<std::pair<SessionPtr, std::pair<std::string, SubOptions>>> subs;
    for (auto& [s, r] : made) {
        auto map = std::make_unique<std::map<std::string, SubOptions>>();
        for (size_t j = 0; j < r->subscription_count; ++j) {
            const mqttbroker_stored_subscription& t = r->subscriptions[j];
            std::string filter(t.topic_filter ? t.topic_filter : "",
                               t.topic_filter ? t.topic_filter_len : 0);
            if (!mqtt::valid_topic_filter(filter) || t.qos < 0 || t.qos > 2) {
                ENGINE_LOG(*this, kLogWarning, "stored subscription of {} to '{}' not restored",
                           s->clientid, filter);
                continue;
            }
            SubOptions o;
            o.qos = uint8_t(std::min(t.qos, config_.maximum_qos));
            o.no_local = (t.options & MQTTBROKER_SUB_NO_LOCAL) != 0;
            o.retain_as_published = (t.options & MQTTBROKER_SUB_RETAIN_AS_PUBLISHED) != 0;
            o.retain_handling = uint8_t((t.options & MQTTBROKER_SUB_RETAIN_HANDLING_MASK) >> 4);
            o.subscription_id = t.subscription_identifier;
            (*map)[filter] = o;
            subs.push_back({s, {std::move(filter), o}});
        }
        std::lock_guard sl(s->mu);
        if (!map->empty()) s->subscriptions = std::move(map);
    }
    {
        std::unique_lock lk(subs_mu_);
        for (auto& [s, sub] : subs) {
            const auto& [filter, o] = sub;
            std::string_view group, inner;
            if (mqtt::split_shared(filter, group, inner))
                subs_.subscribe(inner, group, s.get(), SubEntry{s, o});
            else
                subs_.subscribe(filter, {}, s.get(), SubEntry{s, o});
        }
    }
    for (auto& [s, r] : made) arm_expiry(s, r->expiry_interval);
    return made.size();
}

// ---------------------------------------------------------------------------
// Subscriptions and routing

bool Engine::add_subscription(const SessionPtr& s, const std::string& filter,
                              const SubOptions& options) {
    {
        std::lock_guard lk(s->mu);
        if (s->ended) return false;
        if (!s->subscriptions)
            s->subscriptions = std::make_unique<std::map<std::string, SubOptions>>();
        (*s->subscriptions)[filter] = options;
    }
    std::string_view group, inner;
    std::unique_lock lk(subs_mu_);
    if (mqtt::split_shared(filter, group, inner))
        return subs_.subscribe(inner, group, s.get(), SubEntry{s, options});
    return subs_.subscribe(filter, {}, s.get(), SubEntry{s, options});
}

bool Engine::remove_subscription(const SessionPtr& s, const std::string& filter) {
    {
        std::lock_guard lk(s->mu);
        if (s->subscriptions) s->subscriptions->erase(filter);
    }
    std::string_view group, inner;
    std::unique_lock lk(subs_mu_);
    if (mqtt::split_shared(filter, group, inner)) return subs_.unsubscribe(inner, group, s.get());
    return subs_.unsubscribe(filter, {}, s.get());
}

void Engine::route(const MessagePtr& m, mqttbroker_on_send_publish_cb cb) {
    if (in_control_namespace(config_.control_namespace, m->topic)) return;  // never delivered
    struct Target {
        SessionPtr session;
        uint8_t qos;
        bool retain;
        std::vector<uint32_t> ids;
    };
    std::vector<Target> targets;
    auto add = [&](const SubEntry& e) {
        uint8_t qos = std::min(m->qos, e.options.qos);
        bool retain = e.options.retain_as_published && m->retain;
        for (auto& t : targets) {
            if (t.session == e.session) {
                t.qos = std::max(t.qos, qos);
                t.retain = t.retain || retain;
                if (e.options.subscription_id) t.ids.push_back(e.options.subscription_id);
                return;
            }
        }
        Target t{e.session, qos, retain, {}};
        if (e.options.subscription_id) t.ids.push_back(e.options.subscription_id);
        targets.push_back(std::move(t));
    };
    static std::atomic<size_t> round_robin{0};
    {
        std::shared_lock lk(subs_mu_);
        subs_.match(
            m->topic,
            [&](Session* key, const SubEntry& e) {
                if (e.options.no_local && key->clientid == m->sender) return;
                add(e);
            },
            [&](const SubscriptionTree::Group& g) {
                size_t n = g.members.size();
                if (n == 0) return;
                size_t start = round_robin++ % n;
                const SubEntry* pick = &g.members[start].second;
                for (size_t i = 0; i < n; ++i) {
                    const SubEntry& e = g.members[(start + i) % n].second;
                    if (e.session->online.load()) {
                        pick = &e;
                        break;
                    }
                }
                add(*pick);
            });
    }
    Connection::RouteScope scope;
    for (auto& t : targets) deliver(t.session, m, t.qos, t.retain, std::move(t.ids), cb);
}

void Engine::deliver(const SessionPtr& s, const MessagePtr& m, uint8_t qos, bool retain,
                     std::vector<uint32_t> sub_ids, mqttbroker_on_send_publish_cb cb) {
    std::shared_ptr<Connection> c;
    uint16_t pid = 0;
    bool log_overflow = false;
    Connection* waits = nullptr;  // the publisher, when it is to wait for this client
    {
        std::lock_guard lk(s->mu);
        if (s->ended) return;
        c = s->connection.lock();
        Connection* from = routing_publisher();
        if (c && qos > 0 && from && from != c.get() && !relational_persistence()) {
            const size_t backlog = delivery_backlog_locked(*s, *c);
            if (backlog >= kHoldPublishersAbove) {
                if (!c->not_reading.load(std::memory_order_relaxed)) waits = from;
            } else if (c->not_reading.load(std::memory_order_relaxed) &&
                       backlog < kResumePublishersBelow) {
                c->not_reading.store(false, std::memory_order_relaxed);
            }
        }
        if (!c && qos > 0 && s->expiry_interval > 0) {
            // Offline persistent session. With relational persistence off the
            // engine keeps the message for the reconnect.
            if (!relational_persistence()) {
                Kept k = keep_offline_locked(
                    *s, PendingDelivery{m, qos, retain, std::move(sub_ids), cb}, log_overflow);
                if (k != Kept::full) return;  // kept, or expired (dropped)
            }
            // Unique among the exchanges in flight, which the session keeps
            // while it is away. Stored copies may share ids once the counter
            // wraps: each is sent with a free one when its turn comes
            // (Connection::send_publish), and an acknowledgement changes only
            // the stored exchange in flight with its id.
            pid = s->next_packet_id();
        }
    }
    if (c) {
        if (waits) waits->wait_for_reader(s, c);
        if (!c->try_direct_publish(m, qos, retain, sub_ids, cb))
            c->post_publish(m, qos, retain, std::move(sub_ids), cb);
        return;
    }
    if (log_overflow) log_offline_overflow(*s);
    // The management server keeps the message and resends it when the client
    // is back (persistence on); with persistence off it was dropped for the
    // bound and is reported as not sent.
    if (pid) report_unsent(s, m, qos, retain, pid, sub_ids, cb);
}

size_t offline_cost(const Message& m) {
    const auto& p = m.properties;
    auto len = [](const std::optional<std::string>& v) { return v ? v->size() : 0; };
    // 96: the queue entry, the message and their allocations.
    return 96 + m.topic.size() + m.payload.size() + p.user_properties.size() + len(p.content_type) +
           len(p.response_topic) + len(p.correlation_data);
}

Engine::Kept Engine::keep_offline_locked(Session& s, PendingDelivery d, bool& log_overflow) {
    log_overflow = false;
    const Message& m = *d.message;
    if (m.expires_at && m.expires_at <= steady_seconds()) return Kept::expired;
    const size_t cost = offline_cost(m);
    std::unique_ptr<OfflineQueue>& offline = s.flight().offline;
    bool fits = (offline ? offline->bytes : 0) + cost <= kMaxOfflineBytes;
    if (fits && offline_bytes_.fetch_add(cost) + cost > kMaxOfflineBytesTotal) {
        offline_bytes_.fetch_sub(cost);
        fits = false;
    }
    if (!offline) offline = std::make_unique<OfflineQueue>();
    if (!fits) {
        log_overflow = !offline->overflow_logged;
        offline->overflow_logged = true;
        if (offline->items.empty()) offline.reset();
        return Kept::full;
    }
    offline->items.push_back(std::move(d));
    offline->bytes += cost;
    return Kept::kept;
}

bool Engine::take_offline_locked(Session& s, PendingDelivery& d) {
    if (!s.flight_ || !s.flight_->offline) return false;
    OfflineQueue& q = *s.flight_->offline;
    if (q.items.empty()) {
        s.flight_->offline.reset();
        return false;
    }
    d = std::move(q.items.front());
    q.items.pop_front();
    const size_t cost = offline_cost(*d.message);
    q.bytes -= cost;
    offline_bytes_.fetch_sub(cost);
    if (q.bytes < kMaxOfflineBytes / 2) q.overflow_logged = false;
    if (q.items.empty()) s.flight_->offline.reset();
    return true;
}

void Engine::clear_offline_locked(Session& s) {
    if (!s.flight_ || !s.flight_->offline) return;
    offline_bytes_.fetch_sub(s.flight_->offline->bytes);
    s.flight_->offline.reset();
}

bool Engine::keep_undelivered(const SessionPtr& s, PendingDelivery d) {
    if (d.qos == 0) return false;
    bool log_overflow = false;
    Kept k;
    std::shared_ptr<Connection> c;
    {
        std::lock_guard lk(s->mu);
        if (s->ended) return false;
        // A connected client that is behind gets them once it has caught up,
        // whatever its session: nobody else would ever send them to it. An
        // offline session's are the management server's with relational
        // persistence on, and a clean session's end with it.
        if (!s->online.load() && (relational_persistence() || s->expiry_interval == 0))
            return false;
        k = keep_offline_locked(*s, std::move(d), log_overflow);
        c = s->connection.lock();
    }
    if (log_overflow) log_offline_overflow(*s);
    // Back online meanwhile (a takeover): its connection writes them.
    if (k == Kept::kept && c) c->post_drain();
    return k != Kept::full;
}

void Engine::log_offline_overflow(const Session& s) {
    ENGINE_LOG(*this, kLogWarning,
               "offline messages of {} exceed {} bytes (or all sessions {} "
               "bytes): newer messages to it are dropped until it reads them",
               s.clientid, kMaxOfflineBytes, kMaxOfflineBytesTotal);
}

void Engine::report_unsent(const SessionPtr& s, const MessagePtr& m, uint8_t qos, bool retain,
                           uint16_t packet_id, const std::vector<uint32_t>& sub_ids,
                           mqttbroker_on_send_publish_cb cb) {
    if (!cb) cb = config_.on_send_publish;
    if (!cb) return;
    std::string username;
    {
        std::lock_guard lk(s->mu);
        username = s->username;
    }
    mqttbroker_properties rec{};
    std::optional<mqtt::Properties> with_ids;
    if (!sub_ids.empty()) {
        with_ids = m->properties;
        with_ids->subscription_identifiers = sub_ids;
    }
    fill_record(with_ids ? *with_ids : m->properties, rec);
    cb(username.data(), username.size(), s->clientid.data(), s->clientid.size(), m->topic.data(),
       m->topic.size(), reinterpret_cast<const uint8_t*>(m->payload.data()), m->payload.size(), qos,
       retain ? 1 : 0, packet_id, 0, now_seconds(), &rec);
}

// ---------------------------------------------------------------------------
// Retained messages and wills

void Engine::store_retained(const MessagePtr& m) {
    if (in_control_namespace(config_.control_namespace, m->topic)) return;  // never retained
    std::lock_guard lk(retained_mu_);
    if (m->payload.empty())
        retained_.erase(m->topic);
    else
        retained_[m->topic] = m;
}

size_t Engine::restore_retained(std::vector<MessagePtr> messages) {
    size_t n = 0;
    std::lock_guard lk(retained_mu_);
    for (auto& m : messages) {
        if (m->payload.empty() || in_control_namespace(config_.control_namespace, m->topic))
            continue;
        retained_.insert_or_assign(m->topic, m);
        ++n;
    }
    return n;
}

std::vector<MessagePtr> Engine::retained_matching(std::string_view filter) {
    std::vector<MessagePtr> out;
    double now = steady_seconds();
    std::lock_guard lk(retained_mu_);
    for (auto it = retained_.begin(); it != retained_.end();) {
        const auto& m = it->second;
        if (m->expires_at && m->expires_at <= now) {
            it = retained_.erase(it);
            continue;
        }
        if (topic_matches(filter, m->topic)) out.push_back(m);
        ++it;
    }
    return out;
}

void Engine::schedule_will(const SessionPtr& s, MessagePtr will, uint32_t delay) {
    if (delay == 0) {
        publish_will(will);
        return;
    }
    auto timer = std::make_shared<asio::steady_timer>(timer_context());
    timer->expires_after(std::chrono::seconds(delay));
    {
        std::lock_guard lk(s->mu);
        if (s->online || s->ended) return;  // resumed (or gone) already
        s->flight().will_timer = timer;
        s->flight().pending_will = will;
    }
    std::weak_ptr<Session> ws = s;
    timer->async_wait([this, ws, timer](boost::system::error_code ec) {
        if (ec) return;
        auto s = ws.lock();
        if (!s) return;
        MessagePtr w;
        {
            std::lock_guard lk(s->mu);
            if (!s->flight_ || s->flight_->will_timer != timer) return;
            s->flight().will_timer.reset();
            w = std::move(s->flight().pending_will);
        }
        if (w) publish_will(w);
    });
}

void Engine::publish_will(const MessagePtr& will) {
    if (auto cb = will_publish_callback())
        cb(will->sender.data(), will->sender.size(), will->topic.data(), will->topic.size(),
           reinterpret_cast<const uint8_t*>(will->payload.data()), will->payload.size(), will->qos,
           will->retain ? 1 : 0, now_seconds());
    if (will->retain) store_retained(will);
    route(will);
}

// ---------------------------------------------------------------------------
// Services for the policy

bool Engine::complete_connect(int64_t connection_id, int64_t io_index, bool accepted,
                              uint8_t reason_code, std::optional<WillInfo> will) {
    auto c = connection_by_id(connection_id);
    if (!c || int64_t(c->io_index) != io_index) return false;
    c->post_verdict(accepted, reason_code, std::move(will));
    return true;
}

Engine::HoldSlot Engine::take_held_slot(const std::string& address) {
    std::lock_guard lk(held_mu_);
    if (held_connects.load() >= kMaxHeldConnects) return HoldSlot::engine_full;
    uint32_t& n = held_per_address_[address];
    if (n >= kMaxHeldConnectsPerAddress) return HoldSlot::address_full;
    ++n;
    ++held_connects;
    return HoldSlot::taken;
}

void Engine::release_held_slot(const std::string& address) {
    std::lock_guard lk(held_mu_);
    --held_connects;
    auto it = held_per_address_.find(address);
    if (it != held_per_address_.end() && --it->second == 0) held_per_address_.erase(it);
}

bool Engine::connect_is_held(int64_t connection_id, int64_t io_index) {
    auto c = connection_by_id(connection_id);
    return c && int64_t(c->io_index) == io_index && c->awaiting_verdict();
}

void Engine::publish_internal(std::string_view topic, std::string_view payload, bool retain) {
    if (!mqtt::valid_topic_name(topic)) return;
    auto m = std::make_shared<Message>();
    m->topic = topic;
    m->payload = payload;
    m->retain = retain;
    if (retain) store_retained(m);
    route(m);
}

bool Engine::disconnect_client(std::string_view clientid, uint8_t reason_code) {
    auto c = connection_by_clientid(clientid);
    if (!c) return false;
    c->post_close(kModeBroker, reason_code);
    return true;
}

std::optional<ClientSummary> Engine::find_client(std::string_view clientid) {
    auto c = connection_by_clientid(clientid);
    if (!c) return std::nullopt;
    return c->summary();
}

std::vector<ClientSummary> Engine::clients() {
    std::vector<SessionPtr> sessions;
    {
        std::lock_guard lk(sessions_mu_);
        sessions.reserve(sessions_.size());
        for (auto& s : sessions_) sessions.push_back(s);
    }
    std::vector<std::shared_ptr<Connection>> cs;
    for (auto& s : sessions) {
        std::lock_guard lk(s->mu);
        if (auto c = s->connection.lock()) cs.push_back(std::move(c));
    }
    std::vector<ClientSummary> out;
    for (auto& c : cs)
        if (c->connected.load()) out.push_back(c->summary());
    return out;
}

EngineStats Engine::stats() {
    EngineStats st;
    st.clients_connected = uint64_t(std::max<int64_t>(0, clients_connected.load()));
    {
        std::lock_guard lk(sessions_mu_);
        st.clients_total = sessions_.size();
    }
    st.clients_disconnected =
        st.clients_total > st.clients_connected ? st.clients_total - st.clients_connected : 0;
    st.clients_maximum = clients_maximum.load();
    st.messages_received = messages_received.load();
    st.messages_sent = messages_sent.load();
    st.publish_received = publish_received.load();
    st.publish_sent = publish_sent.load();
    st.publish_dropped = publish_dropped.load();
    {
        std::lock_guard lk(retained_mu_);
        st.retained_count = retained_.size();
    }
    {
        std::shared_lock lk(subs_mu_);
        st.subscriptions_count = subs_.size();
    }
    st.start_time = start_time_;
    return st;
}

// ---------------------------------------------------------------------------
// Property records

void fill_record(const mqtt::Properties& p, mqttbroker_properties& r) {
    r = mqttbroker_properties{};
    auto str = [](const std::optional<std::string>& s, const char*& ptr, size_t& len) {
        ptr = s->data();
        len = s->size();
    };
    if (p.payload_format_indicator) {
        r.present |= MQTTBROKER_PROP_PAYLOAD_FORMAT_INDICATOR;
        r.payload_format_indicator = *p.payload_format_indicator;
    }
    if (p.message_expiry_interval) {
        r.present |= MQTTBROKER_PROP_MESSAGE_EXPIRY_INTERVAL;
        r.message_expiry_interval = *p.message_expiry_interval;
    }
    if (p.topic_alias) {
        r.present |= MQTTBROKER_PROP_TOPIC_ALIAS;
        r.topic_alias = *p.topic_alias;
    }
    if (!p.subscription_identifiers.empty()) {
        r.present |= MQTTBROKER_PROP_SUBSCRIPTION_IDENTIFIER;
        r.subscription_identifier = p.subscription_identifiers.front();
        r.subscription_identifiers = p.subscription_identifiers.data();
        r.subscription_identifier_count = p.subscription_identifiers.size();
    }
    if (p.correlation_data) {
        r.present |= MQTTBROKER_PROP_CORRELATION_DATA;
        r.correlation_data = reinterpret_cast<const uint8_t*>(p.correlation_data->data());
        r.correlation_data_len = p.correlation_data->size();
    }
    if (p.content_type) {
        r.present |= MQTTBROKER_PROP_CONTENT_TYPE;
        str(p.content_type, r.content_type, r.content_type_len);
    }
    if (p.response_topic) {
        r.present |= MQTTBROKER_PROP_RESPONSE_TOPIC;
        str(p.response_topic, r.response_topic, r.response_topic_len);
    }
    if (!p.user_properties.empty()) {
        r.present |= MQTTBROKER_PROP_USER_PROPERTY;
        r.user_property = reinterpret_cast<const uint8_t*>(p.user_properties.data());
        r.user_property_len = p.user_properties.size();
    }
    if (p.session_expiry_interval) {
        r.present |= MQTTBROKER_PROP_SESSION_EXPIRY_INTERVAL;
        r.session_expiry_interval = *p.session_expiry_interval;
    }
    if (p.will_delay_interval) {
        r.present |= MQTTBROKER_PROP_WILL_DELAY_INTERVAL;
        r.will_delay_interval = *p.will_delay_interval;
    }
    if (p.receive_maximum) {
        r.present |= MQTTBROKER_PROP_RECEIVE_MAXIMUM;
        r.receive_maximum = *p.receive_maximum;
    }
    if (p.maximum_packet_size) {
        r.present |= MQTTBROKER_PROP_MAXIMUM_PACKET_SIZE;
        r.maximum_packet_size = *p.maximum_packet_size;
    }
    if (p.topic_alias_maximum) {
        r.present |= MQTTBROKER_PROP_TOPIC_ALIAS_MAXIMUM;
        r.topic_alias_maximum = *p.topic_alias_maximum;
    }
    if (p.request_response_information) {
        r.present |= MQTTBROKER_PROP_REQUEST_RESPONSE_INFORMATION;
        r.request_response_information = *p.request_response_information;
    }
    if (p.request_problem_information) {
        r.present |= MQTTBROKER_PROP_REQUEST_PROBLEM_INFORMATION;
        r.request_problem_information = *p.request_problem_information;
    }
    if (p.authentication_method) {
        r.present |= MQTTBROKER_PROP_AUTHENTICATION_METHOD;
        str(p.authentication_method, r.authentication_method, r.authentication_method_len);
    }
    if (p.reason_string) {
        r.present |= MQTTBROKER_PROP_REASON_STRING;
        str(p.reason_string, r.reason_string, r.reason_string_len);
    }
}

}  // namespace lumora::engine

// connection.cpp - reading and framing packets, writing, keep-alive,
// DISCONNECT and closing.
#include "engine/connection.h"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <thread>
#include <utility>

#include <boost/asio/post.hpp>

#include "engine/callbacks.h"

namespace lumora::engine {

namespace {
constexpr size_t kReadChunk = 1024;
// What one read of a waiting plain-TCP connection takes at most: several
// large packets at once.
constexpr size_t kWaitReadChunk = 256 * 1024;
constexpr auto kConnectTimeout = std::chrono::seconds(20);
// After a close: how long the last packets may take to be written and the
// client to close its side, and how much of its input is discarded meanwhile.
constexpr auto kCloseLinger = std::chrono::seconds(2);
constexpr uint32_t kMaxDrainBytes = 1024 * 1024;
// A write carrying more PUBLISH reports than this indexes their packet ids
// (Output::writing_ids).
constexpr size_t kIndexedReports = 64;
// A publisher that sent at most kSlowPublishes PUBLISH packets in the last
// window of kRateWindowMs is no stream: when its thread wakes late and finds
// several of its packets, each is delivered directly, as a lone one would be
// (Connection::direct_from_). Posting them would wake every subscriber's
// thread as well, a second wait for the scheduler in the path of each of these
// messages. (A stream is posted: each subscriber's thread then writes many in
// one system call.)
constexpr uint16_t kRateWindowMs = 10;
constexpr uint8_t kSlowPublishes = 20;

// Waiting for a direct write of another thread: a few microseconds, unless
// that thread lost its processor meanwhile; then this one gives up its own.
void pause_for_writer(unsigned& spins) {
    if (++spins % 64 == 0) std::this_thread::yield();
}
}  // namespace

Connection::Connection(Engine& engine, std::unique_ptr<Transport> transport, Strand strand,
                       int64_t id_, size_t io_index_)
    : id(id_),
      io_index(io_index_),
      engine_(engine),
      transport_(std::move(transport)),
      strand_(std::move(strand)) {
    direct_capable_ = transport_->can_write_now();
}

Connection::~Connection() {
    if (accounted_out_) engine_.queued_bytes.fetch_sub(accounted_out_);
}

ClientSummary Connection::summary() const {
    return ClientSummary{id, int64_t(io_index), clientid, username, ipaddr, version};
}

ClientRef Connection::client_ref() const {
    ClientRef r;
    r.connection_id = id;
    r.io_index = int64_t(io_index);
    r.clientid = clientid;
    r.username = username;
    r.has_username = has_username_;
    r.ipaddr = ipaddr;
    r.version = version;
    if (certificate_cn_) r.certificate_cn = *certificate_cn_;
    return r;
}

void Connection::start() {
    ipaddr = transport_->remote_address();
    auto self = shared_from_this();
    timer().expires_after(kConnectTimeout);
    timer().async_wait([self](boost::system::error_code ec) {
        if (!ec && self->state_ == State::awaiting_connect) {
            ENGINE_LOG(self->engine_, kLogDebug, "no CONNECT from {} in time", self->ipaddr);
            self->close(kModeLost, 0, false);
        }
    });
    read_pending_ = true;  // the TLS / WebSocket handshake reads
    transport_->handshake([self](boost::system::error_code ec) {
        self->read_pending_ = false;
        if (self->state_ == State::closed) {
            self->drain_input();
            return;
        }
        if (ec) {
            if (self->transport_->is_tls())
                self->engine_.report_error(err::ssl_accept, "", self->ipaddr, ec.message());
            self->close(kModeLost, 0, false);
            return;
        }
        std::string cn = self->transport_->peer_common_name();
        if (!cn.empty()) self->certificate_cn_ = std::make_unique<std::string>(std::move(cn));
        self->start_read();
    });
}

// ---------------------------------------------------------------------------
// Reading

void Connection::start_read() {
    if (state_ == State::closed || paused() || read_pending_) return;
    read_pending_ = true;
    if (transport_->can_wait()) {
        auto self = shared_from_this();
        transport_->plain_socket()->async_wait(
            tcp::socket::wait_read, [self](boost::system::error_code ec) {
                self->read_pending_ = false;
                if (self->state_ == State::closed) {
                    self->drain_input();
                    return;
                }
                if (ec) {
                    self->close(kModeLost, 0, false);
                    return;
                }
                const ReadyBytes r = self->read_ready(kWaitReadChunk);
                if (r.again) {
                    self->start_read();
                    return;
                }
                if (r.ec) {
                    self->on_read(r.ec, r.n);
                    return;
                }
                if (self->in_len_ == 0) {
                    // The packets complete in the thread's buffer are handled where
                    // they are, only an incomplete last one is copied into the
                    // connection's own buffer.
                    self->on_chunk(r.data, r.n);
                    return;
                }
                self->continue_chunk(r.data, r.n);
            });
        return;
    }
    if (in_.size() - in_len_ < kReadChunk / 2)
        in_.resize(std::max(in_.size() * 2, in_len_ + kReadChunk));
    auto self = shared_from_this();
    transport_->read_some(asio::buffer(in_.data() + in_len_, in_.size() - in_len_),
                          [self](boost::system::error_code ec, size_t n) { self->on_read(ec, n); });
}

Connection::ReadyBytes Connection::read_ready(size_t limit) {
    // One buffer per I/O thread (each io_context runs on one thread). Not
    // zero-filled: its pages become resident only as reads fill them, so that a
    // thread serving only small packets holds only a few.
    thread_local std::unique_ptr<char[]> chunk(new char[kWaitReadChunk]);
    ReadyBytes r;
    r.data = chunk.get();
    r.n = transport_->read_now(asio::buffer(chunk.get(), std::min(limit, kWaitReadChunk)), r.ec);
    if (r.ec == asio::error::would_block || r.ec == asio::error::try_again)
        r.again = true;
    else if (!r.ec && r.n == 0)
        r.ec = asio::error::eof;
    return r;
}

void Connection::on_read(boost::system::error_code ec, size_t n) {
    read_pending_ = false;
    if (state_ == State::closed) {
        drain_input();
        return;
    }
    if (ec == text_frame_error()) {
        protocol_fault(
            mqtt::rc::protocol_error,
            state_ == State::awaiting_connect ? err::protocol_not_supported : err::forbidden,
            "WebSocket text frame (MQTT takes binary frames only)");
        return;
    }
    if (ec) {
        close(kModeLost, 0, false);
        return;
    }
    in_len_ += n;
    last_activity_ = steady_seconds();
    if (process_input()) start_read();
}

void Connection::count_publish() {
    // Milliseconds of the read's time, modulo 2^16: a window is short.
    const auto now = uint16_t(uint64_t(last_activity_ * 1000));
    if (uint16_t(now - rate_window_start_) >= kRateWindowMs) {
        slow_publisher_ = rate_window_publishes_ <= kSlowPublishes;
        rate_window_start_ = now;
        rate_window_publishes_ = 0;
    }
    if (rate_window_publishes_ < UINT8_MAX) ++rate_window_publishes_;
}

void Connection::on_chunk(const char* data, size_t n) {
    last_activity_ = steady_seconds();
    bool go_on = true;
    const size_t pos = handle_frames(data, n, go_on);
    if (state_ == State::closed) return;
    if (const size_t rest = n - pos) {
        // An incomplete packet: only the bytes that are here are kept (its body
        // is appended as it arrives, start_read), never room for what its
        // header claims.
        in_.assign(data + pos, rest);
        in_len_ = rest;
    }
    if (go_on) start_read();
}

size_t Connection::completing_bytes(size_t n) const {
    mqtt::Frame f;
    switch (mqtt::read_frame(reinterpret_cast<const uint8_t*>(in_.data()), in_len_, f)) {
        case mqtt::FrameStatus::complete:
            // 0 when the buffer already holds the whole packet (then nothing is held back).
            return f.total() > in_len_ ? std::min<size_t>(n, f.total() - in_len_) : 0;
        case mqtt::FrameStatus::incomplete:
            // The fixed header is at most 5 bytes: enough to learn the packet's length.
            return std::min<size_t>(n, in_len_ < 5 ? 5 - in_len_ : 1);
        case mqtt::FrameStatus::malformed:
            break;  // handle_frames reports it
    }
    return 0;
}

void Connection::continue_chunk(const char* data, size_t n) {
    last_activity_ = steady_seconds();
    // The rest of the incomplete packet in the connection's buffer is appended to it (the
    // buffer grows by what arrived, never ahead of what its header claims); the packets after
    // it are handled where they are, as on_chunk does, instead of being copied through the
    // buffer too.
    size_t used = 0;
    while (used < n && in_len_ != 0) {
        size_t take = completing_bytes(n - used);
        if (take == 0) take = n - used;
        in_.resize(in_len_);
        in_.append(data + used, take);
        in_len_ += take;
        used += take;
        input_follows_ = used < n;
        const bool go_on = process_input();
        input_follows_ = false;
        if (!go_on) {
            // Closed, or stopped before a packet (a verdict, the paused intake, a reader
            // wait): what is left of the chunk waits in the buffer with the rest.
            if (state_ != State::closed && used < n) {
                in_.resize(in_len_);
                in_.append(data + used, n - used);
                in_len_ += n - used;
            }
            return;
        }
    }
    if (used < n) {
        on_chunk(data + used, n - used);
        return;
    }
    start_read();
}

bool Connection::process_input() {
    bool go_on = true;
    const size_t pos = handle_frames(in_.data(), in_len_, go_on);
    if (state_ == State::closed) return false;
    if (pos) {
        std::memmove(in_.data(), in_.data() + pos, in_len_ - pos);
        in_len_ -= pos;
    }
    // No room is made here for the rest of an incomplete packet: a plain socket's
    // bytes are appended as they arrive, and the read buffer of the other
    // transports grows with what they read (start_read), never with what a
    // header claims.
    // Give back the buffer once it is empty (keeps idle connections small).
    if (in_len_ == 0 && transport_->can_wait()) {
        std::string().swap(in_);
    } else if (in_len_ == 0 && in_.size() > 4 * kReadChunk) {
        in_.resize(kReadChunk);
        in_.shrink_to_fit();
    }
    return go_on;
}

size_t Connection::handle_frames(const char* data, size_t len, bool& go_on) {
    size_t pos = 0;
    const uint32_t packet_limit = engine_.config().server_maximum_packet_size
                                      ? engine_.config().server_maximum_packet_size
                                      : mqtt::kMaxRemainingLength + 5;
    while (state_ != State::closed) {
        if (paused()) {
            go_on = false;  // resumed by the verdict / the takeover
            break;
        }
        mqtt::Frame f;
        auto st = mqtt::read_frame(reinterpret_cast<const uint8_t*>(data + pos), len - pos, f);
        if (st == mqtt::FrameStatus::malformed) {
            protocol_fault(
                mqtt::rc::malformed_packet,
                state_ == State::awaiting_connect ? err::protocol_not_supported : err::forbidden,
                "bad remaining length");
            go_on = false;
            return pos;
        }
        if (st == mqtt::FrameStatus::incomplete) break;
        const bool before_connect = state_ == State::awaiting_connect;
        const uint32_t limit =
            before_connect ? std::min(kMaxConnectPacket, packet_limit) : packet_limit;
        if (f.total() > limit) {
            protocol_fault(mqtt::rc::packet_too_large,
                           before_connect ? err::protocol_not_supported : err::read_exceed,
                           fmt::format("packet of {} bytes", f.total()));
            go_on = false;
            return pos;
        }
        if (len - pos < f.total()) break;
        if (f.type() == mqtt::PacketType::publish && state_ == State::connected &&
            engine_.intake_holds(*this) && engine_.hold_for_intake(shared_from_this())) {
            // Left unread until the intake resumes (post_resume_intake).
            intake_held_ = true;
            go_on = false;
            break;
        }
        if (f.type() == mqtt::PacketType::publish && reader_wait_ && begin_reader_wait()) {
            // Left unread until the clients it published to have caught up
            // (arm_reader_wait).
            go_on = false;
            break;
        }
        if (f.type() == mqtt::PacketType::publish) count_publish();
        engine_.count_packet(io_index);
        direct_from_ =
            (pos + f.total() == len && !input_follows_) || slow_publisher_ ? this : nullptr;
        handle_packet(f, std::string_view(data + pos + f.header_size, f.remaining));
        direct_from_ = nullptr;
        pos += f.total();
    }
    return pos;
}

void Connection::handle_packet(const mqtt::Frame& f, std::string_view body) {
    using mqtt::PacketType;
    engine_.messages_received++;
    if (state_ == State::awaiting_connect) {
        if (f.type() != PacketType::connect || f.flags() != 0) {
            engine_.report_error(err::no_connect, "", ipaddr, "first packet is not CONNECT");
            close(kModeLost, 0, false);
            return;
        }
        handle_connect(body);
        return;
    }
    switch (f.type()) {
        case PacketType::publish:
            handle_publish(f.flags(), body);
            return;
        case PacketType::puback:
        case PacketType::pubrec:
        case PacketType::pubrel:
        case PacketType::pubcomp:
            handle_ack(f.type(), f.flags(), body);
            return;
        case PacketType::subscribe:
            handle_subscribe(f.flags(), body);
            return;
        case PacketType::unsubscribe:
            handle_unsubscribe(f.flags(), body);
            return;
        case PacketType::pingreq:
            if (f.flags() != 0 || !body.empty()) {
                protocol_fault(mqtt::rc::malformed_packet, err::forbidden, "bad PINGREQ");
                return;
            }
            {
                std::string out;
                mqtt::encode_pingresp(out);
                send(std::move(out));
            }
            return;
        case PacketType::disconnect:
            handle_disconnect(f.flags(), body);
            return;
        case PacketType::connect:
            protocol_fault(mqtt::rc::protocol_error, err::forbidden, "second CONNECT");
            return;
        default:
            protocol_fault(mqtt::rc::protocol_error, err::forbidden,
                           fmt::format("unexpected packet type {}", int(f.type())));
            return;
    }
}

void Connection::handle_disconnect(uint8_t flags, std::string_view body) {
    mqtt::Disconnect d;
    std::string detail;
    if (uint8_t e = mqtt::decode_disconnect(flags, body, version, d, detail)) {
        protocol_fault(e, err::forbidden, detail);
        return;
    }
    if (d.properties.session_expiry_interval) {
        // Zero at connect may not become non-zero at disconnect.
        if (session_expiry_ == 0 && *d.properties.session_expiry_interval != 0) {
            protocol_fault(mqtt::rc::protocol_error, err::forbidden,
                           "session expiry set at DISCONNECT");
            return;
        }
        uint32_t v = *d.properties.session_expiry_interval;
        uint32_t cap = engine_.config().session_expiry_interval;
        if (cap && v > cap) v = cap;
        session_expiry_ = v;
        if (session_) {
            std::lock_guard lk(session_->mu);
            session_->expiry_interval = v;
        }
    }
    if (d.reason_code != mqtt::rc::disconnect_with_will) will_.reset();
    connect_props_ =
        std::make_unique<mqtt::Properties>(std::move(d.properties));  // for ondisconnect
    connect_props_->session_expiry_interval = session_expiry_;
    disconnect_reason_ = d.reason_code;
    close(kModeClient, d.reason_code, false);
}

void Connection::protocol_fault(uint8_t reason_code, std::string_view error_code,
                                std::string_view details) {
    engine_.report_error(error_code, clientid, ipaddr, details);
    close(kModeLost, reason_code, true);
}

// ---------------------------------------------------------------------------
// Writing

void Connection::send(std::string_view bytes, SentReport* report, bool shared_payload) {
    own_output();
    if (transport_closed_) {
        if (report) {
            std::vector<SentReport> one;
            one.push_back(std::move(*report));
            report_sent(one, 0, false);
        }
        return;
    }
    Output& o = output();
    o.queued.append(bytes);
    if (report) {
        if (shared_payload) {
            // Written from the message itself: one payload, however many
            // subscribers it goes to.
            const MessagePtr& m = report->message;
            o.queued.append_shared(m, m->payload);
        }
        o.queued_publishes++;
        o.queued_reports.push_back(std::move(*report));
    }
    if (!write_busy_ && !batching_) flush();
    account_out();
}

void Connection::account_out() {
    const size_t now = output_bytes();
    const size_t before = accounted_out_.load(std::memory_order_relaxed);
    if (now > before)
        engine_.queued_bytes.fetch_add(now - before, std::memory_order_relaxed);
    else if (now < before)
        engine_.queued_bytes.fetch_sub(before - now, std::memory_order_relaxed);
    accounted_out_.store(now, std::memory_order_relaxed);
}

void Connection::flush() {
    if (!out_) return;
    Output& o = *out_;
    if (transport_closed_) {
        o.queued.clear();
        o.queued_publishes = 0;
        account_out();
        report_sent(o.queued_reports, 0, false);
        return;
    }
    if (o.queued.empty() || write_busy_) return;
    o.writing.swap(o.queued);
    o.queued.clear();
    o.writing_publishes = o.queued_publishes;
    o.queued_publishes = 0;
    o.writing_reports.swap(o.queued_reports);
    o.writing_reported = 0;
    o.writing_ids.reset();
    if (o.writing_reports.size() > kIndexedReports) {
        o.writing_ids = std::make_unique<std::bitset<65536>>();
        for (const SentReport& r : o.writing_reports)
            if (r.qos) o.writing_ids->set(r.packet_id);
    }
    write_busy_ = true;
    // The transport keeps its own copy of the buffer list.
    thread_local std::vector<asio::const_buffer> buffers;
    o.writing.buffers(buffers);
    auto self = shared_from_this();
    transport_->write(buffers, [self](boost::system::error_code ec, size_t) {
        self->write_busy_ = false;
        Output& o = *self->out_;
        o.writing.clear();
        o.writing.shrink();
        o.writing_publishes = 0;
        self->account_out();
        // Written to the socket (or not): now the deliveries are reported, those
        // written once the next write has begun (reporting runs the management
        // server's callbacks, which cost more than writing: meanwhile the
        // socket carries the next round).
        std::vector<SentReport> done;
        done.swap(o.writing_reports);
        const size_t from = std::exchange(o.writing_reported, 0);
        o.writing_ids.reset();
        if (ec) {
            self->report_sent(done, from, false);
            o.queued.clear();
            o.queued_publishes = 0;
            self->report_sent(o.queued_reports, 0, false);
            self->out_.reset();
            self->account_out();
            // Nothing more can reach the peer: no lingering.
            self->transport_closed_ = true;
            if (self->state_ != State::closed) self->close(kModeLost, 0, false);
            self->transport_->close();
            self->drop_timer();
            return;
        }
        if (self->offline_waiting_ && o.queued.empty() && self->state_ == State::connected)
            self->drain_offline();
        if (!self->write_busy_ && self->output_queued()) self->flush();
        self->report_sent(done, from, true);
        // drain_offline, the flush or a callback of report_sent may have started
        // the next write already: the buffers in flight must not be touched, and a
        // close lingers only once that write is done.
        if (self->write_busy_) return;
        if (self->output_queued()) {
            self->flush();
            return;
        }
        // Nothing left: an idle connection holds no output state.
        if (self->out_ && self->out_->writing_reports.empty()) self->out_.reset();
        if (self->close_after_write_)
            self->begin_linger();
        else
            self->release_output();
    });
}

void Connection::own_output() {
    unsigned spins = 0;
    uint32_t w = wtoken_.load(std::memory_order_acquire);
    for (;;) {
        switch (w & kTokenMask) {
            case kOwner:
                return;
            case kHanded:
                // The rest of a direct write goes first: nothing of ours was
                // queued since the connection was idle when it began.
                wtoken_.fetch_sub(kHanded - kOwner, std::memory_order_acquire);
                out_ = std::move(handoff_);
                account_out();
                flush();
                return;
            case kForeign:
                // A direct write is one non-blocking system call and its report.
                pause_for_writer(spins);
                w = wtoken_.load(std::memory_order_acquire);
                continue;
            default:
                if (wtoken_.compare_exchange_weak(w, w | kOwner, std::memory_order_acquire)) return;
        }
    }
}

void Connection::release_output() {
    if (!direct_capable_ || state_ != State::connected || close_after_write_ || write_busy_ ||
        out_ || transport_closed_)
        return;
    if ((wtoken_.load(std::memory_order_relaxed) & kTokenMask) != kOwner) return;
    wtoken_.fetch_sub(kOwner, std::memory_order_release);
}

void Connection::wait_direct_write() const {
    unsigned spins = 0;
    while ((wtoken_.load(std::memory_order_acquire) & kTokenMask) == kForeign)
        pause_for_writer(spins);
}

void Connection::write_direct(std::string_view bytes, SentReport& report, bool shared_payload) {
    const Message& m = *report.message;
    asio::const_buffer b[2] = {asio::buffer(bytes.data(), bytes.size()), asio::buffer(m.payload)};
    const size_t n = shared_payload ? 2 : 1;
    const size_t total = bytes.size() + (shared_payload ? m.payload.size() : 0);
    boost::system::error_code ec;
    const size_t done = transport_->write_now(b, n, ec);
    if (!ec && done == total) {
        if (route_depth_ > 0) {
            // Reported at the end of the route, the token held until then.
            ++tokens_held_;
            direct_reports_.push_back(DirectReport{shared_from_this(), std::move(report)});
            return;
        }
        report_direct(report);
        return;
    }
    // The rest (all of it after an error: the connection's own write meets
    // the error again and closes) is written by the connection's thread.
    auto rest = std::make_unique<Output>();
    if (done < bytes.size()) {
        rest->queued.append(bytes.substr(done));
        if (shared_payload) rest->queued.append_shared(report.message, m.payload);
    } else {
        rest->queued.append_shared(report.message,
                                   std::string_view(m.payload).substr(done - bytes.size()));
    }
    rest->queued_publishes = 1;
    rest->queued_reports.push_back(std::move(report));
    handoff_ = std::move(rest);
    wtoken_.fetch_add(kHanded - kForeign, std::memory_order_release);
    asio::post(strand_, [self = shared_from_this()] {
        self->own_output();
        self->release_output();
    });
}

void Connection::report_direct(SentReport& report) {
    // Reported before the token is given back: an acknowledgement of it, read
    // on the connection's thread, waits for that (wait_direct_write).
    const Connection* outer = std::exchange(reporting_direct_, this);
    report_sent_one(report, true);
    reporting_direct_ = outer;
    wtoken_.fetch_sub(kForeign, std::memory_order_release);
}

Connection::RouteScope::RouteScope() : from_(direct_reports_.size()) {
    ++route_depth_;
}

Connection::RouteScope::~RouteScope() {
    --route_depth_;
    if (direct_reports_.size() == from_) return;
    // The reports' callbacks may route messages of their own (scopes of
    // their own, beginning where this one began): reported from a list of
    // this scope's own, in the order written.
    std::vector<DirectReport> mine(std::make_move_iterator(direct_reports_.begin() + from_),
                                   std::make_move_iterator(direct_reports_.end()));
    direct_reports_.resize(from_);
    for (DirectReport& d : mine) {
        d.connection->report_direct(d.report);
        --tokens_held_;
    }
}

void Connection::report_sent(std::vector<SentReport>& reports, size_t from, bool written) {
    if (from >= reports.size()) {
        reports.clear();
        return;
    }
    // Callbacks may queue more packets: report from a list of our own.
    std::vector<SentReport> list;
    list.swap(reports);
    for (size_t i = from; i < list.size(); ++i) report_sent_one(list[i], written);
    // Keep a small list's memory for the next round; give back a large one.
    list.clear();
    if (reports.empty() && list.capacity() <= 64) reports.swap(list);
}

void Connection::report_sent_one(SentReport& r, bool written) {
    if (!written && r.qos && session_ && relational_persistence()) {
        std::lock_guard lk(session_->mu);
        auto it = session_->flight().outflight.find(r.packet_id);
        if (it != session_->flight().outflight.end() && it->second.message == r.message &&
            !it->second.pubrel_sent)
            session_->flight().outflight.erase(it);
    }
    auto cb = r.callback ? r.callback : engine_.config().on_send_publish;
    if (!cb) return;
    mqttbroker_properties rec{};
    const Message& m = *r.message;
    if (r.properties)
        fill_record(*r.properties, rec);
    else if (r.props_of_message)
        fill_record(m.properties, rec);
    cb(username.data(), username.size(), clientid.data(), clientid.size(), m.topic.data(),
       m.topic.size(), reinterpret_cast<const uint8_t*>(m.payload.data()), m.payload.size(), r.qos,
       r.retain ? 1 : 0, r.packet_id, written ? 1 : 0, now_seconds(), &rec);
}

void Connection::report_acknowledged_write(uint16_t packet_id) {
    wait_direct_write();
    if (!out_) return;
    Output& o = *out_;
    if (o.writing_ids && !o.writing_ids->test(packet_id)) return;
    for (size_t i = o.writing_reported; i < o.writing_reports.size(); ++i) {
        const SentReport& r = o.writing_reports[i];
        if (r.qos == 0 || r.packet_id != packet_id) continue;
        // Bytes reach the client in order: everything before it was written too.
        std::vector<SentReport> done;
        done.reserve(i + 1 - o.writing_reported);
        for (size_t j = o.writing_reported; j <= i; ++j) {
            if (o.writing_ids && o.writing_reports[j].qos)
                o.writing_ids->reset(o.writing_reports[j].packet_id);
            done.push_back(std::move(o.writing_reports[j]));
        }
        o.writing_reported = i + 1;
        report_sent(done, 0, true);
        return;
    }
}

// ---------------------------------------------------------------------------
// Closing

void Connection::close(int mode, uint8_t reason_code, bool send_disconnect,
                       mqttbroker_ondisconnect_cb cb) {
    if (state_ == State::closed) return;
    own_output();  // kept from now on: no more direct writes
    bool was_connected = state_ == State::connected;
    bool was_known = connect_seen_ || was_connected;
    state_ = State::closed;
    connected = false;
    release_hold();
    drop_timer();
    reader_wait_.reset();
    engine_.keep_alive_watch(io_index).unwatch(*this);
    if (send_disconnect && version == mqtt::kMqtt5 && was_connected) {
        mqtt::Disconnect d;
        d.reason_code = reason_code;
        std::string out;
        mqtt::encode_disconnect(d, version, out);
        send(std::move(out));
    }
    close_after_write_ = true;
    if (!transport_closed_) {
        // A peer that neither reads nor closes is cut off after the linger time.
        auto self = shared_from_this();
        timer().expires_after(kCloseLinger);
        timer().async_wait([self](boost::system::error_code ec) {
            if (!ec) self->finish_close();
        });
        if (!write_busy_) begin_linger();
    }
    engine_.unregister_connection(*this);
    if (was_connected) {
        engine_.clients_connected--;
        if (mode != kModeClient) disconnect_reason_ = reason_code;
        on_closed_session(mode, cb);
    }
    if (was_known) engine_.policy().on_connection_closed(client_ref());
}

// A close must not lose what the broker wrote last (the DISCONNECT with its
// reason code, a refusing CONNACK): closing a socket that still holds unread
// input makes the kernel reset the connection at once, and whatever it had
// not transmitted yet (often exactly those last packets, queued behind
// others for a client that reads slowly) is thrown away. So once the last
// bytes are written, the write side is shut (the client reads them, then end
// of stream), and the client's input is read and discarded until it closes
// its side, kMaxDrainBytes were discarded or the linger time that close()
// armed runs out.
void Connection::begin_linger() {
    if (transport_closed_ || lingering_) return;
    lingering_ = true;
    transport_->shutdown_send();
    drain_input();
}

void Connection::drain_input() {
    if (!lingering_ || transport_closed_ || read_pending_) return;
    // Discarded bytes: one buffer per I/O thread serves every lingering
    // connection on it (each io_context runs on one thread).
    thread_local std::array<char, 16 * 1024> scratch;
    read_pending_ = true;
    auto self = shared_from_this();
    transport_->read_some(asio::buffer(scratch), [self](boost::system::error_code ec, size_t n) {
        self->read_pending_ = false;
        self->drained_ += uint32_t(std::min<size_t>(n, kMaxDrainBytes));
        if (ec || self->drained_ >= kMaxDrainBytes) {
            self->finish_close();
            return;
        }
        self->drain_input();
    });
}

void Connection::finish_close() {
    if (transport_closed_) return;
    transport_closed_ = true;
    drop_timer();
    transport_->close();
    std::string().swap(in_);
}

void Connection::on_closed_session(int mode, mqttbroker_ondisconnect_cb cb) {
    if (!cb) cb = engine_.config().ondisconnect;
    if (cb) {
        // The record carries the DISCONNECT's properties and the reason code.
        mqtt::Properties props;
        if (mode == kModeClient && connect_props_)
            props = *connect_props_;
        else
            props.session_expiry_interval = session_expiry_;
        Record rec(props, version);
        if (rec.present) {
            rec.rec.present |= MQTTBROKER_PROP_REASON_CODE;
            rec.rec.reason_code = disconnect_reason_;
        }
        cb(username.data(), username.size(), clientid.data(), clientid.size(), mode,
           clean_start_ ? 1 : 0, keep_alive_, now_seconds(), ipaddr.data(), ipaddr.size(),
           int64_t(io_index), version, rec.get());
    }
    std::unique_ptr<mqtt::Will> will = std::move(will_);
    SessionPtr s = session_;  // kept: late deliveries are reported unsent
    if (s) engine_.detach_session(s, this);
    if (will && s && will_allowed(*will)) {
        auto m = std::make_shared<Message>();
        m->topic = std::move(will->topic);
        m->payload = std::move(will->payload);
        m->qos = will->qos;
        m->retain = will->retain && engine_.config().retain_available;
        m->sender = clientid;
        uint32_t delay = will->properties.will_delay_interval.value_or(0);
        if (delay > session_expiry_) delay = session_expiry_;
        forward_properties(will->properties, *m, steady_seconds() + delay);
        engine_.schedule_will(s, std::move(m), delay);
    }
}

// A will obeys the rules of a PUBLISH from its client: not on a topic of the
// broker's ('$'), and within the client's publish rights as they stand when
// the will falls due.
bool Connection::will_allowed(const mqtt::Will& will) {
    PublishDecision d;
    if (reserved_topic(will.topic)) {
        d.allowed = false;
        d.error_code = err::no_publish_right;
        d.error_details = "topics beginning with $ are the broker's";
    } else if (in_control_namespace(engine_.config().control_namespace, will.topic)) {
        d.allowed = false;
        d.error_code = err::no_publish_right;
        d.error_details = "the control namespace is not for clients";
    } else {
        PublishInfo info{will.topic, will.payload.size(), will.qos, will.retain, now_seconds()};
        d = engine_.policy().on_will(client_ref(), info);
    }
    if (d.allowed) return true;
    ENGINE_LOG(engine_, kLogWarning, "Will of Client:{} on topic:{} dropped, not published: {}",
               clientid, will.topic, d.error_details);
    if (!d.error_code.empty())
        engine_.report_error(d.error_code, clientid, ipaddr, d.error_details);
    return false;
}

// ---------------------------------------------------------------------------
// Waiting for slow readers (kHoldPublishersAbove)

struct Connection::ReaderWait {
    explicit ReaderWait(Strand& strand) : timer(strand) {}
    struct Target {
        std::weak_ptr<Session> session;
        std::weak_ptr<Connection> connection;
    };
    std::vector<Target> targets;
    Timer timer;
    double since = 0;
    bool waiting = false;  // reading stopped before a PUBLISH
};

size_t delivery_backlog_locked(const Session& s, const Connection& c) {
    size_t bytes = c.queued_out();
    if (const Session::Flight* f = s.flight_.get())
        bytes += f->pending_bytes + (f->offline ? f->offline->bytes : 0);
    return bytes;
}

void Connection::wait_for_reader(const SessionPtr& s, const std::shared_ptr<Connection>& target) {
    if (state_ != State::connected) return;
    if (!reader_wait_) reader_wait_ = std::make_unique<ReaderWait>(strand_);
    for (const auto& t : reader_wait_->targets)
        if (t.connection.lock() == target) return;
    reader_wait_->targets.push_back({s, target});
}

bool Connection::begin_reader_wait() {
    ReaderWait& w = *reader_wait_;
    if (w.waiting) return true;
    if (w.targets.empty()) return false;
    w.since = steady_seconds();
    if (readers_caught_up()) return false;
    w.waiting = true;
    arm_reader_wait();
    return true;
}

void Connection::arm_reader_wait() {
    reader_wait_->timer.expires_after(kHoldPublishersCheck);
    // The wait keeps the connection alive: a held connection has no read
    // under way (close() cancels it).
    reader_wait_->timer.async_wait([c = shared_from_this()](boost::system::error_code ec) {
        if (ec || c->state_ != State::connected || !c->reader_wait_ || !c->reader_wait_->waiting)
            return;
        if (!c->readers_caught_up()) {
            c->arm_reader_wait();
            return;
        }
        c->reader_wait_->waiting = false;
        c->last_activity_ = steady_seconds();
        if (c->process_input()) c->start_read();
    });
}

bool Connection::readers_caught_up() {
    ReaderWait& w = *reader_wait_;
    const bool late =
        steady_seconds() - w.since >= std::chrono::duration<double>(kHoldPublishersFor).count();
    std::vector<std::shared_ptr<Connection>> given_up;
    std::erase_if(w.targets, [&](const ReaderWait::Target& t) {
        SessionPtr s = t.session.lock();
        std::shared_ptr<Connection> c = t.connection.lock();
        if (!s || !c) return true;
        {
            std::lock_guard lk(s->mu);
            if (s->ended || s->connection.lock() != c ||
                delivery_backlog_locked(*s, *c) < kResumePublishersBelow)
                return true;
        }
        if (!late) return false;
        if (!c->not_reading.exchange(true)) given_up.push_back(std::move(c));
        return true;
    });
    for (const auto& c : given_up)
        ENGINE_LOG(engine_, kLogWarning,
                   "client {} ({}) has not caught up within {} ms: its publishers no longer "
                   "wait for it, and its bounds apply until it catches up",
                   c->clientid, c->ipaddr, kHoldPublishersFor.count());
    return w.targets.empty();
}

// ---------------------------------------------------------------------------
// Keep-alive

void Connection::arm_keepalive() {
    if (keep_alive_ == 0 || state_ != State::connected) return;
    engine_.keep_alive_watch(io_index).watch(*this);
}

void Connection::check_keep_alive(KeepAliveWatch::Member& m, double now) {
    auto& c = static_cast<Connection&>(m);
    // A client held back by a paused intake is not read, so it is not idle.
    if (c.intake_held_ || (c.reader_wait_ && c.reader_wait_->waiting)) c.last_activity_ = now;
    if (c.state_ == State::connected && now - c.last_activity_ < c.keep_alive_ * 1.5) return;
    c.engine_.keep_alive_watch(c.io_index).unwatch(c);
    if (c.state_ != State::connected) return;
    // Closed outside the watch's round: closing runs callbacks.
    asio::post(c.strand_, [self = c.shared_from_this()] {
        if (self->state_ != State::connected) return;
        self->engine_.report_error(err::ping_failed, self->clientid, self->ipaddr,
                                   "keep-alive time-out");
        self->close(kModeLost, mqtt::rc::keep_alive_timeout, true);
    });
}

// ---------------------------------------------------------------------------
// Posted from other threads

void Connection::post_publish(MessagePtr m, uint8_t qos, bool retain, std::vector<uint32_t> sub_ids,
                              mqttbroker_on_send_publish_cb cb, uint16_t packet_id, bool dup) {
    // Counted until handled: no direct write overtakes it meanwhile.
    wtoken_.fetch_add(kPosted, std::memory_order_relaxed);
    asio::post(strand_, [self = shared_from_this(), m = std::move(m), qos, retain,
                         ids = std::move(sub_ids), cb, packet_id, dup]() mutable {
        self->send_publish(std::move(m), qos, retain, std::move(ids), cb, packet_id, dup);
        self->wtoken_.fetch_sub(kPosted, std::memory_order_release);
        self->release_output();
    });
}

void Connection::post_ack(int acktype, uint16_t packet_id, mqttbroker_on_ack_cb cb) {
    asio::post(strand_, [self = shared_from_this(), acktype, packet_id, cb] {
        if (self->state_ != State::connected) {
            self->report_ack(static_cast<mqtt::PacketType>(acktype), packet_id, AckDirection::sent,
                             AckStatus::failed, cb);
            return;
        }
        auto type = static_cast<mqtt::PacketType>(acktype);
        if (type == mqtt::PacketType::pubrel && self->session_) {
            // Track the exchange so that its PUBCOMP is recognised.
            std::lock_guard lk(self->session_->mu);
            auto& o = self->session_->flight().outflight[packet_id];
            o.qos = 2;
            o.pubrel_sent = true;
        }
        self->send_ack(type, packet_id, 0);
        self->report_ack(type, packet_id, AckDirection::sent, AckStatus::done, cb);
    });
}

void Connection::post_close(int mode, uint8_t reason_code, mqttbroker_ondisconnect_cb cb) {
    asio::post(strand_, [self = shared_from_this(), mode, reason_code, cb] {
        self->close(mode, reason_code, true, cb);
    });
}

void Connection::post_stored_messages_sent() {
    // Behind the resends posted before it: they have been handled when it runs.
    asio::post(strand_, [self = shared_from_this()] { self->end_stored_wait(); });
}

void Connection::post_drain() {
    asio::post(strand_, [self = shared_from_this()] { self->drain_pending(); });
}

void Connection::post_resume_intake() {
    asio::post(strand_, [self = shared_from_this()] {
        if (!self->intake_held_) return;
        self->intake_held_ = false;
        if (self->state_ != State::connected) return;
        self->last_activity_ = steady_seconds();
        if (self->process_input()) self->start_read();
    });
}

void Connection::report_ack(mqtt::PacketType type, uint16_t packet_id, AckDirection direction,
                            AckStatus status, mqttbroker_on_ack_cb cb) {
    if (!cb) cb = engine_.config().on_ack;
    if (!cb) return;
    cb(username.data(), username.size(), clientid.data(), clientid.size(), static_cast<int>(type),
       packet_id, static_cast<int>(direction), static_cast<int>(status), now_seconds());
}

}  // namespace lumora::engine

// handle_connect.cpp - CONNECT: validation, policy verdict (also held for
// custom authentication), session takeover, CONNACK, resending in-flight
// messages of a resumed session.
#include <fmt/format.h>

#include <cstring>

#include <boost/asio/post.hpp>

#include "engine/callbacks.h"
#include "engine/connection.h"

namespace lumora::engine {

namespace {

// MQTT 3.1.1 CONNACK return code for an MQTT 5 reason code.
uint8_t v311_return_code(uint8_t reason) {
    // Any reason code not listed here, such as server_busy or qos_not_supported, becomes 3;
    // not_authorized and banned both become 5, and success becomes 0.
    switch (reason) {
        case mqtt::rc::success:
            return 0;
        case mqtt::rc::unsupported_protocol_version:
            return 1;
        case mqtt::rc::client_identifier_not_valid:
            return 2;
        case mqtt::rc::bad_user_name_or_password:
            return 4;
        case mqtt::rc::not_authorized:
        case mqtt::rc::banned:
            return 5;
        default:
            return 3;
    }
}

}  // namespace

// Decodes and checks the CONNECT, then asks the policy for a verdict. An accept or refuse is
// answered at once, or after a delay through delay_answer. A hold parks the connection until
// post_verdict or the hold timer decides.
void Connection::handle_connect(std::string_view body) {
    mqtt::Connect p;
    std::string detail;
    uint8_t e = mqtt::decode_connect(body, p, detail);
    // MQTT 5 and MQTT 3.1 are kept as they are; any other decoded version is treated as 3.1.1, so
    // later encoding and reason-code mapping have one of three values.
    version = p.version == mqtt::kMqtt5 ? mqtt::kMqtt5 : mqtt::kMqtt311;
    if (p.version == mqtt::kMqtt31) version = mqtt::kMqtt31;
    // Set before the error paths so that error reports and logs carry the client's own id.
    clientid = p.client_id;
    // For an unsupported version, only an MQTT 5 client gets the reason code itself; a 3.1 or
    // unknown version gets 3.1.1 return code 1.
    if (e == mqtt::rc::unsupported_protocol_version) {
        // Answer in the client's version when we can tell it, else 3.1.1 style.
        int v = version;
        if (p.version != mqtt::kMqtt5) v = mqtt::kMqtt311;
        send_connack(false, v == mqtt::kMqtt5 ? e : 1, {});
        engine_.report_error(err::protocol_not_supported, clientid, ipaddr, detail);
        close(kModeLost, 0, false);
        return;
    }
    // For any other decode failure, MQTT 5 gets the decoder's reason code. Older versions get a
    // CONNACK (code 2) only for a bad client id; otherwise the socket closes with no CONNACK.
    if (e) {
        if (version == mqtt::kMqtt5)
            send_connack(false, e, {});
        else if (e == mqtt::rc::client_identifier_not_valid)
            send_connack(false, 2, {});
        engine_.report_error(err::protocol_not_supported, clientid, ipaddr, detail);
        close(kModeLost, 0, false);
        return;
    }
    const StartConfig& cfg = engine_.config();
    clean_start_ = p.clean_start;
    keep_alive_ = p.keep_alive;
    // An empty id is refused for 3.1.x when the session is to persist. In every other case the
    // engine assigns one, and clientid_assigned_ makes accept_connect return it in the CONNACK of
    // an MQTT 5 client.
    if (p.client_id.empty()) {
        if (version != mqtt::kMqtt5 && !p.clean_start) {
            send_connack(false, 2, {});
            engine_.report_error(err::clientid_null, "", ipaddr,
                                 "empty client id with clean session 0");
            close(kModeLost, 0, false);
            return;
        }
        clientid = engine_.assign_clientid();
        clientid_assigned_ = true;
    }
    username = p.username.value_or(std::string());
    // The password is kept only until accept_connect has passed it to the callbacks, which then
    // resets it.
    if (p.password) password_ = std::make_unique<std::string>(std::move(*p.password));
    if (version == mqtt::kMqtt5) {
        auto& pr = p.properties;
        // Any authentication method is refused, whatever its name, since no AUTH exchange is
        // handled here.
        if (pr.authentication_method) {
            refuse_connect(mqtt::rc::bad_authentication_method, err::forbidden,
                           "enhanced authentication is not supported");
            return;
        }
        // The configured interval caps the client's, but only when it is non-zero. Example: the
        // client asks 7200 and the config has 3600, so 3600 is used, and the CONNACK reports it
        // because it differs from the request.
        session_expiry_ = pr.session_expiry_interval.value_or(0);
        if (cfg.session_expiry_interval && session_expiry_ > cfg.session_expiry_interval)
            session_expiry_ = cfg.session_expiry_interval;
        // 65535 is used when the client sends no receive maximum; it bounds the resends in
        // resend_inflight and take_held_resend.
        client_receive_maximum_ = pr.receive_maximum.value_or(65535);
        if (pr.maximum_packet_size) client_max_packet_size_ = *pr.maximum_packet_size;
        client_topic_alias_max_ = pr.topic_alias_maximum.value_or(0);
        request_problem_info_ = pr.request_problem_information.value_or(1) != 0;
        // SERVER_KEEP_ALIVE is a maximum: a longer keep-alive, or none (0), is
        // lowered to it and the client told so in CONNACK; a shorter one stands.
        // MQTT 3.1.1 has no way to tell the client, so its keep-alive stays.
        const int cap = std::min(cfg.server_keep_alive, 65535);
        // Example with cap 60: a client keep-alive of 0 or 120 becomes 60 and is flagged for the
        // CONNACK; 30 stays 30. A cap of 0 leaves every value alone.
        if (cap > 0 && (keep_alive_ == 0 || keep_alive_ > cap)) {
            keep_alive_ = uint16_t(cap);
            keep_alive_lowered_ = true;
        }
    } else {
        // A 3.1.x session either ends with the connection (clean session) or gets the largest
        // interval. The configured cap is not applied here.
        session_expiry_ = p.clean_start ? 0 : 0xFFFFFFFFu;
    }
    // The will is checked against the server limits before the policy is asked, so a refused will
    // never reaches the policy or the callbacks.
    if (p.will) {
        if (p.will->qos > cfg.maximum_qos) {
            refuse_connect(mqtt::rc::qos_not_supported, err::forbidden,
                           "will QoS above the maximum QoS");
            return;
        }
        if (p.will->retain && !cfg.retain_available) {
            refuse_connect(mqtt::rc::retain_not_supported, err::forbidden,
                           "retained will without retain support");
            return;
        }
    }
    // The will and the CONNECT properties are moved into members because accept_connect, possibly
    // run much later from a timer or a verdict, hands them to the onconnect callbacks.
    if (p.will) will_ = std::make_unique<mqtt::Will>(std::move(*p.will));
    connect_props_ = std::make_unique<mqtt::Properties>(std::move(p.properties));
    connect_seen_ = true;
    has_username_ = p.username.has_value();
    has_password_ = p.password.has_value();

    ConnectInfo info;
    info.client = client_ref();
    info.password = password();
    info.has_password = has_password_;
    info.clientid_assigned = clientid_assigned_;
    info.clean_start = clean_start_;
    info.keep_alive = keep_alive_;
    if (will_) info.will = WillInfo{will_->topic, will_->payload, will_->qos, will_->retain};
    info.time_stamp = now_seconds();
    // on_connect may close the connection itself; the state check below then stops any further
    // answer.
    ConnectDecision d = engine_.policy().on_connect(info);
    if (state_ == State::closed) return;
    // A delay applies only to accept and refuse; for a hold, answer_delay_ms is ignored.
    if (d.answer_delay_ms && d.verdict != ConnectDecision::Verdict::hold) {
        delay_answer(d);
        return;
    }
    switch (d.verdict) {
        case ConnectDecision::Verdict::accept:
            accept_connect();
            return;
        case ConnectDecision::Verdict::refuse:
            refuse_connect(d.reason_code ? d.reason_code : mqtt::rc::not_authorized, d.error_code,
                           d.error_details);
            return;
        case ConnectDecision::Verdict::hold:
            break;
    }
    // A hold needs a slot from the engine, which bounds held connects both engine-wide and per
    // address; without one the client is refused with a busy or rate code.
    switch (engine_.take_held_slot(ipaddr)) {
        case Engine::HoldSlot::taken:
            break;
        case Engine::HoldSlot::engine_full:
            refuse_connect(mqtt::rc::server_busy, err::server_busy,
                           "too many connects waiting for custom authentication");
            return;
        case Engine::HoldSlot::address_full:
            refuse_connect(mqtt::rc::connection_rate_exceeded, err::server_busy,
                           fmt::format("too many connects from {} waiting for custom "
                                       "authentication",
                                       ipaddr));
            return;
    }
    // holds_slot_ makes release_hold return the slot exactly once. The registration lets the
    // verdict find this connection.
    holds_slot_ = true;
    awaiting_verdict_ = true;
    state_ = State::held;
    engine_.register_connection(shared_from_this());  // for the verdict
    // If no verdict arrives within hold_timeout_ms, the client is refused. A verdict that comes
    // first changes the state and drops the timer, so this handler then does nothing.
    timer().expires_after(std::chrono::milliseconds(d.hold_timeout_ms));
    auto self = shared_from_this();
    timer().async_wait([self](boost::system::error_code ec) {
        if (!ec && self->state_ == State::held)
            self->refuse_connect(mqtt::rc::not_authorized, err::invalid_credential,
                                 "Custom authentication verdict not received in time");
    });
    double ts = now_seconds();
    const std::string_view pw = password();
    const auto* pwd = reinterpret_cast<const uint8_t*>(pw.data());
    // The will variant of the custom callback is chosen whenever a will is present; the plain one
    // only when there is none.
    if (will_) {
        if (cfg.custom_onconnect_will)
            cfg.custom_onconnect_will(
                username.data(), username.size(), pwd, pw.size(), clientid.data(), clientid.size(),
                will_->topic.data(), will_->topic.size(),
                reinterpret_cast<const uint8_t*>(will_->payload.data()), will_->payload.size(),
                will_->qos, will_->retain ? 1 : 0, clean_start_ ? 1 : 0, keep_alive_, ts,
                ipaddr.data(), ipaddr.size(), version, id, int64_t(io_index), version);
    } else if (cfg.custom_onconnect) {
        cfg.custom_onconnect(username.data(), username.size(), pwd, pw.size(), clientid.data(),
                             clientid.size(), clean_start_ ? 1 : 0, keep_alive_, ts, ipaddr.data(),
                             ipaddr.size(), version, id, int64_t(io_index), version);
    }
    // The watch must be started after the state became held, since watch_held returns at once
    // unless an answer is awaited.
    watch_held();
}

// The decision's fields are copied into the handler because d refers to a local of handle_connect
// that is gone when the timer fires.
void Connection::delay_answer(const ConnectDecision& d) {
    state_ = State::answer_delayed;
    // The connection's one timer: the connect time-out ends here, as for a
    // held connect.
    timer().expires_after(std::chrono::milliseconds(d.answer_delay_ms));
    timer().async_wait([self = shared_from_this(),
                        accepted = d.verdict == ConnectDecision::Verdict::accept,
                        reason_code = d.reason_code, error_code = d.error_code,
                        details = d.error_details](boost::system::error_code ec) {
        // Any error, such as a cancelled timer, or a state changed by a close, ends the wait
        // silently.
        if (ec || self->state_ != State::answer_delayed) return;
        // The state is reset first because accept_connect and refuse_connect expect a connection
        // that is still connecting.
        self->state_ = State::awaiting_connect;
        if (!accepted) {
            self->refuse_connect(reason_code ? reason_code : mqtt::rc::not_authorized, error_code,
                                 details);
            return;
        }
        self->accept_connect();
        // Input buffered by watch_held while waiting is processed now; normal reads resume only
        // when process_input returns true.
        if (self->state_ == State::connected && self->process_input()) self->start_read();
    });
    watch_held();
}

void Connection::watch_held() {
    // The input of a held connect is not processed until its verdict, but a
    // client that goes away meanwhile must give back its held slot at once: a
    // burst of connects that were closed right away would otherwise fill the
    // bound and the decision queue with clients nobody waits for. Plain TCP can
    // be watched without a read buffer; bytes that come are kept for after the
    // verdict, up to kHeldInputCap (then the watch stops, as for TLS and
    // WebSocket, which are not watched).
    constexpr size_t kHeldInputCap = 64 * 1024;
    // Watching is skipped when no answer is awaited, a watch is already pending, the transport
    // cannot wait without reading, or the buffer has reached the cap.
    if (!awaiting_answer() || watching_held_ || !transport_->can_wait() || in_len_ >= kHeldInputCap)
        return;
    watching_held_ = true;
    transport_->plain_socket()->async_wait(
        tcp::socket::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
            self->watching_held_ = false;
            if (!self->awaiting_answer()) return;  // the ordinary reading took over
            // A wait error is turned into a failed read, so it closes the connection like a read
            // error; otherwise at most 4096 ready bytes are taken.
            const ReadyBytes r = ec ? ReadyBytes{nullptr, 0, ec, false} : self->read_ready(4096);
            if (r.again) {
                self->watch_held();
                return;
            }
            if (r.ec) {
                self->close(kModeLost, 0, false);
                return;
            }
            // The buffer grows only when needed. Example: with in_len_ 100 and 50 new bytes, it is
            // resized to 150 if smaller, and the bytes are appended at offset 100.
            if (self->in_.size() < self->in_len_ + r.n) self->in_.resize(self->in_len_ + r.n);
            std::memcpy(self->in_.data() + self->in_len_, r.data, r.n);
            self->in_len_ += r.n;
            self->watch_held();
        });
}

// Carries a custom-authentication verdict onto this connection's strand. A will that is given
// replaces the CONNECT's will; a will with an empty topic removes it; no will leaves the CONNECT's
// will as it was.
void Connection::post_verdict(bool accepted, uint8_t reason_code, std::optional<WillInfo> will) {
    std::optional<mqtt::Will> w;
    bool replace = will.has_value();
    if (will && !will->topic.empty()) {
        w.emplace();
        w->topic = will->topic;
        w->payload = will->payload;
        // QoS above 2 is lowered to 2 before it can reach a will message.
        w->qos = uint8_t(std::min(will->qos, 2));
        w->retain = will->retain;
    }
    asio::post(strand_, [self = shared_from_this(), accepted, reason_code, replace,
                         w = std::move(w)]() mutable {
        if (self->state_ != State::held) return;  // late or duplicate verdict
        // The hold timer must go and the slot must be returned before answering, so a timeout
        // cannot fire on a decided connection.
        self->drop_timer();
        self->release_hold();
        if (!accepted) {
            self->refuse_connect(reason_code ? reason_code : mqtt::rc::not_authorized,
                                 err::invalid_credential, "custom authentication refused");
            return;
        }
        if (replace) {
            // The replacement keeps the original will's properties, and an invalid topic removes
            // the will instead of storing it.
            if (w && self->will_) w->properties = std::move(self->will_->properties);
            if (w && !mqtt::valid_topic_name(w->topic)) w.reset();
            self->will_ = w ? std::make_unique<mqtt::Will>(std::move(*w)) : nullptr;
        }
        self->accept_connect();
        if (self->state_ == State::connected && self->process_input()) self->start_read();
    });
}

// Safe to call more than once: only the first call with a slot held gives it back to the engine.
void Connection::release_hold() {
    awaiting_verdict_ = false;
    if (holds_slot_) {
        holds_slot_ = false;
        engine_.release_held_slot(ipaddr);
    }
}

void Connection::refuse_connect(uint8_t reason_code, std::string_view error_code,
                                std::string_view details) {
    // MQTT 5 gets the reason code itself; older versions get it mapped, e.g. not_authorized
    // becomes 5 and server_busy becomes 3.
    send_connack(false, version == mqtt::kMqtt5 ? reason_code : v311_return_code(reason_code), {});
    if (!error_code.empty()) engine_.report_error(error_code, clientid, ipaddr, details);
    ENGINE_LOG(engine_, kLogInfo, "CONNECT refused for {} ({:#04x}) {}", clientid, reason_code,
               details);
    close(kModeLost, reason_code, false);
}

// Ends the connect: takes over any older connection with the same id, attaches the session, sends
// CONNACK, runs the onconnect callbacks, then resends and drains stored messages.
void Connection::accept_connect() {
    // An older connection with this client id is closed first (its
    // ondisconnect with mode 4 comes before this client's onconnect).
    if (!takeover_done_) {
        // Set before the check so the re-entry after the takeover goes straight to attaching the
        // session.
        takeover_done_ = true;
        auto old = engine_.connection_by_clientid(clientid);
        if (old && old.get() != this) {
            State before = state_;
            state_ = State::taking_over;
            auto self = shared_from_this();
            // The old connection is closed on its own strand; control then returns to this strand
            // and re-enters accept_connect. If this connection was closed meanwhile, its state is
            // no longer taking_over and nothing more is done.
            asio::post(old->strand(), [old, self, before] {
                old->close(kModeTakeover, mqtt::rc::session_taken_over, true);
                asio::post(self->strand(), [self, before] {
                    if (self->state_ != State::taking_over) return;
                    self->state_ = before;
                    self->accept_connect();
                    if (self->state_ == State::connected && self->process_input())
                        self->start_read();
                });
            });
            return;
        }
    }
    const StartConfig& cfg = engine_.config();
    // present tells whether a stored session was resumed; the last argument says whether the
    // session is to outlive this connection.
    auto [s, present] =
        engine_.attach_session(shared_from_this(), clientid, clean_start_, session_expiry_ > 0);
    session_ = s;
    {
        // The session is shared with other strands, so its fields are set under its mutex.
        std::lock_guard lk(s->mu);
        s->username = username;
        s->version = version;
        s->expiry_interval = session_expiry_;
    }
    state_ = State::connected;
    drop_timer();
    // The account's password was checked before any mode's check: its user name is a link's.
    peer_link_ = !cfg.inter_broker_username.empty() && has_username_ &&
                 username == cfg.inter_broker_username;
    connected = true;
    // clients_maximum is a high-water mark. On failure compare_exchange_weak reloads mx, and the
    // loop ends once n is no longer above it; e.g. with n 11 and mx 10, it stores 11 unless
    // another thread stored more.
    int64_t n = ++engine_.clients_connected;
    uint64_t mx = engine_.clients_maximum.load();
    while (uint64_t(n) > mx && !engine_.clients_maximum.compare_exchange_weak(mx, uint64_t(n))) {
    }

    mqtt::Properties props;
    if (version == mqtt::kMqtt5) {
        uint32_t asked = connect_props_->session_expiry_interval.value_or(0);
        // Each property is sent only when it differs from what the client would assume anyway,
        // e.g. session expiry only if the request was capped.
        if (asked != session_expiry_) props.session_expiry_interval = session_expiry_;
        if (cfg.server_receive_maximum > 0 && cfg.server_receive_maximum < 65535)
            props.receive_maximum = uint16_t(cfg.server_receive_maximum);
        if (cfg.maximum_qos < 2) props.maximum_qos = uint8_t(cfg.maximum_qos);
        if (!cfg.retain_available) props.retain_available = 0;
        // The fixed header adds at most 5 bytes to the remaining length, so a configured size at
        // or above that largest packet is not worth announcing.
        if (cfg.server_maximum_packet_size &&
            cfg.server_maximum_packet_size < mqtt::kMaxRemainingLength + 5)
            props.maximum_packet_size = cfg.server_maximum_packet_size;
        if (clientid_assigned_) props.assigned_client_identifier = clientid;
        if (cfg.server_topic_alias_maximum > 0)
            props.topic_alias_maximum = uint16_t(cfg.server_topic_alias_maximum);
        if (!cfg.wildcard_subscription_available) props.wildcard_subscription_available = 0;
        if (!cfg.subscription_identifiers_available) props.subscription_identifier_available = 0;
        if (!cfg.shared_subscription_available) props.shared_subscription_available = 0;
        if (keep_alive_lowered_) props.server_keep_alive = keep_alive_;
    }
    // send_connack clears session_present itself for a non-zero code; here the code is always 0.
    send_connack(present, 0, std::move(props));
    last_activity_ = steady_seconds();
    arm_keepalive();
    ENGINE_LOG(engine_, kLogDebug, "CONNECT accepted for {} from {} (v{})", clientid, ipaddr,
               version);

    double ts = now_seconds();
    const std::string_view pw = password();
    const auto* pwd = reinterpret_cast<const uint8_t*>(pw.data());
    Record rec(*connect_props_, version);
    if (will_) {
        if (cfg.onconnect_will) {
            Record wrec(will_->properties, version);
            cfg.onconnect_will(username.data(), username.size(), pwd, pw.size(), clientid.data(),
                               clientid.size(), will_->topic.data(), will_->topic.size(),
                               reinterpret_cast<const uint8_t*>(will_->payload.data()),
                               will_->payload.size(), will_->qos, will_->retain ? 1 : 0,
                               clean_start_ ? 1 : 0, keep_alive_, ts, ipaddr.data(), ipaddr.size(),
                               version, id, int64_t(io_index), version, rec.get(), wrec.get());
        }
    } else if (cfg.onconnect) {
        cfg.onconnect(username.data(), username.size(), pwd, pw.size(), clientid.data(),
                      clientid.size(), clean_start_ ? 1 : 0, keep_alive_, ts, ipaddr.data(),
                      ipaddr.size(), version, id, int64_t(io_index), version, rec.get());
    }
    // The CONNECT properties and the password are no longer needed once the callbacks have seen
    // them.
    connect_props_.reset();
    password_.reset();
    if (state_ != State::connected) return;  // closed from inside the callback
    // The stored wait is armed before draining, so a held session holds back pending messages
    // until end_stored_wait.
    arm_stored_wait();
    if (present) resend_inflight();
    drain_pending();
}

// Runs only for a session marked held. The weak pointer keeps the timer from keeping a closed
// connection alive.
void Connection::arm_stored_wait() {
    {
        std::lock_guard lk(session_->mu);
        if (!session_->held) return;
    }
    // The connect timer is dropped by now; the close drops this one (its
    // handler then runs with operation_aborted).
    timer().expires_after(std::chrono::milliseconds(stored_delivery_wait_ms()));
    timer().async_wait([w = weak_from_this()](boost::system::error_code ec) {
        if (ec) return;
        if (auto self = w.lock()) self->end_stored_wait();
    });
}

void Connection::end_stored_wait() {
    if (state_ != State::connected || !session_) return;
    {
        std::lock_guard lk(session_->mu);
        // The wait ends only if the session still belongs to this connection, so a connection that
        // was taken over cannot release another's session.
        if (!session_->held || session_->connection.lock().get() != this) return;
        session_->held = false;
    }
    drop_timer();
    drain_pending();
}

void Connection::send_connack(bool session_present, uint8_t code, mqtt::Properties props) {
    mqtt::Connack c;
    // A refused connect never reports a session as present, whatever the caller passes.
    c.session_present = session_present && code == 0;
    c.code = code;
    c.properties = std::move(props);
    std::string out;
    // MQTT 3.1 and 3.1.1 share one CONNACK layout.
    mqtt::encode_connack(c, version == mqtt::kMqtt5 ? mqtt::kMqtt5 : mqtt::kMqtt311, out);
    send(std::move(out));
}

void Connection::resend_inflight() {
    // Oldest first, and no more PUBLISHes than the receive maximum of this
    // connection allows (the client may have lowered it since): an exchange
    // whose PUBREL is due counts against it, the rest wait in drain_pending.
    std::vector<std::pair<uint16_t, Outflight>> items;
    {
        std::lock_guard lk(session_->mu);
        auto& f = session_->flight();
        size_t in_flight = 0;
        // Example with receive maximum 2: a PUBREL-due entry A, then PUBLISHes B and C. The count
        // starts at 1, B is resent (2), and C is marked held for take_held_resend.
        for (const auto& [pid, o] : f.outflight) in_flight += o.pubrel_sent ? 1 : 0;
        // Every flag is recomputed from scratch, so marks left by an earlier connection do not
        // linger.
        f.resend_held = false;
        session_->for_each_outflight_oldest_first([&](uint16_t pid, Outflight& o) {
            o.resend_held = false;
            if (o.pubrel_sent) {
                items.emplace_back(pid, o);
            } else if (o.message) {
                if (in_flight < client_receive_maximum_) {
                    ++in_flight;
                    items.emplace_back(pid, o);
                } else {
                    o.resend_held = f.resend_held = true;
                }
            }
            return true;
        });
    }
    // Packets are written after the lock is released, from copies taken under it.
    for (auto& [pid, o] : items) {
        if (o.pubrel_sent) {
            send_ack(mqtt::PacketType::pubrel, pid, 0);
            report_ack(mqtt::PacketType::pubrel, pid, AckDirection::sent, AckStatus::done);
        } else {
            write_publish(o.message, o.qos, o.retain, o.subscription_ids, pid, true, nullptr);
        }
    }
}

// Hands out one held resend at a time, the oldest first, while the entries not held stay below the
// receive maximum. It reports whether any held entries remain through f->resend_held.
bool Connection::take_held_resend(uint16_t& pid, Outflight& copy) {
    Session::Flight* f = session_->flight_.get();
    if (!f || !f->resend_held) return false;
    size_t written = 0;
    for (const auto& [id, o] : f->outflight) written += o.resend_held ? 0 : 1;
    // When the window is full, nothing is taken and the held marks stay for a later call.
    if (written >= client_receive_maximum_) return false;
    bool found = false, more = false;
    session_->for_each_outflight_oldest_first([&](uint16_t id, Outflight& o) {
        if (!o.resend_held) return true;
        if (found) {
            more = true;
            return false;
        }
        o.resend_held = false;
        pid = id;
        copy = o;
        found = true;
        return true;
    });
    // The flag stays set only if a second held entry was seen after the one taken.
    f->resend_held = more;
    return found;
}

}  // namespace lumora::engine

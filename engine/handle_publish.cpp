// handle_publish.cpp - PUBLISH in both directions and the QoS 1 / 2
// acknowledgements (PUBACK, PUBREC, PUBREL, PUBCOMP).
#include <fmt/format.h>

#include "engine/callbacks.h"
#include "engine/connection.h"

namespace lumora::engine {

namespace {
// Outgoing topic aliases: at most this many per connection whatever the
// client allows (each costs the broker the topic's bytes), and none for
// topics so short that the alias would save nothing.
constexpr size_t kMaxOutgoingAliases = 64;
constexpr size_t kMinAliasedTopic = 4;
// A round of kept messages longer than this reserves its buffers at once.
constexpr size_t kReserveItems = 64;
}  // namespace

void Connection::handle_publish(uint8_t flags, std::string_view body) {
    const StartConfig& cfg = engine_.config();
    mqtt::Publish p;
    std::string detail;
    if (uint8_t e = mqtt::decode_publish(flags, body, version, p, detail)) {
        protocol_fault(e, err::malformed_publish, detail);
        return;
    }
    if (version == mqtt::kMqtt5) {
        if (!p.properties.subscription_identifiers.empty()) {
            protocol_fault(mqtt::rc::protocol_error, err::malformed_publish,
                           "subscription identifier sent by a client");
            return;
        }
        if (p.properties.topic_alias) {
            uint16_t alias = *p.properties.topic_alias;
            if (alias == 0 || alias > cfg.server_topic_alias_maximum) {
                protocol_fault(mqtt::rc::topic_alias_invalid, err::malformed_publish,
                               fmt::format("topic alias {}", alias));
                return;
            }
            if (!topic_aliases_)
                topic_aliases_ = std::make_unique<std::unordered_map<uint16_t, std::string>>();
            if (p.topic.empty()) {
                auto it = topic_aliases_->find(alias);
                if (it == topic_aliases_->end()) {
                    protocol_fault(mqtt::rc::protocol_error, err::malformed_publish,
                                   fmt::format("unknown topic alias {}", alias));
                    return;
                }
                p.topic = it->second;
            } else {
                (*topic_aliases_)[alias] = p.topic;
            }
        }
        if (p.qos > cfg.maximum_qos) {
            protocol_fault(mqtt::rc::qos_not_supported, err::malformed_publish,
                           "QoS above the maximum QoS");
            return;
        }
        if (p.retain && !cfg.retain_available) {
            protocol_fault(mqtt::rc::retain_not_supported, err::malformed_publish,
                           "retain is not available");
            return;
        }
    }
    if (!cfg.retain_available) p.retain = false;

    if (p.qos == 2) {
        bool duplicate;
        size_t waiting;
        {
            std::lock_guard lk(session_->mu);
            duplicate = session_->flight().qos2_received.count(p.packet_id) > 0;
            waiting = session_->flight().qos2_received.size();
        }
        if (duplicate) {  // resend of a QoS 2 message not yet released
            send_ack(mqtt::PacketType::pubrec, p.packet_id, 0);
            report_ack(mqtt::PacketType::pubrec, p.packet_id, AckDirection::sent, AckStatus::done);
            return;
        }
        if (version == mqtt::kMqtt5 && cfg.server_receive_maximum > 0 &&
            waiting >= size_t(cfg.server_receive_maximum)) {
            protocol_fault(mqtt::rc::receive_maximum_exceeded, err::malformed_publish,
                           "receive maximum exceeded");
            return;
        }
    }

    double ts = now_seconds();
    PublishInfo info{p.topic, p.payload.size(), p.qos, p.retain, ts};
    PublishDecision d;
    if (reserved_topic(p.topic)) {
        // MQTT 5 has no "topic not allowed" of its own for PUBACK / PUBREC;
        // Topic Name invalid is the one meant for a well-formed name the
        // server does not accept.
        d.allowed = false;
        d.reason_code = mqtt::rc::topic_name_invalid;
        d.error_code = err::no_publish_right;
        d.error_details = fmt::format(
            "PUBLISH to topic:{} refused: topics beginning with $ are the broker's", p.topic);
        ENGINE_LOG(engine_, kLogWarning, "Client:{} {}", clientid, d.error_details);
    } else {
        d = engine_.policy().on_publish(client_ref(), info);
    }
    if (state_ != State::connected) return;
    if (!d.allowed) {
        if (!d.error_code.empty())
            engine_.report_error(d.error_code, clientid, ipaddr, d.error_details);
        uint8_t reason = version == mqtt::kMqtt5 ? d.reason_code : 0;
        if (p.qos == 1) {
            send_ack(mqtt::PacketType::puback, p.packet_id, reason);
            report_ack(mqtt::PacketType::puback, p.packet_id, AckDirection::sent, AckStatus::done);
        } else if (p.qos == 2) {
            if (reason < 0x80) {
                // MQTT 3.1.1 has no refusal: the exchange completes, the message is
                // dropped.
                std::lock_guard lk(session_->mu);
                session_->flight().qos2_received.insert(p.packet_id);
            }
            send_ack(mqtt::PacketType::pubrec, p.packet_id, reason);
            report_ack(mqtt::PacketType::pubrec, p.packet_id, AckDirection::sent, AckStatus::done);
        }
        if (d.disconnect) close(kModeBroker, d.reason_code, true);
        return;
    }

    auto m = std::make_shared<Message>();
    m->topic = std::move(p.topic);
    m->payload = std::move(p.payload);
    m->qos = p.qos;
    m->retain = p.retain;
    m->sender = clientid;
    if (version == mqtt::kMqtt5) forward_properties(p.properties, *m, steady_seconds());
    if (p.qos == 2) {
        std::lock_guard lk(session_->mu);
        session_->flight().qos2_received.insert(p.packet_id);
    }
    engine_.publish_received++;
    if (cfg.on_recv_publish) {
        Record rec(p.properties, version);
        reported_message() = &m;
        cfg.on_recv_publish(username.data(), username.size(), clientid.data(), clientid.size(),
                            m->topic.data(), m->topic.size(),
                            reinterpret_cast<const uint8_t*>(m->payload.data()), m->payload.size(),
                            m->qos, m->retain ? 1 : 0, p.packet_id, 1, ts, version, rec.get());
        reported_message() = nullptr;
    }
    if (m->retain) engine_.store_retained(m);
    routing_publisher() = this;
    engine_.route(m);
    routing_publisher() = nullptr;
    if (state_ != State::connected) return;
    if (p.qos == 1) {
        send_ack(mqtt::PacketType::puback, p.packet_id, 0);
        report_ack(mqtt::PacketType::puback, p.packet_id, AckDirection::sent, AckStatus::done);
    } else if (p.qos == 2) {
        send_ack(mqtt::PacketType::pubrec, p.packet_id, 0);
        report_ack(mqtt::PacketType::pubrec, p.packet_id, AckDirection::sent, AckStatus::done);
    }
}

void Connection::handle_ack(mqtt::PacketType type, uint8_t flags, std::string_view body) {
    mqtt::Ack a;
    std::string detail;
    if (uint8_t e = mqtt::decode_ack(type, flags, body, version, a, detail)) {
        protocol_fault(e, err::forbidden, detail);
        return;
    }
    const uint16_t pid = a.packet_id;
    const bool failed = a.reason_code >= 0x80;
    switch (type) {
        case mqtt::PacketType::puback: {
            report_acknowledged_write(pid);
            bool found;
            {
                std::lock_guard lk(session_->mu);
                auto it = session_->flight().outflight.find(pid);
                found = it != session_->flight().outflight.end() && it->second.qos == 1;
                if (found) session_->flight().outflight.erase(it);
            }
            report_ack(mqtt::PacketType::puback, pid, AckDirection::received,
                       found ? AckStatus::done : AckStatus::failed);
            drain_pending();
            return;
        }
        case mqtt::PacketType::pubrec: {
            report_acknowledged_write(pid);
            bool found, release = false;
            {
                std::lock_guard lk(session_->mu);
                auto it = session_->flight().outflight.find(pid);
                found = it != session_->flight().outflight.end() && it->second.qos == 2;
                if (found) {
                    if (failed) {
                        session_->flight().outflight.erase(it);
                    } else {
                        it->second.pubrel_sent = true;
                        it->second.message.reset();  // the payload is delivered
                        release = true;
                    }
                }
            }
            report_ack(mqtt::PacketType::pubrec, pid, AckDirection::received,
                       found ? AckStatus::done : AckStatus::failed);
            if (!found && !failed) {
                send_ack(mqtt::PacketType::pubrel, pid, mqtt::rc::packet_identifier_not_found);
                report_ack(mqtt::PacketType::pubrel, pid, AckDirection::sent, AckStatus::done);
            } else if (release) {
                send_ack(mqtt::PacketType::pubrel, pid, 0);
                report_ack(mqtt::PacketType::pubrel, pid, AckDirection::sent, AckStatus::done);
            } else {
                drain_pending();
            }
            return;
        }
        case mqtt::PacketType::pubrel: {
            bool found;
            {
                std::lock_guard lk(session_->mu);
                found = session_->flight().qos2_received.erase(pid) > 0;
            }
            report_ack(mqtt::PacketType::pubrel, pid, AckDirection::received, AckStatus::done);
            send_ack(mqtt::PacketType::pubcomp, pid,
                     found ? 0 : mqtt::rc::packet_identifier_not_found);
            report_ack(mqtt::PacketType::pubcomp, pid, AckDirection::sent, AckStatus::done);
            return;
        }
        case mqtt::PacketType::pubcomp: {
            bool found;
            {
                std::lock_guard lk(session_->mu);
                auto it = session_->flight().outflight.find(pid);
                found = it != session_->flight().outflight.end() && it->second.qos == 2;
                if (found) session_->flight().outflight.erase(it);
            }
            report_ack(mqtt::PacketType::pubcomp, pid, AckDirection::received,
                       found ? AckStatus::done : AckStatus::failed);
            drain_pending();
            return;
        }
        default:
            return;
    }
}

void Connection::send_ack(mqtt::PacketType type, uint16_t packet_id, uint8_t reason) {
    mqtt::Ack a;
    a.type = type;
    a.packet_id = packet_id;
    a.reason_code = version == mqtt::kMqtt5 ? reason : 0;
    std::string out;
    mqtt::encode_ack(a, version, out);
    engine_.messages_sent++;
    send(std::move(out));
}

void Connection::send_publish(MessagePtr m, uint8_t qos, bool retain, std::vector<uint32_t> sub_ids,
                              mqttbroker_on_send_publish_cb cb, uint16_t packet_id, bool dup) {
    if (state_ != State::connected) {
        // The connection ended meanwhile: a persistent session's message is
        // reported as not sent (its owner resends it).
        SessionPtr s = session_;
        if (!s || qos == 0) return;
        if (packet_id == 0 &&
            engine_.keep_undelivered(s, PendingDelivery{m, qos, retain, sub_ids, cb}))
            return;  // kept by the engine for the reconnect
        uint16_t pid = packet_id;
        {
            std::lock_guard lk(s->mu);
            if (s->ended || s->expiry_interval == 0) return;
            if (pid == 0) pid = s->next_packet_id();
        }
        engine_.report_unsent(s, m, qos, retain, pid, sub_ids, cb);
        return;
    }
    if (m->expires_at && m->expires_at <= steady_seconds()) return;
    uint16_t pid = 0;
    bool rejected = false, first_rejection = false;
    size_t queued = 0;
    bool behind_offline = false, offline_overflow = false;
    {
        std::lock_guard lk(session_->mu);
        if (packet_id == 0 && !draining_ &&
            (session_->held || (session_->flight_ && session_->flight_->offline))) {
            // Kept messages are still being written, or the stored ones are still to come
            // (Session::held): new traffic goes behind them.
            auto k = engine_.keep_offline_locked(
                *session_, PendingDelivery{m, qos, retain, sub_ids, cb}, offline_overflow);
            if (k != Engine::Kept::full) return;
            rejected = behind_offline = true;
            if (qos > 0) pid = session_->next_packet_id();
        } else if (queue_full_locked(first_rejection, queued)) {
            rejected = true;
            if (qos > 0) pid = packet_id ? packet_id : session_->next_packet_id();
        } else if (qos > 0) {
            if (packet_id == 0) {
                if (session_->flight().outflight.size() >= client_receive_maximum_) {
                    session_->flight().pending_bytes += queued_size(*m);
                    engine_.queued_bytes.fetch_add(queued_size(*m), std::memory_order_relaxed);
                    session_->flight().pending.push_back(
                        PendingDelivery{std::move(m), qos, retain, std::move(sub_ids), cb});
                    return;
                }
                pid = session_->next_packet_id();
            } else {
                pid = packet_id;
                // A resend names its exchange by the packet id it was stored with. When the
                // session has that id in flight for another message (ids of an earlier run,
                // stored copies whose ids wrapped), the resend takes a free one, reported
                // through its on_send_publish, so that neither exchange takes the other's
                // acknowledgement.
                auto& flight = session_->flight().outflight;
                auto it = flight.find(pid);
                const bool own = it != flight.end() && !it->second.pubrel_sent &&
                                 it->second.message && it->second.message->topic == m->topic &&
                                 it->second.message->payload == m->payload;
                if (!own && flight.size() >= client_receive_maximum_) {
                    // A new exchange counts against the receive maximum like any delivery:
                    // it waits, with its stored id and dup flag, for a free slot (a write of
                    // an exchange in flight already takes none).
                    session_->flight().pending_bytes += queued_size(*m);
                    engine_.queued_bytes.fetch_add(queued_size(*m), std::memory_order_relaxed);
                    session_->flight().pending.push_back(PendingDelivery{
                        std::move(m), qos, retain, std::move(sub_ids), cb, packet_id, dup});
                    return;
                }
                if (it != flight.end() && !own) {
                    if (const uint16_t free_id = session_->next_packet_id()) pid = free_id;
                }
            }
            session_->flight().outflight[pid] = Outflight{m, qos, retain, sub_ids, false};
        }
    }
    if (rejected) {
        if (offline_overflow) engine_.log_offline_overflow(*session_);
        if (first_rejection)
            ENGINE_LOG(engine_, kLogWarning,
                       "client {} ({}) is not keeping up: {} bytes queued for it "
                       "(bound {} per client, {} for all clients together: {} "
                       "now); messages to it are dropped (QoS 0) or kept, as far "
                       "as its bound on kept messages allows (QoS 1/2), until it "
                       "catches up",
                       clientid, ipaddr, queued, kMaxQueuedBytes, kMaxQueuedBytesTotal,
                       engine_.queued_bytes.load(std::memory_order_relaxed));
        if (qos == 0) engine_.publish_dropped++;
        // QoS 0 is dropped; QoS 1/2 is kept and written once the client has
        // caught up (beyond the bound on kept messages it goes back to its owner,
        // reported unsent).
        if (qos > 0 && !behind_offline && packet_id == 0 &&
            engine_.keep_undelivered(session_, PendingDelivery{m, qos, retain, sub_ids, cb})) {
            offline_waiting_ = true;
            return;
        }
        if (qos > 0) engine_.report_unsent(session_, m, qos, retain, pid, sub_ids, cb);
        return;
    }
    write_publish(m, qos, retain, sub_ids, pid, dup, cb);
}

bool Connection::queue_full_locked(bool& first, size_t& bytes) {
    bytes = output_bytes() + (session_->flight_ ? session_->flight_->pending_bytes : 0);
    first = false;
    const bool full =
        bytes >= kMaxQueuedBytes ||
        (bytes >= kQueueShareFloor &&
         engine_.queued_bytes.load(std::memory_order_relaxed) >= kMaxQueuedBytesTotal);
    if (!full) {
        // Logged again only once the client has clearly caught up.
        if (bytes < kQueueShareFloor / 2) queue_full_logged_ = false;
        return false;
    }
    first = !queue_full_logged_;
    queue_full_logged_ = true;
    return true;
}

bool Connection::try_direct_publish(const MessagePtr& m, uint8_t qos, bool retain,
                                    const std::vector<uint32_t>& sub_ids,
                                    mqttbroker_on_send_publish_cb cb) {
    if (!direct_from_ || direct_from_ == this) return false;
    const long thread = engine_.caller_io_thread();
    if (thread < 0) return false;
    const bool own = static_cast<size_t>(thread) == io_index;
    uint32_t idle = 0;
    if (!direct_capable_ ||
        !wtoken_.compare_exchange_strong(idle, kForeign, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
        // Busy (or not plain TCP). Served by this very thread: queued now, as
        // a posted delivery would be once the publisher's packet is done,
        // unless one posted earlier waits (it goes first), or this thread
        // itself is reporting a direct write to it (its token is held).
        if (!own || reporting_direct_ == this || tokens_held_ > 0 || state_ != State::connected ||
            wtoken_.load(std::memory_order_relaxed) >= kPosted)
            return false;
        send_publish(m, qos, retain, sub_ids, cb, 0, false);
        release_output();
        return true;
    }
    // The connection is idle and connected (the token is given back only
    // then, and taken for good at its close): nothing queued for it, nothing
    // posted, no write under way. Until write_publish releases the token this
    // thread alone writes it; its own thread waits for that before writing.
    if (m->expires_at && m->expires_at <= steady_seconds()) {
        wtoken_.fetch_sub(kForeign, std::memory_order_release);
        return true;  // dropped, as send_publish drops it
    }
    uint16_t pid = 0;
    {
        std::lock_guard lk(session_->mu);
        Session::Flight* f = session_->flight_.get();
        if (session_->held ||
            (f && (f->offline || !f->pending.empty() ||
                   (qos > 0 && f->outflight.size() >= client_receive_maximum_)))) {
            // Behind kept or waiting deliveries: the connection's thread queues it.
            wtoken_.fetch_sub(kForeign, std::memory_order_release);
            return false;
        }
        if (qos > 0) {
            pid = session_->next_packet_id();
            session_->flight().outflight[pid] = Outflight{m, qos, retain, sub_ids, false};
        }
    }
    write_publish(m, qos, retain, sub_ids, pid, false, cb, true);
    return true;
}

void Connection::write_publish(const MessagePtr& mp, uint8_t qos, bool retain,
                               const std::vector<uint32_t>& sub_ids, uint16_t packet_id, bool dup,
                               mqttbroker_on_send_publish_cb cb, bool direct) {
    if (!direct) own_output();  // the outgoing aliases are the token holder's
    const Message& m = *mp;
    mqtt::Properties props;
    const mqtt::Properties* pp = nullptr;
    // Whether the PUBLISH carries properties of its own (else the message's,
    // unchanged: neither copied nor kept for the report).
    bool own_props = false;
    std::string_view topic = m.topic;
    uint16_t new_alias = 0;
    if (version == mqtt::kMqtt5) {
        pp = &m.properties;
        own_props = !sub_ids.empty() || m.expires_at ||
                    (client_topic_alias_max_ && m.topic.size() >= kMinAliasedTopic);
        if (own_props) {
            props = m.properties;
            props.subscription_identifiers = sub_ids;
            if (m.expires_at) {
                double left = m.expires_at - steady_seconds();
                props.message_expiry_interval = uint32_t(left > 0 ? left + 0.5 : 0);
            }
            pp = &props;
            if (client_topic_alias_max_) topic = outgoing_alias(m.topic, props, new_alias);
        }
    }
    // The payload is not copied: it is written from the message, which every
    // subscriber it goes to shares (small ones are copied, cheaper than one
    // more buffer in the write).
    const bool shared = m.payload.size() >= OutQueue::kShareMin;
    // Encoded in a buffer of the thread's: send() and write_direct() copy
    // what they keep.
    thread_local std::string scratch;
    std::string& out = scratch;
    out.clear();
    if (out.capacity() > 64 * 1024) out.shrink_to_fit();
    if (shared)
        mqtt::encode_publish_head(topic, m.payload.size(), qos, retain, dup, packet_id, pp, version,
                                  out);
    else
        mqtt::encode_publish_view(topic, m.payload, qos, retain, dup, packet_id, pp, version, out);
    int status = 1;
    if (out.size() + (shared ? m.payload.size() : 0) > client_max_packet_size_) {
        // Larger than the client accepts: dropped as if delivered.
        status = 0;
        engine_.publish_dropped++;
        if (qos > 0) {
            std::lock_guard lk(session_->mu);
            session_->flight().outflight.erase(packet_id);
        }
    } else {
        if (new_alias) out_aliases_->emplace(m.topic, new_alias);
        engine_.publish_sent++;
        engine_.messages_sent++;
        // Reported as sent once written (report_sent).
        SentReport r;
        r.message = mp;
        if (own_props)
            r.properties = std::make_unique<mqtt::Properties>(std::move(props));
        else
            r.props_of_message = pp != nullptr;
        r.callback = cb;
        r.packet_id = packet_id;
        r.qos = qos;
        r.retain = retain;
        if (direct)
            write_direct(out, r, shared);
        else
            send(out, &r, shared);
        return;
    }
    if (direct) wtoken_.fetch_sub(kForeign, std::memory_order_release);
    if (!cb) cb = engine_.config().on_send_publish;
    if (cb) {
        mqttbroker_properties rec{};
        if (pp) fill_record(*pp, rec);
        cb(username.data(), username.size(), clientid.data(), clientid.size(), m.topic.data(),
           m.topic.size(), reinterpret_cast<const uint8_t*>(m.payload.data()), m.payload.size(),
           qos, retain ? 1 : 0, packet_id, status, now_seconds(), &rec);
    }
}

// The topic to encode for an MQTT 5 client that announced a Topic Alias
// Maximum, with the alias put into `props`: empty once the topic has an
// alias on this connection; the topic with a new alias (returned in
// `new_alias`, kept by the caller once the packet is really sent) while
// aliases are left; else the topic alone. Aliases are handed out first come,
// first served and never reassigned, so a resent PUBLISH (which may carry
// the topic again) cannot change a mapping under the client's feet.
std::string_view Connection::outgoing_alias(const std::string& topic, mqtt::Properties& props,
                                            uint16_t& new_alias) {
    if (topic.size() < kMinAliasedTopic) return topic;
    if (out_aliases_) {
        auto it = out_aliases_->find(topic);
        if (it != out_aliases_->end()) {
            props.topic_alias = it->second;
            return {};
        }
    } else {
        out_aliases_ = std::make_unique<std::unordered_map<std::string, uint16_t>>();
    }
    const size_t limit = std::min<size_t>(client_topic_alias_max_, kMaxOutgoingAliases);
    if (out_aliases_->size() >= limit) return topic;
    new_alias = uint16_t(out_aliases_->size() + 1);
    props.topic_alias = new_alias;
    return topic;
}

void Connection::drain_pending() {
    if (state_ != State::connected || !session_) return;
    {
        std::lock_guard lk(session_->mu);
        const Session::Flight* f = session_->flight_.get();
        if (!f || (f->pending.empty() && !f->offline && !f->resend_held)) return;
    }
    // Taken before anything is taken off the queues: a direct write must not
    // overtake the delivery being taken off.
    own_output();
    while (state_ == State::connected && session_) {
        // Exchanges of the resumed session go first, in their order.
        uint16_t held_pid = 0;
        Outflight held;
        bool resend = false;
        {
            std::lock_guard lk(session_->mu);
            resend = take_held_resend(held_pid, held);
        }
        if (resend) {
            write_publish(held.message, held.qos, held.retain, held.subscription_ids, held_pid,
                          true, nullptr);
            continue;
        }
        PendingDelivery p;
        {
            std::lock_guard lk(session_->mu);
            Session::Flight* f = session_->flight_.get();
            if (!f || f->pending.empty() || f->outflight.size() >= client_receive_maximum_) break;
            p = std::move(f->pending.front());
            f->pending.erase(f->pending.begin());
            const size_t n = queued_size(*p.message);
            const size_t before = f->pending_bytes;
            f->pending_bytes = before > n ? before - n : 0;
            if (f->pending.empty()) f->pending_bytes = 0;
            engine_.queued_bytes.fetch_sub(before - f->pending_bytes, std::memory_order_relaxed);
        }
        draining_ = true;
        send_publish(std::move(p.message), p.qos, p.retain, std::move(p.subscription_ids),
                     p.callback, p.packet_id, p.dup);
        draining_ = false;
    }
    drain_offline();
    release_output();
}

void Connection::drain_offline() {
    offline_waiting_ = false;
    // A round is written in one gather write: queued without flushing, and
    // begun only while no write is under way (else the completed write goes
    // on), so that an acknowledgement, which frees one slot of the receive
    // maximum, does not start a write of one message each.
    batching_ = true;
    bool first = true;
    while (state_ == State::connected && session_) {
        PendingDelivery d;
        size_t reserve_items = 0, reserve_bytes = 0;
        {
            std::lock_guard lk(session_->mu);
            Session::Flight* f = session_->flight_.get();
            if (!f || !f->offline || !f->pending.empty() || session_->held) break;
            if (first && !write_busy_ && !out_) {
                // A long round: its buffers are made once, at their size.
                reserve_items = std::min(f->offline->items.size(), kOfflineBatchPackets);
                reserve_bytes = std::min(f->offline->bytes, kOfflineBatchBytes);
            }
            first = false;
            if (write_busy_ || output_bytes() >= kOfflineBatchBytes ||
                (out_ && out_->publishes() >= kOfflineBatchPackets)) {
                offline_waiting_ = true;  // the next completed write goes on
                break;
            }
            const auto& items = f->offline->items;
            if (!items.empty() && items.front().qos > 0 &&
                f->outflight.size() >= client_receive_maximum_)
                break;  // an acknowledgement goes on (drain_pending)
            if (!engine_.take_offline_locked(*session_, d)) break;
        }
        if (reserve_items > kReserveItems) {
            Output& o = output();
            o.queued.reserve(reserve_bytes);
            o.queued_reports.reserve(reserve_items);
        }
        // Expired ones are dropped by send_publish; the others carry what is
        // left of their expiry interval.
        draining_ = true;
        send_publish(std::move(d.message), d.qos, d.retain, std::move(d.subscription_ids),
                     d.callback, 0, false);
        draining_ = false;
    }
    batching_ = false;
    // Nothing queued after all (expired ones): an idle connection holds no
    // output state.
    if (out_ && !write_busy_ && !output_queued() && out_->writing_reports.empty()) out_.reset();
    if (!write_busy_ && output_queued()) flush();
}

}  // namespace lumora::engine

// The inter-broker link on the Paho MQTT C++ client: the only unit that includes Paho.
//
// The client library runs every connect, reconnect and send on its own threads and reports
// back through callbacks, so start() and publish() return at once. The first connect is
// reported through its action listener: a refusal marks the link failed (its pair is dropped
// and tried afresh on the next pass); once connected, a lost connection is retried by the
// library itself (automatic reconnect, 1 s growing to 120 s).
//
// What a link has handed to the library and the library has not yet written to the peer is
// bounded like a QoS 0 subscriber's queue in the engine: at most kQueuedMessages messages
// (the library's cost of a publish grows with its queue, so many more would slow every
// forward) and kQueuedBytes of topics and payloads. A burst of forwards (publishers at this
// node running ahead of a peer that is busy for a moment) fits; past either bound a forward
// fails (its caller logs it) instead of filling memory. The envelopes (forward_envelope.h)
// count against the same bounds until the peer acknowledges them: they are taken while the
// link is reconnecting, and sent again, in order, at every connect.
//
// Envelopes do not go to the library one by one: publish() only appends one to the link's
// queue (no library call, no system call on the forwarding thread), and the link's own sender
// thread hands what has gathered to the library as one batch (at most kBatchBytes, or one
// larger envelope alone), which it keeps until the peer's PUBACK. While the library and the
// peer work on one batch the next one gathers, so the cost per message falls as the rate
// rises. The sender thread also sends the kept batches again, first and in order, after a
// connect. The envelopes go in the form the peer takes when they are sent: to a peer that no
// longer says hello (rolled back to a version without the form) the kept and queued ones go
// each as its plain message, and are then no longer kept.
//
// A peer that is up but slow (its event writer behind, so that it holds its own publishers
// and the links back) lets the envelopes pile up. Once a connected link holds three quarters of
// its bounds it holds this node's publishers (the engine's hold_client_publishers: the peers'
// links are read on) until the peer has acknowledged all but a quarter, so that a publisher
// waits for the slow peer instead of its acknowledged messages being dropped past the bound. A
// link that loses its connection lets go at once: a peer that is down does not hold the node.
//
// At every connect the link says hello (vavodedo/hello, QoS 0, this broker's address): the
// peer then forwards its QoS 1 and 2 messages to this broker enveloped, for as long as this
// connection (or the other link's connection that said it too) lasts.
#include <mqtt/async_client.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/logging.h"
#include "broker/engine_loader.h"
#include "cluster_monitor/forward_envelope.h"
#include "cluster_monitor/peer_links.h"

namespace cluster_monitor {
namespace {

constexpr int kQueuedMessages = 10000;
constexpr std::int64_t kQueuedBytes = std::int64_t(32) << 20;
// Where a connected link holds this node's publishers, and where it lets them go again.
constexpr std::size_t kHoldMessages = kQueuedMessages / 4 * 3;
constexpr std::int64_t kHoldBytes = kQueuedBytes / 4 * 3;
constexpr std::size_t kLetGoMessages = kQueuedMessages / 4;
constexpr std::int64_t kLetGoBytes = kQueuedBytes / 4;

// The links holding the publishers now; the engine is told when the first begins and when the
// last ends.
std::mutex g_hold_mutex;
int g_holding = 0;

}  // namespace

int links_holding_publishers() {
    std::lock_guard l(g_hold_mutex);
    return g_holding;
}

namespace {

void hold_publishers(bool hold) {
    std::lock_guard l(g_hold_mutex);
    const bool before = g_holding > 0;
    g_holding += hold ? 1 : -1;
    const bool now = g_holding > 0;
    if (before != now && broker::engine_installed() && broker::engine_api().hold_client_publishers)
        broker::engine_api().hold_client_publishers(now ? 1 : 0);
}
// A batch's size: small enough for a peer whose largest accepted packet is far below the
// default, large enough that a burst of small messages needs few PUBLISHes.
constexpr std::size_t kBatchBytes = 16 * 1024;

// A forward's share of the bytes bound.
std::int64_t message_bytes(const mqtt::message& m) {
    return std::int64_t(m.get_topic().size() + m.get_payload().size());
}

class PahoLink final : public Link, private mqtt::iaction_listener {
public:
    PahoLink(int version, const std::string& peer, const LinkSettings& s)
        : version_(version),
          peer_(peer),
          id_(link_client_id(version, s.own_address, peer)),
          hello_(nlohmann::json{{"node", s.own_address}}.dump()),
          sent_(*this),
          client_(uri(peer, s), id_,
                  mqtt::create_options_builder()
                      .mqtt_version(version == 5 ? MQTTVERSION_5 : MQTTVERSION_3_1_1)
                      .max_buffered_messages(kQueuedMessages)
                      .finalize(),
                  nullptr) {
        mqtt::connect_options_builder b;
        if (version == 5)  // the MQTT 5 client library refuses the 3.1.1 clean-session flag
            b.mqtt_version(MQTTVERSION_5).clean_session(false).clean_start(true);
        else
            b.mqtt_version(MQTTVERSION_3_1_1).clean_session(true);
        // No keep-alive on plain links; with TLS the longest one MQTT can carry.
        b.keep_alive_interval(std::chrono::seconds(s.tls ? 65535 : 0));
        b.automatic_reconnect(std::chrono::seconds(1), std::chrono::seconds(120));
        b.connect_timeout(std::chrono::seconds(10));
        if (!s.username.empty()) b.user_name(s.username).password(s.password);
        if (s.tls) {
            auto ssl = mqtt::ssl_options_builder()
                           .trust_store(s.ca_file)
                           .enable_server_cert_auth(true)
                           .verify(true)
                           .ssl_version(MQTT_SSL_VERSION_TLS_1_2)
                           .error_handler([id = id_](const std::string& why) {
                               base::logger_p->debug("IBC: {} TLS: {}", id, why);
                           })
                           .finalize();
            b.ssl(std::move(ssl));
        }
        options_ = b.finalize();
        // The library reports the first connect through its action listener and may report
        // it through the connected handler too; reconnects only through the handler. Each
        // connect is logged once.
        client_.set_connected_handler([this](const std::string&) { on_connected(); });
        client_.set_connection_lost_handler([this](const std::string&) {
            link_down();
            base::logger_p->info("IBC: {} Disconnected with rc:{}", id_, -1);
        });
        client_.set_disconnected_handler([this](const mqtt::properties&, mqtt::ReasonCode rc) {
            link_down();
            base::logger_p->info("IBC: {} Disconnected with rc:{}", id_, static_cast<int>(rc));
        });
    }

    ~PahoLink() override { stop(); }

    void start() override {
        sender_ = std::thread([this] { send_batches(); });
        client_.connect(options_, nullptr, *this);
    }
    bool failed() const override { return failed_; }
    bool has_connected() const override { return connected_; }

    void publish(const std::string& topic, const std::string& payload, bool retain,
                 const LinkProperties* p, int qos, std::uint64_t sequence) override {
        if (sequence != 0) {
            hold(payload);
            return;
        }
        auto msg = plain_message(topic, payload, qos, retain, p);
        const std::int64_t bytes = message_bytes(*msg);
        // One message always goes when nothing is queued, however large.
        const std::int64_t before = queued_bytes_.fetch_add(bytes);
        const std::int64_t messages = queued_messages_.fetch_add(1);
        if (before > 0 && (before + bytes > kQueuedBytes || messages >= kQueuedMessages)) {
            unqueue_plain(bytes);
            throw std::runtime_error(messages >= kQueuedMessages
                                         ? "link queue full: " + std::to_string(messages) +
                                               " messages not yet written to the peer"
                                         : "link queue full: " + std::to_string(before) +
                                               " bytes not yet written to the peer");
        }
        if (!up_) {
            unqueue_plain(bytes);
            throw std::runtime_error("not connected");
        }
        // Behind the envelopes queued before it: what goes over one link keeps its order (a
        // connect notice before the messages of the client it announces).
        std::lock_guard l(kept_mutex_);
        pending_.push_back(Item{{}, std::move(msg)});
        if (pending_.size() == 1) wake_.notify_one();
    }

    void set_peer_takes_envelopes(bool takes) override {
        std::lock_guard l(kept_mutex_);
        peer_takes_envelopes_ = takes;
    }

    void stop() override {
        if (stopped_.exchange(true)) return;
        std::size_t left = 0;
        {
            std::lock_guard l(kept_mutex_);
            stopping_ = true;
            left = held_;
            review_hold();
        }
        wake_.notify_all();
        if (sender_.joinable()) sender_.join();
        if (left)
            base::logger_p->warn("IBC: {} stopped with {} messages the peer has not acknowledged",
                                 id_, left);
        try {
            client_.disable_callbacks();
            if (client_.is_connected()) client_.disconnect()->wait_for(std::chrono::seconds(1));
        } catch (const std::exception& e) {
            base::logger_p->debug("IBC: {} stop: {}", id_, e.what());
        }
    }

private:
    // A message in the plain form; MQTT 5 links carry the properties.
    mqtt::message_ptr plain_message(const std::string& topic, const std::string& payload, int qos,
                                    bool retain, const LinkProperties* p) const {
        auto msg = mqtt::message::create(topic, payload, qos, retain);
        if (version_ == 5 && p) {
            mqtt::properties props;
            if (p->payload_format_indicator)
                props.add({mqtt::property::PAYLOAD_FORMAT_INDICATOR,
                           static_cast<std::uint8_t>(p->payload_format_indicator)});
            if (p->message_expiry_interval)
                props.add({mqtt::property::MESSAGE_EXPIRY_INTERVAL,
                           static_cast<int>(p->message_expiry_interval)});
            if (!p->response_topic.empty())
                props.add({mqtt::property::RESPONSE_TOPIC, p->response_topic});
            if (!p->content_type.empty())
                props.add({mqtt::property::CONTENT_TYPE, p->content_type});
            if (!p->correlation_data.empty())
                props.add({mqtt::property::CORRELATION_DATA, mqtt::binary(p->correlation_data)});
            for (const auto& [name, value] : p->user_properties)
                props.add({mqtt::property::USER_PROPERTY, name, value});
            msg->set_properties(props);
        }
        return msg;
    }

    static std::string uri(const std::string& peer, const LinkSettings& s) {
        const PeerEndpoint e = peer_endpoint(peer, s.port);
        return (s.tls ? "ssl://" : "tcp://") + e.host + ":" + std::to_string(e.port);
    }

    // An envelope queued for the sender thread; throws when the bounds are reached.
    void hold(const std::string& envelope) {
        const auto bytes = static_cast<std::int64_t>(envelope.size());
        std::lock_guard l(kept_mutex_);
        if (held_ > 0 &&
            (held_ >= std::size_t(kQueuedMessages) || held_bytes_ + bytes > kQueuedBytes))
            throw std::runtime_error("link queue full: " + std::to_string(held_) +
                                     " messages not yet acknowledged by the peer");
        pending_.push_back(Item{envelope, nullptr});
        ++held_;
        held_bytes_ += bytes;
        review_hold();
        if (pending_.size() == 1) wake_.notify_one();
    }
    void acknowledged(std::uint64_t batch) {
        std::lock_guard l(kept_mutex_);
        auto it = kept_.find(batch);
        if (it == kept_.end()) return;
        held_ -= it->second.count;
        held_bytes_ -= it->second.bytes;
        kept_.erase(it);
        review_hold();
    }

    // Whether this link holds the publishers, decided again after each change (kept_mutex_
    // held): only while connected and not stopping, from three quarters of a bound down to a
    // quarter of both.
    void review_hold() {
        const bool hold = up_ && !stopping_ &&
                          (holding_ ? held_ > kLetGoMessages || held_bytes_ > kLetGoBytes
                                    : held_ >= kHoldMessages || held_bytes_ >= kHoldBytes);
        if (hold == holding_) return;
        holding_ = hold;
        hold_publishers(hold);
        if (!hold) {
            base::logger_p->debug("IBC: {} down to {} messages not acknowledged: publishers let go",
                                  id_, held_);
            return;
        }
        ++holds_;
        const auto t = std::chrono::steady_clock::now();
        if (last_hold_log_ == std::chrono::steady_clock::time_point{} ||
            t - last_hold_log_ >= std::chrono::minutes(1)) {
            base::logger_p->warn(
                "IBC: {} holds {} messages the peer has not acknowledged: reading from "
                "publishing clients held until it catches up ({} hold(s) since the last such "
                "line)",
                id_, held_, holds_);
            last_hold_log_ = t;
            holds_ = 0;
        }
    }
    void link_down() {
        up_ = false;
        std::lock_guard l(kept_mutex_);
        review_hold();
    }

    // What the sender thread hands to the library, in order: a message (`batch` its kept
    // batch's number, 0 for a plain message), or (`msg` null) envelopes to send each as its
    // plain message, `unpack` holding a batch or a single envelope.
    struct Outgoing {
        std::uint64_t batch = 0;
        mqtt::message_ptr msg;
        std::string unpack;
    };

    // The sender thread: while connected, the kept batches again after a connect, then what
    // is queued, in order: the envelopes in a row as one batch, a plain message alone. To a
    // peer that takes the plain form only, the envelopes (the kept ones too) go as their plain
    // messages and are not kept. A batch the library refuses (the connection just dropped)
    // stays kept for the next connect; a plain message it refuses is logged as a failed
    // forward.
    void send_batches() {
        std::unique_lock l(kept_mutex_);
        for (;;) {
            wake_.wait(l, [&] { return stopping_ || (up_ && (resend_ || !pending_.empty())); });
            if (stopping_) return;
            std::vector<Outgoing> out;
            std::size_t again = 0;
            const bool envelopes = peer_takes_envelopes_;
            if (resend_) {
                resend_ = false;
                for (auto it = kept_.begin(); it != kept_.end();) {
                    again += it->second.count;
                    if (envelopes) {
                        out.push_back({it->first, it->second.msg, {}});
                        ++it;
                        continue;
                    }
                    out.push_back({0, nullptr, it->second.msg->get_payload_str()});
                    held_ -= it->second.count;
                    held_bytes_ -= it->second.bytes;
                    it = kept_.erase(it);
                }
            }
            // What is queued is taken in one step and gathered into batches without the lock,
            // so that a forward never waits for a batch's copying.
            std::deque<Item> taken;
            taken.swap(pending_);
            l.unlock();
            std::size_t unkept = 0;  // envelopes going plain: no longer held
            std::int64_t unkept_bytes = 0;
            std::vector<std::pair<std::size_t, Batch>> batches;  // by their place in out
            while (!taken.empty()) {
                Item& front = taken.front();
                if (front.plain) {
                    out.push_back({0, std::move(front.plain), {}});
                    taken.pop_front();
                    continue;
                }
                if (!envelopes) {
                    ++unkept;
                    unkept_bytes += static_cast<std::int64_t>(front.envelope.size());
                    out.push_back({0, nullptr, std::move(front.envelope)});
                    taken.pop_front();
                    continue;
                }
                std::string payload = start_batch();
                std::size_t size = payload.size();
                auto end = taken.begin();
                for (; end != taken.end() && !end->plain &&
                       (end == taken.begin() || size + 4 + end->envelope.size() <= kBatchBytes);
                     ++end)
                    size += 4 + end->envelope.size();
                payload.reserve(size);
                Batch batch;
                for (auto it = taken.begin(); it != end; ++it) {
                    add_to_batch(payload, it->envelope);
                    batch.bytes += static_cast<std::int64_t>(it->envelope.size());
                    ++batch.count;
                }
                taken.erase(taken.begin(), end);
                batch.msg = mqtt::message::create(forward_topic, std::move(payload), 1, false);
                out.push_back({0, batch.msg, {}});
                batches.emplace_back(out.size() - 1, std::move(batch));
            }
            l.lock();
            held_ -= unkept;
            held_bytes_ -= unkept_bytes;
            review_hold();
            // Numbered and kept before the library sees them (its acknowledgement may come at
            // once).
            for (auto& [index, batch] : batches) {
                const std::uint64_t number = ++batches_;
                out[index].batch = number;
                kept_.emplace(number, std::move(batch));
            }
            l.unlock();
            if (again)
                base::logger_p->info("IBC: {} sent again {} messages not acknowledged", id_, again);
            for (const Outgoing& o : out) {
                if (!o.msg) {
                    send_plain(o.unpack);
                    continue;
                }
                try {
                    client_.publish(o.msg, reinterpret_cast<void*>(o.batch), sent_);
                } catch (const mqtt::exception& e) {
                    if (o.batch) {
                        base::logger_p->debug("IBC: {} batch {} waits for the reconnect: {}", id_,
                                              o.batch, e.what());
                        continue;
                    }
                    unqueue_plain(message_bytes(*o.msg));
                    failed_forward(*o.msg, e.what());
                }
            }
            l.lock();
        }
    }

    // The envelopes of a batch, or a single envelope, each as its plain message.
    void send_plain(const std::string& envelopes) {
        try {
            std::vector<std::string_view> entries;
            if (is_batch(envelopes))
                entries = batch_entries(envelopes);
            else
                entries.push_back(envelopes);
            for (std::string_view entry : entries) {
                const Envelope e = decode_envelope(entry);
                auto msg = plain_message(e.topic, e.payload, e.qos, e.retain, &e.properties);
                queued_bytes_ += message_bytes(*msg);
                ++queued_messages_;
                try {
                    client_.publish(msg, nullptr, sent_);
                } catch (const mqtt::exception& ex) {
                    unqueue_plain(message_bytes(*msg));
                    failed_forward(*msg, ex.what());
                }
            }
        } catch (const std::exception& e) {
            LOGP_ERROR("IBC: {} forwards not sent: {}", id_, e.what());
        }
    }

    // A plain message leaves the bound of what is handed over and not yet written; the counts
    // never go below 0 (after a reset on reconnect, a late report of an older message).
    void unqueue_plain(std::int64_t bytes) {
        const auto down = [](std::atomic<std::int64_t>& v, std::int64_t by) {
            std::int64_t cur = v.load();
            while (!v.compare_exchange_weak(cur, std::max<std::int64_t>(0, cur - by))) {
            }
        };
        down(queued_bytes_, bytes);
        down(queued_messages_, 1);
    }

    void failed_forward(const mqtt::message& msg, const char* why) {
        LOGP_ERROR("IBC:MQTT{} Client failed sending PUBLISH Topic:{} to Broker:{} :{}", version_,
                   msg.get_topic(), peer_, why);
    }

    // The first connect's outcome.
    void on_success(const mqtt::token&) override { on_connected(); }
    void on_connected() {
        // A fresh connection: whatever the library may have discarded without a report no
        // longer counts (the bound is a guard, not a ledger).
        queued_bytes_ = 0;
        queued_messages_ = 0;
        connected_ = true;
        if (up_.exchange(true)) return;
        base::logger_p->info("IBC: {} Connected", id_);
        try {
            client_.publish(mqtt::message::create(hello_topic, hello_, 0, false));
        } catch (const mqtt::exception& e) {
            base::logger_p->debug("IBC: {} hello not sent: {}", id_, e.what());
        }
        // The batches the peer has not acknowledged go again (the session is clean: the
        // library does not send them again by itself), on the sender thread, before the
        // envelopes queued meanwhile.
        {
            std::lock_guard l(kept_mutex_);
            resend_ = true;
            review_hold();  // what was kept over the reconnect counts again
        }
        wake_.notify_all();
    }
    void on_failure(const mqtt::token& tok) override {
        if (connected_) return;
        failed_ = true;
        LOGP_ERROR("IBC: Failed to connect IBC Client(MQTT{}) to {}", version_, peer_);
        base::logger_p->debug("IBC: {} connect refused, rc:{}", id_, tok.get_return_code());
    }

    // A QoS 0 PUBLISH handed to the network (or given up): it leaves the queue bound.
    class Sent final : public mqtt::iaction_listener {
    public:
        explicit Sent(PahoLink& link) : link_(link) {}
        void on_success(const mqtt::token& tok) override {
            if (auto batch = reinterpret_cast<std::uintptr_t>(tok.get_user_context()))
                link_.acknowledged(batch);
            else
                dequeued(tok);
            base::logger_p->debug("IBC: {} SENT PktID:{}", link_.id_, tok.get_message_id());
        }
        void on_failure(const mqtt::token& tok) override {
            // An envelope stays kept: the next connect sends it again.
            if (!tok.get_user_context()) dequeued(tok);
            base::logger_p->debug("IBC: {} not SENT PktID:{} rc:{}", link_.id_,
                                  tok.get_message_id(), tok.get_return_code());
        }

    private:
        void dequeued(const mqtt::token& tok) {
            const auto* d = dynamic_cast<const mqtt::delivery_token*>(&tok);
            const auto m = d ? d->get_message() : nullptr;
            if (m) link_.unqueue_plain(message_bytes(*m));
        }
        PahoLink& link_;
    };

    const int version_;
    const std::string peer_;
    const std::string id_;
    const std::string hello_;
    mqtt::connect_options options_;
    Sent sent_;
    std::atomic<bool> failed_{false}, connected_{false}, stopped_{false};
    std::atomic<bool> up_{false};  // connected now (for the log lines)
    // The plain messages handed to the sender thread or the library and not yet written, and
    // their bytes.
    std::atomic<std::int64_t> queued_bytes_{0};
    std::atomic<std::int64_t> queued_messages_{0};
    // The envelopes: queued for the sender thread, then kept in their batch until the peer
    // acknowledges it; the bounds count both.
    struct Batch {
        mqtt::message_ptr msg;
        std::size_t count = 0;
        std::int64_t bytes = 0;
    };
    std::mutex kept_mutex_;
    std::condition_variable wake_;
    // Queued in order: an envelope (`plain` null) or a plain message.
    struct Item {
        std::string envelope;
        mqtt::message_ptr plain;
    };
    std::deque<Item> pending_;
    std::map<std::uint64_t, Batch> kept_;  // by batch number
    std::uint64_t batches_ = 0;            // the last batch number given
    std::size_t held_ = 0;                 // envelopes queued or kept
    std::int64_t held_bytes_ = 0;
    bool holding_ = false;   // this link holds the publishers (review_hold)
    std::size_t holds_ = 0;  // holds since the last one logged
    std::chrono::steady_clock::time_point last_hold_log_{};
    bool resend_ = false;               // connected afresh: the kept batches go again first
    bool peer_takes_envelopes_ = true;  // the form the envelopes go in
    bool stopping_ = false;             // the sender thread ends
    std::thread sender_;
    // Last, so that it is destroyed first: a connect or publish still under way may report to
    // sent_ or to this link's members until the library is gone.
    mqtt::async_client client_;
};

}  // namespace

LinkFactory paho_links(LinkSettings settings) {
    return [settings](int version, const std::string& peer) -> std::unique_ptr<Link> {
        return std::make_unique<PahoLink>(version, peer, settings);
    };
}

}  // namespace cluster_monitor

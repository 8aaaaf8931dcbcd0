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
// count against the same bounds until the peer acknowledges them: they are kept by sequence
// number, taken while the link is reconnecting, and sent again, in order, at every connect.
//
// At every connect the link says hello (vavodedo/hello, QoS 0, this broker's address): the
// peer then forwards its QoS 1 and 2 messages to this broker enveloped.
#include <mqtt/async_client.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "base/logging.h"
#include "cluster_monitor/forward_envelope.h"
#include "cluster_monitor/peer_links.h"

namespace cluster {
namespace {

constexpr int kQueuedMessages = 10000;
constexpr std::int64_t kQueuedBytes = std::int64_t(32) << 20;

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
                               logger_p->debug("IBC: {} TLS: {}", id, why);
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
            up_ = false;
            logger_p->info("IBC: {} Disconnected with rc:{}", id_, -1);
        });
        client_.set_disconnected_handler([this](const mqtt::properties&, mqtt::ReasonCode rc) {
            up_ = false;
            logger_p->info("IBC: {} Disconnected with rc:{}", id_, static_cast<int>(rc));
        });
    }

    ~PahoLink() override { stop(); }

    void start() override { client_.connect(options_, nullptr, *this); }
    bool failed() const override { return failed_; }
    bool has_connected() const override { return connected_; }

    void publish(const std::string& topic, const std::string& payload, bool retain,
                 const LinkProperties* p, int qos, std::uint64_t sequence) override {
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
        const std::int64_t bytes = message_bytes(*msg);
        if (sequence != 0) {
            keep(sequence, msg, bytes);
            // Kept first, then sent: a reconnect in between sends it too (the peer drops the
            // second copy).
            if (!up_) return;
            try {
                client_.publish(msg, reinterpret_cast<void*>(sequence), sent_);
            } catch (const mqtt::exception& e) {
                logger_p->debug("IBC: {} envelope {} waits for the reconnect: {}", id_, sequence,
                                e.what());
            }
            return;
        }
        // One message always goes when nothing is queued, however large.
        const std::int64_t before = queued_bytes_.fetch_add(bytes);
        if (before > 0 && before + bytes > kQueuedBytes) {
            queued_bytes_ -= bytes;
            throw std::runtime_error("link queue full: " + std::to_string(before) +
                                     " bytes not yet written to the peer");
        }
        try {
            client_.publish(msg, nullptr, sent_);
        } catch (const mqtt::exception& e) {
            queued_bytes_ -= bytes;
            throw std::runtime_error(e.what());
        }
    }

    void stop() override {
        if (stopped_.exchange(true)) return;
        std::size_t left = 0;
        {
            std::lock_guard l(kept_mutex_);
            left = kept_.size();
        }
        if (left)
            logger_p->warn("IBC: {} stopped with {} messages the peer has not acknowledged", id_,
                           left);
        try {
            client_.disable_callbacks();
            if (client_.is_connected()) client_.disconnect()->wait_for(std::chrono::seconds(1));
        } catch (const std::exception& e) {
            logger_p->debug("IBC: {} stop: {}", id_, e.what());
        }
    }

private:
    static std::string uri(const std::string& peer, const LinkSettings& s) {
        const PeerEndpoint e = peer_endpoint(peer, s.port);
        return (s.tls ? "ssl://" : "tcp://") + e.host + ":" + std::to_string(e.port);
    }

    // An envelope kept until acknowledged; throws when the bounds are reached.
    void keep(std::uint64_t sequence, const mqtt::message_ptr& msg, std::int64_t bytes) {
        std::lock_guard l(kept_mutex_);
        if (!kept_.empty() &&
            (kept_.size() >= std::size_t(kQueuedMessages) || kept_bytes_ + bytes > kQueuedBytes))
            throw std::runtime_error("link queue full: " + std::to_string(kept_.size()) +
                                     " messages not yet acknowledged by the peer");
        kept_.emplace(sequence, msg);
        kept_bytes_ += bytes;
    }
    void acknowledged(std::uint64_t sequence) {
        std::lock_guard l(kept_mutex_);
        auto it = kept_.find(sequence);
        if (it == kept_.end()) return;
        kept_bytes_ -= message_bytes(*it->second);
        kept_.erase(it);
    }

    // The first connect's outcome.
    void on_success(const mqtt::token&) override { on_connected(); }
    void on_connected() {
        // A fresh connection: whatever the library may have discarded without a report no
        // longer counts (the bound is a guard, not a ledger).
        queued_bytes_ = 0;
        connected_ = true;
        if (up_.exchange(true)) return;
        logger_p->info("IBC: {} Connected", id_);
        try {
            client_.publish(mqtt::message::create(hello_topic, hello_, 0, false));
        } catch (const mqtt::exception& e) {
            logger_p->debug("IBC: {} hello not sent: {}", id_, e.what());
        }
        // The envelopes the peer has not acknowledged (the session is clean: the library
        // does not send them again by itself).
        std::vector<std::pair<std::uint64_t, mqtt::message_ptr>> again;
        {
            std::lock_guard l(kept_mutex_);
            again.assign(kept_.begin(), kept_.end());
        }
        for (auto& [sequence, msg] : again) {
            try {
                client_.publish(msg, reinterpret_cast<void*>(sequence), sent_);
            } catch (const mqtt::exception& e) {
                logger_p->debug("IBC: {} envelope {} waits for the reconnect: {}", id_, sequence,
                                e.what());
                break;
            }
        }
        if (!again.empty())
            logger_p->info("IBC: {} sent again {} messages not acknowledged", id_, again.size());
    }
    void on_failure(const mqtt::token& tok) override {
        if (connected_) return;
        failed_ = true;
        LOGP_ERROR("IBC: Failed to connect IBC Client(MQTT{}) to {}", version_, peer_);
        logger_p->debug("IBC: {} connect refused, rc:{}", id_, tok.get_return_code());
    }

    // A QoS 0 PUBLISH handed to the network (or given up): it leaves the queue bound.
    class Sent final : public mqtt::iaction_listener {
    public:
        explicit Sent(PahoLink& link) : link_(link) {}
        void on_success(const mqtt::token& tok) override {
            if (auto sequence = reinterpret_cast<std::uintptr_t>(tok.get_user_context()))
                link_.acknowledged(sequence);
            else
                dequeued(tok);
            logger_p->debug("IBC: {} SENT PktID:{}", link_.id_, tok.get_message_id());
        }
        void on_failure(const mqtt::token& tok) override {
            // An envelope stays kept: the next connect sends it again.
            if (!tok.get_user_context()) dequeued(tok);
            logger_p->debug("IBC: {} not SENT PktID:{} rc:{}", link_.id_, tok.get_message_id(),
                            tok.get_return_code());
        }

    private:
        void dequeued(const mqtt::token& tok) {
            const auto* d = dynamic_cast<const mqtt::delivery_token*>(&tok);
            const auto m = d ? d->get_message() : nullptr;
            if (!m) return;
            // Never below 0 (after a reset on reconnect, a late report of an older message).
            const std::int64_t bytes = message_bytes(*m);
            std::int64_t cur = link_.queued_bytes_.load();
            while (!link_.queued_bytes_.compare_exchange_weak(
                cur, std::max<std::int64_t>(0, cur - bytes))) {
            }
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
    std::atomic<bool> up_{false};                // connected now (for the log lines)
    std::atomic<std::int64_t> queued_bytes_{0};  // handed to the library, not yet written
    std::mutex kept_mutex_;
    std::map<std::uint64_t, mqtt::message_ptr> kept_;  // envelopes not yet acknowledged
    std::int64_t kept_bytes_ = 0;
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

}  // namespace cluster

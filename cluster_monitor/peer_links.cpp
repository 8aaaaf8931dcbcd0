/*
 * Keeps a pair of outgoing MQTT links, one MQTT4 and one MQTT5, to each peer broker of the cluster
 * and forwards published messages over them. update_cluster brings the pairs in line with the
 * wanted set of peers: it builds links through the injected factory and stops those of departed
 * peers or failed pairs. peer_takes_envelopes and peer_link_closed record which incoming links
 * said their peer takes enveloped forwards. Each change rebuilds, under mutex_, an immutable peer
 * list in pairs_. forward and snapshot copy that pointer under the lock and then iterate without
 * holding it.
 */
#include "cluster_monitor/peer_links.h"

#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>

#include "base/json_read.h"
#include "base/logging.h"
#include "bridge/handoffs.h"
#include "cluster_monitor/forward_envelope.h"
#include "mqtt/mqtt5_props.h"

namespace cluster_monitor {

using json = nlohmann::ordered_json;

// Turns a JSON text of MQTT5 properties into LinkProperties. Empty text or "None" means no
// properties. Any parse or shape error is logged and also yields nullopt, so callers send the
// message without properties instead of failing.
std::optional<LinkProperties> link_properties(const std::string& properties) {
    if (properties.empty() || properties == "None") return std::nullopt;
    try {
        json record = base::parse_json<json>(properties);
        if (!record.is_object()) throw std::invalid_argument("properties are not a JSON object");
        record = mqtt::user_properties_utf8todct(std::move(record));
        LinkProperties p;
        // A missing key or a value of the wrong type reads as 0 here and as an empty string in
        // text below, so a partial record still gives usable defaults.
        auto number = [&](const char* key) -> std::int64_t {
            auto it = record.find(key);
            return it != record.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
        };
        auto text = [&](const char* key) -> std::string {
            auto it = record.find(key);
            return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        p.payload_format_indicator = static_cast<int>(number("payload_format_indicator"));
        p.message_expiry_interval = static_cast<std::uint32_t>(number("message_expiry_interval"));
        p.response_topic = text("response_topic");
        p.content_type = text("content_type");
        p.correlation_data = text("correlation_data");
        // user_property is itself a JSON text holding an object. Each member becomes one
        // name/value pair, in the object's order since ordered_json is used. A non-string value is
        // kept as its JSON text, e.g. 3 becomes "3".
        if (auto it = record.find("user_property"); it != record.end() && it->is_string()) {
            const json pairs = base::parse_json<json>(it->get<std::string>());
            if (!pairs.is_object())
                throw std::invalid_argument("user_property is not a JSON object");
            for (const auto& [name, value] : pairs.items())
                p.user_properties.emplace_back(
                    name, value.is_string() ? value.get<std::string>() : value.dump());
        }
        return p;
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
        return std::nullopt;
    }
}

LinkSettings link_settings(const base::globalvar::Settings& s) {
    LinkSettings out;
    out.own_address = s.broker_node_ip;
    out.port = s.portno;
    out.tls = s.tls_enabled;
    out.ca_file = s.CertAuth;
    out.username = s.ibc_username;
    out.password = s.ibc_plain_password;
    return out;
}

// Splits "host[:port]" into host and port. A bracketed host keeps its brackets: "[::1]:1884" gives
// host "[::1]" and port 1884. Text with two or more colons and no brackets, such as "::1", is
// taken whole as the host with default_port.
PeerEndpoint peer_endpoint(const std::string& address, int default_port) {
    PeerEndpoint e;
    std::string port;
    if (!address.empty() && address.front() == '[') {
        const auto close = address.find(']');
        if (close == std::string::npos) throw std::invalid_argument("bad peer address " + address);
        e.host = address.substr(0, close + 1);
        // Anything after the closing bracket must be ':' followed by the port; "[::1]x" is
        // rejected.
        if (close + 1 < address.size()) {
            if (address[close + 1] != ':')
                throw std::invalid_argument("bad peer address " + address);
            port = address.substr(close + 2);
        }
    } else if (const auto colon = address.find(':');
               colon != std::string::npos && address.find(':', colon + 1) == std::string::npos) {
        e.host = address.substr(0, colon);
        port = address.substr(colon + 1);
    } else {
        e.host = address;
    }
    if (e.host.empty() || e.host == "[]")
        throw std::invalid_argument("bad peer address '" + address + "'");
    e.port = default_port;
    // A trailing ':' with nothing after it, as in "host:", gets here with an empty port and is
    // rejected, not given the default. The back() call is safe because an empty address already
    // threw above.
    if (!port.empty() || address.back() == ':') {
        std::size_t used = 0;
        int n = 0;
        try {
            n = std::stoi(port, &used);
        } catch (const std::exception&) {
            used = 0;
        }
        // The whole port text must parse and lie within 1..65535, so "12ab" (two of four
        // characters used) and "0" both throw.
        if (used != port.size() || port.empty() || n < 1 || n > 65535)
            throw std::invalid_argument("bad port in peer address " + address);
        e.port = n;
    }
    return e;
}

// Every version other than 5 gets the "4_" form. The own and peer addresses make the id distinct
// for each link, e.g. version 5 from A to B ends in "5_A_B".
std::string link_client_id(int version, const std::string& own, const std::string& peer) {
    return std::string("vavodedo") + (version == 5 ? "5_" : "4_") + own + "_" + peer;
}

namespace {

// envelope_links_ maps link to peer, so this scans the values. It is linear in the number of
// enveloped links.
bool has_peer(const std::map<std::string, std::string>& links, const std::string& peer) {
    for (const auto& [link, p] : links)
        if (p == peer) return true;
    return false;
}

// Two 32-bit draws fill the 64-bit id, and the loop retries until the result is nonzero, so zero
// is never returned.
std::uint64_t new_run_id() {
    std::random_device rd;
    std::uint64_t id = 0;
    while (id == 0) id = (std::uint64_t(rd()) << 32) ^ rd();
    return id;
}

}  // namespace

// run_id_ is drawn once and stays fixed for this object's life; every envelope it encodes carries
// it.
PeerLinks::PeerLinks(LinkFactory factory, ClientLocator locator)
    : factory_(std::move(factory)), locator_(std::move(locator)), run_id_(new_run_id()) {}

PeerLinks::~PeerLinks() {
    clear();
}

void PeerLinks::clear() {
    // The map is swapped out under the lock but the links are stopped after it is released, so a
    // slow stop() never blocks forward() or snapshot().
    std::map<std::string, Pair> gone;
    {
        std::lock_guard l(mutex_);
        gone.swap(gbl_dct_IBC_clients_);
        refresh_pairs();
    }
    for (auto& [peer, pair] : gone) {
        pair.v4->stop();
        pair.v5->stop();
    }
}

void PeerLinks::update_cluster(const std::set<std::string>& new_set_brokers) {
    try {
        // Pairs to stop: peers that are gone, and pairs one of whose links could not connect
        // (both are dropped; the peer, still active, gets a new pair below).
        std::vector<Pair> stopping;
        std::set<std::string> known;
        std::vector<std::string> gone_peers;
        {
            std::lock_guard l(mutex_);
            for (auto it = gbl_dct_IBC_clients_.begin(); it != gbl_dct_IBC_clients_.end();) {
                const bool gone = !new_set_brokers.count(it->first);
                // A pair is dropped as a whole if either link failed. Such a peer is left out of
                // known, so the loop below builds it a fresh pair in this same call.
                if (gone || it->second.v4->failed() || it->second.v5->failed()) {
                    if (gone) gone_peers.push_back(it->first);
                    stopping.push_back(it->second);
                    it = gbl_dct_IBC_clients_.erase(it);
                } else {
                    known.insert(it->first);
                    ++it;
                }
            }
            refresh_pairs();
        }
        for (auto& pair : stopping) {
            pair.v4->stop();
            pair.v5->stop();
        }
        for (const auto& peer : gone_peers) base::logger_p->info("IBC: links to {} stopped", peer);
        for (const std::string& peer : new_set_brokers) {
            if (known.count(peer)) continue;
            // One link made and started, or nothing (its failure logged).
            auto started = [&](int version) -> std::shared_ptr<Link> {
                std::shared_ptr<Link> link;
                try {
                    link = factory_(version, peer);
                    link->start();
                    return link;
                } catch (const std::exception& e) {
                    LOGP_ERROR("IBC: Failed to connect IBC Client(MQTT{}) to {}", version, peer);
                    base::logger_p->debug("IBC: MQTT{} link to {}: {}", version, peer, e.what());
                    if (link) link->stop();
                    return nullptr;
                }
            };
            Pair pair;
            // A pair goes into the map only with both links started; when v5 fails, the started v4
            // is stopped so no lone link is left running.
            if (!(pair.v4 = started(4))) continue;
            if (!(pair.v5 = started(5))) {
                pair.v4->stop();
                continue;
            }
            std::lock_guard l(mutex_);
            // The envelope flag is read under the same lock that inserts the pair. A hello that
            // came before the pair existed, which tell_links ignored, is therefore still applied
            // to the new links.
            const bool envelopes = has_peer(envelope_links_, peer);
            pair.v4->set_peer_takes_envelopes(envelopes);
            pair.v5->set_peer_takes_envelopes(envelopes);
            gbl_dct_IBC_clients_[peer] = std::move(pair);
            refresh_pairs();
        }
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
    }
}

// Must be called with mutex_ held. It publishes a new list rather than changing the old one, so
// readers that already copied pairs_ keep a consistent view. Incomplete pairs are listed too, and
// readers skip them.
void PeerLinks::refresh_pairs() {
    std::set<std::string> enveloped;
    for (const auto& [link, peer] : envelope_links_) enveloped.insert(peer);
    auto pairs = std::make_shared<std::vector<Peer>>();
    for (const auto& [peer, pair] : gbl_dct_IBC_clients_)
        pairs->push_back({peer, pair, enveloped.count(peer) > 0});
    pairs_ = std::move(pairs);
}

// Returns only complete pairs, whereas peers() below reads the map itself and lists every peer
// there.
std::vector<PeerLinks::Peer> PeerLinks::snapshot() const {
    std::shared_ptr<const std::vector<Peer>> pairs;
    {
        std::lock_guard l(mutex_);
        pairs = pairs_;
    }
    std::vector<Peer> out;
    for (const Peer& p : *pairs)
        if (p.pair.complete()) out.push_back(p);
    return out;
}

std::set<std::string> PeerLinks::complete_peers() const {
    std::set<std::string> out;
    for (auto& p : snapshot()) out.insert(p.address);
    return out;
}

std::set<std::string> PeerLinks::peers() const {
    std::lock_guard l(mutex_);
    std::set<std::string> out;
    for (const auto& [peer, pair] : gbl_dct_IBC_clients_) out.insert(peer);
    return out;
}

// Takes no lock and expects mutex_ held by the caller. A peer with no pair is ignored.
void PeerLinks::tell_links(const std::string& peer, bool envelopes) {
    auto it = gbl_dct_IBC_clients_.find(peer);
    if (it == gbl_dct_IBC_clients_.end()) return;
    it->second.v4->set_peer_takes_envelopes(envelopes);
    it->second.v5->set_peer_takes_envelopes(envelopes);
}

// A peer may announce itself over several links. Only its first link flips the flag on its links,
// rebuilds the list and logs; later links are just recorded.
void PeerLinks::peer_takes_envelopes(const std::string& peer, const std::string& link) {
    bool added;
    {
        std::lock_guard l(mutex_);
        added = !has_peer(envelope_links_, peer);
        envelope_links_[link] = peer;
        if (added) {
            tell_links(peer, true);
            refresh_pairs();
        }
    }
    if (added) base::logger_p->info("IBC: {} takes enveloped forwards", peer);
}

void PeerLinks::peer_link_closed(const std::string& link) {
    std::string peer;
    {
        std::lock_guard l(mutex_);
        auto it = envelope_links_.find(link);
        if (it == envelope_links_.end()) return;
        peer = it->second;
        envelope_links_.erase(it);
        // Another link of the same peer still holds the flag, so nothing changes until its last
        // enveloped link closes.
        if (has_peer(envelope_links_, peer)) return;
        tell_links(peer, false);
        refresh_pairs();
    }
    base::logger_p->info("IBC: {} gets plain forwards until it says hello again", peer);
}

void PeerLinks::forward(int version, const std::string& topic, const std::string& message,
                        int retain, const LinkProperties* properties, int qos) {
    // The lock is held only to copy the list pointer; publishing runs unlocked, so the map may
    // change while this loop uses an older list.
    std::shared_ptr<const std::vector<Peer>> peers;
    {
        std::lock_guard l(mutex_);
        peers = pairs_;
    }
    // One sequence number per message, the same for every peer; the envelope made once.
    std::uint64_t sequence = 0;
    std::string envelope;
    for (const Peer& p : *peers) {
        if (!p.pair.complete()) continue;
        Link& link = version == 4 ? *p.pair.v4 : *p.pair.v5;
        try {
            // The notices (the links' own topics) go plain, to be acted on, not published.
            if (p.envelopes && !bridge::is_control_topic(topic)) {
                // The envelope and its sequence number are built lazily at the first enveloped
                // peer and reused for the rest. If no peer takes envelopes, sequence_ is not
                // advanced.
                if (envelope.empty()) {
                    sequence = ++sequence_;
                    envelope =
                        encode_envelope({run_id_, sequence, qos, retain != 0, topic,
                                         properties ? *properties : LinkProperties{}, message});
                }
                // Sent to forward_topic unretained at QoS 1 with no properties. The original qos,
                // retain flag, topic and properties travel inside the envelope.
                link.publish(forward_topic, envelope, false, nullptr, 1, sequence);
            } else {
                link.publish(topic, message, retain != 0, properties, qos);
            }
            // One line per forward and peer: made and written on the log thread, so that
            // the forwarding thread only hands over the two texts.
            if (base::logger_p->should_log(spdlog::level::info))
                base::log_later(
                    base::logger_p, spdlog::level::info,
                    [version, peer = p.address, topic] {
                        // The lambda owns copies of the peer and topic, since it runs on the log
                        // thread after this loop iteration ends.
                        return version == 4
                                   ? fmt::format("IBC: MQTT4 Client Sent to Broker:{} Topic:{}",
                                                 peer, topic)
                                   : fmt::format("IBC: MQTT5 Client Sent to Broker:{} Topic:{}",
                                                 peer, topic);
                    },
                    p.address.size() + topic.size() + 40);
        } catch (const std::exception& e) {
            // A failure for one peer is logged and the loop goes on, so the other peers still get
            // the message.
            if (version == 4)
                LOGP_ERROR("IBC:MQTT4 Client failed sending PUBLISH Topic:{} to Broker:{} :{}",
                           topic, p.address, e.what());
            else
                LOGP_ERROR("IBC:MQTT5 Client failed sending PUBLISH Topic:{} to Broker:{} :{}",
                           topic, p.address, e.what());
        }
    }
}

void PeerLinks::publish_to_cluster_v4(const std::string& topic, const std::string& message,
                                      int retain, int qos) {
    forward(4, topic, message, retain, nullptr, qos);
}

void PeerLinks::publish_to_cluster_v5(const std::string& topic, const std::string& message,
                                      int retain, const std::optional<std::string>& properties,
                                      int qos) {
    std::optional<LinkProperties> props;
    // Properties that fail to parse become nullopt, and the message is still forwarded, only
    // without properties.
    if (properties) props = link_properties(*properties);
    forward(5, topic, message, retain, props ? &*props : nullptr, qos);
}

std::optional<std::string> PeerLinks::node_of_client(const std::string& clientid) {
    // With no locator, or one that throws, the client's node is reported as unknown.
    if (!locator_) return std::nullopt;
    try {
        return locator_(clientid);
    } catch (const std::exception& e) {
        LOGP_ERROR("IBC: where Client:{} is connected is not known: {}", clientid, e.what());
        return std::nullopt;
    }
}

bool PeerLinks::publish_to_peer_v5(const std::string& peer, const std::string& topic,
                                   const std::string& message) {
    // Only complete pairs are searched. A peer that is missing, has an incomplete pair or whose
    // publish throws gives false; the message is sent unretained and without properties.
    for (auto& [address, pair, envelopes] : snapshot()) {
        if (address != peer) continue;
        try {
            pair.v5->publish(topic, message, false, nullptr);
            base::logger_p->info("IBC: MQTT5 Client Sent to Broker:{} Topic:{}", peer, topic);
            return true;
        } catch (const std::exception& e) {
            LOGP_ERROR("IBC:MQTT5 Client failed sending PUBLISH Topic:{} to Broker:{} :{}", topic,
                       peer, e.what());
            return false;
        }
    }
    return false;
}

}  // namespace cluster_monitor

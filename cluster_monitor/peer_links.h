#pragma once
// The cluster's inter-broker links: for every active peer a pair of MQTT clients, one MQTT
// 3.1.1 link and one MQTT 5 link, that connect to the peer's engine and only publish. Over
// them the broker forwards its clients' PUBLISHes and sends its control notices under
// vavodedo/ (cluster_notices.h).
//
// PeerLinks is the ClusterLink the cluster monitor installs (cluster_links.h). update_cluster
// brings the pairs in line with the set of active peers the heartbeat found: a new peer gets a
// pair whose two links connect in the background (a connect never holds up the caller: it is
// handed to the MQTT client library's own threads and reports back); a pair one of whose
// links could not connect is dropped whole at the next update and tried again; the pairs of
// peers that are gone are stopped. A link that loses an established connection reconnects by
// itself, 1 s and then up to 120 s apart, for as long as its peer is active.
//
// Forwards go to every complete pair: both links have connected at least once. A forward works
// on a copy of the table taken under its lock, so a pair added or removed meanwhile is
// either included or not; no lock is held while a message is handed to a link. A message goes
// in the enveloped form, at its own QoS inside, to the peers that said hello on a link
// connection that is still open (their links carry envelopes in batches), in the plain form at
// its QoS to the others
// (forward_envelope.h); the notices go plain at QoS 0.
//
// Threads: update_cluster on the cluster monitor thread; the publishes from any thread (engine
// callbacks, the console). The link events are logged from the client library's threads.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/settings.h"
#include "cluster/cluster_links.h"

namespace cluster_monitor {

// The MQTT 5 properties of a forwarded PUBLISH; a member counts when it is not empty / not 0.
struct LinkProperties {
    int payload_format_indicator = 0;
    std::uint32_t message_expiry_interval = 0;
    std::string response_topic;
    std::string content_type;
    std::string correlation_data;
    std::vector<std::pair<std::string, std::string>> user_properties;
    bool operator==(const LinkProperties&) const = default;
};

// The properties of publish_to_cluster_v5, taken from a message's properties text (the JSON
// object the bridge makes of a PUBLISH's properties, or "None"): payload format indicator,
// message expiry interval, response topic, content type and correlation data (the UTF-8 bytes
// of its text) when present and neither 0 nor empty, and one user property per member of
// `user_property`, in its order. Nothing for an empty text or "None"; a text that cannot be
// read is logged at ERROR as its failure and gives nothing (the message goes without).
std::optional<LinkProperties> link_properties(const std::string& properties);

// How the links reach a peer and log in.
struct LinkSettings {
    std::string own_address;  // broker_node_ip
    int port = 1883;          // this broker's MQTT port, used for a peer address without one
    bool tls = false;
    std::string ca_file;  // CertAuth: the peers' certificates and host names are checked on it
    // The inter-broker account, sent on every link (a peer that does not check credentials
    // accepts them all the same).
    std::string username;
    std::string password;
};
LinkSettings link_settings(const base::globalvar::Settings& settings);

// A peer address is "host" (reached on this broker's own MQTT port) or "host:port" (reached on
// that port: brokers on one machine); an IPv6 host in brackets, "[::1]:1884".
struct PeerEndpoint {
    std::string host;
    int port = 0;
};
// Throws std::invalid_argument for an empty host or a port that is not a number in 1..65535.
PeerEndpoint peer_endpoint(const std::string& address, int default_port);

// The link client ids: "vavodedo4_" / "vavodedo5_", own address, "_", peer address.
std::string link_client_id(int version, const std::string& own, const std::string& peer);

// One link; made by the factory of PeerLinks (the MQTT client library's link in the product,
// a test double in the tests).
class Link {
public:
    virtual ~Link() = default;
    // Begins connecting in the background; returns at once.
    virtual void start() = 0;
    // True once the first connect has failed (the link is then of no use); false while it is
    // still connecting, connected or reconnecting.
    virtual bool failed() const = 0;
    // True once the link has connected at least once.
    virtual bool has_connected() const = 0;
    // Hands a PUBLISH at `qos` to the network; throws std::runtime_error when it cannot
    // (not connected, queue full, ...). `sequence` not 0: `payload` is an envelope the link
    // may send in a batch with others, keeps until the peer acknowledges it and sends again
    // after a reconnect; it is taken (no throw) while the link is reconnecting, within the
    // queue bound.
    virtual void publish(const std::string& topic, const std::string& payload, bool retain,
                         const LinkProperties* properties, int qos = 0,
                         std::uint64_t sequence = 0) = 0;
    // Disconnects and ends the link's work (bounded: it does not wait for a slow peer).
    virtual void stop() = 0;
    // Whether the peer takes the enveloped form now (it said hello on a link connection of its
    // own that is still open). The envelopes a link holds go in the form the peer takes when
    // they are sent: those it kept unacknowledged over a connection that dropped, sent again at
    // the next connect, go in batches to a peer that takes envelopes and each as its own plain
    // message (its topic, payload, QoS, retain flag and properties) to one that does not.
    virtual void set_peer_takes_envelopes(bool takes) { (void)takes; }
};
using LinkFactory =
    std::function<std::unique_ptr<Link>(int version, const std::string& peer_address)>;
// The links of the MQTT client library with `settings` (peer_links.cpp).
LinkFactory paho_links(LinkSettings settings);
// How many of those links hold this node's publishers now: a connected link that holds three
// quarters of its bound unacknowledged by its peer holds them (through the engine) until the
// peer has acknowledged all but a quarter (paho_link.cpp).
int links_holding_publishers();

// Where a client is connected: the broker_ip of its row with connect state 2, if any.
using ClientLocator = std::function<std::optional<std::string>(const std::string& clientid)>;

class PeerLinks final : public cluster::ClusterLink {
public:
    explicit PeerLinks(LinkFactory factory, ClientLocator locator = {});
    ~PeerLinks() override;

    void update_cluster(const std::set<std::string>& new_set_brokers);

    void publish_to_cluster_v4(const std::string& topic, const std::string& message, int retain,
                               int qos = 0) override;
    void publish_to_cluster_v5(const std::string& topic, const std::string& message, int retain,
                               const std::optional<std::string>& properties, int qos = 0) override;
    void peer_takes_envelopes(const std::string& peer, const std::string& link) override;
    void peer_link_closed(const std::string& link) override;

    std::optional<std::string> node_of_client(const std::string& clientid) override;
    bool publish_to_peer_v5(const std::string& peer, const std::string& topic,
                            const std::string& message) override;

    // The peers whose pair is complete / the peers with a pair at all.
    std::set<std::string> complete_peers() const;
    std::set<std::string> peers() const;
    // Stops every pair (the cluster monitor starting afresh).
    void clear();

private:
    struct Pair {
        std::shared_ptr<Link> v4, v5;
        bool complete() const { return v4->has_connected() && v5->has_connected(); }
    };
    struct Peer {
        std::string address;
        Pair pair;
        bool envelopes;
    };
    std::vector<Peer> snapshot() const;
    // Every pair with the form its peer takes, complete or not, made again whenever a pair or
    // a peer's form changes (mutex_ held): a forward reads it without building anything.
    void refresh_pairs();
    void forward(int version, const std::string& topic, const std::string& message, int retain,
                 const LinkProperties* properties, int qos);
    // Tells both links of `peer`, if it has a pair, which form it takes now (mutex_ held).
    void tell_links(const std::string& peer, bool envelopes);

    LinkFactory factory_;
    ClientLocator locator_;
    // This process's run id in every envelope, and the last sequence number given.
    const std::uint64_t run_id_;
    std::atomic<std::uint64_t> sequence_{0};
    mutable std::mutex mutex_;
    std::map<std::string, Pair> gbl_dct_IBC_clients_;
    // The peers' link connections that said hello (link client id -> peer), each until it
    // closes: a peer takes envelopes while one of them is open, so a peer rolled back to a
    // version without the form gets the plain form from its first connection on.
    std::map<std::string, std::string> envelope_links_;
    std::shared_ptr<const std::vector<Peer>> pairs_ = std::make_shared<std::vector<Peer>>();
};

}  // namespace cluster_monitor

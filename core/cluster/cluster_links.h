#pragma once
// The cluster links as the rest of the broker uses them: publish a message to the peer brokers,
// with MQTT 3.1.1 or MQTT 5 framing. The real links live with the cluster monitor, which
// installs them in cluster mode; until then a stand-in sends nothing (and logs at DEBUG).

#include <memory>
#include <optional>
#include <string>

namespace cluster {

class ClusterLink {
public:
    virtual ~ClusterLink() = default;
    // `qos`: the QoS the message was published with (0 for the control notices). A peer gets
    // a QoS 1 or 2 message at that QoS, once (cluster_monitor/forward_envelope.h), and its
    // subscriptions cap it as for any PUBLISH.
    virtual void publish_to_cluster_v4(const std::string& topic, const std::string& message,
                                       int retain, int qos = 0) = 0;
    virtual void publish_to_cluster_v5(const std::string& topic, const std::string& message,
                                       int retain, const std::optional<std::string>& properties,
                                       int qos = 0) = 0;
    // A peer announced (vavodedo/hello) over its link `link` (the link's client id) that it
    // takes forwards in the enveloped form. That holds while this connection of the link
    // lasts: a peer that comes back as a version without the form says no hello.
    virtual void peer_takes_envelopes(const std::string& peer, const std::string& link) {
        (void)peer;
        (void)link;
    }
    // The connection of a peer's link (its client id) to this broker ended.
    virtual void peer_link_closed(const std::string& link) { (void)link; }
    // The peer a client is connected at (the broker_ip of its stored row while it is
    // connected); nothing when it is unknown or not connected anywhere. May read the database.
    virtual std::optional<std::string> node_of_client(const std::string&) { return std::nullopt; }
    // A QoS 0 message to one peer only, over its MQTT 5 link; false when that peer has no
    // complete pair of links or the message could not be handed to the network.
    virtual bool publish_to_peer_v5(const std::string&, const std::string&, const std::string&) {
        return false;
    }
};

// The process's links; nullptr puts the stand-in back. Safe from any thread.
void set_cluster_link(std::shared_ptr<ClusterLink> link);
std::shared_ptr<ClusterLink> cluster_link();

}  // namespace cluster

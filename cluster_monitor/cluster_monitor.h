#pragma once
// The cluster monitor: in cluster mode one thread that keeps this broker's heartbeat in the
// shared brokers table and keeps the inter-broker links (peer_links.h) in line with the peers
// the heartbeat finds active.
//
// The monitor runs a pass (job_to_run) every 10 s, or every HEARTBEAT_INTERVAL seconds when that
// optional setting is given, on its own timer: it runs no job of the process's job scheduler, so
// a slow rule or extension job never holds a heartbeat up (the scheduler has its own thread).
// MONITOR_INTERVAL must be well above the heartbeat period, or the brokers set each other down
// between two beats; it runs the first pass at once, so that a starting broker joins its cluster
// without waiting out the period. A failure is logged at ERROR ("kind:file: line" and the text)
// and the thread goes on. A pass never waits for a peer: links connect in the background.
//
// Also here: the handling of the control notices that arrive over a peer's link
// (handle_peer_message), installed as the bridge's on_peer_message.

#include <memory>
#include <set>
#include <string>

#include "cluster_monitor/peer_links.h"

namespace broker {
class MQTTbroker;
}
namespace datastore {
class Store;
}

namespace cluster_monitor {

// Installs the process's PeerLinks (with the links of the settings, and the clients' rows in
// `store` to find where a client is connected), empties the peer table
// and starts the cluster monitor thread; a failure to start is logged at ERROR. Cluster mode
// needs relational persistence (the heartbeat's database and the registered broker object):
// without it the monitor is not started, and that is logged at ERROR.
void enable_broker_monitor(std::shared_ptr<datastore::Store> store);

// Body of the monitor thread; never returns.
[[noreturn]] void broker_monitor();

// One pass: the heartbeat of the configured back end, then update_cluster with the peers it
// found. When the heartbeat found this broker set down by a peer (its clients marked
// disconnected with it), the rows of the clients its engine holds connected are marked connected
// again (list_connected_clients), logged at INFO. A heartbeat that failed leaves the links as they
// are (a passing database failure does not stop the cluster's links). Throws when there is no
// registered broker object or no writer module.
void job_to_run();

// The process's links (installed by enable_broker_monitor; nullptr before).
std::shared_ptr<PeerLinks> peer_links();

// A message that arrived over a peer broker's link (topic, payload bytes, the link's MQTT
// version). Only the control topics, compared exactly, are acted on:
//   vavodedo/connect      on an MQTT 3.1.1 link: the notice's client id is cut off here
//                         (force_disconnect_client; a cut is logged); then the notice goes to
//                         this broker's consoles on the live feed
//   vavodedo/credential   applied with add_dbcredential when device authentication is
//                         "default"; not passed on
//   vavodedo/acl          applied with updateACL; not passed on
//   vavodedo/server_disconnect_mqtt5_client
//                         applied with disconnect_fromui_HttpHandler_call; not passed on
//   vavodedo/private_publish
//                         a peer's console send to a client connected here: sent with
//                         private_publish_HttpHandler_call; not passed on
//   vavodedo/hello        the peer takes enveloped forwards (its node address in `node`)
//   vavodedo/forward      an enveloped QoS 1 / 2 message (forward_envelope.h): published to
//                         this broker's subscribers at its QoS in the name of the link
//                         (username, clientid), unless this (run id, sequence) was already
// Anything else is a forwarded client message (or the disconnect notice): nothing to do here.
// A notice that cannot be read is logged at ERROR and changes nothing.
void handle_peer_message(broker::MQTTbroker& broker, const std::string& topic,
                         const std::string& payload, int version, const std::string& username = {},
                         const std::string& clientid = {});

// Installs handle_peer_message on `broker` as the bridge's on_peer_message.
void install_peer_messages(broker::MQTTbroker& broker);

}  // namespace cluster_monitor

#pragma once
// The notices a broker sends its peers on the cluster links when the console or the REST API
// changes what every broker of the cluster must hold: a client disconnected by hand, a device
// credential, a topic access rule. Each peer acts on its topic under vavodedo/ as if the
// change had been made on it (and does not send it on). The payload is a JSON object whose
// members keep their order.
//
// Threads: any thread; each call sends at once through the process's cluster links
// (cluster_links.h) and does not wait for the peers.

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace cluster {

// One notice: over the MQTT 5 links when `v5`, else over the MQTT 3.1.1 links; QoS 0,
// not retained.
void send_notice(bool v5, const std::string& topic, const std::string& payload);

// vavodedo/server_disconnect_mqtt5_client (MQTT 5 links).
void send_disconnect_notice(const std::string& username, const std::string& clientid,
                            int reason_code);
// vavodedo/credential (MQTT 3.1.1 links), then a DEBUG line "Sent to IBC Server:" with the
// user name and its patterns (never the password). `clients` is the pattern argument as JSON.
void send_credential_notice(const std::string& username, const std::string& password,
                            const nlohmann::ordered_json& clients, int addordel);
// vavodedo/acl (MQTT 3.1.1 links).
void send_acl_notice(int isClientid, const std::string& acl_type, const std::string& action,
                     int publish_access, const std::string& publish_topics, int subscribe_access,
                     const std::string& subscribe_topics);

}  // namespace cluster

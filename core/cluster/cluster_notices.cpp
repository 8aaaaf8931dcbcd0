/*
 * Builds the JSON notices that tell the peer brokers of a local change and sends each one at once
 * through the process's cluster link, which cluster_links.h installs. Each notice builder packs
 * its arguments into an ordered JSON object and passes it to send_notice, which picks the protocol
 * version of the links.
 */
#include "cluster/cluster_notices.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "base/json_members.h"
#include "base/logging.h"
#include "cluster/cluster_links.h"

namespace cluster {

using ordered_json = nlohmann::ordered_json;

void send_notice(bool v5, const std::string& topic, const std::string& payload) {
    // The link is fetched on every call, so a notice always goes out on the links installed at
    // that moment.
    auto link = cluster_link();
    // The MQTT 5 publish also takes a properties argument; std::nullopt sends none.
    if (v5)
        link->publish_to_cluster_v5(topic, payload, 0, std::nullopt);
    else
        link->publish_to_cluster_v4(topic, payload, 0);
}

void send_disconnect_notice(const std::string& username, const std::string& clientid,
                            int reason_code) {
    // The reason code travels as a JSON number, and the peer reads it back with get<int>.
    send_notice(
        true, "vavodedo/server_disconnect_mqtt5_client",
        base::json_object(
            {{"username", username}, {"clientid", clientid}, {"reason_code", reason_code}}));
}

void send_credential_notice(const std::string& username, const std::string& password,
                            const ordered_json& clients, int addordel) {
    // The clients value is embedded raw from its dump, so the peer receives the same JSON value,
    // such as an array or null, rather than a string holding JSON.
    send_notice(false, "vavodedo/credential",
                base::json_object({{"username", username},
                                   {"password", password},
                                   base::JsonMember::raw("clients", clients.dump()),
                                   {"addordel", addordel}}));
    // The log line pairs the user name with the patterns and leaves out the password.
    base::logger_p->debug("Sent to IBC Server:{}", ordered_json::array({username, clients}).dump());
}

void send_acl_notice(int isClientid, const std::string& acl_type, const std::string& action,
                     int publish_access, const std::string& publish_topics, int subscribe_access,
                     const std::string& subscribe_topics) {
    // Both access values are sent as numbers and both topic lists as plain strings.
    send_notice(false, "vavodedo/acl",
                base::json_object({{"isClientid", isClientid},
                                   {"acl_type", acl_type},
                                   {"action", action},
                                   {"publish_access", publish_access},
                                   {"publish_topics", publish_topics},
                                   {"subscribe_access", subscribe_access},
                                   {"subscribe_topics", subscribe_topics}}));
}

}  // namespace cluster

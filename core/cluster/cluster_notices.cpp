#include "cluster/cluster_notices.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "base/logging.h"
#include "cluster/cluster_links.h"

namespace cluster {

using ordered_json = nlohmann::ordered_json;

void send_notice(bool v5, const std::string& topic, const std::string& payload) {
    auto link = cluster_link();
    if (v5)
        link->publish_to_cluster_v5(topic, payload, 0, std::nullopt);
    else
        link->publish_to_cluster_v4(topic, payload, 0);
}

void send_disconnect_notice(const std::string& username, const std::string& clientid,
                            int reason_code) {
    ordered_json notice;
    notice["username"] = username;
    notice["clientid"] = clientid;
    notice["reason_code"] = reason_code;
    send_notice(true, "vavodedo/server_disconnect_mqtt5_client", notice.dump());
}

void send_credential_notice(const std::string& username, const std::string& password,
                            const ordered_json& clients, int addordel) {
    ordered_json notice;
    notice["username"] = username;
    notice["password"] = password;
    notice["clients"] = clients;
    notice["addordel"] = addordel;
    send_notice(false, "vavodedo/credential", notice.dump());
    logger_p->debug("Sent to IBC Server:{}", ordered_json::array({username, clients}).dump());
}

void send_acl_notice(int isClientid, const std::string& acl_type, const std::string& action,
                     int publish_access, const std::string& publish_topics, int subscribe_access,
                     const std::string& subscribe_topics) {
    ordered_json notice;
    notice["isClientid"] = isClientid;
    notice["acl_type"] = acl_type;
    notice["action"] = action;
    notice["publish_access"] = publish_access;
    notice["publish_topics"] = publish_topics;
    notice["subscribe_access"] = subscribe_access;
    notice["subscribe_topics"] = subscribe_topics;
    send_notice(false, "vavodedo/acl", notice.dump());
}

}  // namespace cluster

// The control notices a peer broker sends over its link, acted on here as if the change had
// been made on this broker (and never passed on).
#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "base/logging.h"
#include "bridge/handoffs.h"
#include "broker/broker_object.h"
#include "cluster/cluster_monitor.h"
#include "live/live_feed.h"

namespace cluster {

using json = nlohmann::ordered_json;

namespace {

// Turns the notice's "clients" member back into the argument form that add_dbcredential takes. In
// an array, each string item is kept as it is and each other item becomes its JSON text, so
// [1,"a"] gives {"1","a"}. A lone string stays a string. Null, which is what a missing member
// yields, or any other type gives monostate.
bridge::ClientsArg clients_of(const json& v) {
    if (v.is_array()) {
        std::vector<std::string> list;
        for (const auto& item : v)
            list.push_back(item.is_string() ? item.get<std::string>() : item.dump());
        return list;
    }
    if (v.is_string()) return v.get<std::string>();
    return std::monostate{};
}

}  // namespace

// Applies one notice from a peer. Every call into the broker passes propagate false, so the change
// is made here without being sent on, and notices cannot bounce between brokers.
void handle_peer_message(bridge::MQTTbroker& broker, const std::string& topic,
                         const std::string& payload, int version) {
    // Messages on any other topic are ignored here, before any parsing.
    const bool control =
        topic == "vavodedo/connect" || topic == "vavodedo/credential" || topic == "vavodedo/acl" ||
        topic == "vavodedo/server_disconnect_mqtt5_client" || topic == "vavodedo/private_publish";
    if (!control) return;
    try {
        const json notice = lumora::parse_json<json>(payload);
        if (!notice.is_object()) throw std::invalid_argument("the notice is not a JSON object");
        if (topic == "vavodedo/connect") {
            // Only a notice that arrived over an MQTT 3.1.1 link forces a local client off. The
            // engine API may lack force_disconnect_client, in which case nothing is disconnected.
            // A result of 1 means a client with that id was connected here.
            if (version == 4) {
                const std::string id = notice.at("id").get<std::string>();
                const auto& api = bridge::engine_api();
                if (api.force_disconnect_client &&
                    api.force_disconnect_client(id.data(), id.size()) == 1)
                    logger_p->info(
                        "Disconnected Client:{} from this broker. A client with this clientid "
                        "was connected to this broker.",
                        id);
            }
            // The notice goes to the live feed whatever the link version and whether or not a
            // client was disconnected.
            bridge::feed(notice);
        } else if (topic == "vavodedo/credential") {
            // A credential notice is applied only in default authentication mode; in any other
            // mode it is dropped without a log line.
            if (broker.authentication_mode() == bridge::auth_default)
                broker.add_dbcredential(notice.at("username").get<std::string>(),
                                        notice.at("password").get<std::string>(),
                                        clients_of(notice.value("clients", json())),
                                        notice.at("addordel").get<int>(), false);
        } else if (topic == "vavodedo/acl") {
            broker.updateACL(
                notice.at("isClientid").get<int>(), notice.at("acl_type").get<std::string>(),
                notice.at("action").get<std::string>(), notice.at("publish_access").get<int>(),
                notice.at("publish_topics").get<std::string>(),
                notice.at("subscribe_access").get<int>(),
                notice.at("subscribe_topics").get<std::string>(), false);
        } else if (topic == "vavodedo/private_publish") {
            // The packet id and dup flag are both 0.
            broker.private_publish_HttpHandler_call(
                notice.at("username").get<std::string>(), notice.at("clientid").get<std::string>(),
                notice.at("topic").get<std::string>(), notice.at("message").get<std::string>(),
                notice.at("qos").get<int>(), notice.at("retain").get<int>(), 0, 0, false);
        } else {
            // The only topic left at this point is vavodedo/server_disconnect_mqtt5_client.
            broker.disconnect_fromui_HttpHandler_call(notice.at("username").get<std::string>(),
                                                      notice.at("clientid").get<std::string>(),
                                                      notice.at("reason_code").get<int>(), false);
        }
    } catch (const std::exception& e) {
        // This catches a payload that is not JSON, a missing member (at throws) and a member of
        // the wrong type. The notice is then dropped as a whole.
        LOGP_ERROR("IBC: notice on {} not applied: {}", topic, e.what());
    }
}

// Copies the current bridge commands, replaces only on_peer_message and installs the copy, so the
// other handlers are kept. The broker is captured by reference and must outlive the installed
// commands.
void install_peer_messages(bridge::MQTTbroker& broker) {
    bridge::BridgeCommands c = bridge::commands();
    c.on_peer_message = [&broker](const std::string& topic, const std::string& payload,
                                  int version) {
        handle_peer_message(broker, topic, payload, version);
    };
    bridge::set_bridge_commands(std::move(c));
}

}  // namespace cluster

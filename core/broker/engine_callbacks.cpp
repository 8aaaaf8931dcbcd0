// The callbacks the broker object hands to the engine, and the commands the callbacks get of
// the broker object and of the cluster links.

#include "bridge/callbacks.h"
#include "broker/broker_object.h"
#include "broker/extension_threads.h"
#include "cluster/cluster_links.h"

namespace broker {

// Fills each callback slot with the bridge function of the same name and hands the finished table
// back by value.
EngineCallbacks bridge_callbacks() {
    EngineCallbacks cb;
    cb.onconnect_will = bridge::onconnect_will;
    cb.onconnect = bridge::onconnect;
    cb.custom_onconnect_will = bridge::custom_onconnect_will;
    cb.custom_onconnect = bridge::custom_onconnect;
    cb.ondisconnect = bridge::ondisconnect;
    cb.on_recv_publish = bridge::on_recv_publish;
    cb.on_send_publish = bridge::on_send_publish;
    cb.on_ack = bridge::on_ack;
    cb.onsubscribe = bridge::onsubscribe;
    cb.onunsub = bridge::onunsub;
    cb.demo_error = bridge::demo_error;
    cb.logging_module = bridge::logging_module;
    cb.on_will_publish = bridge::on_will_publish;
    return cb;
}

// Gives the bridge the commands its callbacks may issue. updateACL and distributed_publish capture
// broker by reference, so broker must outlive every later call of these commands.
void install_bridge_commands(MQTTbroker& broker) {
    bridge::BridgeCommands commands;
    commands.updateACL = [&broker](int isClientid, const std::string& acl_type,
                                   const std::string& action, int publish_access,
                                   const std::string& publish_topics, int subscribe_access,
                                   const std::string& subscribe_topics, bool propagate) {
        return broker.updateACL(isClientid, acl_type, action, publish_access, publish_topics,
                                subscribe_access, subscribe_topics, propagate);
    };
    commands.distributed_publish = [&broker](const std::string& username,
                                             const std::string& clientid, const std::string& topic,
                                             const std::string& message, int qos, int retain,
                                             int packetid, int dup, double time_stamp) {
        broker.distributed_publish(username, clientid, topic, message, qos, retain, packetid, dup,
                                   time_stamp);
    };
    // cluster_link() is looked up on each call, so the link in place at publish time is used, not
    // one captured here.
    commands.publish_to_cluster_v4 = [](const std::string& topic, const std::string& message,
                                        int retain, int qos) {
        cluster::cluster_link()->publish_to_cluster_v4(topic, message, retain, qos);
    };
    commands.publish_to_cluster_v5 = [](const std::string& topic, const std::string& message,
                                        int retain, const std::optional<std::string>& properties,
                                        int qos) {
        cluster::cluster_link()->publish_to_cluster_v5(topic, message, retain, properties, qos);
    };
    // Answers through the process-wide table from engine_api(), not through the broker's own
    // api(), so install_engine() must have run before a verdict is sent.
    commands.answer_auth = [](const events::AuthRequest& request, bool accepted) {
        send_auth_verdict(request, accepted, engine_api());
    };
    // The bridge takes over the commands; the local object is moved-from after this line.
    bridge::set_bridge_commands(std::move(commands));
    // The check keeps engine_api() from throwing before install_engine(); without an installed
    // engine the bridge's payload-hold functions are left as they are.
    if (engine_installed())
        bridge::set_payload_holds(engine_api().hold_received_payload,
                                  engine_api().release_payload_hold);
}

}  // namespace broker

// The control notices a peer broker sends over its link, acted on here as if the change had
// been made on this broker (and never passed on).
#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "base/logging.h"
#include "bridge/handoffs.h"
#include "broker/broker_object.h"
#include "cluster/cluster_links.h"
#include "cluster_monitor/cluster_monitor.h"
#include "cluster_monitor/forward_envelope.h"
#include "live/live_feed.h"

namespace cluster_monitor {

using json = nlohmann::ordered_json;

namespace {

// Turns a notice's "clients" member into the argument add_dbcredential takes. An array gives a
// list in which a string item stays as it is and any other item becomes its JSON text (5 gives
// "5"). A string gives that one text. Anything else, including the null that a missing member
// yields, gives std::monostate.
commands::ClientsArg clients_of(const json& v) {
    if (v.is_array()) {
        std::vector<std::string> list;
        for (const auto& item : v)
            list.push_back(item.is_string() ? item.get<std::string>() : item.dump());
        return list;
    }
    if (v.is_string()) return v.get<std::string>();
    return std::monostate{};
}

// The enveloped forwards this broker has published (one memory for every peer).
SeenEnvelopes& seen_envelopes() {
    // A function-local static: it is made on first use, that first use is thread-safe under C++11,
    // and all callers share it for every peer and link.
    static SeenEnvelopes seen;
    return seen;
}

// Decodes one envelope, drops it if its (run id, sequence) has been published before, then hands
// it to the engine's peer_publish with the envelope's own QoS, retain flag and properties. Throws
// when the engine refuses it, so the caller logs that one envelope.
void publish_envelope(std::string_view payload, const std::string& username,
                      const std::string& clientid) {
    const Envelope e = decode_envelope(payload);
    // A link keeps unacknowledged envelopes and sends them again after a reconnect, so the same
    // pair can arrive twice. first_time records the pair, and any later copy ends here with a
    // debug line.
    if (!seen_envelopes().first_time(e.run_id, e.sequence)) {
        base::logger_p->debug("IBC: forward {} of run {} from Client:{} already published",
                              e.sequence, e.run_id, clientid);
        return;
    }
    const auto& api = broker::engine_api();
    const LinkProperties& p = e.properties;
    // props holds only pointers and lengths into p's strings and into this local text. Both live
    // until the function returns, so they stay valid through the peer_publish call.
    const std::string user_properties = raw_user_properties(p);
    mqttbroker_properties props{};
    props.payload_format_indicator = static_cast<std::uint8_t>(p.payload_format_indicator);
    props.message_expiry_interval = p.message_expiry_interval;
    props.correlation_data = reinterpret_cast<const std::uint8_t*>(p.correlation_data.data());
    props.correlation_data_len = p.correlation_data.size();
    props.content_type = p.content_type.data();
    props.content_type_len = p.content_type.size();
    props.response_topic = p.response_topic.data();
    props.response_topic_len = p.response_topic.size();
    props.user_property = reinterpret_cast<const std::uint8_t*>(user_properties.data());
    props.user_property_len = user_properties.size();
    // Without a peer_publish entry point r stays 0, which counts as a refusal.
    const int r = api.peer_publish
                      ? api.peer_publish(username.data(), username.size(), clientid.data(),
                                         clientid.size(), e.topic.data(), e.topic.size(),
                                         reinterpret_cast<const std::uint8_t*>(e.payload.data()),
                                         e.payload.size(), e.qos, e.retain ? 1 : 0, &props, nullptr)
                      : 0;
    if (r != 1) {
        // The pair is forgotten again so that a later resend of a refused envelope is tried rather
        // than dropped as a duplicate.
        seen_envelopes().forget(e.run_id, e.sequence);
        throw std::runtime_error("the engine refused the message on " + e.topic);
    }
}

}  // namespace

// Dispatches one message from a peer's link by topic. Forwards are published through the engine;
// the six control topics are parsed as JSON notices; any other topic is ignored without a log
// line.
void handle_peer_message(broker::MQTTbroker& broker, const std::string& topic,
                         const std::string& payload, int version, const std::string& username,
                         const std::string& clientid) {
    if (topic == forward_topic) {
        // One envelope, or a batch of them: each published (or refused) on its own.
        auto publish_one = [&](std::string_view envelope) {
            try {
                publish_envelope(envelope, username, clientid);
            } catch (const std::exception& e) {
                LOGP_ERROR("IBC: forward from Client:{} not published: {}", clientid, e.what());
            }
        };
        if (!is_batch(payload)) {
            publish_one(payload);
            return;
        }
        // When the batch cannot be split, none of its envelopes is published and one error is
        // logged.
        std::vector<std::string_view> entries;
        try {
            entries = batch_entries(payload);
        } catch (const std::exception& e) {
            LOGP_ERROR("IBC: forward from Client:{} not published: {}", clientid, e.what());
            return;
        }
        for (std::string_view envelope : entries) publish_one(envelope);
        return;
    }
    const bool control = topic == hello_topic || topic == "vavodedo/connect" ||
                         topic == "vavodedo/credential" || topic == "vavodedo/acl" ||
                         topic == "vavodedo/server_disconnect_mqtt5_client" ||
                         topic == "vavodedo/private_publish";
    // Only forward_topic and the six control topics get past this point.
    if (!control) return;
    try {
        // A parse error, a missing member (at throws), a wrong member type or a throw from a
        // broker call all end in the catch below. The notice is then logged and dropped.
        const json notice = base::parse_json<json>(payload);
        if (!notice.is_object()) throw std::invalid_argument("the notice is not a JSON object");
        if (topic == hello_topic) {
            // clientid here is the client id of the peer's link connection. The peer takes
            // envelopes only while that connection stays open, until peer_link_closed is called
            // with the same id.
            cluster::cluster_link()->peer_takes_envelopes(notice.at("node").get<std::string>(),
                                                          clientid);
        } else if (topic == "vavodedo/connect") {
            // A local client with the same id is dropped only when the notice arrived on an MQTT
            // 3.1.1 link (version 4). The notice reaches the live feed whatever the version.
            if (version == 4) {
                const std::string id = notice.at("id").get<std::string>();
                const auto& api = broker::engine_api();
                // Only a return of 1 from the engine is logged as a disconnect.
                if (api.force_disconnect_client &&
                    api.force_disconnect_client(id.data(), id.size()) == 1)
                    base::logger_p->info(
                        "Disconnected Client:{} from this broker. A client with this clientid "
                        "was connected to this broker.",
                        id);
            }
            bridge::feed(notice);
        } else if (topic == "vavodedo/credential") {
            // Credentials are mirrored only under default authentication. A missing "clients"
            // member reaches clients_of as null and becomes std::monostate.
            if (broker.authentication_mode() == commands::auth_default)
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
            broker.private_publish_HttpHandler_call(
                notice.at("username").get<std::string>(), notice.at("clientid").get<std::string>(),
                notice.at("topic").get<std::string>(), notice.at("message").get<std::string>(),
                notice.at("qos").get<int>(), notice.at("retain").get<int>(), 0, 0, false);
        } else {
            // Reached only for vavodedo/server_disconnect_mqtt5_client, the one control topic
            // left.
            broker.disconnect_fromui_HttpHandler_call(notice.at("username").get<std::string>(),
                                                      notice.at("clientid").get<std::string>(),
                                                      notice.at("reason_code").get<int>(), false);
        }
    } catch (const std::exception& e) {
        LOGP_ERROR("IBC: notice on {} not applied: {}", topic, e.what());
    }
}

// Copies the bridge's current commands, replaces the two peer callbacks and installs the copy, so
// the other commands stay as they were. The broker is captured by reference and must outlive every
// later callback.
void install_peer_messages(broker::MQTTbroker& broker) {
    bridge::BridgeCommands c = bridge::commands();
    c.on_peer_message = [&broker](const std::string& topic, const std::string& payload, int version,
                                  const std::string& username, const std::string& clientid) {
        handle_peer_message(broker, topic, payload, version, username, clientid);
    };
    c.on_peer_link_closed = [](const std::string& clientid) {
        // The link client id of a closed connection is passed on, so the cluster link can stop
        // counting that connection's hello.
        cluster::cluster_link()->peer_link_closed(clientid);
    };
    bridge::set_bridge_commands(std::move(c));
}

}  // namespace cluster_monitor

#pragma once
// Where the callbacks hand a converted event on (internal to the bridge): the consoles' live
// feed, the event queue, the dashboard counters, the rule engine, and, through the installed
// commands (callbacks.h), the broker object and the peer brokers. None of them waits.

#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "bridge/callbacks.h"
#include "live/dashboard_cache.h"

namespace bridge {

// The installed commands and rule engine (a copy, read under their lock).
BridgeCommands commands();
// The installed commands as they stand, shared and never changed (set_bridge_commands installs
// new ones): for the paths of every message, which copy nothing.
std::shared_ptr<const BridgeCommands> current_commands();
std::shared_ptr<RuleChecks> rules();

// True for a client id that starts with the inter-broker prefix.
bool starts_with_prefix(const std::string& id);
// True in cluster mode for a client id of the form of a peer broker's link to this broker:
// "vavodedo4_" or "vavodedo5_", the peer's address, "_" and this broker's own address
// (broker_node_ip). A client id that merely starts with the prefix is an ordinary client.
bool is_ibc(const std::string& id);
// is_ibc and logged in with the inter-broker account (the links always send it): only such a
// connection is treated as a peer's link (full access, notices acted on, nothing recorded).
bool is_ibc_link(const std::string& username, const std::string& id);
// True for a topic of the cluster's control namespace ("vavodedo/..."), which client traffic
// never reaches the peers on.
bool is_control_topic(const std::string& topic);

// Sends a live-feed message while a console listens; a failure is logged and the callback
// goes on.
void feed(const nlohmann::ordered_json& message);

// True when the properties carry user properties.
bool has_user_properties(const mqttbroker_properties* properties);
// The properties text (properties_text) when `needed`, else an empty text. With user
// properties it is made all the same, since making it is what logs one that is not UTF-8.
std::string properties_text_if(bool needed, const mqttbroker_properties* properties,
                               const std::string& clientid);
// Sends the live-feed message that `build` makes (valid UTF-8) on the live-feed thread, in its
// place among the others; a failure of `build` is logged there as a failed send. Call only
// while live_feed::listening(). `size_hint`: about the message's size.
void feed_later(std::function<std::string()> build, std::size_t size_hint);

// The engine's hold on the payload of the received message being reported (bytes, which the
// caller was given), for a payload of at least held_payload_bytes; empty when smaller (a copy
// costs less than a hold) or when no holds are installed.
inline constexpr std::size_t held_payload_bytes = 4096;
live::dashboard_cache::HeldBytes held_payload(std::string_view bytes);

// Queues an event record for the event writer (persistence on).
void queue_record(events::EventRecord record);

// Full access for a peer broker's inter-broker link.
void grant_ibc_access(const std::string& clientid);

// A connect or disconnect notice to the peers: over the MQTT 3.1.1 links for version 4, the
// MQTT 5 links for version 5, none otherwise.
void notify_peers(const std::string& topic, const nlohmann::ordered_json& notice, int version,
                  std::string_view log_suffix = "");

// Counts a connect into the dashboard counters (cluster mode off).
void dashboard_connect(const std::string& clientid, const std::string& ip, double time_stamp);

// Runs the rule engine's checks on a received message and publishes each hit's reply. In
// cluster mode each reply also goes to the peers, once, as the triggering client's own message
// would (over the MQTT 3.1.1 links for `version` 4, else the MQTT 5 links, without properties):
// the rule fires only at the broker the client is connected to, and a peer neither runs rules
// on what arrives over a link nor passes it on. A reply on a control topic is not forwarded.
void publish_rule_hits(const std::string& username, const std::string& clientid,
                       const std::string& topic, const base::Payload& payload, int qos, int retain,
                       int packetid, int version);

}  // namespace bridge

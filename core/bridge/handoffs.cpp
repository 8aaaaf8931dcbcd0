/*
 * Holds the state the engine callbacks share with the broker object, plus the helpers they send
 * their output through. The command table and the rule checker are shared_ptrs swapped under one
 * mutex and read as snapshots, so a callback keeps what it fetched even if a setter runs
 * meanwhile. The payload hold functions are atomics. Each output is gated on a setting or state:
 * the feed on a listener, records on persistence, peer notices on clustering and dashboard counts
 * on clustering off.
 */
#include "bridge/handoffs.h"

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/clock.h"
#include "base/logging.h"
#include "base/settings.h"
#include "bridge/engine_args.h"
#include "live/dashboard_cache.h"
#include "live/live_feed.h"
#include "mqtt/mqtt5_props.h"

namespace bridge {

using json = nlohmann::ordered_json;

namespace {

// Guards g_rules and g_commands only; the payload hold pointers are atomics outside it.
std::mutex g_handoff_mutex;
std::shared_ptr<RuleChecks> g_rules;
// Starts as an empty table, so commands() never dereferences null before set_bridge_commands, and
// every command test at a call site fails until a table is installed.
std::shared_ptr<const BridgeCommands> g_commands = std::make_shared<BridgeCommands>();
std::atomic<void* (*)()> g_hold_payload{nullptr};
std::atomic<void (*)(void*)> g_release_payload{nullptr};

}  // namespace

// Returns a copy taken under the lock, so the caller's commands stay the same for the rest of its
// work.
BridgeCommands commands() {
    return *current_commands();
}

std::shared_ptr<const BridgeCommands> current_commands() {
    std::lock_guard l(g_handoff_mutex);
    return g_commands;
}

std::shared_ptr<RuleChecks> rules() {
    std::lock_guard l(g_handoff_mutex);
    return g_rules;
}

bool starts_with_prefix(const std::string& id) {
    return id.rfind(ibc_client_prefix, 0) == 0;
}
// Requires clustering on, the prefix, then '4' or '5' and '_', and a trailing '_' plus this node's
// broker_node_ip with at least one character between. For example, with "n1", "vavodedo4_a_n1" (14
// > 8+2+3) matches, but "vavodedo4__n1" (13) does not.
bool is_ibc(const std::string& id) {
    const base::globalvar::Settings& s = base::globalvar::settings();
    if (!s.clustering_enabled || !starts_with_prefix(id)) return false;
    const std::size_t head = sizeof(ibc_client_prefix) - 1;  // "vavodedo"
    if (id.size() < head + 2 || (id[head] != '4' && id[head] != '5') || id[head + 1] != '_')
        return false;
    const std::string tail = "_" + s.broker_node_ip;
    return id.size() > head + 2 + tail.size() && id.ends_with(tail);
}
bool is_ibc_link(const std::string& username, const std::string& id) {
    return is_ibc(id) && username == base::globalvar::settings().ibc_username;
}
// "vavodedo" and anything under "vavodedo/" match; "vavodedox" does not.
bool is_control_topic(const std::string& topic) {
    return topic.starts_with("vavodedo/") || topic == "vavodedo";
}

// Dumps the JSON only when there is a listener. A send failure is logged and not thrown back to
// the callback.
void feed(const json& message) {
    if (!live::live_feed::listening()) return;
    try {
        live::live_feed::send_message_to_all(message.dump());
    } catch (const std::exception& e) {
        LOGP_ERROR("{}: Unable to send to UI Websocket", e.what());
    }
}

bool has_user_properties(const mqttbroker_properties* properties) {
    return properties && (properties->present & MQTTBROKER_PROP_USER_PROPERTY);
}

// A user property forces the text even when the caller does not need it. Otherwise an empty string
// is returned.
std::string properties_text_if(bool needed, const mqttbroker_properties* properties,
                               const std::string& clientid) {
    if (needed || has_user_properties(properties))
        return mqtt::properties_text(properties, clientid);
    return {};
}

namespace {
// The message `build` makes, or nothing when it fails (logged as a failed send).
std::optional<std::string> built_message(const std::function<std::string()>& build) {
    try {
        return build();
    } catch (const std::exception& e) {
        LOGP_ERROR("{}: Unable to send to UI Websocket", e.what());
        return std::nullopt;
    }
}
}  // namespace

// The build runs later inside the live feed. If it throws, the error is logged and nothing is
// sent.
void feed_later(std::function<std::string()> build, std::size_t size_hint) {
    live::live_feed::post_message_to_all(
        [build = std::move(build)] { return built_message(build); }, size_hint);
}

void queue_record(events::EventRecord record) {
    if (base::globalvar::settings().persistence_enabled)
        events::event_queue().push(std::move(record));
}

// Full access for a peer broker's inter-broker link.
void grant_ibc_access(const std::string& clientid) {
    auto c = commands();
    if (c.updateACL)
        c.updateACL(1, clientid, "update", 1, "#", 1, "#", false);
    else
        base::logger_p->debug("updateACL for {} skipped: no broker object", clientid);
}

// A connect or disconnect notice to the peers: over the MQTT 3.1.1 links for version 4, the
// MQTT 5 links for version 5, none otherwise.
void notify_peers(const std::string& topic, const json& notice, int version,
                  std::string_view log_suffix) {
    // Once clustering is on, the debug line is written even when no link matched and nothing was
    // sent.
    if (!base::globalvar::settings().clustering_enabled) return;
    const std::string payload = notice.dump();
    auto c = commands();
    if (version == 4 && c.publish_to_cluster_v4)
        c.publish_to_cluster_v4(topic, payload, 0, 0);
    else if (version == 5 && c.publish_to_cluster_v5)
        c.publish_to_cluster_v5(topic, payload, 0, std::nullopt, 0);
    base::logger_p->debug("Sent to IBC Server:{}{}", payload, log_suffix);
}

void dashboard_connect(const std::string& clientid, const std::string& ip, double time_stamp) {
    if (!base::globalvar::settings().clustering_enabled)
        live::dashboard_cache::counters().on_connect(clientid, ip, whole_seconds(time_stamp));
}

void publish_rule_hits(const std::string& username, const std::string& clientid,
                       const std::string& topic, const base::Payload& payload, int qos, int retain,
                       int packetid, int version) {
    auto r = rules();
    if (!r) return;
    const RuleHits hits = r->check_rules(clientid, topic, payload);
    // Hits come as flat target and reply pairs. A list with fewer than two entries holds no pair,
    // and an odd last entry is skipped by the loop bound.
    if (hits.dynamic_hits.size() < 2 && hits.static_hits.size() < 2) return;  // the common case
    auto c = commands();
    for (const auto* list : {&hits.dynamic_hits, &hits.static_hits}) {
        for (std::size_t i = 0; i + 1 < list->size(); i += 2) {
            const std::string& target = (*list)[i];
            const std::string& reply = (*list)[i + 1];
            base::logger_p->info("RULE HIT: Publishing to Topic:{} Message:{}", target, reply);
            if (c.distributed_publish)
                c.distributed_publish(username, clientid, target, reply, qos, retain, packetid, 0,
                                      base::epoch_seconds());
            // Each hit is published locally first. It is forwarded to peers only in cluster mode
            // and never for control topics. Version 4 uses the v4 links and any other version uses
            // the v5 links.
            if (!base::globalvar::settings().clustering_enabled || is_control_topic(target))
                continue;
            if (version == 4) {
                if (c.publish_to_cluster_v4) c.publish_to_cluster_v4(target, reply, retain, qos);
            } else if (c.publish_to_cluster_v5) {
                c.publish_to_cluster_v5(target, reply, retain, std::nullopt, qos);
            }
        }
    }
}

// A null pointer turns rule checks off, since publish_rule_hits returns when rules() is null.
void set_rule_checks(std::shared_ptr<RuleChecks> r) {
    std::lock_guard l(g_handoff_mutex);
    g_rules = std::move(r);
}

void set_payload_holds(void* (*hold)(), void (*release)(void*)) {
    // The release first: a hold taken once the hold is seen can always be given back.
    g_release_payload.store(release, std::memory_order_release);
    // A null release also clears the hold, so holding stays off until both functions are given.
    g_hold_payload.store(release ? hold : nullptr, std::memory_order_release);
}

// Returns an empty hold for payloads under held_payload_bytes, when no hold function is installed,
// or when hold() returns null. Otherwise it returns the handle, its release function and the
// bytes.
live::dashboard_cache::HeldBytes held_payload(std::string_view bytes) {
    if (bytes.size() < held_payload_bytes) return {};
    void* (*hold)() = g_hold_payload.load(std::memory_order_acquire);
    if (!hold) return {};
    void* h = hold();
    if (!h) return {};
    return {h, g_release_payload.load(std::memory_order_acquire), bytes};
}

void set_bridge_commands(BridgeCommands c) {
    // The table is built before the lock, so the lock covers only the pointer swap. Readers that
    // hold the old table keep it alive.
    auto installed = std::make_shared<const BridgeCommands>(std::move(c));
    std::lock_guard l(g_handoff_mutex);
    g_commands = std::move(installed);
}

}  // namespace bridge

/*
 * Restores the persistent sessions, their subscriptions and the retained messages from the
 * database into the broker's engine at start. restore_stored_state calls restore_sessions and,
 * only with PAYLOAD_TO_DB on, restore_retained, then logs the counts and the time taken. Each
 * reader gathers rows through RestoreSteps and keeps their texts in local containers. It then
 * builds flat entry arrays of pointers into those containers, which must stay valid until the one
 * engine call taking the list returns. MQTT 5 sessions whose expiry ran out are cleared in the
 * database through the same steps instead of being restored.
 */
#include "broker/stored_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "base/json_read.h"
#include "base/logging.h"
#include "bridge/callbacks.h"
#include "datastore/schema_rows.h"

namespace broker {
namespace {

// The largest 32-bit value, used as the interval that never runs out; it is also the expiry of
// every session that is not MQTT 5.
constexpr std::uint32_t never = 0xFFFFFFFFu;

// NULL columns read as 0 here and as the empty string in text_of_value.
std::int64_t int_of(const datastore::db::Value& v) {
    return v.is_null() ? 0 : v.as_integer();
}

std::string text_of_value(const datastore::db::Value& v) {
    return v.is_null() ? std::string() : v.as_text();
}

// A whole number member of a properties text (JSON object), when present.
std::optional<std::int64_t> number_member(const std::string& properties, const char* name) {
    // Only text starting with '{' is parsed. A non-object result, a missing member or a
    // non-integer number such as 1.5 gives no value.
    if (properties.empty() || properties.front() != '{') return std::nullopt;
    const auto j = base::parse_json<nlohmann::json>(properties, false);
    if (!j.is_object()) return std::nullopt;
    const auto it = j.find(name);
    if (it == j.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
}

// Seconds from `stored_ms` to `now_ms`, whole, never negative (a clock set back counts 0).
std::int64_t elapsed_seconds(std::int64_t stored_ms, std::int64_t now_ms) {
    // Whole seconds by integer division: stored at 1000 ms with now at 62500 ms gives 61. A stored
    // time of 0 or less, or a now not after it, gives 0.
    return stored_ms > 0 && now_ms > stored_ms ? (now_ms - stored_ms) / 1000 : 0;
}

struct StoredSession {
    std::int64_t client_no = 0;
    std::string client_id;
    int version = 4;
    std::uint32_t expiry = never;
};

struct StoredSubscription {
    std::string filter;
    mqttbroker_stored_subscription entry{};
};

// The clients whose sessions are not restored because they expired: cleared as at the end of
// a session (the writer's clean-up, by client number).
void clear_expired(const RestoreSteps& steps, const std::vector<std::int64_t>& client_nos) {
    // Client numbers go in batches of at most 500 placeholders, and each batch is committed on its
    // own: 1203 numbers run as 500, 500 and 203.
    constexpr std::size_t chunk = 500;
    for (std::size_t start = 0; start < client_nos.size(); start += chunk) {
        const std::size_t n = std::min(chunk, client_nos.size() - start);
        datastore::db::Params params(client_nos.begin() + static_cast<std::ptrdiff_t>(start),
                                     client_nos.begin() + static_cast<std::ptrdiff_t>(start + n));
        std::string marks;
        // For n = 3 this builds "?, ?, ?", one placeholder per bound number.
        for (std::size_t i = 0; i < n; ++i) marks += i ? ", ?" : "?";
        const std::string of = "client_no IN (" + marks + ")";
        steps.execute("DELETE FROM active_subscriptions WHERE " + of, params);
        steps.execute("DELETE FROM will_details WHERE " + of, params);
        steps.execute("UPDATE sub_unsub_log SET confirmation_type = 9 WHERE " + of, params);
        steps.execute("UPDATE received_messages SET status = 9 WHERE status <> 2 AND " + of,
                      params);
        steps.execute("UPDATE sent_messages SET status = 9 WHERE status <> 2 AND " + of, params);
        steps.commit();
    }
}

RestoreCounts restore_sessions(MQTTbroker& broker, const RestoreSteps& steps, std::int64_t now_ms) {
    RestoreCounts counts;
    const BrokerConfig& cfg = broker.config();
    const bool cluster = cfg.clustering_enabled;
    // In cluster mode both session SELECTs get a broker_ip filter bound to this node's address.
    const std::string own = cluster ? " AND c.broker_ip = ?" : "";
    const datastore::db::Params own_params =
        cluster ? datastore::db::Params{cfg.broker_node_ip} : datastore::db::Params{};
    // The server limit is clamped into 0..0xFFFFFFFF; remaining_session_expiry treats 0 as no cap.
    const auto cap = static_cast<std::uint32_t>(
        std::max<std::int64_t>(0, std::min<std::int64_t>(cfg.session_expiry_interval, never)));

    std::vector<StoredSession> sessions;
    std::unordered_map<std::int64_t, std::size_t> by_client;
    std::vector<std::int64_t> expired;
    for (const datastore::db::Row& row :
         steps.select("SELECT c.client_no, c.client_id, c.version, c.timestamp, c.properties FROM "
                      "customer_x_clients c WHERE c.clean_session = 0" +
                          own,
                      own_params)) {
        StoredSession s;
        s.client_no = int_of(row.value(0));
        s.client_id = text_of_value(row.value(1));
        s.version = static_cast<int>(int_of(row.value(2)));
        // The server's own clients (console and REST publishers) and the peers' links hold
        // no session of a device.
        if (s.client_id.empty() || s.client_id == datastore::schema::client_send_api ||
            s.client_id == datastore::schema::sendall_api ||
            s.client_id.starts_with(bridge::ibc_client_prefix))
            continue;
        // Only MQTT 5 rows get a computed expiry; the rest keep `never` and are always restored.
        if (s.version == 5) {
            s.expiry = remaining_session_expiry(text_of_value(row.value(4)), cap,
                                                int_of(row.value(3)), now_ms);
            // 0 means the expiry ran out or no positive interval was stored; such clients are
            // cleared instead of restored.
            if (s.expiry == 0) {
                expired.push_back(s.client_no);
                continue;
            }
        }
        by_client[s.client_no] = sessions.size();
        sessions.push_back(std::move(s));
    }
    counts.expired = expired.size();
    if (!expired.empty()) clear_expired(steps, expired);

    // Subscriptions, by session; the texts live in the deque while the engine copies them.
    std::deque<StoredSubscription> subs;
    std::vector<std::vector<StoredSubscription*>> of_session(sessions.size());
    for (const datastore::db::Row& row : steps.select(
             "SELECT s.client_no, t.topic_name, s.QoS, s.sub_options, s.properties FROM "
             "active_subscriptions s JOIN topic_details t ON t.topic_id = s.topic_id JOIN "
             "customer_x_clients c ON c.client_no = s.client_no WHERE c.clean_session = 0" +
                 own,
             own_params)) {
        const auto it = by_client.find(int_of(row.value(0)));
        if (it == by_client.end()) continue;
        // A deque keeps its elements in place as more are appended, so the pointers filed in
        // of_session stay valid.
        StoredSubscription& sub = subs.emplace_back();
        sub.filter = text_of_value(row.value(1));
        sub.entry.qos = static_cast<int>(int_of(row.value(2)));
        sub.entry.options = static_cast<int>(int_of(row.value(3)));
        const auto id = number_member(text_of_value(row.value(4)), "subscription_identifier");
        // An identifier that is absent or outside 1..268435455 is stored as 0.
        sub.entry.subscription_identifier =
            id && *id > 0 && *id <= 268435455 ? static_cast<std::uint32_t>(*id) : 0;
        of_session[it->second].push_back(&sub);
    }

    std::vector<mqttbroker_stored_subscription> flat;
    flat.reserve(subs.size());
    std::vector<std::size_t> first(sessions.size());
    // Subscriptions are laid out session by session, and first[i] is session i's offset. The
    // filter pointers are set here, once the deque is complete.
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        first[i] = flat.size();
        for (StoredSubscription* sub : of_session[i]) {
            sub->entry.topic_filter = sub->filter.data();
            sub->entry.topic_filter_len = sub->filter.size();
            flat.push_back(sub->entry);
        }
    }
    std::vector<mqttbroker_stored_session> entries;
    entries.reserve(sessions.size());
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        const StoredSession& s = sessions[i];
        mqttbroker_stored_session e{};
        e.clientid = s.client_id.data();
        e.clientid_len = s.client_id.size();
        e.version = s.version;
        e.expiry_interval = s.expiry;
        // A session without subscriptions gets count 0 and an offset that may equal the array's
        // end.
        e.subscriptions = flat.data() + first[i];
        e.subscription_count = of_session[i].size();
        entries.push_back(e);
    }
    // The session count is the engine's return value, while the subscription count covers every
    // entry handed over.
    counts.sessions = broker.restore_sessions(entries);
    counts.subscriptions = flat.size();
    return counts;
}

std::size_t restore_retained(MQTTbroker& broker, const RestoreSteps& steps, std::int64_t now_ms) {
    struct Stored {
        std::string topic, payload;
        PublishProperties props;
    };
    std::deque<Stored> kept;
    std::vector<mqttbroker_stored_retained> entries;
    for (const datastore::db::Row& row :
         steps.select("SELECT t.topic_name, r.retained_msg, r.QoS, r.properties, r.timestamp FROM "
                      "last_retained_messages r JOIN topic_details t ON t.topic_id = r.topic_id",
                      {})) {
        const std::string message = text_of_value(row.value(1));
        if (message.empty()) continue;  // the topic's retained message was cleared
        Stored& s = kept.emplace_back();
        s.topic = text_of_value(row.value(0));
        s.payload = prepare_payload(message);
        const std::string properties = text_of_value(row.value(3));
        if (!properties.empty() && properties.front() == '{')
            s.props = parse_publish_properties(properties, nullptr);
        mqttbroker_stored_retained e{};
        // The expiry counts from the stored timestamp. An interval of 300 s stored 120 s ago is
        // restored with 180; if stored 300 s or more ago, the message is dropped.
        if (s.props.message_expiry_interval) {
            const std::int64_t left = std::int64_t{s.props.message_expiry_interval} -
                                      elapsed_seconds(int_of(row.value(4)), now_ms);
            if (left <= 0) {
                // Removes the element just added, so kept holds only messages handed to the
                // engine.
                kept.pop_back();
                continue;
            }
            e.message_expiry_interval = static_cast<std::uint32_t>(left);
        }
        e.topic = s.topic.data();
        e.topic_len = s.topic.size();
        e.payload = reinterpret_cast<const std::uint8_t*>(s.payload.data());
        e.payload_len = s.payload.size();
        // QoS is clamped to 0..2 whatever the column holds.
        e.qos = static_cast<int>(std::clamp<std::int64_t>(int_of(row.value(2)), 0, 2));
        e.payload_format_indicator = s.props.payload_format_indicator;
        e.user_property = reinterpret_cast<const std::uint8_t*>(s.props.user_property.data());
        e.user_property_len = s.props.user_property.size();
        e.correlation_data = reinterpret_cast<const std::uint8_t*>(s.props.correlation_data.data());
        e.correlation_data_len = s.props.correlation_data.size();
        e.content_type = s.props.content_type.data();
        e.content_type_len = s.props.content_type.size();
        e.response_topic = s.props.response_topic.data();
        e.response_topic_len = s.props.response_topic.size();
        entries.push_back(e);
    }
    return broker.restore_retained(entries);
}

}  // namespace

std::uint32_t remaining_session_expiry(const std::string& properties, std::uint32_t cap,
                                       std::int64_t stored_ms, std::int64_t now_ms) {
    // A missing, non-integer or non-positive interval gives 0, which counts as expired.
    std::int64_t expiry = number_member(properties, "session_expiry_interval").value_or(0);
    if (expiry <= 0) return 0;
    if (expiry > never) expiry = never;
    // The cap applies before the `never` check, so a requested 0xFFFFFFFF with cap 600 becomes 600
    // and counts down. For example, interval 3600 with cap 600, stored 120 s ago, leaves 480.
    if (cap > 0 && expiry > cap) expiry = cap;
    if (expiry == never) return never;
    const std::int64_t left = expiry - elapsed_seconds(stored_ms, now_ms);
    return left > 0 ? static_cast<std::uint32_t>(left) : 0;
}

RestoreCounts restore_stored_state(MQTTbroker& broker, const RestoreSteps& steps,
                                   std::int64_t now_ms) {
    // A steady clock times the restore; now_ms serves only the expiry arithmetic.
    const auto started = std::chrono::steady_clock::now();
    RestoreCounts counts = restore_sessions(broker, steps, now_ms);
    if (broker.config().PAYLOAD_TO_DB) counts.retained = restore_retained(broker, steps, now_ms);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count();
    base::logger_p->info(
        "Restored {} stored sessions with {} subscriptions and {} retained messages in {} ms; {} "
        "expired sessions cleared",
        counts.sessions, counts.subscriptions, counts.retained, ms, counts.expired);
    return counts;
}

}  // namespace broker

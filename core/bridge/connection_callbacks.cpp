// The connection callbacks: connect with and without a will, the two held connects of custom
// authentication, and disconnect.

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/bytes_literal.h"
#include "base/logging.h"
#include "base/settings.h"
#include "bridge/callbacks.h"
#include "bridge/engine_args.h"
#include "bridge/feed_messages.h"
#include "bridge/handoffs.h"
#include "live/dashboard_cache.h"
#include "live/live_feed.h"
#include "mqtt/mqtt5_props.h"

namespace bridge {

using json = nlohmann::ordered_json;

namespace {

// Tries the full properties text for this client and, when that throws any std::exception, falls
// back to the plain rendering, so a property set that cannot be converted still gives some text
// and does not end the will connect.
std::string converted_or_plain(const mqttbroker_properties* p, const std::string& clientid) {
    try {
        return mqtt::properties_text(p, clientid);
    } catch (const std::exception&) {
        return mqtt::properties_plain_text(p);
    }
}

}  // namespace

// Engine callback for a connect that carries a will. The password pair and three trailing engine
// values are unnamed and ignored. It decodes the user and client id, then either gives an
// inter-broker link its access and stops, or does the following in order: logs the connect, feeds
// the connect message, queues a will event, notifies peers and counts the connect on the
// dashboard.
void onconnect_will(const char* username, std::size_t username_len, const std::uint8_t*,
                    std::size_t, const char* clientid, std::size_t clientid_len,
                    const char* willtopic_name, std::size_t willtopic_name_len,
                    const std::uint8_t* willmessage, std::size_t willmessage_len, int willtopic_qos,
                    int willretain, int cleansession, int keep_alive, double time_stamp,
                    const char* ipaddr, std::size_t ipaddr_len, int, std::int64_t, std::int64_t,
                    int version, const mqttbroker_properties* properties,
                    const mqttbroker_properties* will_properties) {
    // Any std::exception from a step is logged, the remaining steps are skipped, and nothing is
    // thrown back into the engine.
    try {
        const std::string user = base::topic_text(view_of(username, username_len));
        const std::string id = base::topic_text(view_of(clientid, clientid_len));
        const std::string ip = text_of(ipaddr, ipaddr_len);
        // A peer broker's link needs clustering on, an inter-broker client id and the inter-broker
        // username. It gets only the short log line and full access, with no feed message, record,
        // peer notice or dashboard count.
        if (is_ibc_link(user, id)) {
            base::logger_p->info("CONNECT: Client:{} Version:{} from IP:{} connected", id, version,
                                 ip);
            grant_ibc_access(id);
            return;
        }
        const std::string willtopic =
            base::utf8_or_literal(text_of(willtopic_name, willtopic_name_len));
        const std::string willmsg = base::payload_text(bytes_of(willmessage, willmessage_len));
        // Unlike onconnect, both property texts are built on every will connect, whatever the log
        // level or persistence setting, because the log line and the will event take them.
        const std::string props = converted_or_plain(properties, id);
        const std::string will_props = converted_or_plain(will_properties, id);
        base::logger_p->info(
            "CONNECT: Client:{} Version:{} from IP:{} connected with Username:{} Cleansession:{} "
            "WillTopic:{} WillMessage:{} Keepalive:{} Properties:{}",
            id, version, ip, user, cleansession, willtopic, willmsg, keep_alive, props);
        // Passing the will pointers makes the message carry willtopic_name and willtopic_name_msg
        // and leave out cleansession. The version is included.
        json m =
            connect_message(user, id, time_stamp, ip, &willtopic, &willmsg, cleansession, version);
        feed(m);
        // Stored only with persistence on (queue_record). The event time is the broker's current
        // time, while the engine's time_stamp goes to the feed and the dashboard.
        queue_record(events::WillEvent{id, user, willtopic, willmsg, willtopic_qos, willretain,
                                       events::current_broker_time(), cleansession, ip, keep_alive,
                                       version, props, will_props});
        // Sent only in cluster mode, on the links that match version 4 or 5. The " " suffix
        // changes only the debug log line.
        notify_peers("vavodedo/connect", m, version, " ");
        // Counted only with clustering off; the stamp is truncated to whole seconds there.
        dashboard_connect(id, ip, time_stamp);
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
    }
}

// Engine callback for a connect without a will, with the same ignored values as onconnect_will. It
// skips work nobody reads: the properties are rendered only when they are logged, persisted or
// carry a user property, and the message is built only for a listener or peers.
void onconnect(const char* username, std::size_t username_len, const std::uint8_t*, std::size_t,
               const char* clientid, std::size_t clientid_len, int cleansession, int keep_alive,
               double time_stamp, const char* ipaddr, std::size_t ipaddr_len, int, std::int64_t,
               std::int64_t, int version, const mqttbroker_properties* properties) {
    try {
        const std::string user = base::topic_text(view_of(username, username_len));
        const std::string id = base::topic_text(view_of(clientid, clientid_len));
        const std::string ip = text_of(ipaddr, ipaddr_len);
        // Inter-broker links take the same short path as in onconnect_will: they are logged and
        // granted full access, and nothing else happens.
        if (is_ibc_link(user, id)) {
            base::logger_p->info("CONNECT: Client:{} Version:{} from IP:{} connected.", id, version,
                                 ip);
            grant_ibc_access(id);
            return;
        }
        const base::globalvar::Settings& settings = base::globalvar::settings();
        const bool info = base::logger_p->should_log(spdlog::level::info);
        // With info logging and persistence both off, this is an empty string unless the
        // properties carry a user property.
        const std::string props =
            properties_text_if(info || settings.persistence_enabled, properties, id);
        if (info)
            base::logger_p->info(
                "CONNECT: Client:{} Version:{} from IP:{} connected with Username:{} "
                "Cleansession:{} Keepalive:{} Properties:{}",
                id, version, ip, user, cleansession, keep_alive, props);
        // The connect message is built only when a live-feed listener or the cluster can receive
        // it. feed and notify_peers each check again before sending.
        if (live::live_feed::listening() || settings.clustering_enabled) {
            json m =
                connect_message(user, id, time_stamp, ip, nullptr, nullptr, cleansession, version);
            feed(m);
            notify_peers("vavodedo/connect", m, version);
        }
        // Stored only with persistence on, and in that case props was always rendered above.
        queue_record(events::ConnectEvent{id, user, events::current_broker_time(), cleansession, ip,
                                          keep_alive, version, props});
        dashboard_connect(id, ip, time_stamp);
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
    }
}

namespace {

// The common part of the two custom-authentication connects.
void custom_connect(bool with_will, const char* username, std::size_t username_len,
                    const std::uint8_t* password, std::size_t password_len, const char* clientid,
                    std::size_t clientid_len, const char* willtopic_name,
                    std::size_t willtopic_name_len, const std::uint8_t* willmessage,
                    std::size_t willmessage_len, int willtopic_qos, int willretain,
                    int cleansession, int keep_alive, double time_stamp, const char* ipaddr,
                    std::size_t ipaddr_len, int Type, std::int64_t clientfd, std::int64_t fd_iset,
                    int version) {
    // Held connects do nothing unless authentication_type is 2. Under any other setting the
    // request is neither answered nor queued here.
    if (base::globalvar::settings().authentication_type != 2) return;
    try {
        events::AuthRequest req;
        // The username and client id go into the request as the engine gave them. Only the id used
        // for the checks below is passed through topic_text.
        req.username = text_of(username, username_len);
        req.password = bytes_of(password, password_len);
        req.clientid = text_of(clientid, clientid_len);
        req.ipaddr = text_of(ipaddr, ipaddr_len);
        const std::string id = base::topic_text(req.clientid);
        req.tag = events::auth_request_tag(with_will, Type);
        // Only the id is tested (is_ibc, not is_ibc_link) because the username is compared
        // together with the password below. An inter-broker link is answered here and never
        // reaches the auth queue.
        if (is_ibc(id)) {
            // A peer's link logs in with the inter-broker account, checked here: the extension
            // decides devices, and a held link without a verdict would only be refused by the
            // engine's hold time-out.
            req.clientfd = clientfd;
            req.fd_iset = fd_iset;
            req.Type = Type;
            req.cleansession = cleansession;
            req.keep_alive = keep_alive;
            req.time_stamp = time_stamp;
            // Accepted only when both the username and the password bytes equal the configured
            // inter-broker account exactly. Any other account is refused through answer_auth right
            // away.
            const bool accepted = req.username == base::globalvar::settings().ibc_username &&
                                  req.password == base::globalvar::settings().ibc_plain_password;
            // An accepted link is logged and given its access by onconnect, which follows.
            if (!accepted)
                base::logger_p->info(
                    "CONNECT: IBC Client:{} from IP:{} refused: not the inter-broker account", id,
                    req.ipaddr);
            // Without an installed answer_auth no verdict is given here, and the link is only
            // logged at debug.
            if (auto c = commands(); c.answer_auth)
                c.answer_auth(req, accepted);
            else
                base::logger_p->debug("IBC Client:{} not answered: no broker object", id);
            return;
        }
        // The will fields are filled only for the will variant. For custom_onconnect they keep the
        // defaults of the AuthRequest.
        if (with_will) {
            req.willtopic_name = base::utf8_or_literal(text_of(willtopic_name, willtopic_name_len));
            req.willmessage = base::payload_text(bytes_of(willmessage, willmessage_len));
            req.willtopic_qos = willtopic_qos;
            req.willretain = willretain;
        }
        req.cleansession = cleansession;
        req.time_stamp = time_stamp;
        req.Type = Type;
        req.clientfd = clientfd;
        req.keep_alive = keep_alive;
        req.fd_iset = fd_iset;

        // No connect notice to the peers yet: a device the extension refuses must not cut off
        // the real one at a peer. The engine's onconnect after an accepting verdict sends it.
        (void)version;
        // The request is moved into the auth queue and is not used here after the push.
        events::auth_queue().push(std::move(req));
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
    }
}

}  // namespace

// Held connect with a will: forwards every argument to custom_connect with with_will set.
void custom_onconnect_will(const char* username, std::size_t username_len,
                           const std::uint8_t* password, std::size_t password_len,
                           const char* clientid, std::size_t clientid_len,
                           const char* willtopic_name, std::size_t willtopic_name_len,
                           const std::uint8_t* willmessage, std::size_t willmessage_len,
                           int willtopic_qos, int willretain, int cleansession, int keep_alive,
                           double time_stamp, const char* ipaddr, std::size_t ipaddr_len, int Type,
                           std::int64_t clientfd, std::int64_t fd_iset, int version) {
    custom_connect(true, username, username_len, password, password_len, clientid, clientid_len,
                   willtopic_name, willtopic_name_len, willmessage, willmessage_len, willtopic_qos,
                   willretain, cleansession, keep_alive, time_stamp, ipaddr, ipaddr_len, Type,
                   clientfd, fd_iset, version);
}

// Held connect without a will: passes null will pointers and zero will values, which
// custom_connect never reads because with_will is false.
void custom_onconnect(const char* username, std::size_t username_len, const std::uint8_t* password,
                      std::size_t password_len, const char* clientid, std::size_t clientid_len,
                      int cleansession, int keep_alive, double time_stamp, const char* ipaddr,
                      std::size_t ipaddr_len, int Type, std::int64_t clientfd, std::int64_t fd_iset,
                      int version) {
    custom_connect(false, username, username_len, password, password_len, clientid, clientid_len,
                   nullptr, 0, nullptr, 0, 0, 0, cleansession, keep_alive, time_stamp, ipaddr,
                   ipaddr_len, Type, clientfd, fd_iset, version);
}

// Engine callback for a disconnect. An inter-broker link is only logged and reported as a closed
// peer link. Any other client is recorded, counted, logged by version and mode, sent to the live
// feed and, in cluster mode, announced to peers.
void ondisconnect(const char* username, std::size_t username_len, const char* clientid,
                  std::size_t clientid_len, int mode, int cleansession, int, double time_stamp,
                  const char* ipaddr, std::size_t ipaddr_len, std::int64_t, int version,
                  const mqttbroker_properties* properties) {
    try {
        const std::string user = base::topic_text(view_of(username, username_len));
        const std::string id = base::topic_text(view_of(clientid, clientid_len));
        const std::string ip = text_of(ipaddr, ipaddr_len);
        if (is_ibc_link(user, id)) {
            base::logger_p->info("DISCONNECT: IBC Client:{} Version:{} from IP:{} disconnected.",
                                 id, version, ip);
            // The close is reported only if on_peer_link_closed is installed.
            if (auto c = commands(); c.on_peer_link_closed) c.on_peer_link_closed(id);
            return;
        }
        const base::globalvar::Settings& settings = base::globalvar::settings();
        // The properties are rendered when they are persisted, when a version 5 disconnect will
        // log them at info, or when they carry a user property. For example, a version 4
        // disconnect with persistence off gets an empty text.
        const std::string props = properties_text_if(
            settings.persistence_enabled ||
                (version == 5 && base::logger_p->should_log(spdlog::level::info)),
            properties, id);
        queue_record(events::DisconnEvent{id, user, mode, events::current_broker_time(),
                                          cleansession, version, props});
        // Every connect was counted, logged and shown, so every disconnect is: an MQTT 5
        // clean-start client too.
        if (!base::globalvar::settings().clustering_enabled)
            live::dashboard_cache::counters().on_disconnect(id, ip, whole_seconds(time_stamp));
        // Version 5 modes 0 and 3 are logged at debug only, as a DISCONNECT the broker sent. Other
        // version 5 modes log the properties at info, which matches the render condition above.
        if (version == 5 && (mode == 0 || mode == 3))
            base::logger_p->debug("DISCONNECT: Broker sent DISCONNECT to Client:{} Version:{}", id,
                                  version);
        else if (version == 5)
            base::logger_p->info("DISCONNECT: Client:{} Version:{} disconnected with Properties:{}",
                                 id, version, props);
        else
            base::logger_p->info("DISCONNECT: Client:{} Version:{} disconnected", id, version);
        // Stops when neither a live-feed listener nor the cluster could receive the message.
        if (!live::live_feed::listening() && !settings.clustering_enabled) return;
        json m = disconnect_message(user, id, mode, time_stamp, ip, cleansession, version);
        feed(m);
        if (settings.clustering_enabled) {
            // Peers get a copy without the ipaddr member, while the live feed got the full
            // message.
            json notice = m;
            notice.erase("ipaddr");
            notify_peers("vavodedo/disconnect", notice, version);
        }
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
    }
}

}  // namespace bridge

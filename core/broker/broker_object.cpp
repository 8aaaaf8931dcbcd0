#include "broker/broker_object.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <ctime>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "../engine/systopics/systopics.h"
#include "bridge/callbacks.h"
#include "cluster/cluster_links.h"
#include "base/bytes_literal.h"
#include "base/clock.h"
#include "events/event_records.h"
#include "exthost/extension_host.h"
#include "base/logging.h"
#include "base/process_threads.h"
#include "bridge/mqtt5_props.h"

namespace bridge {
namespace {

using ordered_json = nlohmann::ordered_json;

std::atomic<MQTTbroker*> g_current{nullptr};
std::atomic<MQTTbroker*> g_registered{nullptr};


void engine_get_broker_id(const char* broker_id, size_t broker_id_len) {
    MQTTbroker* broker = g_current.load();
    if (broker == nullptr) return;
    broker->Get_Broker_Id(std::string(broker_id ? broker_id : "", broker_id ? broker_id_len : 0));
}

// An entry point of the table, or a failure when the engine does not have it.
template <class Fn>
Fn need(Fn fn) {
    if (fn == nullptr) throw std::runtime_error("the MQTT engine is not loaded");
    return fn;
}

const uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// A whole number of a properties member: an integer, or a text of decimal digits.
std::int64_t whole_number(const ordered_json& v) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (d == static_cast<double>(static_cast<std::int64_t>(d))) return static_cast<std::int64_t>(d);
    }
    if (v.is_string()) {
        const std::string s = v.get<std::string>();
        std::size_t used = 0;
        try {
            const long long n = std::stoll(s, &used);
            if (used == s.size()) return n;
        } catch (const std::exception&) {
        }
    }
    throw std::invalid_argument(fmt::format("invalid literal for int() with base 10: {}", v.dump()));
}

template <class T>
T bounded(std::int64_t n, const char* name) {
    if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<T>::max())
        throw std::out_of_range(fmt::format("{} out of range: {}", name, n));
    return static_cast<T>(n);
}

std::string text_member(const ordered_json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

ordered_json clients_json(const ClientsArg& clients) {
    if (auto* list = std::get_if<std::vector<std::string>>(&clients)) return *list;
    if (auto* text = std::get_if<std::string>(&clients)) return *text;
    return nullptr;
}

std::string local_time_text(std::chrono::system_clock::time_point t) {
    const std::tm tm = lumora::local_tm(t);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

}  // namespace

// The engine's own list of the $SYS topics it publishes: one list for both sides.
const std::vector<std::string> lst_systopics(engine::systopics::topic_names.begin(),
                                             engine::systopics::topic_names.end());

// ---- pure helpers ----------------------------------------------------------------------

std::string prepare_payload(std::string_view message) { return payload_bytes(message); }

PublishProperties parse_publish_properties(const std::optional<std::string>& properties,
                                           std::string* error) {
    PublishProperties out;
    if (!properties || properties->empty()) return out;
    try {
        const ordered_json j = ordered_json::parse(*properties);
        if (!j.is_object()) throw std::invalid_argument("properties are not a JSON object: " + *properties);
        PublishProperties p;
        auto number = [&](const char* name) -> std::optional<std::int64_t> {
            auto it = j.find(name);
            if (it == j.end() || it->is_null()) return std::nullopt;
            return whole_number(*it);
        };
        auto text = [&](const char* name, std::string& into) {
            auto it = j.find(name);
            if (it == j.end() || it->is_null()) return;
            std::string t = text_member(*it);
            if (!t.empty()) into = std::move(t);
        };
        if (auto n = number("subscription_identifier"))
            p.subscription_identifier = bounded<std::uint32_t>(*n, "subscription_identifier");
        if (auto n = number("payload_format_indicator"))
            p.payload_format_indicator = bounded<std::uint8_t>(*n, "payload_format_indicator");
        if (auto n = number("topic_alias")) p.topic_alias = bounded<std::uint16_t>(*n, "topic_alias");
        if (auto n = number("message_expiry_interval"))
            p.message_expiry_interval = bounded<std::uint32_t>(*n, "message_expiry_interval");
        if (auto it = j.find("user_property"); it != j.end())
            p.user_property = user_property_bytes(*it);
        text("correlation_data", p.correlation_data);
        text("content_type", p.content_type);
        text("response_topic", p.response_topic);
        out = std::move(p);
    } catch (const std::exception& e) {
        if (error) *error = e.what();
    }
    return out;
}

int first_reset_hour(int local_hour, int interval_hours) {
    if (interval_hours < 1)
        throw std::invalid_argument(fmt::format("publish interval of {} hour(s) is below 1", interval_hours));
    return ((local_hour / interval_hours) + 1) * interval_hours % 24;
}

std::optional<std::vector<std::string>> parse_client_patterns(std::string_view text,
                                                              std::string* error) {
    try {
        const ordered_json j = ordered_json::parse(text);
        if (!j.is_array()) throw std::invalid_argument("client id list is not a JSON array: " + std::string(text));
        std::vector<std::string> out;
        for (const auto& item : j) {
            if (!item.is_string())
                throw std::invalid_argument("client id list holds a non-text item: " + item.dump());
            out.push_back(item.get<std::string>());
        }
        return out;
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return std::nullopt;
    }
}

AclAction acl_action(std::string_view action) {
    std::string lower(action);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (std::string_view("update").find(lower) != std::string_view::npos) return AclAction::update;
    if (std::string_view("delete").find(lower) != std::string_view::npos) return AclAction::remove;
    return AclAction::none;
}

const char* ack_name(int acktype) {
    switch (acktype) {
    case 4: return "PUBACK";
    case 5: return "PUBREC";
    case 6: return "PUBREL";
    case 7: return "PUBCOMP";
    default: throw std::invalid_argument(fmt::format("unknown acknowledgement type {}", acktype));
    }
}

// ---- collaborators ---------------------------------------------------------------------

EngineCallbacks bridge_callbacks() {
    EngineCallbacks cb;
    cb.onconnect_will = onconnect_will;
    cb.onconnect = onconnect;
    cb.custom_onconnect_will = custom_onconnect_will;
    cb.custom_onconnect = custom_onconnect;
    cb.ondisconnect = ondisconnect;
    cb.on_recv_publish = on_recv_publish;
    cb.on_send_publish = on_send_publish;
    cb.on_ack = on_ack;
    cb.onsubscribe = onsubscribe;
    cb.onunsub = onunsub;
    cb.demo_error = demo_error;
    cb.logging_module = logging_module;
    cb.on_will_publish = on_will_publish;
    return cb;
}

void install_bridge_commands(MQTTbroker& broker) {
    BridgeCommands commands;
    commands.updateACL = [&broker](int isClientid, const std::string& acl_type,
                                   const std::string& action, int publish_access,
                                   const std::string& publish_topics, int subscribe_access,
                                   const std::string& subscribe_topics, bool propagate) {
        return broker.updateACL(isClientid, acl_type, action, publish_access, publish_topics,
                                subscribe_access, subscribe_topics, propagate);
    };
    commands.distributed_publish = [&broker](const std::string& username,
                                             const std::string& clientid,
                                             const std::string& topic, const std::string& message,
                                             int qos, int retain, int packetid, int dup,
                                             double time_stamp) {
        broker.distributed_publish(username, clientid, topic, message, qos, retain, packetid, dup,
                                   time_stamp);
    };
    commands.publish_to_cluster_v4 = [](const std::string& topic, const std::string& message,
                                        int retain) {
        cluster::cluster_link()->publish_to_cluster_v4(topic, message, retain);
    };
    commands.publish_to_cluster_v5 = [](const std::string& topic, const std::string& message,
                                        int retain, const std::optional<std::string>& properties) {
        cluster::cluster_link()->publish_to_cluster_v5(topic, message, retain, properties);
    };
    commands.answer_auth = [](const AuthRequest& request, bool accepted) {
        send_auth_verdict(request, accepted, engine_api());
    };
    set_bridge_commands(std::move(commands));
}

// ---- the broker object -----------------------------------------------------------------

MQTTbroker::MQTTbroker(BrokerConfig config, const EngineApi* api, bool hand_publish_to_extensions)
    : custom_hooks_queue(hook_queue()),
      auth_queue(::bridge::auth_queue()),
      cfg_(std::move(config)),
      api_(api) {
    log_level_ = log_level_number(logger_c->level());
    callbacks_ = bridge_callbacks();
    g_current = this;
    if (hand_publish_to_extensions) {
        try {
            exthost::set_mqtt_publish_hook([this](const exthost::PublishRequest& r) {
                return private_publish(r.username, r.clientid, r.topic_name, r.message, r.qos,
                                       r.retain, r.packetid, r.dup, r.properties);
            });
        } catch (const std::exception& e) {
            LOGP_ERROR("{}", e.what());
        }
    }
}

MQTTbroker::~MQTTbroker() {
    MQTTbroker* self = this;
    g_current.compare_exchange_strong(self, nullptr);
    self = this;
    g_registered.compare_exchange_strong(self, nullptr);
}

const EngineApi& MQTTbroker::api() const { return api_ ? *api_ : engine_api(); }

int MQTTbroker::authentication_mode() const {
    const int m = cfg_.authentication_type;
    return (m == auth_default || m == auth_custom) ? m : auth_disabled;
}

int MQTTbroker::connect() {
    // 1. Start the engine. It calls Get_Broker_Id before it returns.
    try {
        const EngineApi& e = api();
        g_current = this;
        // The engine serves TLS exactly when it is given a certificate and a key.
        const std::string none;
        const std::string& cert = cfg_.tls_enabled ? cfg_.Certificate : none;
        const std::string& key = cfg_.tls_enabled ? cfg_.Key : none;
        const std::string& ca = cfg_.tls_enabled ? cfg_.CertAuth : none;
        // Before the start, so that no will is published unreported. A table without the entry
        // point (a test's) leaves wills unreported.
        if (e.set_will_publish_callback) e.set_will_publish_callback(callbacks_.on_will_publish);
        // Who keeps the messages of offline persistent sessions: the database
        // (persistence on) or, without one, the engine itself.
        if (e.set_persistence_enabled) e.set_persistence_enabled(cfg_.persistence_enabled ? 1 : 0);
        listener_ = need(e.start_broker)(
            cfg_.portno, cfg_.wsport, cfg_.authentication_type,
            cfg_.custom_authentication_handle_path.c_str(), cfg_.multi_tenancy,
            cfg_.clientid_prefix.c_str(), cfg_.clear_session_support, callbacks_.onconnect_will,
            callbacks_.onconnect, callbacks_.custom_onconnect_will, callbacks_.custom_onconnect,
            callbacks_.ondisconnect, callbacks_.on_recv_publish, callbacks_.on_send_publish,
            callbacks_.on_ack, callbacks_.onsubscribe, callbacks_.onunsub, engine_get_broker_id,
            callbacks_.demo_error, cfg_.systopic_enabled ? 1 : 0, cfg_.systopic_timer,
            callbacks_.logging_module, log_level_,
            static_cast<uint32_t>(cfg_.session_expiry_interval), cfg_.server_receive_maximum,
            cfg_.maximum_qos, static_cast<uint32_t>(cfg_.server_maximum_packet_size),
            cfg_.server_topic_alias_maximum, cfg_.server_keep_alive, cfg_.retain_available,
            cfg_.wildcard_subscription_available, cfg_.subscription_identifiers_available,
            cfg_.shared_subscription_available, cert.c_str(), key.c_str(), ca.c_str(),
            cfg_.topic_acl_enabled ? 1 : 0, cfg_.sparkplug_aware ? 1 : 0, cfg_.publish_interval,
            cfg_.publish_limit, cfg_.data_interval, cfg_.data_limit,
            cfg_.is_password_hashed ? 1 : 0);
    } catch (const std::exception& e) {
        LOGP_ERROR("{}:{}", e.what(), __LINE__);
        return -3;
    }

    // 2. The custom_scheduler jobs. Its failure is logged and does not keep the credentials
    // and the data-rate limit from the engine.
    try {
        auto schedules = exthost::get_custom_schedules();
        if (!schedules.ok()) throw std::runtime_error(schedules.error());
        if (schedules->enabled) {
            for (const auto& job : schedules->jobs) {
                exthost::add_to_scheduler(lumora::job_scheduler(), job);
                logger_p->info("Added Custom Schedule Job: {}", job.description);
            }
        }
    } catch (const std::exception& e) {
        LOGP_ERROR("{}:{}", e.what(), __LINE__);
    }

    // 3. Every loaded credential into the engine. The peers load the same rows themselves.
    try {
        for (const Credential& c : credentials())
            add_dbcredential(c.username, c.password, c.clients, 1, false);
    } catch (const std::exception& e) {
        LOGP_ERROR("{}:{}", e.what(), __LINE__);
    }

    // 4. The data-rate limit of the one customer.
    try {
        updateLimiters(data_limit_customer_key, cfg_.data_interval, cfg_.data_limit, 0);
    } catch (const std::exception& e) {
        LOGP_ERROR("{}:{}", e.what(), __LINE__);
    }
    return listener_.status;
}

void MQTTbroker::Get_Broker_Id(std::string Broker_Id) {
    Broker_Id_ = std::move(Broker_Id);
    try {
        if (startup_load_) startup_load_(*this);
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
    }
}

void MQTTbroker::append_credential(Credential credential) {
    std::lock_guard lock(credentials_mutex_);
    credentials_list_.push_back(std::move(credential));
}

std::vector<Credential> MQTTbroker::credentials() const {
    std::lock_guard lock(credentials_mutex_);
    return credentials_list_;
}

std::string MQTTbroker::credentials_log_text() const {
    ordered_json out = ordered_json::array();
    for (const Credential& c : credentials()) out.push_back({c.username, clients_json(c.clients)});
    return out.dump();
}

std::optional<int> MQTTbroker::private_publish(const std::string& username,
                                               const std::string& clientid,
                                               const std::string& topic_name,
                                               const std::string& message, int qos, int retain,
                                               int packetid, int dup,
                                               const std::optional<std::string>& properties) {
    try {
        const std::string payload = prepare_payload(message);
        std::string error;
        const PublishProperties p = parse_publish_properties(properties, &error);
        if (!error.empty()) LOGP_ERROR("{}", error);
        logger_p->info("Retry PUBLISH pktid:{} to clientid:{} topic:{} QoS:{} message:{}", packetid,
                       clientid, topic_name, qos, bytes_literal(payload));
        const EngineApi& e = api();
        return need(e.private_publish)(
            username.data(), username.size(), clientid.data(), clientid.size(), topic_name.data(),
            topic_name.size(), bytes_of(payload), payload.size(), qos, retain, packetid, dup,
            callbacks_.on_send_publish, p.subscription_identifier, p.payload_format_indicator,
            p.topic_alias, p.message_expiry_interval, bytes_of(p.user_property),
            p.user_property.size(), bytes_of(p.correlation_data), p.correlation_data.size(),
            p.content_type.data(), p.content_type.size(), p.response_topic.data(),
            p.response_topic.size());
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
        return std::nullopt;
    }
}

std::optional<int> MQTTbroker::private_publish_HttpHandler_call(
    const std::string& username, const std::string& clientid, const std::string& topic_name,
    const std::string& message, int qos, int retain, int packetid, int dup) {
    try {
        const std::string payload = prepare_payload(message);
        logger_p->info("Sending PUBLISH from UI to clientid:{} topic:{} message:{}", clientid,
                       topic_name, message);
        const EngineApi& e = api();
        const int r = need(e.private_publish)(
            username.data(), username.size(), clientid.data(), clientid.size(), topic_name.data(),
            topic_name.size(), bytes_of(payload), payload.size(), qos, retain, packetid, dup,
            callbacks_.on_send_publish, 0, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
        if (cfg_.clustering_enabled && !clientid.starts_with(ibc_client_prefix)) {
            auto link = cluster::cluster_link();
            link->publish_to_cluster_v4(topic_name, payload, retain);
            link->publish_to_cluster_v5(topic_name, payload, retain, std::nullopt);
            logger_p->debug("Sent to IBC Server:{}", message);
            return 1;
        }
        return r;
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
        return std::nullopt;
    }
}

std::optional<int> MQTTbroker::distributed_publish(const std::string& username,
                                                   const std::optional<std::string>& clientid,
                                                   const std::string& topic_name,
                                                   const std::string& message, int qos,
                                                   int retain, int packetid, int dup,
                                                   double time_stamp) {
    try {
        const std::string payload = prepare_payload(message);
        if (!clientid) throw std::invalid_argument("distributed_publish without a client id");
        const EngineApi& e = api();
        return need(e.distributed_publish)(username.data(), username.size(), clientid->data(),
                                     clientid->size(), topic_name.data(), topic_name.size(),
                                     bytes_of(payload), payload.size(), qos, retain, packetid,
                                     dup, time_stamp, callbacks_.on_send_publish);
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
        return std::nullopt;
    }
}

std::optional<int> MQTTbroker::distributed_publish_HttpHandler_call(
    const std::string& username, const std::optional<std::string>& clientid,
    const std::string& topic_name, const std::string& message, int qos, int retain,
    int packetid, int dup, double time_stamp) {
    try {
        logger_p->debug("distributed_publish_HttpHandler_call {},{},{},{},{},{},{},{}", username,
                        clientid.value_or("None"), topic_name, message, qos, retain, packetid, dup);
        if (cfg_.persistence_enabled) {
            ReceivedEvent rec;
            rec.clientid = "sendall_api";
            rec.username = username;
            rec.topic = topic_name;
            rec.message = message;
            rec.qos = qos;
            rec.retain = retain;
            rec.packetid = packetid;
            rec.broker_time = current_broker_time();
            rec.status = 0;
            event_queue().push(std::move(rec));
        }
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
        return std::nullopt;
    }
    return distributed_publish(username, clientid, topic_name, message, qos, retain, packetid, dup,
                               time_stamp);
}

std::optional<int> MQTTbroker::private_ack(const std::string& username,
                                           const std::string& clientid, int pktid, int acktype) {
    try {
        logger_p->info("Sending Retry {} pktid:{} to clientid:{}", ack_name(acktype), pktid, clientid);
        const EngineApi& e = api();
        return need(e.private_ack)(username.data(), username.size(), clientid.data(), clientid.size(),
                             pktid, acktype, callbacks_.on_ack);
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
        return std::nullopt;
    }
}

std::optional<int> MQTTbroker::disconnect_fromui_HttpHandler_call(const std::string& username,
                                                                  const std::string& clientid,
                                                                  int reason_code, bool propagate) {
    try {
        logger_p->info("Disconnecting from UI Clientid:{}", clientid);
        if (reason_code < 0) reason_code = 0;
        const EngineApi& e = api();
        const int r = need(e.disconnect_fromui)(username.data(), username.size(), clientid.data(),
                                          clientid.size(), reason_code, callbacks_.ondisconnect);
        if (cfg_.clustering_enabled && propagate) {
            ordered_json notice;
            notice["username"] = username;
            notice["clientid"] = clientid;
            notice["reason_code"] = reason_code;
            send_notice(true, "vavodedo/server_disconnect_mqtt5_client", notice.dump());
        }
        return r;
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
        return std::nullopt;
    }
}

std::vector<std::pair<std::string, std::int64_t>> MQTTbroker::get_broker_properties_HttpHandler_call(
    const std::string&) {
    std::vector<std::pair<std::string, std::int64_t>> record;
    try {
        const mqttbroker_server_properties p = need(api().get_broker_properties)();
        record = {{"session_expiry_interval", p.session_expiry_interval},
                  {"receive_maximum", p.receive_maximum},
                  {"maximum_qos", p.maximum_qos},
                  {"maximum_packet_size", p.maximum_packet_size},
                  {"topic_alias_maximum", p.topic_alias_maximum},
                  {"server_keep_alive", p.server_keep_alive},
                  {"retain_available", p.retain_available},
                  {"wildcard_subscription_available", p.wildcard_subscription_available},
                  {"subscription_identifiers_available", p.subscription_identifiers_available},
                  {"shared_subscription_available", p.shared_subscription_available}};
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
    }
    ordered_json shown = ordered_json::object();
    for (const auto& [k, v] : record) shown[k] = v;
    logger_p->info("MQTT5 Broker with properties:{}", shown.dump());
    return record;
}

std::vector<std::string> MQTTbroker::client_patterns(const ClientsArg& clients, int addordel) const {
    std::vector<std::string> patterns{"*"};
    if (addordel != 1) return patterns;
    if (auto* list = std::get_if<std::vector<std::string>>(&clients)) return *list;
    if (auto* text = std::get_if<std::string>(&clients)) {
        std::string error;
        if (auto parsed = parse_client_patterns(*text, &error)) return *parsed;
        LOGP_ERROR("{}", error);
    }
    return patterns;
}

std::vector<std::string> MQTTbroker::engine_patterns(const std::string& username,
                                                     const ClientsArg& clients,
                                                     int addordel) const {
    std::vector<std::string> patterns = client_patterns(clients, addordel);
    // The inter-broker account is the peers' link login, never a device's: with clustering off
    // no link can come, so the engine does not get it at all (a client with it is refused); in
    // cluster mode it is good only for the link client ids, whatever its stored patterns say.
    if (addordel == 1 && !cfg_.ibc_username.empty() && username == cfg_.ibc_username) {
        patterns.clear();
        if (cfg_.clustering_enabled) patterns.push_back(std::string(ibc_client_prefix) + "*");
    }
    return patterns;
}

void MQTTbroker::add_dbcredential(const std::string& username, const std::string& password,
                                  const ClientsArg& clients, int addordel, bool propagate) {
    try {
        if (authentication_mode() != auth_default) return;
        const std::vector<std::string> patterns = engine_patterns(username, clients, addordel);
        {
            std::lock_guard lock(credentials_mutex_);
            if (addordel == 1) {
                Credential entry{username, password, clients};
                if (std::find(credentials_list_.begin(), credentials_list_.end(), entry) ==
                    credentials_list_.end())
                    credentials_list_.push_back(std::move(entry));
            } else {
                std::erase_if(credentials_list_,
                              [&](const Credential& c) { return c.username == username; });
            }
        }
        const EngineApi& e = api();
        for (const std::string& pattern : patterns)
            need(e.add_dbcredential)(username.data(), username.size(), password.data(), password.size(),
                               pattern.data(), pattern.size(), addordel);
        if (cfg_.clustering_enabled && propagate) {
            ordered_json notice;
            notice["username"] = username;
            notice["password"] = password;
            notice["clients"] = clients_json(clients);
            notice["addordel"] = addordel;
            send_notice(false, "vavodedo/credential", notice.dump());
            logger_p->debug("Sent to IBC Server:{}",
                            ordered_json::array({username, clients_json(clients)}).dump());
        }
        logger_p->debug("Credentials:{}", credentials_log_text());
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
    }
}

void MQTTbroker::update_dbcredential(const std::string& username, const std::string& password,
                                     const ClientsArg& clients) {
    try {
        if (authentication_mode() == auth_default) {
            std::string stored = password;
            {
                std::lock_guard lock(credentials_mutex_);
                auto it = std::find_if(credentials_list_.begin(), credentials_list_.end(),
                                       [&](const Credential& c) { return c.username == username; });
                if (it != credentials_list_.end()) stored = it->password;
            }
            add_dbcredential(username, stored, std::string(), 0);
            add_dbcredential(username, stored, clients, 1);
        }
        logger_p->debug("Credentials:{}", credentials_log_text());
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
    }
}

bool MQTTbroker::updateACL(int isClientid, const std::string& acl_type, const std::string& action,
                           int publish_access, const std::string& publish_topics,
                           int subscribe_access, const std::string& subscribe_topics,
                           bool propagate) {
    try {
        logger_p->debug("updateACL:{} {} {} {} {} {} {}", isClientid, acl_type, action,
                        publish_access, publish_topics, subscribe_access, subscribe_topics);
        int r = 0;
        const AclAction what = acl_action(action);
        if (what != AclAction::none) {
            const EngineApi& e = api();
            if (what == AclAction::update)
                r = need(e.update_acl)(1, isClientid, acl_type.size(), acl_type.data(), publish_access,
                                 publish_topics.size(), publish_topics.data(), subscribe_access,
                                 subscribe_topics.size(), subscribe_topics.data());
            else
                r = need(e.update_acl)(0, isClientid, acl_type.size(), acl_type.data(), 0, 0, "", 0, 0, "");
        }
        if (cfg_.clustering_enabled && propagate &&
            acl_type.find(ibc_client_prefix) == std::string::npos) {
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
        return r == 1;
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
        return false;
    }
}

void MQTTbroker::updateLimiters(const std::string& customer_name, int data_interval,
                                std::int64_t data_limit, int is_delete) {
    try {
        logger_p->debug("{} {} {} {}", customer_name, data_interval, data_limit, is_delete);
        const std::string key = customer_name.substr(0, 10);
        need(api().update_customer_limits)(key.size(), key.data(), data_interval, data_limit, is_delete);
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
    }
}

void MQTTbroker::send_notice(bool v5, const std::string& topic, const std::string& payload) {
    auto link = cluster::cluster_link();
    if (v5)
        link->publish_to_cluster_v5(topic, payload, 0, std::nullopt);
    else
        link->publish_to_cluster_v4(topic, payload, 0);
}

// ---- publish-count reset ---------------------------------------------------------------

void MQTTbroker::reset_publish_count() {
    logger_p->info(
        "Resetting Publish Count of all devices. Each device can publish {} messages for the next "
        "{} hour(s)",
        cfg_.publish_limit, cfg_.publish_interval);
    need(api().reset_publish_count)();
}

void MQTTbroker::schedule_publish_count_reset(lumora::JobScheduler& scheduler, int local_hour_now) {
    const int n = cfg_.publish_interval;
    const int hour = first_reset_hour(local_hour_now, n);
    auto first_id = std::make_shared<std::atomic<lumora::JobScheduler::JobId>>(0);
    *first_id = scheduler.daily_at(
        fmt::format("{:02d}:00", hour),
        [this, &scheduler, first_id, n] {
            // Runs once: it gives way to the every-N-hours job.
            scheduler.cancel(first_id->load());
            reset_publish_count();
            scheduler.every_hours(n, [this] { reset_publish_count(); }, "publish_count_reset");
        },
        "publish_count_reset");
}

void MQTTbroker::update_start_hour_for_publish_limit_interval() {
    lumora::JobScheduler& scheduler = lumora::job_scheduler();
    try {
        schedule_publish_count_reset(scheduler, lumora::local_tm(lumora::clock_now()).tm_hour);
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
    }
    for (;;) {
        try {
            const auto next = scheduler.next_run();
            logger_p->debug("Publish count will be reset at: {}",
                            next ? local_time_text(*next) : std::string("None"));
            scheduler.run_pending();
        } catch (const std::exception& e) {
            LOGP_ERROR("{}", e.what());
        }
        std::this_thread::sleep_for(std::chrono::seconds(60));
    }
}

// ---- extension threads -----------------------------------------------------------------

bool MQTTbroker::enable_remote() {
    try {
        if (authentication_mode() != auth_custom) return false;
        const EngineApi* e = &api();
        lumora::process_threads().start(
            "remoteauth", [this, e] { remoteauth(auth_queue, cfg_.custom_authentication_handle_path, e); });
        return true;
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
        return false;
    }
}

std::optional<bool> MQTTbroker::enable_datastore() {
    try {
        if (!cfg_.custom_hooks.DATA_INTEGRATION) return false;
        lumora::process_threads().start("data_consumer", [this] { data_consumer(custom_hooks_queue); });
        return true;
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
        return std::nullopt;
    }
}

// ---- module state ----------------------------------------------------------------------

std::vector<std::string> delivery_loops(std::optional<datastore::Kind> kind) {
    if (!kind) return {};
    switch (*kind) {
    case datastore::Kind::sqlite:
        return {"send_stored_session_messages_sqlite", "tracking_sent_messages_sqlite",
                "tracking_received_messages_sqlite"};
    case datastore::Kind::mssql:
        return {"send_stored_session_messages_mssql", "tracking_sent_messages_mssql",
                "tracking_received_messages_mssql"};
    case datastore::Kind::mysql:
        return {"send_stored_session_messages_mysql", "tracking_sent_messages",
                "tracking_received_messages"};
    case datastore::Kind::postgres:
        return {"send_stored_session_messages_psql", "tracking_sent_messages_psql",
                "tracking_received_messages_psql"};
    }
    return {};
}

void setpersistence(bool status, std::optional<datastore::Kind> kind) {
    if (!status) return;
    for (const auto& name : delivery_loops(kind))
        logger_p->info("{} is not part of this build; not started", name);
}

void setbrokerobject(MQTTbroker* broker) { g_registered = broker; }
MQTTbroker* mqtt_broker() { return g_registered.load(); }
MQTTbroker* current_broker() { return g_current.load(); }

}  // namespace bridge

// The broker object itself: construction, the engine start with every setting and callback,
// the start-up load it runs from Get_Broker_Id, and the process's registered and current
// object. Its commands live beside it by concern (message_commands.cpp, access_commands.cpp,
// publish_count_reset.cpp, extension_threads.cpp).

#include "broker/broker_object.h"

#include <atomic>
#include <stdexcept>

#include "base/logging.h"
#include "bridge/callbacks.h"
#include "broker/broker_internal.h"
#include "engine/include/mqttbroker_systopics.hpp"
#include "exthost/extension_host.h"

namespace broker {
namespace {

std::atomic<MQTTbroker*> g_current{nullptr};
std::atomic<MQTTbroker*> g_registered{nullptr};

void engine_get_broker_id(const char* broker_id, size_t broker_id_len) {
    MQTTbroker* broker = g_current.load();
    if (broker == nullptr) return;
    broker->Get_Broker_Id(std::string(broker_id ? broker_id : "", broker_id ? broker_id_len : 0));
}

}  // namespace

// The engine's own list of the $SYS topics it publishes: one list for both sides.
const std::vector<std::string> lst_systopics(mqttbroker::systopic_names.begin(),
                                             mqttbroker::systopic_names.end());

// ---- the broker object -----------------------------------------------------------------

MQTTbroker::MQTTbroker(BrokerConfig config, const EngineApi* api, bool hand_publish_to_extensions)
    : custom_hooks_queue(events::hook_queue()),
      auth_queue(::events::auth_queue()),
      cfg_(std::move(config)),
      api_(api) {
    log_level_ = base::log_level_number(base::logger_c->level());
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

const EngineApi& MQTTbroker::api() const {
    return api_ ? *api_ : engine_api();
}

int MQTTbroker::authentication_mode() const {
    const int m = cfg_.authentication_type;
    return (m == commands::auth_default || m == commands::auth_custom) ? m
                                                                       : commands::auth_disabled;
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
        // With persistence on, a persistent session that connects again gets its stored
        // messages before its new traffic: the engine holds the new traffic until the
        // stored-message delivery has handed the stored ones over (stored_messages_sent), at
        // most stored_delivery_wait.
        if (e.set_stored_delivery_wait)
            e.set_stored_delivery_wait(
                cfg_.persistence_enabled ? static_cast<int>(stored_delivery_wait.count()) : 0);
        // In cluster mode the links' control topics (vavodedo/...) are kept from the clients:
        // never delivered or retained, no subscription to them.
        if (e.set_control_namespace) {
            const std::string ns = cfg_.clustering_enabled ? bridge::ibc_client_prefix : "";
            e.set_control_namespace(ns.data(), ns.size());
        }
        // In cluster mode the engine checks the peers' link login itself, in every device
        // authentication mode: the inter-broker account with its password, and only with the
        // links' client ids (which no one else may use). Off with clustering off.
        if (e.set_inter_broker_account) {
            const bool on = cfg_.clustering_enabled && !cfg_.ibc_username.empty();
            const std::string none;
            const std::string& user = on ? cfg_.ibc_username : none;
            const std::string& password = on ? cfg_.ibc_plain_password : none;
            const std::string prefix = on ? bridge::ibc_client_prefix : "";
            e.set_inter_broker_account(user.data(), user.size(), password.data(), password.size(),
                                       prefix.data(), prefix.size());
        }
        // The listeners' address (LISTEN_ADDRESS; empty: every interface). The settings hold
        // an address literal only; a table without the entry point (a test's) binds every
        // interface.
        if (e.set_listen_address &&
            !e.set_listen_address(cfg_.listen_address.data(), cfg_.listen_address.size()))
            LOGP_ERROR("Not a listen address: {}", cfg_.listen_address);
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

    // 2. The custom_scheduler jobs (the rule engine adds them). Its failure is logged and does
    // not keep the credentials and the data-rate limit from the engine.
    try {
        if (custom_schedule_jobs_) custom_schedule_jobs_();
    } catch (const std::exception& e) {
        LOGP_ERROR("{}:{}", e.what(), __LINE__);
    }

    // 3 and 4: done by Get_Broker_Id, before the engine accepts a client; here only for an
    // engine that did not call it.
    if (!credentials_pushed_) push_credentials_and_limit();
    return listener_.status;
}

void MQTTbroker::push_credentials_and_limit() {
    credentials_pushed_ = true;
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
}

std::size_t MQTTbroker::restore_sessions(const std::vector<mqttbroker_stored_session>& sessions) {
    const EngineApi& e = api();
    return e.restore_sessions && !sessions.empty()
               ? e.restore_sessions(sessions.data(), sessions.size())
               : 0;
}

std::size_t MQTTbroker::restore_retained(const std::vector<mqttbroker_stored_retained>& messages) {
    const EngineApi& e = api();
    return e.restore_retained && !messages.empty()
               ? e.restore_retained(messages.data(), messages.size())
               : 0;
}

void MQTTbroker::Get_Broker_Id(std::string Broker_Id) {
    Broker_Id_ = std::move(Broker_Id);
    try {
        if (startup_load_) startup_load_(*this);
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
    }
    // The engine accepts clients once this returns: the credentials and the limit go in first,
    // so that no client that connects at the start (a fleet reconnecting after a restart waits
    // in the listener's backlog while the load runs) is refused for want of them.
    push_credentials_and_limit();
}

// ---- module state ----------------------------------------------------------------------

void setbrokerobject(MQTTbroker* broker) {
    g_registered = broker;
}
MQTTbroker* mqtt_broker() {
    return g_registered.load();
}
MQTTbroker* current_broker() {
    return g_current.load();
}

}  // namespace broker

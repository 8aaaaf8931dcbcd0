// The broker object's access commands: device credentials, topic access rules and the
// data-rate limit, each handed to the engine (and, in cluster mode, noticed to the peers);
// the list of loaded credentials.

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/logging.h"
#include "bridge/callbacks.h"
#include "broker/broker_internal.h"
#include "cluster/cluster_notices.h"

namespace broker {
namespace {

using ordered_json = nlohmann::ordered_json;

// Turns the clients variant into JSON: a list becomes an array, a text stays a string, and any
// other alternative becomes null. The log text and the peers' credential notice both use it.
ordered_json clients_json(const commands::ClientsArg& clients) {
    if (auto* list = std::get_if<std::vector<std::string>>(&clients)) return *list;
    if (auto* text = std::get_if<std::string>(&clients)) return *text;
    return nullptr;
}

}  // namespace

// Adds to the list under its lock with no duplicate check and no call to the engine, unlike
// add_dbcredential.
void MQTTbroker::append_credential(Credential credential) {
    std::lock_guard lock(credentials_mutex_);
    credentials_list_.push_back(std::move(credential));
}

// Returns a copy taken under the lock, so callers iterate over it without holding
// credentials_mutex_.
std::vector<Credential> MQTTbroker::credentials() const {
    std::lock_guard lock(credentials_mutex_);
    return credentials_list_;
}

// Passwords are left out: {"dev1", ["a*"]} becomes [["dev1",["a*"]]]. The copy from credentials()
// means this must not run while credentials_mutex_ is held.
std::string MQTTbroker::credentials_log_text() const {
    ordered_json out = ordered_json::array();
    for (const Credential& c : credentials()) out.push_back({c.username, clients_json(c.clients)});
    return out.dump();
}

// A delete (addordel other than 1) always gets {"*"}. An add gets the list as given or the parsed
// text. A parse failure or any other alternative is logged where applicable and falls back to "*".
// A given empty list yields no patterns, so the engine then gets no call.
std::vector<std::string> MQTTbroker::client_patterns(const commands::ClientsArg& clients,
                                                     int addordel) const {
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
                                                     const commands::ClientsArg& clients,
                                                     int addordel) const {
    std::vector<std::string> patterns = client_patterns(clients, addordel);
    // The inter-broker account is the peers' link login, never a device's: with clustering off
    // no link can come, so the engine does not get it at all (a client with it is refused); in
    // cluster mode it is good only for the link client ids, whatever its stored patterns say.
    if (addordel == 1 && !cfg_.ibc_username.empty() && username == cfg_.ibc_username) {
        // With clustering off, the inter-broker account ends with no patterns, so the loop in
        // add_dbcredential never hands it to the engine.
        patterns.clear();
        if (cfg_.clustering_enabled)
            patterns.push_back(std::string(bridge::ibc_client_prefix) + "*");
    }
    return patterns;
}

// The stored list is changed under the lock first, and the engine is then called once per pattern
// outside it. An add of an entry equal to a stored one is not stored twice, but the engine is
// still called. A delete drops every entry with that user name, whatever its password or clients.
void MQTTbroker::add_dbcredential(const std::string& username, const std::string& password,
                                  const commands::ClientsArg& clients, int addordel,
                                  bool propagate) {
    try {
        // In any other authentication mode, the list, the engine and the peers are all left
        // untouched.
        if (authentication_mode() != commands::auth_default) return;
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
        // A delete makes a single call with the pattern "*", which is what client_patterns returns
        // for it.
        for (const std::string& pattern : patterns)
            need(e.add_dbcredential)(username.data(), username.size(), password.data(),
                                     password.size(), pattern.data(), pattern.size(), addordel);
        // The notice carries the clients as given, not the engine patterns, so each peer works out
        // its own patterns.
        if (cfg_.clustering_enabled && propagate) {
            cluster::send_credential_notice(username, password, clients_json(clients), addordel);
        }
        base::logger_p->debug("Credentials:{}", credentials_log_text());
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
    }
}

void MQTTbroker::update_dbcredential(const std::string& username,
                                     const std::string& /*password: the form's, never loaded*/,
                                     const commands::ClientsArg& clients) {
    try {
        if (authentication_mode() == commands::auth_default) {
            // An update reloads a credential the engine has; it never makes one. The given
            // password is the form's clear text: a user name that is not loaded (the database
            // answers "nothing changes" for it) must not become a login with that password,
            // here or at the peers.
            std::optional<std::string> stored;
            {
                std::lock_guard lock(credentials_mutex_);
                auto it = std::find_if(credentials_list_.begin(), credentials_list_.end(),
                                       [&](const Credential& c) { return c.username == username; });
                if (it != credentials_list_.end()) stored = it->password;
            }
            // A delete then an add: the delete removes every entry of the user name from the list
            // and the engine, and the add stores it again with the new clients and the stored
            // password. Both go through add_dbcredential with propagate left at its default.
            if (stored) {
                add_dbcredential(username, *stored, std::string(), 0);
                add_dbcredential(username, *stored, clients, 1);
            } else {
                base::logger_p->info(
                    "Credential update of {} ignored: no such credential is loaded", username);
            }
        }
        // The credentials are logged in every authentication mode, even when nothing changed.
        base::logger_p->debug("Credentials:{}", credentials_log_text());
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
    }
}

// The action picks the engine call: update sends the access values with a first argument of 1,
// other recognised actions send 0 with empty values, and none skips the engine so r stays 0.
bool MQTTbroker::updateACL(int isClientid, const std::string& acl_type, const std::string& action,
                           int publish_access, const std::string& publish_topics,
                           int subscribe_access, const std::string& subscribe_topics,
                           bool propagate) {
    try {
        base::logger_p->debug("updateACL:{} {} {} {} {} {} {}", isClientid, acl_type, action,
                              publish_access, publish_topics, subscribe_access, subscribe_topics);
        int r = 0;
        const AclAction what = acl_action(action);
        if (what != AclAction::none) {
            const EngineApi& e = api();
            if (what == AclAction::update)
                r = need(e.update_acl)(1, isClientid, acl_type.size(), acl_type.data(),
                                       publish_access, publish_topics.size(), publish_topics.data(),
                                       subscribe_access, subscribe_topics.size(),
                                       subscribe_topics.data());
            else
                r = need(e.update_acl)(0, isClientid, acl_type.size(), acl_type.data(), 0, 0, "", 0,
                                       0, "");
        }
        // The notice goes out whether or not the engine call ran or succeeded. It is withheld when
        // acl_type contains the inter-broker prefix anywhere, not only at its start.
        if (cfg_.clustering_enabled && propagate &&
            acl_type.find(bridge::ibc_client_prefix) == std::string::npos) {
            cluster::send_acl_notice(isClientid, acl_type, action, publish_access, publish_topics,
                                     subscribe_access, subscribe_topics);
        }
        // The result is true only when the engine answered 1, so a none action or any other answer
        // yields false.
        return r == 1;
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
        return false;
    }
}

void MQTTbroker::updateLimiters(const std::string& customer_name, int data_interval,
                                std::int64_t data_limit, int is_delete) {
    try {
        base::logger_p->debug("{} {} {} {}", customer_name, data_interval, data_limit, is_delete);
        // The engine's key is at most the first 10 characters: "acme-industries" becomes
        // "acme-indus", and a shorter name is kept whole. Names that share their first 10
        // characters share one limit. Unlike the credential and ACL commands, nothing is sent to
        // the peers.
        const std::string key = customer_name.substr(0, 10);
        need(api().update_customer_limits)(key.size(), key.data(), data_interval, data_limit,
                                           is_delete);
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
    }
}

}  // namespace broker

#pragma once
// What the console, the REST API and the rule engine ask of the broker object: publishes,
// disconnects, the server's properties, credential and access-rule changes. They reach the
// object only through this interface (a header, nothing to link), so they do not depend on the
// broker library with the engine loader, the extension host and the callbacks behind it.
//
// Every command catches every failure, logs it at ERROR and returns nothing (std::nullopt);
// updateACL returns false and get_broker_properties_HttpHandler_call an empty list instead.
// The publishes and the disconnect return 1 when the engine sent the packet and 0 when it did
// not. Commands may be called from any thread at once.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace commands {

// Device authentication modes (dct_auth_type); a mode outside the table counts as disabled.
inline constexpr int auth_disabled = 0;
inline constexpr int auth_default = 1;
inline constexpr int auth_custom = 2;

// Client-id patterns as handed to add_dbcredential: a list, a JSON array text, or nothing.
using ClientsArg = std::variant<std::monostate, std::vector<std::string>, std::string>;

class ConsoleCommands {
public:
    virtual ~ConsoleCommands() = default;
    // The console's send to one client. In cluster mode a client that is not connected here
    // but at a peer (its stored row's broker_ip) gets the message through that peer: a
    // vavodedo/private_publish notice over the peer's MQTT 5 link (username, clientid, topic,
    // message, qos, retain), which the peer turns into this call with `propagate` false. The
    // answer is then 1: handed to the peer, which is all this broker can know.
    virtual std::optional<int> private_publish_HttpHandler_call(const std::string& username,
                                                                const std::string& clientid,
                                                                const std::string& topic_name,
                                                                const std::string& message, int qos,
                                                                int retain, int packetid, int dup,
                                                                bool propagate = true) = 0;
    virtual std::optional<int> distributed_publish_HttpHandler_call(
        const std::string& username, const std::optional<std::string>& clientid,
        const std::string& topic_name, const std::string& message, int qos, int retain,
        int packetid, int dup, double time_stamp) = 0;
    virtual std::optional<int> disconnect_fromui_HttpHandler_call(const std::string& username,
                                                                  const std::string& clientid,
                                                                  int reason_code,
                                                                  bool propagate = true) = 0;
    // Members in the engine's order; empty after a failure.
    virtual std::vector<std::pair<std::string, std::int64_t>>
    get_broker_properties_HttpHandler_call(const std::string& username) = 0;
    virtual void add_dbcredential(const std::string& username, const std::string& password,
                                  const ClientsArg& clients, int addordel,
                                  bool propagate = true) = 0;
    // Changes a loaded credential; one that is not loaded is left out (never added).
    virtual void update_dbcredential(const std::string& username, const std::string& password,
                                     const ClientsArg& clients) = 0;
    virtual bool updateACL(int isClientid, const std::string& acl_type, const std::string& action,
                           int publish_access, const std::string& publish_topics,
                           int subscribe_access, const std::string& subscribe_topics,
                           bool propagate = true) = 0;
};

}  // namespace commands

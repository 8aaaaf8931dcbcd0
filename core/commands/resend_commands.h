#pragma once
// What the stored-message delivery asks of the broker object: send a stored message to a
// client again, send an acknowledgement again. The delivery reaches the broker object only
// through this interface (a header, nothing to link), so it does not depend on the broker
// library with the engine loader, the extension host and the callbacks behind it.
//
// Both return 1 when the engine sent the packet, 0 when it did not (no such client ...), and
// nullopt when the command failed (logged).

#include <optional>
#include <string>

#include "mqtt/ack_types.h"

namespace commands {

class ResendCommands {
public:
    virtual ~ResendCommands() = default;
    virtual std::optional<int> private_publish(
        const std::string& username, const std::string& clientid, const std::string& topic_name,
        const std::string& message, int qos, int retain = 0, int packetid = 0, int dup = 0,
        const std::optional<std::string>& properties = std::nullopt) = 0;
    // `acktype`: PUBACK, PUBREC, PUBREL or PUBCOMP (any other is refused and logged).
    virtual std::optional<int> private_ack(const std::string& username, const std::string& clientid,
                                           int pktid, mqtt::PacketType acktype) = 0;
    // Whether the engine's session of this client holds the exchange in flight under
    // `pktid`: the PUBLISH of this topic and stored message, or with `pubrel` the PUBREL.
    // The engine sends what it holds again by itself at a reconnect; 1 yes, 0 no, nullopt
    // when the engine cannot tell (the delivery then leaves the exchange to the engine).
    virtual std::optional<int> holds_in_flight(const std::string& clientid,
                                               const std::string& topic_name,
                                               const std::string& message, int pktid, bool pubrel) {
        (void)clientid, (void)topic_name, (void)message, (void)pktid, (void)pubrel;
        return std::nullopt;
    }
    // The stored messages of this connected client have all been handed over (the resends of
    // a pass for it made before this call): its new traffic, which the engine held back so as
    // not to overtake them, goes out now. 1 when the client is connected here.
    virtual std::optional<int> stored_messages_sent(const std::string& clientid) {
        (void)clientid;
        return std::nullopt;
    }
};

}  // namespace commands

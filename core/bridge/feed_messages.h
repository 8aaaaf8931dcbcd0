#pragma once
// Every live-feed message the bridge sends to the consoles, built in one place. Each is a JSON
// object named by its `work` member; the members keep the fixed order written here, which the
// console pages and the tests read.
//
// Pure functions: no sending, no logging; callable from any thread.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/payload.h"

namespace bridge {

// The `connect` message: with a will (its topic and message) or without (the clean-session
// flag); a connect that waits for custom authentication leaves the version out.
nlohmann::ordered_json connect_message(const std::string& user, const std::string& id,
                                       double time_stamp, const std::string& ip,
                                       const std::string* willtopic, const std::string* willmsg,
                                       int cleansession, std::optional<int> version);

// The `recv_pub` / `send` message, as its JSON text (what the JSON library would write). The
// payload text, UTF-8 by its making, is escaped straight into a text sized once for the
// whole message; it is made here if it was not yet. Throws what the JSON library throws for
// the other members (a properties text that is not UTF-8).
std::string publish_message(const char* work, const std::string& username,
                            const std::string& clientid, const std::string& topic,
                            const base::Payload& msg, int qos, int retain, int packetid, int status,
                            double time_stamp, const std::string& properties);

// The `disconnect` message.
nlohmann::ordered_json disconnect_message(const std::string& user, const std::string& id, int mode,
                                          double time_stamp, const std::string& ip,
                                          int cleansession, int version);

// The `onsubscribe` message.
nlohmann::ordered_json subscribe_message(const std::string& user, const std::string& id,
                                         const std::string& topic, int qos, double time_stamp,
                                         const std::string& properties);

// The `errorlog` message of an engine error (JSON text): its error and detail texts
// (engine_error_text, engine_errors.h), client id and IP address with invalid bytes dropped.
std::string errorlog_message(std::string_view error, std::string_view detail,
                             std::string_view clientid, double time_stamp, std::string_view ipaddr);

}  // namespace bridge

#include "bridge/feed_messages.h"

#include <nlohmann/json.hpp>

#include "base/bytes_literal.h"

namespace bridge {

using json = nlohmann::ordered_json;

json connect_message(const std::string& user, const std::string& id, double time_stamp,
                     const std::string& ip, const std::string* willtopic,
                     const std::string* willmsg, int cleansession, std::optional<int> version) {
    json m;
    m["work"] = "connect";
    m["name"] = user;
    m["id"] = id;
    m["time"] = time_stamp;
    if (willtopic) {
        m["willtopic_name"] = *willtopic;
        m["willtopic_name_msg"] = *willmsg;
        m["ipaddr"] = ip;
    } else {
        m["ipaddr"] = ip;
        m["cleansession"] = cleansession;
    }
    if (version) m["version"] = *version;
    return m;
}

// The `recv_pub` / `send` message.
json publish_message(const char* work, const std::string& username, const std::string& clientid,
                     const std::string& topic, const std::string& msg, int qos, int retain,
                     int packetid, int status, double time_stamp, const std::string& properties) {
    json m;
    m["work"] = work;
    m["name"] = username;
    m["id"] = clientid;
    m["topic"] = topic;
    m["msg"] = msg;
    m["qos"] = qos;
    m["retain"] = retain;
    m["packet"] = packetid;
    m["status"] = status;
    m["time"] = time_stamp;
    m["properties"] = properties;
    return m;
}

json disconnect_message(const std::string& user, const std::string& id, int mode, double time_stamp,
                        const std::string& ip, int cleansession, int version) {
    json m;
    m["work"] = "disconnect";
    m["name"] = user;
    m["id"] = id;
    m["mode"] = mode;
    m["time"] = time_stamp;
    m["ipaddr"] = ip;
    m["cleansession"] = cleansession;
    m["version"] = version;
    return m;
}

json subscribe_message(const std::string& user, const std::string& id, const std::string& topic,
                       int qos, double time_stamp, const std::string& properties) {
    json m;
    m["work"] = "onsubscribe";
    m["name"] = user;
    m["id"] = id;
    m["topic_name"] = topic;
    m["qos"] = qos;
    m["time"] = time_stamp;
    m["properties"] = properties;
    return m;
}

std::string errorlog_message(std::string_view error, std::string_view detail,
                             std::string_view clientid, double time_stamp,
                             std::string_view ipaddr) {
    nlohmann::ordered_json m;
    m["work"] = "errorlog";
    m["error"] = error;
    m["detail"] = detail;
    m["clientid"] = topic_text(clientid);
    m["time"] = time_stamp;
    m["ip"] = topic_text(ipaddr);
    return m.dump();
}

}  // namespace bridge

/*
 * Builds the JSON live-feed messages the callbacks send. Connect, disconnect and subscribe
 * messages come back as ordered_json objects, whose member order is the order of the assignments.
 * Callers can still change these objects before dumping, as ondisconnect does when it removes
 * ipaddr for peers. Publish and errorlog messages come back as finished text from
 * base::json_object.
 */
#include "bridge/feed_messages.h"

#include <nlohmann/json.hpp>

#include "base/bytes_literal.h"
#include "base/json_members.h"

namespace bridge {

using json = nlohmann::ordered_json;

// willmsg is dereferenced whenever willtopic is non-null, so the two must be given together. With
// a will, ipaddr follows the will members and cleansession is left out. Without one, ipaddr is
// followed by cleansession. A nullopt version leaves out the version member.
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

std::string publish_message(const char* work, const std::string& username,
                            const std::string& clientid, const std::string& topic,
                            const base::Payload& msg, int qos, int retain, int packetid, int status,
                            double time_stamp, const std::string& properties) {
    using base::JsonMember;
    // The list order is the member order of the text. The payload goes in through JsonMember::utf8
    // from msg.text().
    return base::json_object({{"work", work},
                              {"name", username},
                              {"id", clientid},
                              {"topic", topic},
                              JsonMember::utf8("msg", msg.text()),
                              {"qos", qos},
                              {"retain", retain},
                              {"packet", packetid},
                              {"status", status},
                              {"time", time_stamp},
                              {"properties", properties}});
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
    // Unlike connect_message, the version is always present.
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
    // The client id and IP pass through base::topic_text; the error and detail go in as given.
    return base::json_object({{"work", "errorlog"},
                              {"error", error},
                              {"detail", detail},
                              {"clientid", base::topic_text(clientid)},
                              {"time", time_stamp},
                              {"ip", base::topic_text(ipaddr)}});
}

}  // namespace bridge

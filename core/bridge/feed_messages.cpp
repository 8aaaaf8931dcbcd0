#include "bridge/feed_messages.h"

#include <algorithm>
#include <cstdint>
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

namespace {

// What each byte of a UTF-8 text becomes inside a JSON string as the JSON library writes it
// (no ASCII escaping): 1 itself, 2 a backslash and a letter, 6 \u00XX.
struct JsonWidths {
    std::uint8_t w[256];
    JsonWidths() {
        for (int b = 0; b < 256; ++b) {
            const bool named = b == '"' || b == '\\' || b == '\b' || b == '\t' || b == '\n' ||
                               b == '\f' || b == '\r';
            w[b] = named ? 2 : b < 0x20 ? 6 : 1;
        }
    }
};
const JsonWidths json_widths;

std::size_t json_string_size(std::string_view text) {
    std::size_t size = 2;
    for (char ch : text) size += json_widths.w[static_cast<unsigned char>(ch)];
    return size;
}

// Writes `text` as a JSON string at `p`, which has json_string_size(text) bytes.
char* write_json_string(char* p, std::string_view text) {
    static const char digits[] = "0123456789abcdef";
    *p++ = '"';
    for (char ch : text) {
        const auto b = static_cast<unsigned char>(ch);
        switch (json_widths.w[b]) {
            case 1:
                *p++ = ch;
                break;
            case 2:
                *p++ = '\\';
                *p++ = ch == '\b'   ? 'b'
                       : ch == '\t' ? 't'
                       : ch == '\n' ? 'n'
                       : ch == '\f' ? 'f'
                       : ch == '\r' ? 'r'
                                    : ch;
                break;
            default:
                for (char c : {'\\', 'u', '0', '0', digits[b >> 4], digits[b & 0x0F]}) *p++ = c;
        }
    }
    *p++ = '"';
    return p;
}

}  // namespace

std::string publish_message(const char* work, const std::string& username,
                            const std::string& clientid, const std::string& topic,
                            const lumora::Payload& msg, int qos, int retain, int packetid,
                            int status, double time_stamp, const std::string& properties) {
    // The members around the payload are written by the JSON library; the message is its
    // head without the closing brace, the payload member, and its tail without the opening one.
    json head;
    head["work"] = work;
    head["name"] = username;
    head["id"] = clientid;
    head["topic"] = topic;
    json tail;
    tail["qos"] = qos;
    tail["retain"] = retain;
    tail["packet"] = packetid;
    tail["status"] = status;
    tail["time"] = time_stamp;
    tail["properties"] = properties;
    const std::string h = head.dump(), t = tail.dump();
    static constexpr std::string_view member = ",\"msg\":";
    const std::string& text = msg.text();
    std::string out(h.size() - 1 + member.size() + json_string_size(text) + 1 + t.size() - 1, '\0');
    char* p = out.data();
    p = std::copy(h.begin(), h.end() - 1, p);
    p = std::copy(member.begin(), member.end(), p);
    p = write_json_string(p, text);
    *p++ = ',';
    std::copy(t.begin() + 1, t.end(), p);
    return out;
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

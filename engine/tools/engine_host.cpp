// engine_host - a small host process for libmqttbroker.so.
//
// Loads the library with dlopen, starts it with the options given, prints
// every callback as one JSON line on stdout and runs commands read from
// stdin, one per line, fields separated by tabs:
//   private_publish <clientid> <topic> <payload> <qos> <retain> <packetid> <dup>
//   distributed_publish <clientid> <topic> <payload> <qos> <retain>
//   console_publish <clientid> <topic> <payload> <qos> <retain>
//   private_ack <clientid> <packetid> <acktype>
//   disconnect <clientid> <reason>
//   force_disconnect <clientid>
//   add_dbcredential <user> <password> <pattern> <addordel>
//   update_acl <update> <isClientid> <name> <pub_access> <pub_topics> <sub_access> <sub_topics>
//   update_customer_limits <key> <interval> <limit> <is_delete>
//   reset_publish_count
//   ruvoauth <clientfd> <fd_iset> <auth_failed> <status> <clientid>
//   pause_publishers <pause> <wait_ms>
//   hold_client_publishers <hold>
//   properties
//   stop
// Each command prints {"event":"result","command":...,"value":...}; an
// unknown command gives the value -1, and properties prints the server
// properties in place of a value.
//
// Options (name=value): lib, port, ws (-1 none), cert, key, ca, prefix,
// log_level, session_expiry, receive_max, max_qos, max_packet, alias_max,
// server_keep_alive, retain, wildcard, subid, shared, auth, custom_path,
// systopic, systimer, acl, publish_interval, publish_limit, data_interval,
// data_limit, hashed, quiet (1: print only started and results),
// persistence (set_persistence_enabled before the start; 1 by default),
// ibc_user, ibc_password, ibc_prefix (set_inter_broker_account before the
// start; no account by default), packed (set_packed_connections before the
// start; 0 by default, so that the tests' few clients are spread over the
// I/O threads and their messages cross threads; -1: not called, the engine's
// own placement), listen (set_listen_address before the start; every
// interface by default), hold (1: each on_recv_publish takes a payload hold
// and keeps it until the next one, and its line tells whether the hold was
// given ("held") and whether the previous message's held bytes were still
// what that callback had been given ("previous_intact"); each
// on_send_publish line tells whether a hold was given there, outside a
// receipt ("held").
#include <dlfcn.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "engine/include/mqttbroker.h"

namespace {

// Serialises whole lines on stdout so that callback lines from concurrent calls never interleave
// within a line.
std::mutex out_mu;
bool quiet = false;  // quiet=1: callbacks print nothing (benchmarks)

void esc(std::string& o, const char* p, size_t n) {
    o.push_back('"');
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        switch (c) {
            case '"':
                o += "\\\"";
                break;
            case '\\':
                o += "\\\\";
                break;
            case '\n':
                o += "\\n";
                break;
            case '\r':
                o += "\\r";
                break;
            case '\t':
                o += "\\t";
                break;
            default:
                if (c < 0x20 || c >= 0x7f) {
                    char b[8];
                    std::snprintf(b, sizeof b, "\\u%04x", c);
                    o += b;
                } else {
                    o.push_back(char(c));
                }
        }
    }
    o.push_back('"');
}

// Lowercase hex with two digits per byte, high nibble first: the bytes 0x0A, 0xFF give "0aff". An
// empty input gives "".
std::string hex(const void* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    auto* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) {
        s.push_back(d[b[i] >> 4]);
        s.push_back(d[b[i] & 15]);
    }
    return s;
}

// One JSON object built up field by field. s starts as "{" and gets its closing brace only in
// print (or from the caller, as props does), and first decides whether a comma precedes the next
// key.
struct Line {
    std::string s = "{";
    bool first = true;
    Line() = default;
    // The event key goes first, so print's quiet filter can recognise result and started lines by
    // their prefix alone.
    explicit Line(const char* event) { str("event", event, std::strlen(event)); }
    Line& key(const char* k) {
        if (!first) s += ",";
        first = false;
        esc(s, k, std::strlen(k));
        s += ":";
        return *this;
    }
    // A null pointer is written as the empty string whatever n says, so callbacks may pass null
    // for absent fields.
    Line& str(const char* k, const char* p, size_t n) {
        key(k);
        esc(s, p ? p : "", p ? n : 0);
        return *this;
    }
    // Writes two fields: the escaped text under k and its hex under k + "_hex". A binary payload
    // thus stays readable and exact, e.g. a password field also yields password_hex.
    Line& bytes(const char* k, const void* p, size_t n) {
        str(k, static_cast<const char*>(p), n);
        std::string hk = std::string(k) + "_hex";
        std::string h = hex(p, n);
        return str(hk.c_str(), h.data(), h.size());
    }
    // %.15g prints integers of up to fifteen digits exactly and without a decimal point, e.g. 42
    // gives "42". Wider int64 values such as file descriptors pass through double and may lose low
    // digits.
    Line& num(const char* k, double v) {
        key(k);
        char b[64];
        std::snprintf(b, sizeof b, "%.15g", v);
        s += b;
        return *this;
    }
    // v goes in unescaped, so it must already be valid JSON, such as a nested object from props or
    // an array.
    Line& raw(const char* k, const std::string& v) {
        key(k);
        s += v;
        return *this;
    }
    // With quiet set, every line except result and started lines is dropped before any output. The
    // flush after each line lets a reading process see events as they happen.
    void print() {
        if (quiet && s.rfind("{\"event\":\"result\"", 0) != 0 &&
            s.rfind("{\"event\":\"started\"", 0) != 0)
            return;
        s += "}\n";
        std::lock_guard lk(out_mu);
        std::fwrite(s.data(), 1, s.size(), stdout);
        std::fflush(stdout);
    }
};

// Renders a properties block as a JSON object holding only the properties whose bit is set in
// present. A null block gives the JSON literal null, and a block with no bits set gives {}.
std::string props(const mqttbroker_properties* p) {
    if (!p) return "null";
    Line l;
    if (p->present & MQTTBROKER_PROP_PAYLOAD_FORMAT_INDICATOR)
        l.num("payload_format_indicator", p->payload_format_indicator);
    if (p->present & MQTTBROKER_PROP_MESSAGE_EXPIRY_INTERVAL)
        l.num("message_expiry_interval", p->message_expiry_interval);
    if (p->present & MQTTBROKER_PROP_TOPIC_ALIAS) l.num("topic_alias", p->topic_alias);
    // Both the single identifier and the full list are printed. The list becomes a JSON array such
    // as [1,5], or [] when the count is zero.
    if (p->present & MQTTBROKER_PROP_SUBSCRIPTION_IDENTIFIER) {
        l.num("subscription_identifier", p->subscription_identifier);
        std::string a = "[";
        for (size_t i = 0; i < p->subscription_identifier_count; ++i) {
            if (i) a += ',';
            a += std::to_string(p->subscription_identifiers[i]);
        }
        l.raw("subscription_identifiers", a + "]");
    }
    if (p->present & MQTTBROKER_PROP_CORRELATION_DATA)
        l.bytes("correlation_data", p->correlation_data, p->correlation_data_len);
    if (p->present & MQTTBROKER_PROP_CONTENT_TYPE)
        l.str("content_type", p->content_type, p->content_type_len);
    if (p->present & MQTTBROKER_PROP_RESPONSE_TOPIC)
        l.str("response_topic", p->response_topic, p->response_topic_len);
    if (p->present & MQTTBROKER_PROP_USER_PROPERTY)
        l.bytes("user_property", p->user_property, p->user_property_len);
    if (p->present & MQTTBROKER_PROP_SESSION_EXPIRY_INTERVAL)
        l.num("session_expiry_interval", p->session_expiry_interval);
    if (p->present & MQTTBROKER_PROP_REASON_CODE) l.num("reason_code", p->reason_code);
    if (p->present & MQTTBROKER_PROP_WILL_DELAY_INTERVAL)
        l.num("will_delay_interval", p->will_delay_interval);
    if (p->present & MQTTBROKER_PROP_RECEIVE_MAXIMUM) l.num("receive_maximum", p->receive_maximum);
    if (p->present & MQTTBROKER_PROP_MAXIMUM_PACKET_SIZE)
        l.num("maximum_packet_size", p->maximum_packet_size);
    if (p->present & MQTTBROKER_PROP_TOPIC_ALIAS_MAXIMUM)
        l.num("topic_alias_maximum", p->topic_alias_maximum);
    // Closed by hand rather than through print, since the text is embedded in another line with
    // raw.
    return l.s + "}";
}

// Stringises the parameter name as the JSON key and pastes _len onto it, so it only works where a
// pointer x and a length x_len are both in scope under those exact names.
#define S(name) l.str(#name, name, name##_len)

// The will of a connect report; absent for a connect without one.
struct Will {
    const char* willtopic;
    size_t willtopic_len;
    const uint8_t* willmessage;
    size_t willmessage_len;
    int willqos;
    int willretain;
};

// The fields the four connect callbacks share, in the order they are printed.
Line connect_line(const char* event, const char* username, size_t username_len,
                  const uint8_t* password, size_t password_len, const char* clientid,
                  size_t clientid_len, const Will* will, int cleansession, int keep_alive,
                  double ts, const char* ipaddr, size_t ipaddr_len, int Type, int64_t clientfd,
                  int64_t fd_iset, int version) {
    // Field order is fixed so that all four connect events print alike. The will fields appear
    // only when will is non-null, i.e. for the two _will callbacks.
    Line l(event);
    S(username);
    l.bytes("password", password, password_len);
    S(clientid);
    if (will) {
        l.str("willtopic", will->willtopic, will->willtopic_len);
        l.bytes("willmessage", will->willmessage, will->willmessage_len);
        l.num("willqos", will->willqos).num("willretain", will->willretain);
    }
    l.num("cleansession", cleansession).num("keep_alive", keep_alive).num("time_stamp", ts);
    S(ipaddr);
    l.num("Type", Type)
        .num("clientfd", double(clientfd))
        .num("fd_iset", double(fd_iset))
        .num("version", version);
    return l;
}

void cb_onconnect_will(const char* username, size_t username_len, const uint8_t* password,
                       size_t password_len, const char* clientid, size_t clientid_len,
                       const char* willtopic, size_t willtopic_len, const uint8_t* willmessage,
                       size_t willmessage_len, int willqos, int willretain, int cleansession,
                       int keep_alive, double ts, const char* ipaddr, size_t ipaddr_len, int Type,
                       int64_t clientfd, int64_t fd_iset, int version,
                       const mqttbroker_properties* p, const mqttbroker_properties* wp) {
    // A local aggregate whose address is passed down; it lives until the line is printed.
    const Will will{willtopic, willtopic_len, willmessage, willmessage_len, willqos, willretain};
    connect_line("onconnect_will", username, username_len, password, password_len, clientid,
                 clientid_len, &will, cleansession, keep_alive, ts, ipaddr, ipaddr_len, Type,
                 clientfd, fd_iset, version)
        .raw("properties", props(p))
        .raw("will_properties", props(wp))
        .print();
}

void cb_onconnect(const char* username, size_t username_len, const uint8_t* password,
                  size_t password_len, const char* clientid, size_t clientid_len, int cleansession,
                  int keep_alive, double ts, const char* ipaddr, size_t ipaddr_len, int Type,
                  int64_t clientfd, int64_t fd_iset, int version, const mqttbroker_properties* p) {
    connect_line("onconnect", username, username_len, password, password_len, clientid,
                 clientid_len, nullptr, cleansession, keep_alive, ts, ipaddr, ipaddr_len, Type,
                 clientfd, fd_iset, version)
        .raw("properties", props(p))
        .print();
}

void cb_custom_onconnect_will(const char* username, size_t username_len, const uint8_t* password,
                              size_t password_len, const char* clientid, size_t clientid_len,
                              const char* willtopic, size_t willtopic_len,
                              const uint8_t* willmessage, size_t willmessage_len, int willqos,
                              int willretain, int cleansession, int keep_alive, double ts,
                              const char* ipaddr, size_t ipaddr_len, int Type, int64_t clientfd,
                              int64_t fd_iset, int version) {
    const Will will{willtopic, willtopic_len, willmessage, willmessage_len, willqos, willretain};
    connect_line("custom_onconnect_will", username, username_len, password, password_len, clientid,
                 clientid_len, &will, cleansession, keep_alive, ts, ipaddr, ipaddr_len, Type,
                 clientfd, fd_iset, version)
        .print();
}

void cb_custom_onconnect(const char* username, size_t username_len, const uint8_t* password,
                         size_t password_len, const char* clientid, size_t clientid_len,
                         int cleansession, int keep_alive, double ts, const char* ipaddr,
                         size_t ipaddr_len, int Type, int64_t clientfd, int64_t fd_iset,
                         int version) {
    connect_line("custom_onconnect", username, username_len, password, password_len, clientid,
                 clientid_len, nullptr, cleansession, keep_alive, ts, ipaddr, ipaddr_len, Type,
                 clientfd, fd_iset, version)
        .print();
}

void cb_ondisconnect(const char* username, size_t username_len, const char* clientid,
                     size_t clientid_len, int mode, int cleansession, int keep_alive, double ts,
                     const char* ipaddr, size_t ipaddr_len, int64_t fd_iset, int version,
                     const mqttbroker_properties* p) {
    Line l("ondisconnect");
    S(username);
    S(clientid);
    l.num("mode", mode)
        .num("cleansession", cleansession)
        .num("keep_alive", keep_alive)
        .num("time_stamp", ts);
    S(ipaddr);
    l.num("fd_iset", double(fd_iset)).num("version", version).raw("properties", props(p)).print();
}

// The fields both publish callbacks share, in the order they are printed.
Line publish_line(const char* event, const char* username, size_t username_len,
                  const char* clientid, size_t clientid_len, const char* topic, size_t topic_len,
                  const uint8_t* message, size_t message_len, int qos, int retain, int packetid,
                  int status, double ts) {
    Line l(event);
    S(username);
    S(clientid);
    S(topic);
    l.bytes("message", message, message_len);
    l.num("qos", qos).num("retain", retain).num("packetid", packetid).num("status", status);
    l.num("time_stamp", ts);
    return l;
}

// hold=1: the payload holds (hold_received_payload, release_payload_hold) and the
// message last held, with a copy of what its callback was given.
void* (*hold_payload)() = nullptr;
// Both function pointers stay null unless hold=1, and the callbacks test hold_payload alone to
// decide whether to exercise holds.
void (*release_hold)(void*) = nullptr;
// The one outstanding hold. It records the message pointer the callback was given plus a private
// copy of those bytes, so the next receipt can check that the held memory still reads the same.
struct Held {
    void* hold = nullptr;
    const uint8_t* bytes = nullptr;
    std::string copy;
};
Held last_held;
// Guards last_held, which successive on_recv_publish calls read and replace.
std::mutex held_mu;

void cb_on_recv_publish(const char* username, size_t username_len, const char* clientid,
                        size_t clientid_len, const char* topic, size_t topic_len,
                        const uint8_t* message, size_t message_len, int qos, int retain,
                        int packetid, int status, double ts, int version,
                        const mqttbroker_properties* p) {
    Line l = publish_line("on_recv_publish", username, username_len, clientid, clientid_len, topic,
                          topic_len, message, message_len, qos, retain, packetid, status, ts);
    l.num("version", version).raw("properties", props(p));
    // The previous hold is checked and released before a new one is taken, so at most one hold is
    // ever outstanding. previous_intact compares the old pointer's bytes with the copy while that
    // hold is still in force, then gives it up.
    if (hold_payload) {
        std::lock_guard lk(held_mu);
        if (last_held.hold) {
            l.num("previous_intact",
                  std::memcmp(last_held.bytes, last_held.copy.data(), last_held.copy.size()) == 0);
            release_hold(last_held.hold);
        }
        // The hold may be refused (null). Its pointer and copy are still recorded, but with a null
        // hold the next call skips the comparison and the release.
        last_held.hold = hold_payload();
        last_held.bytes = message;
        last_held.copy.assign(reinterpret_cast<const char*>(message), message_len);
        l.num("held", last_held.hold != nullptr);
    }
    l.print();
}

void cb_on_send_publish(const char* username, size_t username_len, const char* clientid,
                        size_t clientid_len, const char* topic, size_t topic_len,
                        const uint8_t* message, size_t message_len, int qos, int retain,
                        int packetid, int status, double ts, const mqttbroker_properties* p) {
    Line l = publish_line("on_send_publish", username, username_len, clientid, clientid_len, topic,
                          topic_len, message, message_len, qos, retain, packetid, status, ts);
    l.raw("properties", props(p));
    if (hold_payload) {
        // Asks for a hold from inside a send callback, outside any receipt, and releases any hold
        // it is given at once, so only the held flag of this line records the outcome.
        void* outside = hold_payload();
        l.num("held", outside != nullptr);
        if (outside) release_hold(outside);
    }
    l.print();
}

void cb_on_ack(const char* username, size_t username_len, const char* clientid, size_t clientid_len,
               int type, int packetid, int direction, int status, double ts) {
    Line l("on_ack");
    S(username);
    S(clientid);
    l.num("packettype", type).num("packetid", packetid).num("ack_send_or_recv", direction);
    l.num("status", status).num("time_stamp", ts).print();
}

void cb_onsubscribe(const char* username, size_t username_len, const char* clientid,
                    size_t clientid_len, const char* topic, size_t topic_len, int sqos,
                    int packetid, double ts, const mqttbroker_properties* p) {
    Line l("onsubscribe");
    S(username);
    S(clientid);
    S(topic);
    l.num("sqos", sqos)
        .num("packetid", packetid)
        .num("time_stamp", ts)
        .raw("properties", props(p))
        .print();
}

void cb_onunsub(const char* username, size_t username_len, const char* clientid,
                size_t clientid_len, const char* topic, size_t topic_len, int packetid, double ts) {
    Line l("onunsub");
    S(username);
    S(clientid);
    S(topic);
    l.num("packetid", packetid).num("time_stamp", ts).print();
}

void cb_get_broker_id(const char* broker_id, size_t broker_id_len) {
    Line l("Get_Broker_Id");
    S(broker_id);
    l.print();
}

void cb_demo_error(const char* strerr, size_t strerr_len, const char* clientid, size_t clientid_len,
                   double ts, const char* ipaddr, size_t ipaddr_len, const char* details,
                   size_t details_len) {
    Line l("demo_error");
    S(strerr);
    S(clientid);
    l.num("time_stamp", ts);
    S(ipaddr);
    S(details);
    l.print();
}

void cb_logging(int type, const char* msg, const char* file, const char* func, int line) {
    Line l("log");
    l.num("log_type", type);
    l.str("msg", msg, std::strlen(msg)).str("file", file, std::strlen(file));
    l.str("func", func, std::strlen(func)).num("line", line).print();
}

// Every tab splits a field, so consecutive tabs give empty fields, and a trailing tab gives a
// final empty field. "a\t\tb" gives three fields: "a", "", "b".
std::vector<std::string> split_tabs(const std::string& s) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == '\t') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    out.push_back(cur);
    return out;
}

// The tab-separated fields of one command line; a missing field reads as empty (0).
struct Args {
    std::vector<std::string> f;
    // Returns a reference into f, or to one static empty string past the end, so data() pointers
    // taken in a handler stay valid for the whole call.
    const std::string& str(size_t i) const {
        static const std::string empty;
        return i < f.size() ? f[i] : empty;
    }
    // The pointer reaches only as far as str(i).size(); callers pass that size alongside it.
    const uint8_t* bytes(size_t i) const { return reinterpret_cast<const uint8_t*>(str(i).data()); }
    // atoi and atoll give 0 for empty or non-numeric text, which is how a missing numeric field
    // reads as 0.
    int num(size_t i) const { return std::atoi(str(i).c_str()); }
    long long wide(size_t i) const { return std::atoll(str(i).c_str()); }
};

}  // namespace

int main(int argc, char** argv) {
    // Defaults for every option the engine start reads. Options absent here (lib, cert, key, ca,
    // quiet, hold) are created empty when first read through operator[], so they count as "" or 0.
    std::map<std::string, std::string> o = {{"port", "0"},
                                            {"ws", "-1"},
                                            {"prefix", "lumora-"},
                                            {"log_level", "10"},
                                            {"session_expiry", "0"},
                                            {"receive_max", "65535"},
                                            {"max_qos", "2"},
                                            {"max_packet", "268435460"},
                                            {"alias_max", "10"},
                                            {"server_keep_alive", "0"},
                                            {"retain", "1"},
                                            {"wildcard", "1"},
                                            {"subid", "1"},
                                            {"shared", "1"},
                                            {"auth", "0"},
                                            {"custom_path", ""},
                                            {"systopic", "0"},
                                            {"systimer", "10"},
                                            {"acl", "0"},
                                            {"publish_interval", "0"},
                                            {"publish_limit", "0"},
                                            {"data_interval", "0"},
                                            {"data_limit", "0"},
                                            {"hashed", "0"},
                                            {"persistence", "1"},
                                            {"ibc_user", ""},
                                            {"ibc_password", ""},
                                            {"ibc_prefix", ""},
                                            {"packed", "0"},
                                            {"listen", ""}};
    // Each argument must contain '='. Only the first '=' splits, so a value may itself contain
    // '=', and a later repeat of a name overrides the earlier one.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto eq = a.find('=');
        if (eq == std::string::npos) {
            std::fprintf(stderr, "bad option %s\n", argv[i]);
            return 2;
        }
        o[a.substr(0, eq)] = a.substr(eq + 1);
    }
    // Tested with count before indexing, so quiet is only true when given explicitly as 1.
    quiet = o.count("quiet") && o["quiet"] == "1";
    rlimit rl;
    // If the hard limit cannot be raised to 200000, the soft limit is lifted to whatever the
    // current hard limit allows instead. Failures of either fallback call are ignored.
    rl.rlim_cur = rl.rlim_max = 200000;  // many idle connections (as root)
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0 && getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    std::string lib = o.count("lib") ? o["lib"] : "libmqttbroker.so";
    // RTLD_NOW resolves every symbol of the library at load, so a missing dependency fails here
    // rather than on a later call.
    void* h = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        std::fprintf(stderr, "cannot load %s: %s\n", lib.c_str(), dlerror());
        return 1;
    }
// Looks up each entry point and casts it to the exact pointer type the header declares, giving
// name##_fn. A symbol absent from the library ends the host with status 1 before anything is
// started.
#define SYM(name)                                                        \
    auto name##_fn = reinterpret_cast<decltype(&name)>(dlsym(h, #name)); \
    if (!name##_fn) {                                                    \
        std::fprintf(stderr, "missing symbol %s\n", #name);              \
        return 1;                                                        \
    }
    SYM(start_broker)
    SYM(stop_broker)
    SYM(private_publish)
    SYM(distributed_publish)
    SYM(console_publish)
    SYM(private_ack)
    SYM(disconnect_fromui)
    SYM(force_disconnect_client)
    SYM(get_broker_properties)
    SYM(update_acl)
    SYM(add_dbcredential)
    SYM(update_customer_limits)
    SYM(reset_publish_count)
    SYM(RUVOAuth)
    SYM(set_persistence_enabled)
    SYM(pause_publishers)
    SYM(hold_client_publishers)
    SYM(set_inter_broker_account)
    SYM(set_packed_connections)
    SYM(set_listen_address)
    SYM(hold_received_payload)
    SYM(release_payload_hold)
    auto I = [&](const char* k) { return std::atoi(o[k].c_str()); };
    // Hold testing is opt-in, because the receive and send callbacks change their behaviour
    // whenever hold_payload is set.
    if (I("hold") == 1) {
        hold_payload = hold_received_payload_fn;
        release_hold = release_payload_hold_fn;
    }
    // These setters are called before start_broker, as the option list requires. packed=-1 skips
    // its call entirely, leaving the engine's own placement.
    set_persistence_enabled_fn(I("persistence"));
    if (I("packed") >= 0) set_packed_connections_fn(I("packed"));
    set_inter_broker_account_fn(o["ibc_user"].data(), o["ibc_user"].size(),
                                o["ibc_password"].data(), o["ibc_password"].size(),
                                o["ibc_prefix"].data(), o["ibc_prefix"].size());
    // An empty listen text is passed as well, and only a false return stops the host, with status
    // 2.
    if (!set_listen_address_fn(o["listen"].data(), o["listen"].size())) {
        std::fprintf(stderr, "not an address: %s\n", o["listen"].c_str());
        return 2;
    }
    // The unsigned options are parsed with strtoul so that values above INT_MAX, such as the
    // default max_packet of 268435460, keep their full range. The two rate limits are parsed with
    // atoll.
    mqttbroker_listener r = start_broker_fn(
        I("port"), I("ws"), I("auth"), o["custom_path"].c_str(), 0, o["prefix"].c_str(), 1,
        cb_onconnect_will, cb_onconnect, cb_custom_onconnect_will, cb_custom_onconnect,
        cb_ondisconnect, cb_on_recv_publish, cb_on_send_publish, cb_on_ack, cb_onsubscribe,
        cb_onunsub, cb_get_broker_id, cb_demo_error, I("systopic"), I("systimer"), cb_logging,
        I("log_level"), uint32_t(std::strtoul(o["session_expiry"].c_str(), nullptr, 10)),
        I("receive_max"), I("max_qos"),
        uint32_t(std::strtoul(o["max_packet"].c_str(), nullptr, 10)), I("alias_max"),
        I("server_keep_alive"), I("retain"), I("wildcard"), I("subid"), I("shared"),
        o["cert"].c_str(), o["key"].c_str(), o["ca"].c_str(), I("acl"), 0, I("publish_interval"),
        std::atoll(o["publish_limit"].c_str()), I("data_interval"),
        std::atoll(o["data_limit"].c_str()), I("hashed"));
    // Printed even in quiet mode, so a driver always learns the status and the chosen ports before
    // any command is run.
    Line("started")
        .num("status", r.status)
        .num("tcp_port", r.tcp_port)
        .num("ws_port", r.ws_port)
        .print();
    // Any negative status ends the host except -2, which still goes on to read commands.
    if (r.status < 0 && r.status != -2) return 1;
    // The commands whose result is one value, by name; an unknown command gives -1.
    using Handler = std::function<double(const Args&)>;
    // Each handler returns a double, so the int results of the engine calls print as plain
    // numbers. Calls that return nothing report 1.
    const std::map<std::string, Handler> commands = {
        {"private_publish",  // clientid topic payload qos retain packetid dup
         [&](const Args& a) {
             // Field 0 is the command name, so the arguments start at index 1. The payload pointer
             // comes from the same string as its length, a.str(3).
             return private_publish_fn("", 0, a.str(1).data(), a.str(1).size(), a.str(2).data(),
                                       a.str(2).size(), a.bytes(3), a.str(3).size(), a.num(4),
                                       a.num(5), a.num(6), a.num(7), nullptr, 0, 0, 0, 0, nullptr,
                                       0, nullptr, 0, nullptr, 0, nullptr, 0);
         }},
        {"distributed_publish",  // clientid topic payload qos retain
         [&](const Args& a) {
             return distributed_publish_fn("", 0, a.str(1).data(), a.str(1).size(), a.str(2).data(),
                                           a.str(2).size(), a.bytes(3), a.str(3).size(), a.num(4),
                                           a.num(5), 0, 0, 0, nullptr);
         }},
        {"console_publish",  // clientid topic payload qos retain
         [&](const Args& a) {
             return console_publish_fn("", 0, a.str(1).data(), a.str(1).size(), a.str(2).data(),
                                       a.str(2).size(), a.bytes(3), a.str(3).size(), a.num(4),
                                       a.num(5), nullptr);
         }},
        {"private_ack",  // clientid packetid acktype
         [&](const Args& a) {
             return private_ack_fn("", 0, a.str(1).data(), a.str(1).size(), a.num(2), a.num(3),
                                   nullptr);
         }},
        {"disconnect",  // clientid reason
         [&](const Args& a) {
             return disconnect_fromui_fn("", 0, a.str(1).data(), a.str(1).size(), a.num(2),
                                         nullptr);
         }},
        {"force_disconnect",  // clientid
         [&](const Args& a) {
             return force_disconnect_client_fn(a.str(1).data(), a.str(1).size());
         }},
        {"add_dbcredential",  // user password pattern addordel
         [&](const Args& a) {
             add_dbcredential_fn(a.str(1).data(), a.str(1).size(), a.str(2).data(), a.str(2).size(),
                                 a.str(3).data(), a.str(3).size(), a.num(4));
             return 1;
         }},
        {"update_acl",  // update isClientid name pub_access pub_topics sub_access sub_topics
         [&](const Args& a) {
             return update_acl_fn(a.num(1), a.num(2), a.str(3).size(), a.str(3).data(), a.num(4),
                                  a.str(5).size(), a.str(5).data(), a.num(6), a.str(7).size(),
                                  a.str(7).data());
         }},
        {"update_customer_limits",  // key interval limit is_delete
         [&](const Args& a) {
             update_customer_limits_fn(a.str(1).size(), a.str(1).data(), a.num(2), a.wide(3),
                                       a.num(4));
             return 1;
         }},
        {"reset_publish_count",
         [&](const Args&) {
             reset_publish_count_fn();
             return 1;
         }},
        {"ruvoauth",  // clientfd fd_iset auth_failed status clientid
         [&](const Args& a) {
             // Only fields 1 to 5 come from the line: clientfd and fd_iset are read wide, and
             // auth_failed and status as int. The other arguments are fixed by the host.
             RUVOAuth_fn("", 0, nullptr, 0, a.str(5).data(), a.str(5).size(), nullptr, 0, nullptr,
                         0, 0, 0, 1, 0, "", 0, 4, a.wide(1), 0, a.num(3), a.num(4), a.wide(2));
             return 1;
         }},
        {"pause_publishers",  // pause wait_ms
         [&](const Args& a) { return pause_publishers_fn(a.num(1), a.num(2)); }},
        {"hold_client_publishers",  // hold
         [&](const Args& a) { return hold_client_publishers_fn(a.num(1)); }},
    };
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        // The empty check above means a line holding only tabs still reaches here, giving an empty
        // command name and so -1 as its value.
        const Args a{split_tabs(line)};
        const std::string& cmd = a.str(0);
        Line result("result");
        result.str("command", cmd.data(), cmd.size());
        // properties writes each server property as its own field instead of a single value.
        if (cmd == "properties") {
            auto p = get_broker_properties_fn();
            result.num("session_expiry_interval", p.session_expiry_interval)
                .num("receive_maximum", p.receive_maximum);
            result.num("maximum_qos", p.maximum_qos)
                .num("maximum_packet_size", p.maximum_packet_size);
            result.num("topic_alias_maximum", p.topic_alias_maximum)
                .num("server_keep_alive", p.server_keep_alive);
            result.num("retain_available", p.retain_available);
            result.num("wildcard_subscription_available", p.wildcard_subscription_available);
            result.num("subscription_identifiers_available", p.subscription_identifiers_available);
            result.num("shared_subscription_available", p.shared_subscription_available).print();
        } else if (cmd == "stop") {
            stop_broker_fn();
            result.num("value", 1).print();
            return 0;
        } else {
            auto it = commands.find(cmd);
            // An unknown command still prints a result line, with the value -1, so every input
            // line gets exactly one answer.
            result.num("value", it == commands.end() ? -1 : it->second(a)).print();
        }
    }
    // End of input stops the engine too, so closing stdin shuts the host down cleanly.
    stop_broker_fn();
    return 0;
}

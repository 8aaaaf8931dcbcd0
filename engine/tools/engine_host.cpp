// engine_host - a small host process for libmqttbroker.so.
//
// Loads the library with dlopen, starts it with the options given, prints
// every callback as one JSON line on stdout and runs commands read from
// stdin, one per line, fields separated by tabs:
//   private_publish <clientid> <topic> <payload> <qos> <retain> <packetid> <dup>
//   distributed_publish <clientid> <topic> <payload> <qos> <retain>
//   private_ack <clientid> <packetid> <acktype>
//   disconnect <clientid> <reason>
//   force_disconnect <clientid>
//   properties
//   stop
// Each command prints {"event":"result","command":...,"value":...}.
//
// Options (name=value): lib, port, ws (-1 none), cert, key, ca, prefix,
// log_level, session_expiry, receive_max, max_qos, max_packet, alias_max,
// server_keep_alive, retain, wildcard, subid, shared, auth, custom_path,
// systopic, systimer, acl, publish_interval, publish_limit, data_interval,
// data_limit, hashed, quiet (1: print only started and results). Further commands: add_dbcredential, update_acl,
// update_customer_limits, reset_publish_count, ruvoauth (see below).
#include <dlfcn.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "include/mqttbroker.h"

namespace {

std::mutex out_mu;
bool quiet = false;  // quiet=1: callbacks print nothing (benchmarks)

void esc(std::string& o, const char* p, size_t n) {
  o.push_back('"');
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    switch (c) {
      case '"': o += "\\\""; break;
      case '\\': o += "\\\\"; break;
      case '\n': o += "\\n"; break;
      case '\r': o += "\\r"; break;
      case '\t': o += "\\t"; break;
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

struct Line {
  std::string s = "{";
  bool first = true;
  Line& key(const char* k) {
    if (!first) s += ",";
    first = false;
    esc(s, k, std::strlen(k));
    s += ":";
    return *this;
  }
  Line& str(const char* k, const char* p, size_t n) {
    key(k);
    esc(s, p ? p : "", p ? n : 0);
    return *this;
  }
  Line& bytes(const char* k, const void* p, size_t n) {
    str(k, static_cast<const char*>(p), n);
    std::string hk = std::string(k) + "_hex";
    std::string h = hex(p, n);
    return str(hk.c_str(), h.data(), h.size());
  }
  Line& num(const char* k, double v) {
    key(k);
    char b[64];
    std::snprintf(b, sizeof b, "%.15g", v);
    s += b;
    return *this;
  }
  Line& raw(const char* k, const std::string& v) {
    key(k);
    s += v;
    return *this;
  }
  void print() {
    if (quiet && s.rfind("{\"event\":\"result\"", 0) != 0 && s.rfind("{\"event\":\"started\"", 0) != 0)
      return;
    s += "}\n";
    std::lock_guard lk(out_mu);
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
  }
};

std::string props(const mqttbroker_properties* p) {
  if (!p) return "null";
  Line l;
  if (p->present & MQTTBROKER_PROP_PAYLOAD_FORMAT_INDICATOR) l.num("payload_format_indicator", p->payload_format_indicator);
  if (p->present & MQTTBROKER_PROP_MESSAGE_EXPIRY_INTERVAL) l.num("message_expiry_interval", p->message_expiry_interval);
  if (p->present & MQTTBROKER_PROP_TOPIC_ALIAS) l.num("topic_alias", p->topic_alias);
  if (p->present & MQTTBROKER_PROP_SUBSCRIPTION_IDENTIFIER) {
    l.num("subscription_identifier", p->subscription_identifier);
    std::string a = "[";
    for (size_t i = 0; i < p->subscription_identifier_count; ++i)
      a += (i ? "," : "") + std::to_string(p->subscription_identifiers[i]);
    l.raw("subscription_identifiers", a + "]");
  }
  if (p->present & MQTTBROKER_PROP_CORRELATION_DATA) l.bytes("correlation_data", p->correlation_data, p->correlation_data_len);
  if (p->present & MQTTBROKER_PROP_CONTENT_TYPE) l.str("content_type", p->content_type, p->content_type_len);
  if (p->present & MQTTBROKER_PROP_RESPONSE_TOPIC) l.str("response_topic", p->response_topic, p->response_topic_len);
  if (p->present & MQTTBROKER_PROP_USER_PROPERTY) l.bytes("user_property", p->user_property, p->user_property_len);
  if (p->present & MQTTBROKER_PROP_SESSION_EXPIRY_INTERVAL) l.num("session_expiry_interval", p->session_expiry_interval);
  if (p->present & MQTTBROKER_PROP_REASON_CODE) l.num("reason_code", p->reason_code);
  if (p->present & MQTTBROKER_PROP_WILL_DELAY_INTERVAL) l.num("will_delay_interval", p->will_delay_interval);
  if (p->present & MQTTBROKER_PROP_RECEIVE_MAXIMUM) l.num("receive_maximum", p->receive_maximum);
  if (p->present & MQTTBROKER_PROP_MAXIMUM_PACKET_SIZE) l.num("maximum_packet_size", p->maximum_packet_size);
  if (p->present & MQTTBROKER_PROP_TOPIC_ALIAS_MAXIMUM) l.num("topic_alias_maximum", p->topic_alias_maximum);
  return l.s + "}";
}

#define S(name) l.str(#name, name, name##_len)

void cb_onconnect_will(const char* username, size_t username_len, const uint8_t* password, size_t password_len,
                       const char* clientid, size_t clientid_len, const char* willtopic, size_t willtopic_len,
                       const uint8_t* willmessage, size_t willmessage_len, int willqos, int willretain, int cleansession,
                       int keep_alive, double ts, const char* ipaddr, size_t ipaddr_len, int Type, int64_t clientfd,
                       int64_t fd_iset, int version, const mqttbroker_properties* p,
                       const mqttbroker_properties* wp) {
  Line l;
  l.str("event", "onconnect_will", 14);
  S(username);
  l.bytes("password", password, password_len);
  S(clientid);
  S(willtopic);
  l.bytes("willmessage", willmessage, willmessage_len);
  l.num("willqos", willqos).num("willretain", willretain).num("cleansession", cleansession);
  l.num("keep_alive", keep_alive).num("time_stamp", ts);
  S(ipaddr);
  l.num("Type", Type).num("clientfd", double(clientfd)).num("fd_iset", double(fd_iset)).num("version", version);
  l.raw("properties", props(p)).raw("will_properties", props(wp)).print();
}

void cb_onconnect(const char* username, size_t username_len, const uint8_t* password, size_t password_len,
                  const char* clientid, size_t clientid_len, int cleansession, int keep_alive, double ts,
                  const char* ipaddr, size_t ipaddr_len, int Type, int64_t clientfd, int64_t fd_iset, int version,
                  const mqttbroker_properties* p) {
  Line l;
  l.str("event", "onconnect", 9);
  S(username);
  l.bytes("password", password, password_len);
  S(clientid);
  l.num("cleansession", cleansession).num("keep_alive", keep_alive).num("time_stamp", ts);
  S(ipaddr);
  l.num("Type", Type).num("clientfd", double(clientfd)).num("fd_iset", double(fd_iset)).num("version", version);
  l.raw("properties", props(p)).print();
}

void cb_custom_onconnect_will(const char* username, size_t username_len, const uint8_t* password, size_t password_len,
                              const char* clientid, size_t clientid_len, const char* willtopic, size_t willtopic_len,
                              const uint8_t* willmessage, size_t willmessage_len, int willqos, int willretain,
                              int cleansession, int keep_alive, double ts, const char* ipaddr, size_t ipaddr_len,
                              int Type, int64_t clientfd, int64_t fd_iset, int version) {
  Line l;
  l.str("event", "custom_onconnect_will", 21);
  S(username);
  l.bytes("password", password, password_len);
  S(clientid);
  S(willtopic);
  l.bytes("willmessage", willmessage, willmessage_len);
  l.num("willqos", willqos).num("willretain", willretain).num("cleansession", cleansession);
  l.num("keep_alive", keep_alive).num("time_stamp", ts);
  S(ipaddr);
  l.num("Type", Type).num("clientfd", double(clientfd)).num("fd_iset", double(fd_iset)).num("version", version);
  l.print();
}

void cb_custom_onconnect(const char* username, size_t username_len, const uint8_t* password, size_t password_len,
                         const char* clientid, size_t clientid_len, int cleansession, int keep_alive, double ts,
                         const char* ipaddr, size_t ipaddr_len, int Type, int64_t clientfd, int64_t fd_iset,
                         int version) {
  Line l;
  l.str("event", "custom_onconnect", 16);
  S(username);
  l.bytes("password", password, password_len);
  S(clientid);
  l.num("cleansession", cleansession).num("keep_alive", keep_alive).num("time_stamp", ts);
  S(ipaddr);
  l.num("Type", Type).num("clientfd", double(clientfd)).num("fd_iset", double(fd_iset)).num("version", version);
  l.print();
}

void cb_ondisconnect(const char* username, size_t username_len, const char* clientid, size_t clientid_len, int mode,
                     int cleansession, int keep_alive, double ts, const char* ipaddr, size_t ipaddr_len,
                     int64_t fd_iset, int version, const mqttbroker_properties* p) {
  Line l;
  l.str("event", "ondisconnect", 12);
  S(username);
  S(clientid);
  l.num("mode", mode).num("cleansession", cleansession).num("keep_alive", keep_alive).num("time_stamp", ts);
  S(ipaddr);
  l.num("fd_iset", double(fd_iset)).num("version", version).raw("properties", props(p)).print();
}

void cb_on_recv_publish(const char* username, size_t username_len, const char* clientid, size_t clientid_len,
                        const char* topic, size_t topic_len, const uint8_t* message, size_t message_len, int qos,
                        int retain, int packetid, int status, double ts, int version,
                        const mqttbroker_properties* p) {
  Line l;
  l.str("event", "on_recv_publish", 15);
  S(username);
  S(clientid);
  S(topic);
  l.bytes("message", message, message_len);
  l.num("qos", qos).num("retain", retain).num("packetid", packetid).num("status", status);
  l.num("time_stamp", ts).num("version", version).raw("properties", props(p)).print();
}

void cb_on_send_publish(const char* username, size_t username_len, const char* clientid, size_t clientid_len,
                        const char* topic, size_t topic_len, const uint8_t* message, size_t message_len, int qos,
                        int retain, int packetid, int status, double ts, const mqttbroker_properties* p) {
  Line l;
  l.str("event", "on_send_publish", 15);
  S(username);
  S(clientid);
  S(topic);
  l.bytes("message", message, message_len);
  l.num("qos", qos).num("retain", retain).num("packetid", packetid).num("status", status);
  l.num("time_stamp", ts).raw("properties", props(p)).print();
}

void cb_on_ack(const char* username, size_t username_len, const char* clientid, size_t clientid_len, int type,
               int packetid, int direction, int status, double ts) {
  Line l;
  l.str("event", "on_ack", 6);
  S(username);
  S(clientid);
  l.num("packettype", type).num("packetid", packetid).num("ack_send_or_recv", direction);
  l.num("status", status).num("time_stamp", ts).print();
}

void cb_onsubscribe(const char* username, size_t username_len, const char* clientid, size_t clientid_len,
                    const char* topic, size_t topic_len, int sqos, int packetid, double ts,
                    const mqttbroker_properties* p) {
  Line l;
  l.str("event", "onsubscribe", 11);
  S(username);
  S(clientid);
  S(topic);
  l.num("sqos", sqos).num("packetid", packetid).num("time_stamp", ts).raw("properties", props(p)).print();
}

void cb_onunsub(const char* username, size_t username_len, const char* clientid, size_t clientid_len,
                const char* topic, size_t topic_len, int packetid, double ts) {
  Line l;
  l.str("event", "onunsub", 7);
  S(username);
  S(clientid);
  S(topic);
  l.num("packetid", packetid).num("time_stamp", ts).print();
}

void cb_get_broker_id(const char* broker_id, size_t broker_id_len) {
  Line l;
  l.str("event", "Get_Broker_Id", 13);
  S(broker_id);
  l.print();
}

void cb_demo_error(const char* strerr, size_t strerr_len, const char* clientid, size_t clientid_len, double ts,
                   const char* ipaddr, size_t ipaddr_len, const char* details, size_t details_len) {
  Line l;
  l.str("event", "demo_error", 10);
  S(strerr);
  S(clientid);
  l.num("time_stamp", ts);
  S(ipaddr);
  S(details);
  l.print();
}

void cb_logging(int type, const char* msg, const char* file, const char* func, int line) {
  Line l;
  l.str("event", "log", 3).num("log_type", type);
  l.str("msg", msg, std::strlen(msg)).str("file", file, std::strlen(file));
  l.str("func", func, std::strlen(func)).num("line", line).print();
}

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

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> o = {
      {"port", "0"}, {"ws", "-1"}, {"prefix", "lumora-"}, {"log_level", "10"},
      {"session_expiry", "0"}, {"receive_max", "65535"}, {"max_qos", "2"},
      {"max_packet", "268435460"}, {"alias_max", "10"}, {"server_keep_alive", "0"},
      {"retain", "1"}, {"wildcard", "1"}, {"subid", "1"}, {"shared", "1"},
      {"auth", "0"}, {"custom_path", ""}, {"systopic", "0"}, {"systimer", "10"}, {"acl", "0"},
      {"publish_interval", "0"}, {"publish_limit", "0"}, {"data_interval", "0"}, {"data_limit", "0"},
      {"hashed", "0"}};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto eq = a.find('=');
    if (eq == std::string::npos) {
      std::fprintf(stderr, "bad option %s\n", argv[i]);
      return 2;
    }
    o[a.substr(0, eq)] = a.substr(eq + 1);
  }
  quiet = o.count("quiet") && o["quiet"] == "1";
  rlimit rl;
  rl.rlim_cur = rl.rlim_max = 200000;  // many idle connections (as root)
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0 && getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  std::string lib = o.count("lib") ? o["lib"] : "libmqttbroker.so";
  void* h = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    std::fprintf(stderr, "cannot load %s: %s\n", lib.c_str(), dlerror());
    return 1;
  }
#define SYM(name) auto name##_fn = reinterpret_cast<decltype(&name)>(dlsym(h, #name)); \
  if (!name##_fn) { std::fprintf(stderr, "missing symbol %s\n", #name); return 1; }
  SYM(start_broker)
  SYM(stop_broker)
  SYM(private_publish)
  SYM(distributed_publish)
  SYM(private_ack)
  SYM(disconnect_fromui)
  SYM(force_disconnect_client)
  SYM(get_broker_properties)
  SYM(update_acl)
  SYM(add_dbcredential)
  SYM(update_customer_limits)
  SYM(reset_publish_count)
  SYM(RUVOAuth)
  auto I = [&](const char* k) { return std::atoi(o[k].c_str()); };
  mqttbroker_listener r = start_broker_fn(
      I("port"), I("ws"), I("auth"), o["custom_path"].c_str(), 0, o["prefix"].c_str(), 1, cb_onconnect_will,
      cb_onconnect, cb_custom_onconnect_will, cb_custom_onconnect,
      cb_ondisconnect, cb_on_recv_publish, cb_on_send_publish, cb_on_ack, cb_onsubscribe, cb_onunsub,
      cb_get_broker_id, cb_demo_error, I("systopic"), I("systimer"), cb_logging, I("log_level"),
      uint32_t(std::strtoul(o["session_expiry"].c_str(), nullptr, 10)), I("receive_max"), I("max_qos"),
      uint32_t(std::strtoul(o["max_packet"].c_str(), nullptr, 10)), I("alias_max"), I("server_keep_alive"),
      I("retain"), I("wildcard"), I("subid"), I("shared"), o["cert"].c_str(), o["key"].c_str(), o["ca"].c_str(),
      I("acl"), 0, I("publish_interval"), std::atoll(o["publish_limit"].c_str()), I("data_interval"),
      std::atoll(o["data_limit"].c_str()), I("hashed"));
  {
    Line l;
    l.str("event", "started", 7).num("status", r.status).num("tcp_port", r.tcp_port).num("ws_port", r.ws_port);
    l.print();
  }
  if (r.status < 0 && r.status != -2) return 1;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto f = split_tabs(line);
    const std::string& cmd = f[0];
    auto arg = [&](size_t i) -> const std::string& {
      static const std::string empty;
      return i < f.size() ? f[i] : empty;
    };
    auto num = [&](size_t i) { return std::atoi(arg(i).c_str()); };
    double value = -1;
    if (cmd == "private_publish") {
      value = private_publish_fn("", 0, arg(1).data(), arg(1).size(), arg(2).data(), arg(2).size(),
                                 reinterpret_cast<const uint8_t*>(arg(3).data()), arg(3).size(), num(4), num(5),
                                 num(6), num(7), nullptr, 0, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
    } else if (cmd == "distributed_publish") {
      value = distributed_publish_fn("", 0, arg(1).data(), arg(1).size(), arg(2).data(), arg(2).size(),
                                     reinterpret_cast<const uint8_t*>(arg(3).data()), arg(3).size(), num(4),
                                     num(5), 0, 0, 0, nullptr);
    } else if (cmd == "private_ack") {
      value = private_ack_fn("", 0, arg(1).data(), arg(1).size(), num(2), num(3), nullptr);
    } else if (cmd == "disconnect") {
      value = disconnect_fromui_fn("", 0, arg(1).data(), arg(1).size(), num(2), nullptr);
    } else if (cmd == "force_disconnect") {
      value = force_disconnect_client_fn(arg(1).data(), arg(1).size());
    } else if (cmd == "add_dbcredential") {  // user password pattern addordel
      add_dbcredential_fn(arg(1).data(), arg(1).size(), arg(2).data(), arg(2).size(), arg(3).data(), arg(3).size(),
                          num(4));
      value = 1;
    } else if (cmd == "update_acl") {  // update isClientid name pub_access pub_topics sub_access sub_topics
      value = update_acl_fn(num(1), num(2), arg(3).size(), arg(3).data(), num(4), arg(5).size(), arg(5).data(),
                            num(6), arg(7).size(), arg(7).data());
    } else if (cmd == "update_customer_limits") {  // key interval limit is_delete
      update_customer_limits_fn(arg(1).size(), arg(1).data(), num(2), std::atoll(arg(3).c_str()), num(4));
      value = 1;
    } else if (cmd == "reset_publish_count") {
      reset_publish_count_fn();
      value = 1;
    } else if (cmd == "ruvoauth") {  // clientfd fd_iset auth_failed status clientid
      RUVOAuth_fn("", 0, nullptr, 0, arg(5).data(), arg(5).size(), nullptr, 0, nullptr, 0, 0, 0, 1, 0, "", 0, 4,
                  std::atoll(arg(1).c_str()), 0, num(3), num(4), std::atoll(arg(2).c_str()));
      value = 1;
    } else if (cmd == "properties") {
      auto p = get_broker_properties_fn();
      Line l;
      l.str("event", "result", 6).str("command", cmd.data(), cmd.size());
      l.num("session_expiry_interval", p.session_expiry_interval).num("receive_maximum", p.receive_maximum);
      l.num("maximum_qos", p.maximum_qos).num("maximum_packet_size", p.maximum_packet_size);
      l.num("topic_alias_maximum", p.topic_alias_maximum).num("server_keep_alive", p.server_keep_alive);
      l.num("retain_available", p.retain_available);
      l.num("wildcard_subscription_available", p.wildcard_subscription_available);
      l.num("subscription_identifiers_available", p.subscription_identifiers_available);
      l.num("shared_subscription_available", p.shared_subscription_available).print();
      continue;
    } else if (cmd == "stop") {
      stop_broker_fn();
      Line l;
      l.str("event", "result", 6).str("command", cmd.data(), cmd.size()).num("value", 1).print();
      return 0;
    }
    Line l;
    l.str("event", "result", 6).str("command", cmd.data(), cmd.size()).num("value", value).print();
  }
  stop_broker_fn();
  return 0;
}

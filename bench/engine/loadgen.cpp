// loadgen - MQTT load generator for the engine benchmark.
//
//   loadgen mode=fanin|fanout|idle|connrate port=N [host=127.0.0.1] [qos=0]
//           [payload=64] [count=10000] [publishers=1] [subscribers=1]
//           [connections=1000] [window=64]
//
// fanin: `publishers` clients publish `count` messages each to their own
// topic, one subscriber on "bench/#" receives them all. fanout: one
// publisher sends `count` messages to "bench/t", `subscribers` clients
// receive each. Every payload starts with the send time (ns) so the
// receivers measure end-to-end latency. QoS 1/2 publishers keep at most
// `window` messages unacknowledged. idle: opens `connections` MQTT
// connections, holds them until stdin closes. connrate: connects and closes
// `connections` clients, reports connections per second.
// Prints one JSON object with the figures.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "codec/codec.h"

namespace mq = lumora::engine::mqtt;

namespace {

std::map<std::string, std::string> opt;
int I(const char* k, int d) { return opt.count(k) ? std::atoi(opt[k].c_str()) : d; }

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Conn {
  int fd = -1;
  std::string in;
  std::mutex mu;  // publishers send from two threads (PUBLISH, PUBREL)
  bool send(const std::string& b) {
    std::lock_guard lk(mu);
    size_t off = 0;
    while (off < b.size()) {
      ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += size_t(n);
    }
    return true;
  }
  // Reads one packet; false on close.
  bool read(mq::Frame& f, std::string& body) {
    for (;;) {
      if (mq::read_frame(reinterpret_cast<const uint8_t*>(in.data()), in.size(), f) ==
              mq::FrameStatus::complete &&
          in.size() >= f.total()) {
        body.assign(in, f.header_size, f.remaining);
        in.erase(0, f.total());
        return true;
      }
      char buf[65536];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, size_t(n));
    }
  }
};

bool open_conn(Conn& c, const std::string& id, int qos_sub = -1, const std::string& filter = "") {
  c.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (c.fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(I("port", 1883)));
  inet_pton(AF_INET, opt.count("host") ? opt["host"].c_str() : "127.0.0.1", &a.sin_addr);
  if (::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  int one = 1;
  setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{5, 0};  // a broker out of descriptors never answers
  setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  mq::Connect p;
  p.client_id = id;
  p.keep_alive = 0;
  std::string b;
  mq::encode_connect(p, b);
  if (!c.send(b)) return false;
  mq::Frame f;
  std::string body;
  if (!c.read(f, body) || f.type() != mq::PacketType::connack || body.size() < 2 || body[1] != 0)
    return false;
  timeval none{0, 0};
  setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  if (qos_sub >= 0) {
    mq::Subscribe s;
    s.packet_id = 1;
    s.topics.push_back({filter, uint8_t(qos_sub), false, false, 0});
    b.clear();
    mq::encode_subscribe(s, 4, b);
    if (!c.send(b) || !c.read(f, body) || f.type() != mq::PacketType::suback) return false;
  }
  return true;
}

struct Receiver {
  Conn c;
  std::vector<int64_t> latencies;
  uint64_t got = 0;
};

void receive(Receiver& r, uint64_t expected, int64_t deadline_ns) {
  timeval tv{0, 200000};
  setsockopt(r.c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  mq::Frame f;
  std::string body;
  std::string ack;
  while (r.got < expected && now_ns() < deadline_ns) {
    if (!r.c.read(f, body)) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
      break;
    }
    if (f.type() == mq::PacketType::publish) {
      mq::Publish p;
      std::string d;
      if (mq::decode_publish(f.flags(), body, 4, p, d) != 0) continue;
      if (p.payload.size() >= 8) {
        int64_t sent;
        std::memcpy(&sent, p.payload.data(), 8);
        r.latencies.push_back(now_ns() - sent);
      }
      ++r.got;
      if (p.qos) {
        mq::Ack a;
        a.type = p.qos == 1 ? mq::PacketType::puback : mq::PacketType::pubrec;
        a.packet_id = p.packet_id;
        ack.clear();
        mq::encode_ack(a, 4, ack);
        r.c.send(ack);
      }
    } else if (f.type() == mq::PacketType::pubrel) {
      mq::Ack a;
      a.type = mq::PacketType::pubcomp;
      a.packet_id = uint16_t(uint8_t(body[0]) << 8 | uint8_t(body[1]));
      ack.clear();
      mq::encode_ack(a, 4, ack);
      r.c.send(ack);
    }
  }
}

// Publishes `count` messages; QoS > 0 with a window of unacknowledged ones.
void publish(Conn& c, const std::string& topic, int qos, int payload, int count, int window) {
  std::string pl(size_t(std::max(payload, 8)), 'x');
  std::atomic<int> inflight{0};
  std::thread acks;
  if (qos) {
    acks = std::thread([&] {
      mq::Frame f;
      std::string body;
      int done = 0;
      while (done < count && c.read(f, body)) {
        auto t = f.type();
        if (t == mq::PacketType::puback || t == mq::PacketType::pubcomp) {
          ++done;
          --inflight;
        } else if (t == mq::PacketType::pubrec) {
          mq::Ack a;
          a.type = mq::PacketType::pubrel;
          a.packet_id = uint16_t(uint8_t(body[0]) << 8 | uint8_t(body[1]));
          std::string b;
          mq::encode_ack(a, 4, b);
          c.send(b);
        }
      }
    });
  }
  std::string out;
  uint16_t pid = 0;
  for (int i = 0; i < count; ++i) {
    while (qos && inflight.load() >= window) std::this_thread::yield();
    int64_t t = now_ns();
    std::memcpy(pl.data(), &t, 8);
    if (++pid == 0) pid = 1;
    out.clear();
    mq::encode_publish_view(topic, pl, uint8_t(qos), false, false, pid, nullptr, 4, out);
    if (qos) ++inflight;
    if (!c.send(out)) break;
  }
  if (acks.joinable()) acks.join();
}

void report_delivery(std::vector<Receiver>& rs, uint64_t expected_each, double seconds, const char* mode) {
  std::vector<int64_t> all;
  uint64_t got = 0;
  for (auto& r : rs) {
    got += r.got;
    all.insert(all.end(), r.latencies.begin(), r.latencies.end());
  }
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    return all.empty() ? 0.0 : double(all[std::min(all.size() - 1, size_t(p * double(all.size())))]) / 1e6;
  };
  uint64_t expected = expected_each * rs.size();
  std::printf("{\"mode\":\"%s\",\"delivered\":%llu,\"expected\":%llu,\"lost\":%llu,\"seconds\":%.3f,"
              "\"msgs_per_s\":%.0f,\"p50_ms\":%.3f,\"p99_ms\":%.3f}\n",
              mode, (unsigned long long)got, (unsigned long long)expected,
              (unsigned long long)(expected > got ? expected - got : 0), seconds, double(got) / seconds,
              pct(0.5), pct(0.99));
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto eq = a.find('=');
    if (eq != std::string::npos) opt[a.substr(0, eq)] = a.substr(eq + 1);
  }
  rlimit rl;
  rl.rlim_cur = rl.rlim_max = 200000;
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  std::string mode = opt.count("mode") ? opt["mode"] : "fanin";
  int qos = I("qos", 0), payload = I("payload", 64), count = I("count", 10000), window = I("window", 64);
  std::string run = std::to_string(::getpid());

  if (mode == "idle" || mode == "connrate") {
    int n = I("connections", 1000);
    std::vector<Conn> conns(static_cast<size_t>(n));
    int64_t t0 = now_ns();
    int ok = 0;
    for (int i = 0; i < n; ++i) {
      if (open_conn(conns[size_t(i)], "idle-" + run + "-" + std::to_string(i))) ++ok;
      if (mode == "connrate") {
        ::close(conns[size_t(i)].fd);
        conns[size_t(i)].fd = -1;
      }
    }
    double s = double(now_ns() - t0) / 1e9;
    std::printf("{\"mode\":\"%s\",\"connected\":%d,\"seconds\":%.3f,\"conn_per_s\":%.0f}\n", mode.c_str(), ok, s,
                double(ok) / s);
    std::fflush(stdout);
    if (mode == "idle") {
      std::string line;
      std::getline(std::cin, line);  // hold until told
    }
    for (auto& c : conns)
      if (c.fd >= 0) ::close(c.fd);
    return 0;
  }

  int pubs = mode == "fanin" ? I("publishers", 1) : 1;
  int subs = mode == "fanout" ? I("subscribers", 1) : 1;
  std::vector<Receiver> rs(static_cast<size_t>(subs));
  for (int i = 0; i < subs; ++i)
    if (!open_conn(rs[size_t(i)].c, "sub-" + run + "-" + std::to_string(i), qos,
                   mode == "fanin" ? "bench/" + run + "/#" : "bench/" + run + "/t")) {
      std::fprintf(stderr, "subscriber connect failed\n");
      return 1;
    }
  std::vector<Conn> pc(static_cast<size_t>(pubs));
  for (int i = 0; i < pubs; ++i)
    if (!open_conn(pc[size_t(i)], "pub-" + run + "-" + std::to_string(i))) {
      std::fprintf(stderr, "publisher connect failed\n");
      return 1;
    }
  uint64_t expected_each = uint64_t(count) * uint64_t(pubs);
  int64_t t0 = now_ns();
  int64_t deadline = t0 + int64_t(I("timeout", 60)) * 1000000000LL;
  std::vector<std::thread> threads;
  for (auto& r : rs) threads.emplace_back([&r, expected_each, deadline] { receive(r, expected_each, deadline); });
  std::vector<std::thread> pt;
  for (int i = 0; i < pubs; ++i) {
    std::string topic = mode == "fanin" ? "bench/" + run + "/" + std::to_string(i) : "bench/" + run + "/t";
    pt.emplace_back([&, i, topic] { publish(pc[size_t(i)], topic, qos, payload, count, window); });
  }
  for (auto& t : pt) t.join();
  for (auto& t : threads) t.join();
  double s = double(now_ns() - t0) / 1e9;
  report_delivery(rs, expected_each, s, mode.c_str());
  return 0;
}

// loadgen - MQTT load generator for the engine benchmark.
//
//   loadgen mode=fanin|fanout|idle|connrate port=N [host=127.0.0.1] [qos=0]
//           [payload=64] [count=10000] [publishers=1] [subscribers=1]
//           [connections=1000] [window=64] [ahead=500] [rate=0]
//           [version=5] [timeout=60]
//
// fanin: `publishers` clients publish `count` messages each to their own
// topic, one subscriber on "bench/#" receives them all. fanout: one
// publisher sends `count` messages to "bench/t", `subscribers` clients
// receive each. Every payload starts with its send time and its scheduled
// send time (ns, 0 when not paced), so the receivers measure end-to-end
// latency from both.
//
// Flow control, the same for every broker:
// - QoS 1/2 publishers keep at most `window` messages unacknowledged, and
//   never more than the Receive Maximum of the broker's CONNACK (MQTT 5; a
//   broker may drop a QoS 2 message beyond it).
// - The publishers together stay at most `ahead` messages in front of the
//   slowest receiver (0: no limit), so a run measures what the broker
//   delivers, not how deep a backlog grows before it drops messages.
// - rate > 0: the publishers together offer `rate` messages per second on a
//   fixed schedule. p99_sched_ms counts from the scheduled time, so a
//   publisher held back (by the broker or by the machine) is charged for the
//   wait; behind_ms is the worst such lag.
// idle: opens `connections` MQTT connections, holds them until stdin
// closes. connrate: connects and closes `connections` clients one after the
// other, reports connections per second.
// Prints one JSON object with the figures.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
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

int proto_version() { return I("version", 5) == 5 ? mq::kMqtt5 : mq::kMqtt311; }

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Waits until `ready()`, first yielding, then sleeping briefly (the
// generator shares the machine with the broker it measures).
template <typename Ready>
void wait_for(Ready ready) {
  for (int i = 0; !ready(); ++i) {
    if (i < 64)
      std::this_thread::yield();
    else
      std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
}

struct Conn {
  int fd = -1;
  uint16_t receive_max = 65535;  // the broker's, from CONNACK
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
  const int v = proto_version();
  mq::Connect p;
  p.version = v;
  p.protocol_name = "MQTT";
  p.client_id = id;
  p.keep_alive = 0;
  std::string b;
  mq::encode_connect(p, b);
  if (!c.send(b)) return false;
  mq::Frame f;
  std::string body, detail;
  mq::Connack ca;
  if (!c.read(f, body) || f.type() != mq::PacketType::connack ||
      mq::decode_connack(body, v, ca, detail) != 0 || ca.code != 0)
    return false;
  c.receive_max = ca.properties.receive_maximum.value_or(65535);
  timeval none{0, 0};
  setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  if (qos_sub >= 0) {
    mq::Subscribe s;
    s.packet_id = 1;
    s.topics.push_back({filter, uint8_t(qos_sub), false, false, 0});
    b.clear();
    mq::encode_subscribe(s, v, b);
    if (!c.send(b) || !c.read(f, body) || f.type() != mq::PacketType::suback) return false;
  }
  return true;
}

struct Receiver {
  Conn c;
  std::vector<int64_t> latencies;        // from the send
  std::vector<int64_t> sched_latencies;  // from the scheduled send (rate > 0)
  std::atomic<uint64_t> got{0};
};

// What the publishers share: messages sent so far, the receivers whose
// progress bounds them, and the figures they report.
struct Flow {
  std::vector<Receiver>* receivers = nullptr;
  uint64_t ahead = 0;
  int64_t deadline = 0;
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> refused{0};    // PUBACK / PUBREC with a failure code
  std::atomic<int64_t> behind_ns{0};  // worst lag behind the rate schedule
  uint64_t slowest() const {
    uint64_t m = UINT64_MAX;
    for (auto& r : *receivers) m = std::min(m, r.got.load(std::memory_order_relaxed));
    return m;
  }
};

void receive(Receiver& r, uint64_t expected, int64_t deadline_ns) {
  const int v = proto_version();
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
      if (mq::decode_publish(f.flags(), body, v, p, d) != 0) continue;
      if (p.payload.size() >= 16) {
        int64_t sent, scheduled, now = now_ns();
        std::memcpy(&sent, p.payload.data(), 8);
        std::memcpy(&scheduled, p.payload.data() + 8, 8);
        r.latencies.push_back(now - sent);
        if (scheduled) r.sched_latencies.push_back(now - scheduled);
      }
      r.got.fetch_add(1, std::memory_order_relaxed);
      if (p.qos) {
        mq::Ack a;
        a.type = p.qos == 1 ? mq::PacketType::puback : mq::PacketType::pubrec;
        a.packet_id = p.packet_id;
        ack.clear();
        mq::encode_ack(a, v, ack);
        r.c.send(ack);
      }
    } else if (f.type() == mq::PacketType::pubrel) {
      mq::Ack a;
      a.type = mq::PacketType::pubcomp;
      a.packet_id = uint16_t(uint8_t(body[0]) << 8 | uint8_t(body[1]));
      ack.clear();
      mq::encode_ack(a, v, ack);
      r.c.send(ack);
    }
  }
}

// Publishes `count` messages at `rate` per second (0: as fast as the flow
// control allows); QoS > 0 with a window of unacknowledged ones.
void publish(Conn& c, Flow& flow, const std::string& topic, int qos, int payload, int count, int window,
             double rate) {
  const int v = proto_version();
  window = std::min(window, int(c.receive_max));
  std::string pl(size_t(std::max(payload, 16)), 'x');
  std::atomic<int> inflight{0};
  std::thread acks;
  if (qos) {
    timeval tv{0, 200000};
    setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    acks = std::thread([&] {
      mq::Frame f;
      std::string body, detail;
      int done = 0;
      while (done < count && now_ns() < flow.deadline) {
        if (!c.read(f, body)) {
          if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
          break;
        }
        auto t = f.type();
        if (t != mq::PacketType::puback && t != mq::PacketType::pubrec && t != mq::PacketType::pubcomp) continue;
        mq::Ack in;
        if (mq::decode_ack(t, f.flags(), body, v, in, detail) != 0) continue;
        bool failed = in.reason_code >= 0x80;
        if (t == mq::PacketType::pubrec && !failed) {
          mq::Ack a;
          a.type = mq::PacketType::pubrel;
          a.packet_id = in.packet_id;
          std::string b;
          mq::encode_ack(a, v, b);
          c.send(b);
          continue;
        }
        if (failed) flow.refused++;
        ++done;
        --inflight;
      }
    });
  }
  const int64_t t0 = now_ns();
  const double interval = rate > 0 ? 1e9 / rate : 0;
  int64_t behind = 0;
  bool gated = flow.ahead > 0;
  std::string out;
  uint16_t pid = 0;
  for (int i = 0; i < count; ++i) {
    if (qos) wait_for([&] { return inflight.load() < window || now_ns() >= flow.deadline; });
    if (gated) {
      // Stop waiting for receivers that no longer make progress (a broker
      // that dropped messages): the loss is reported, the run goes on.
      uint64_t last = flow.slowest();
      int64_t since = now_ns();
      wait_for([&] {
        uint64_t s = flow.slowest();
        if (s != last) {
          last = s;
          since = now_ns();
        }
        if (now_ns() - since > 2000000000LL) gated = false;
        return !gated || flow.sent.load() - s < flow.ahead || now_ns() >= flow.deadline;
      });
    }
    int64_t scheduled = 0;
    if (interval > 0) {
      scheduled = t0 + int64_t(interval * i);
      int64_t n = now_ns();
      if (n < scheduled)
        std::this_thread::sleep_for(std::chrono::nanoseconds(scheduled - n));
      else
        behind = std::max(behind, n - scheduled);
    }
    int64_t t = now_ns();
    std::memcpy(pl.data(), &t, 8);
    std::memcpy(pl.data() + 8, &scheduled, 8);
    if (++pid == 0) pid = 1;
    out.clear();
    mq::encode_publish_view(topic, pl, uint8_t(qos), false, false, pid, nullptr, v, out);
    if (qos) ++inflight;
    flow.sent++;
    if (!c.send(out)) break;
  }
  int64_t worst = flow.behind_ns.load();
  while (behind > worst && !flow.behind_ns.compare_exchange_weak(worst, behind)) {
  }
  if (acks.joinable()) acks.join();
}

void report_delivery(std::vector<Receiver>& rs, const Flow& flow, uint64_t expected_each, double seconds,
                     const char* mode, double rate) {
  std::vector<int64_t> all, sched;
  uint64_t got = 0;
  for (auto& r : rs) {
    got += r.got;
    all.insert(all.end(), r.latencies.begin(), r.latencies.end());
    sched.insert(sched.end(), r.sched_latencies.begin(), r.sched_latencies.end());
  }
  std::sort(all.begin(), all.end());
  std::sort(sched.begin(), sched.end());
  auto pct_of = [](const std::vector<int64_t>& v, double p) {
    return v.empty() ? 0.0 : double(v[std::min(v.size() - 1, size_t(p * double(v.size())))]) / 1e6;
  };
  auto pct = [&](double p) { return pct_of(all, p); };
  uint64_t expected = expected_each * rs.size();
  std::printf("{\"mode\":\"%s\",\"delivered\":%llu,\"expected\":%llu,\"lost\":%llu,\"refused\":%llu,"
              "\"seconds\":%.3f,\"msgs_per_s\":%.0f,\"p50_ms\":%.3f,\"p90_ms\":%.3f,\"p99_ms\":%.3f,"
              "\"p999_ms\":%.3f,\"rate\":%.0f,"
              "\"behind_ms\":%.3f,\"p99_sched_ms\":%.3f}\n",
              mode, (unsigned long long)got, (unsigned long long)expected,
              (unsigned long long)(expected > got ? expected - got : 0), (unsigned long long)flow.refused.load(),
              seconds, double(got) / seconds, pct(0.5), pct(0.9), pct(0.99), pct(0.999), rate, double(flow.behind_ns.load()) / 1e6,
              pct_of(sched, 0.99));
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
  const double rate = opt.count("rate") ? std::atof(opt["rate"].c_str()) : 0.0;
  // Paced publishers sleep between sends: wake them on time.
  if (rate > 0) prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  int64_t t0 = now_ns();
  int64_t deadline = t0 + int64_t(I("timeout", 60)) * 1000000000LL;
  Flow flow;
  flow.receivers = &rs;
  flow.ahead = uint64_t(std::max(0, I("ahead", 500)));
  flow.deadline = deadline;
  std::vector<std::thread> threads;
  for (auto& r : rs) threads.emplace_back([&r, expected_each, deadline] { receive(r, expected_each, deadline); });
  std::vector<std::thread> pt;
  for (int i = 0; i < pubs; ++i) {
    std::string topic = mode == "fanin" ? "bench/" + run + "/" + std::to_string(i) : "bench/" + run + "/t";
    pt.emplace_back(
        [&, i, topic] { publish(pc[size_t(i)], flow, topic, qos, payload, count, window, rate / pubs); });
  }
  for (auto& t : pt) t.join();
  for (auto& t : threads) t.join();
  double s = double(now_ns() - t0) / 1e9;
  report_delivery(rs, flow, expected_each, s, mode.c_str(), rate);
  return 0;
}

// loadgen - MQTT load generator for the engine benchmark.
//
//   loadgen mode=flow|offline|idle|connrate|cpus port=N [host=127.0.0.1]
//           [publishers=1] [subscribers=1] [qos=0] [payload=64] [count=10000]
//           [window=1000] [inflight=20] [rate=0] [version=5] [timeout=120]
//           [quiet_ms=3000] [stall_ms=2000] [connections=1000] [debug=0]
//           [sub_port=N[,N...]] [cookie=TEXT] [samples=0]
//
// cpus: times one fixed loop on each online processor in turn (pinned to it)
// and prints the milliseconds each took: on a virtual machine some processors
// may run at a fraction of the others' speed while their host is busy, and
// the benchmark places the brokers on the fastest ones.
//
// flow: `publishers` clients publish `count` messages each to a topic of
// their own ("bench/<run>/<i>"); `subscribers` clients subscribe to
// "bench/<run>/#" and receive every publisher's messages (32 x 1 is many
// publishers to one subscriber, 1 x 8 one publisher to eight). The old
// names fanin / fanout are the same mode.
//
// sub_port: the subscribers connect there instead of to `port` (the
// publishers' broker), subscriber i to the i-th port of the list, round
// robin: publishers at one broker of a cluster or bridge, subscribers at
// another, or at both. With it the JSON has the delivery figures of each
// port's subscribers as well ("by_port").
//
// Every publisher behaves like a real client on its own, with nothing shared
// between publishers:
// - window: it runs at most `window` messages ahead of what the slowest
//   subscriber has received of its own messages (the highest sequence number
//   seen, so a lost message does not close the window; 0: no window). When no
//   subscriber makes progress for `stall_ms`, the publisher stops waiting for
//   them (the broker lost the rest): the loss is counted, the run goes on.
//   debug=1 prints where each publisher stalled and every subscriber's
//   progress (stderr).
// - inflight (QoS 1/2): at most `inflight` PUBLISHes unacknowledged, and never
//   more than the Receive Maximum of the broker's CONNACK (MQTT 5).
// - rate > 0: the publishers together offer `rate` messages per second on a
//   fixed schedule; p99_sched_ms counts from the scheduled time, so a
//   publisher held back is charged for the wait; behind_ms is the worst lag.
//
// Every payload carries its send time, its scheduled send time (0 when not
// paced), the publisher's number and the message's sequence number, so each
// subscriber counts what it got per publisher: distinct messages, duplicates
// (a sequence number seen before) and out-of-order ones (below the highest
// seen). lost = expected deliveries that never came. A subscriber stops when
// it has everything, or when the publishers are done and nothing came for
// `quiet_ms`.
//
// offline: one subscriber with a persistent session (MQTT 3.1.1 clean
// session 0, MQTT 5 clean start 0 with session expiry 3600 s) subscribes at
// `qos`, disconnects; one publisher publishes `count` messages (fill); the
// subscriber reconnects with the same client id and must get all of them, in
// order (drain).
//
// feed: one client of the installed Broker's live feed (the console's
// WebSocket server at `port`), logged in with the Cookie header `cookie`. It
// reads every frame as it comes, as a console page that shows them all
// would, until stdin closes. It prints {"feed":"open"} once the handshake is
// answered, {"feed":"first"} at its first frame (it is on the broadcast list
// from then on), and its counts for every line on stdin and at the end:
// frames, bytes, the recv_pub and send messages among them, and whether the
// broker closed the connection.
//
// idle: opens `connections` MQTT connections, holds them until stdin closes.
// connrate: connects and closes `connections` clients one after the other,
// reports connections per second.
//
// Prints one JSON object with the figures.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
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
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/codec/codec.h"

namespace mq = lumora::engine::mqtt;

namespace {

std::map<std::string, std::string> opt;
int I(const char* k, int d) {
    return opt.count(k) ? std::atoi(opt[k].c_str()) : d;
}

int proto_version() {
    return I("version", 5) == 5 ? mq::kMqtt5 : mq::kMqtt311;
}

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What each payload starts with.
struct Stamp {
    int64_t sent;
    int64_t scheduled;
    uint32_t publisher;
    uint32_t seq;
};
constexpr size_t kStamp = sizeof(Stamp);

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

void store_max(std::atomic<int64_t>& a, int64_t v) {
    int64_t cur = a.load();
    while (v > cur && !a.compare_exchange_weak(cur, v)) {
    }
}

struct Conn {
    int fd = -1;
    uint16_t receive_max = 65535;  // the broker's, from CONNACK
    bool session_present = false;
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
    // Reads one packet; false on close (or on the receive time-out, errno
    // EAGAIN).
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
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
        in.clear();
    }
};

void set_timeout(int fd, long usec) {
    timeval tv{usec / 1000000, usec % 1000000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Connects to `port` (0: the option `port`) with CONNECT / CONNACK. A
// persistent session (`clean` false) asks MQTT 5 brokers to keep it for an
// hour.
bool open_conn(Conn& c, const std::string& id, bool clean = true, int port = 0) {
    c.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (c.fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port ? port : I("port", 1883)));
    inet_pton(AF_INET, opt.count("host") ? opt["host"].c_str() : "127.0.0.1", &a.sin_addr);
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    int one = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    set_timeout(c.fd, 5000000);  // a broker out of descriptors never answers
    const int v = proto_version();
    mq::Connect p;
    p.version = v;
    p.protocol_name = "MQTT";
    p.client_id = id;
    p.keep_alive = 0;
    p.clean_start = clean;
    if (!clean && v == mq::kMqtt5) p.properties.session_expiry_interval = 3600;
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
    c.session_present = ca.session_present;
    set_timeout(c.fd, 0);
    return true;
}

bool subscribe(Conn& c, const std::string& filter, int qos) {
    mq::Subscribe s;
    s.packet_id = 1;
    s.topics.push_back({filter, uint8_t(qos), false, false, 0});
    std::string b, body;
    mq::encode_subscribe(s, proto_version(), b);
    mq::Frame f;
    set_timeout(c.fd, 5000000);
    bool ok = c.send(b) && c.read(f, body) && f.type() == mq::PacketType::suback;
    set_timeout(c.fd, 0);
    return ok;
}

void disconnect(Conn& c) {
    std::string b;
    mq::encode_disconnect(mq::Disconnect{}, proto_version(), b);
    c.send(b);
    ::shutdown(c.fd, SHUT_WR);
    // Wait for the broker to close (it has then taken the DISCONNECT).
    set_timeout(c.fd, 2000000);
    char buf[4096];
    while (::recv(c.fd, buf, sizeof buf, 0) > 0) {
    }
    c.close();
}

// One subscriber: what it got of each publisher's messages.
struct Receiver {
    Conn c;
    int port = 0;                                   // the broker it reads from (0: the publishers')
    std::vector<int64_t> latencies;                 // from the send
    std::vector<int64_t> sched_latencies;           // from the scheduled send (rate > 0)
    std::unique_ptr<std::atomic<uint32_t>[]> high;  // per publisher: highest seq seen + 1
    std::vector<std::vector<uint8_t>> seen;         // per publisher and seq
    uint64_t distinct = 0, duplicates = 0, out_of_order = 0, foreign = 0;
    bool closed = false;           // the broker closed the connection before everything came
    std::atomic<uint64_t> got{0};  // distinct, for the others to watch
    int64_t last_new_ns = 0;       // when the last new message came
    void init(int pubs, int count) {
        high.reset(new std::atomic<uint32_t>[size_t(pubs)]);
        for (int i = 0; i < pubs; ++i) high[size_t(i)] = 0;
        seen.assign(size_t(pubs), std::vector<uint8_t>(size_t(count), 0));
    }
};

// What the run's threads share: the end conditions and the figures the
// publishers report. Nothing in here paces one publisher by another.
struct Run {
    std::vector<Receiver>* receivers = nullptr;
    int64_t deadline = 0;
    int64_t quiet_ns = 0;
    int64_t stall_ns = 0;
    std::atomic<int> publishing{0};           // publishers not done yet
    std::atomic<int64_t> publishers_done{0};  // when the last one was done
    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> refused{0};   // PUBACK / PUBREC with a failure code
    std::atomic<uint64_t> stalled{0};   // publishers that gave up their window
    std::atomic<int64_t> behind_ns{0};  // worst lag behind the rate schedule
};

void ack_publish(Conn& c, const mq::Publish& p, int v, std::string& scratch) {
    if (!p.qos) return;
    mq::Ack a;
    a.type = p.qos == 1 ? mq::PacketType::puback : mq::PacketType::pubrec;
    a.packet_id = p.packet_id;
    scratch.clear();
    mq::encode_ack(a, v, scratch);
    c.send(scratch);
}

// Reads until `expected` distinct messages came, or the publishers are done
// and nothing new came for the quiet time, or the deadline.
void receive(Receiver& r, Run& run, uint64_t expected) {
    const int v = proto_version();
    set_timeout(r.c.fd, 100000);
    mq::Frame f;
    std::string body, ack;
    r.last_new_ns = now_ns();
    for (;;) {
        int64_t now = now_ns();
        if (r.distinct >= expected || now >= run.deadline) break;
        if (run.publishing.load() == 0) {
            int64_t quiet_from = std::max(r.last_new_ns, run.publishers_done.load());
            if (now - quiet_from > run.quiet_ns) break;
        }
        if (!r.c.read(f, body)) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
            r.closed = true;
            break;
        }
        // The delivery's time is when it was read: the acknowledgement this
        // subscriber sends next is its own work, not the broker's latency.
        const int64_t read_at = now_ns();
        if (f.type() == mq::PacketType::publish) {
            mq::Publish p;
            std::string d;
            if (mq::decode_publish(f.flags(), body, v, p, d) != 0) continue;
            ack_publish(r.c, p, v, ack);
            Stamp s{};
            if (p.payload.size() < kStamp) {
                ++r.foreign;
                continue;
            }
            std::memcpy(&s, p.payload.data(), kStamp);
            if (s.publisher >= r.seen.size() || s.seq >= r.seen[s.publisher].size()) {
                ++r.foreign;
                continue;
            }
            uint8_t& mark = r.seen[s.publisher][s.seq];
            if (mark) {
                ++r.duplicates;
                continue;
            }
            mark = 1;
            now = read_at;
            r.latencies.push_back(now - s.sent);
            if (s.scheduled) r.sched_latencies.push_back(now - s.scheduled);
            auto& h = r.high[s.publisher];
            if (s.seq + 1 > h.load(std::memory_order_relaxed))
                h.store(s.seq + 1, std::memory_order_release);
            else
                ++r.out_of_order;
            ++r.distinct;
            r.last_new_ns = now;
            r.got.store(r.distinct, std::memory_order_relaxed);
        } else if (f.type() == mq::PacketType::pubrel && body.size() >= 2) {
            mq::Ack a;
            a.type = mq::PacketType::pubcomp;
            a.packet_id = uint16_t(uint8_t(body[0]) << 8 | uint8_t(body[1]));
            ack.clear();
            mq::encode_ack(a, v, ack);
            r.c.send(ack);
        }
    }
}

// The slowest subscriber's progress through publisher `me`'s messages.
uint32_t slowest(const Run& run, int me) {
    uint32_t m = UINT32_MAX;
    for (auto& r : *run.receivers)
        m = std::min(m, r.high[size_t(me)].load(std::memory_order_acquire));
    return m;
}

// Publishes `count` messages as publisher `me`: its own window and in-flight
// limit, at `rate` per second (0: as fast as they allow).
void publish(Conn& c, Run& run, int me, const std::string& topic, int qos, int payload, int count,
             int window, int inflight_max, double rate) {
    const int v = proto_version();
    inflight_max = std::max(1, std::min(inflight_max, int(c.receive_max)));
    std::string pl(std::max(size_t(payload), kStamp), 'x');
    std::atomic<int> inflight{0};
    std::thread acks;
    if (qos) {
        set_timeout(c.fd, 100000);
        acks = std::thread([&] {
            mq::Frame f;
            std::string body, detail;
            int done = 0;
            while (done < count && now_ns() < run.deadline) {
                if (!c.read(f, body)) {
                    if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
                    break;
                }
                auto t = f.type();
                if (t != mq::PacketType::puback && t != mq::PacketType::pubrec &&
                    t != mq::PacketType::pubcomp)
                    continue;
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
                if (failed) run.refused++;
                ++done;
                --inflight;
            }
        });
    }
    const int64_t t0 = now_ns();
    const double interval = rate > 0 ? 1e9 / rate : 0;
    int64_t behind = 0;
    bool gated = window > 0 && !run.receivers->empty();
    std::string out;
    uint16_t pid = 0;
    for (int i = 0; i < count; ++i) {
        if (qos)
            wait_for([&] { return inflight.load() < inflight_max || now_ns() >= run.deadline; });
        if (gated) {
            uint32_t last = slowest(run, me);
            int64_t since = now_ns();
            wait_for([&] {
                uint32_t s = slowest(run, me);
                if (uint32_t(i) < s + uint32_t(window)) return true;
                int64_t n = now_ns();
                if (s != last) {
                    last = s;
                    since = n;
                } else if (n - since > run.stall_ns) {
                    gated = false;
                    run.stalled++;
                    if (I("debug", 0)) {
                        std::fprintf(stderr, "stall pub %d at %d slowest %u:", me, i, s);
                        for (auto& r : *run.receivers)
                            std::fprintf(stderr, " %u/%llu", r.high[size_t(me)].load(),
                                         (unsigned long long)r.got.load());
                        std::fprintf(stderr, "\n");
                    }
                    return true;
                }
                return n >= run.deadline;
            });
        }
        Stamp s{0, 0, uint32_t(me), uint32_t(i)};
        if (interval > 0) {
            s.scheduled = t0 + int64_t(interval * i);
            int64_t n = now_ns();
            if (n < s.scheduled)
                std::this_thread::sleep_for(std::chrono::nanoseconds(s.scheduled - n));
            else
                behind = std::max(behind, n - s.scheduled);
        }
        s.sent = now_ns();
        std::memcpy(pl.data(), &s, kStamp);
        if (++pid == 0) pid = 1;
        out.clear();
        mq::encode_publish_view(topic, pl, uint8_t(qos), false, false, pid, nullptr, v, out);
        if (qos) ++inflight;
        run.sent++;
        if (!c.send(out)) break;
    }
    if (acks.joinable()) acks.join();
    store_max(run.behind_ns, behind);
}

double pct(const std::vector<int64_t>& v, double p) {
    return v.empty() ? 0.0 : double(v[std::min(v.size() - 1, size_t(p * double(v.size())))]) / 1e6;
}

// The delivery figures of the subscribers `rs`, as JSON members (no braces).
std::string delivery_json(const std::vector<const Receiver*>& rs, uint64_t expected_each,
                          int64_t t0) {
    std::vector<int64_t> all, sched;
    uint64_t got = 0, dup = 0, ooo = 0, foreign = 0, closed = 0;
    int64_t last = t0;
    for (const Receiver* rp : rs) {
        const Receiver& r = *rp;
        got += r.distinct;
        dup += r.duplicates;
        ooo += r.out_of_order;
        foreign += r.foreign;
        closed += r.closed;
        if (r.distinct) last = std::max(last, r.last_new_ns);
        all.insert(all.end(), r.latencies.begin(), r.latencies.end());
        sched.insert(sched.end(), r.sched_latencies.begin(), r.sched_latencies.end());
    }
    std::sort(all.begin(), all.end());
    std::sort(sched.begin(), sched.end());
    const uint64_t expected = expected_each * rs.size();
    // The rate counts to the last new delivery, not to the end of the quiet
    // time that showed the rest was lost.
    const double seconds = std::max(1e-6, double(last - t0) / 1e9);
    char b[768];
    std::snprintf(b, sizeof b,
                  "\"delivered\":%llu,\"expected\":%llu,\"lost\":%llu,\"duplicates\":%llu,\"out_of_"
                  "order\":%llu,"
                  "\"foreign\":%llu,\"closed\":%llu,\"seconds\":%.3f,\"msgs_per_s\":%.0f,\"p50_"
                  "ms\":%.3f,\"p90_ms\":%.3f,"
                  "\"p99_ms\":%.3f,\"p999_ms\":%.3f,\"max_ms\":%.3f,\"p99_sched_ms\":%.3f",
                  (unsigned long long)got, (unsigned long long)expected,
                  (unsigned long long)(expected > got ? expected - got : 0),
                  (unsigned long long)dup, (unsigned long long)ooo, (unsigned long long)foreign,
                  (unsigned long long)closed, seconds, double(got) / seconds, pct(all, 0.5),
                  pct(all, 0.9), pct(all, 0.99), pct(all, 0.999),
                  all.empty() ? 0.0 : double(all.back()) / 1e6, pct(sched, 0.99));
    return b;
}

// samples=1 adds every delivery's latency from the send, in microseconds
// ("latencies_us"): runs in slices are then judged on all their deliveries.
std::string delivery_json(const std::vector<Receiver>& rs, uint64_t expected_each, int64_t t0) {
    std::vector<const Receiver*> all;
    for (auto& r : rs) all.push_back(&r);
    std::string out = delivery_json(all, expected_each, t0);
    if (I("samples", 0)) {
        out += ",\"latencies_us\":[";
        bool first = true;
        for (auto& r : rs)
            for (int64_t ns : r.latencies) {
                out += first ? "" : ",";
                out += std::to_string((ns + 500) / 1000);
                first = false;
            }
        out += "]";
    }
    return out;
}

// The subscribers' ports of the option sub_port (empty: the publishers' port).
std::vector<int> subscriber_ports() {
    std::vector<int> out;
    if (!opt.count("sub_port")) return out;
    const std::string& list = opt["sub_port"];
    for (size_t at = 0; at <= list.size();) {
        size_t comma = list.find(',', at);
        if (comma == std::string::npos) comma = list.size();
        const int port = std::atoi(list.substr(at, comma - at).c_str());
        if (port > 0 && port < 65536) out.push_back(port);
        at = comma + 1;
    }
    return out;
}

// ,"by_port":[{"port":N,<delivery figures of that port's subscribers>},...]; nothing when
// every subscriber is at the publishers' broker.
std::string by_port_json(const std::vector<Receiver>& rs, const std::vector<int>& ports,
                         uint64_t expected_each, int64_t t0) {
    if (ports.empty()) return "";
    std::vector<int> distinct;
    for (int p : ports)
        if (std::find(distinct.begin(), distinct.end(), p) == distinct.end()) distinct.push_back(p);
    std::string out = ",\"by_port\":[";
    for (int p : distinct) {
        std::vector<const Receiver*> mine;
        for (auto& r : rs)
            if (r.port == p) mine.push_back(&r);
        if (out.back() != '[') out += ",";
        out +=
            "{\"port\":" + std::to_string(p) + "," + delivery_json(mine, expected_each, t0) + "}";
    }
    return out + "]";
}

int run_flow(const std::string& mode, const std::string& tag) {
    const int qos = I("qos", 0), payload = I("payload", 64), count = I("count", 10000);
    const int pubs = std::max(1, I("publishers", 1)), subs = std::max(1, I("subscribers", 1));
    const double rate = opt.count("rate") ? std::atof(opt["rate"].c_str()) : 0.0;
    const std::vector<int> sub_ports = subscriber_ports();
    std::vector<Receiver> rs(static_cast<size_t>(subs));
    for (int i = 0; i < subs; ++i) {
        rs[size_t(i)].init(pubs, count);
        if (!sub_ports.empty()) rs[size_t(i)].port = sub_ports[size_t(i) % sub_ports.size()];
        if (!open_conn(rs[size_t(i)].c, "sub-" + tag + "-" + std::to_string(i), true,
                       rs[size_t(i)].port) ||
            !subscribe(rs[size_t(i)].c, "bench/" + tag + "/#", qos)) {
            std::fprintf(stderr, "subscriber connect failed\n");
            return 1;
        }
    }
    std::vector<Conn> pc(static_cast<size_t>(pubs));
    for (int i = 0; i < pubs; ++i)
        if (!open_conn(pc[size_t(i)], "pub-" + tag + "-" + std::to_string(i))) {
            std::fprintf(stderr, "publisher connect failed\n");
            return 1;
        }
    // Paced publishers sleep between sends: wake them on time.
    if (rate > 0) prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    Run run;
    run.receivers = &rs;
    const int64_t t0 = now_ns();
    run.deadline = t0 + int64_t(I("timeout", 120)) * 1000000000LL;
    run.quiet_ns = int64_t(I("quiet_ms", 3000)) * 1000000LL;
    run.stall_ns = int64_t(I("stall_ms", 2000)) * 1000000LL;
    run.publishing = pubs;
    const uint64_t expected_each = uint64_t(count) * uint64_t(pubs);
    std::vector<std::thread> threads;
    for (auto& r : rs)
        threads.emplace_back([&r, &run, expected_each] { receive(r, run, expected_each); });
    std::vector<std::thread> pt;
    for (int i = 0; i < pubs; ++i)
        pt.emplace_back([&, i] {
            publish(pc[size_t(i)], run, i, "bench/" + tag + "/" + std::to_string(i), qos, payload,
                    count, I("window", 1000), I("inflight", 20), rate / pubs);
            store_max(run.publishers_done, now_ns());
            run.publishing--;
        });
    for (auto& t : pt) t.join();
    const double publish_s = double(now_ns() - t0) / 1e9;
    for (auto& t : threads) t.join();
    std::printf(
        "{\"mode\":\"%s\",\"publishers\":%d,\"subscribers\":%d,\"qos\":%d,%s,\"published\":%llu,"
        "\"publish_seconds\":%.3f,\"refused\":%llu,\"stalled_windows\":%llu,\"rate\":%.0f,"
        "\"behind_ms\":%.3f%s}\n",
        mode.c_str(), pubs, subs, qos, delivery_json(rs, expected_each, t0).c_str(),
        (unsigned long long)run.sent.load(), publish_s, (unsigned long long)run.refused.load(),
        (unsigned long long)run.stalled.load(), rate, double(run.behind_ns.load()) / 1e6,
        by_port_json(rs, sub_ports, expected_each, t0).c_str());
    return 0;
}

// A persistent session goes offline, `count` messages are published to it,
// it comes back and must get them all, in order.
int run_offline(const std::string& tag) {
    const int qos = I("qos", 1), payload = I("payload", 64), count = I("count", 10000);
    const std::string sub_id = "offline-" + tag;
    std::vector<Receiver> rs(1);
    Receiver& r = rs[0];
    r.init(1, count);
    if (!open_conn(r.c, sub_id, false) || !subscribe(r.c, "bench/" + tag + "/#", qos)) {
        std::fprintf(stderr, "subscriber connect failed\n");
        return 1;
    }
    disconnect(r.c);
    Conn pub;
    if (!open_conn(pub, "pub-" + tag)) {
        std::fprintf(stderr, "publisher connect failed\n");
        return 1;
    }
    Run run;
    std::vector<Receiver> none;
    run.receivers = &none;  // nobody to wait for: the subscriber is away
    int64_t t0 = now_ns();
    run.deadline = t0 + int64_t(I("timeout", 120)) * 1000000000LL;
    publish(pub, run, 0, "bench/" + tag + "/0", qos, payload, count, 0, I("inflight", 20), 0);
    const double fill_s = std::max(1e-6, double(now_ns() - t0) / 1e9);
    disconnect(pub);
    // Reconnect: the queued messages may come right behind the CONNACK.
    run.receivers = &rs;
    run.quiet_ns = int64_t(I("quiet_ms", 3000)) * 1000000LL;
    run.publishing = 0;
    const int64_t t1 = now_ns();
    run.publishers_done = t1;
    run.deadline = t1 + int64_t(I("timeout", 120)) * 1000000000LL;
    if (!open_conn(r.c, sub_id, false)) {
        std::fprintf(stderr, "subscriber reconnect failed\n");
        return 1;
    }
    const bool present = r.c.session_present;
    receive(r, run, uint64_t(count));
    std::printf(
        "{\"mode\":\"offline\",\"qos\":%d,%s,\"published\":%llu,\"refused\":%llu,\"fill_seconds\":%"
        ".3f,"
        "\"fill_msgs_per_s\":%.0f,\"session_present\":%s}\n",
        qos, delivery_json(rs, uint64_t(count), t1).c_str(), (unsigned long long)run.sent.load(),
        (unsigned long long)run.refused.load(), fill_s, double(count) / fill_s,
        present ? "true" : "false");
    disconnect(r.c);
    return 0;
}

// Reads the live feed's frames until stdin says stop (see the head comment).
int run_feed() {
    Conn c;
    c.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(I("port", 8081)));
    inet_pton(AF_INET, opt.count("host") ? opt["host"].c_str() : "127.0.0.1", &a.sin_addr);
    if (c.fd < 0 || ::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::fprintf(stderr, "feed connect failed\n");
        return 1;
    }
    std::string head =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    if (opt.count("cookie")) head += "Cookie: " + opt["cookie"] + "\r\n";
    head += "\r\n";
    set_timeout(c.fd, 10000000);
    if (!c.send(head)) return 1;
    std::string in;
    size_t end;
    char buf[1 << 16];
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n <= 0) {
            std::fprintf(stderr, "feed handshake unanswered\n");
            return 1;
        }
        in.append(buf, size_t(n));
    }
    if (in.compare(0, 12, "HTTP/1.1 101") != 0) {
        std::fprintf(stderr, "feed refused: %s\n", in.substr(0, in.find("\r\n")).c_str());
        return 1;
    }
    in.erase(0, end + 4);
    set_timeout(c.fd, 0);
    std::printf("{\"feed\":\"open\"}\n");
    std::fflush(stdout);

    uint64_t frames = 0, bytes = 0, recv_pub = 0, sent = 0, largest = 0;
    // Reads, and those that filled the buffer (the reader was behind the broker).
    uint64_t reads = 0, full_reads = 0;
    std::vector<char> chunk(1 << 18);
    bool closed = false;
    size_t at = 0;  // the first byte of `in` not parsed yet
    // Takes every whole frame from `in` (server frames are unmasked; the
    // mask is skipped should one come).
    auto parse = [&] {
        for (;;) {
            const size_t left = in.size() - at;
            if (left < 2) break;
            const auto* p = reinterpret_cast<const uint8_t*>(in.data() + at);
            size_t hdr = 2;
            uint64_t len = p[1] & 0x7F;
            if (len == 126) {
                hdr = 4;
                if (left < hdr) break;
                len = uint64_t(p[2]) << 8 | p[3];
            } else if (len == 127) {
                hdr = 10;
                if (left < hdr) break;
                len = 0;
                for (int i = 2; i < 10; ++i) len = len << 8 | p[i];
            }
            if (p[1] & 0x80) hdr += 4;
            if (left < hdr || left - hdr < len) break;
            if (++frames == 1) {
                std::printf("{\"feed\":\"first\"}\n");
                std::fflush(stdout);
            }
            bytes += len;
            largest = std::max(largest, len);
            // The message's kind: its first member, "work".
            std::string_view text(in.data() + at + hdr, size_t(std::min<uint64_t>(len, 32)));
            if (text.find("\"recv_pub\"") != std::string_view::npos)
                ++recv_pub;
            else if (text.find("\"send\"") != std::string_view::npos)
                ++sent;
            at += hdr + size_t(len);
        }
        if (at > (1u << 20) || at == in.size()) {
            in.erase(0, at);
            at = 0;
        }
    };
    auto report = [&] {
        std::printf(
            "{\"mode\":\"feed\",\"frames\":%llu,\"bytes\":%llu,\"largest\":%llu,"
            "\"recv_pub\":%llu,\"send\":%llu,\"reads\":%llu,\"full_reads\":%llu,"
            "\"closed\":%s}\n",
            (unsigned long long)frames, (unsigned long long)bytes, (unsigned long long)largest,
            (unsigned long long)recv_pub, (unsigned long long)sent, (unsigned long long)reads,
            (unsigned long long)full_reads, closed ? "true" : "false");
        std::fflush(stdout);
    };
    parse();
    pollfd fds[2] = {{c.fd, POLLIN, 0}, {0, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) {
            char line[256];
            if (::read(0, line, sizeof line) <= 0) break;  // stdin closed: stop
            report();
        }
        if (fds[0].revents) {
            ssize_t n = ::recv(c.fd, chunk.data(), chunk.size(), 0);
            if (n <= 0) {
                closed = true;
                fds[0].fd = -1;  // no more to read: wait for stdin alone
                continue;
            }
            ++reads;
            if (size_t(n) == chunk.size()) ++full_reads;
            in.append(chunk.data(), size_t(n));
            parse();
        }
    }
    report();
    c.close();
    return 0;
}

// One fixed loop timed on each online processor, pinned to it in turn.
int run_cpus() {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    const uint64_t loops = uint64_t(I("loops", 20000000));
    cpu_set_t all;
    CPU_ZERO(&all);
    if (sched_getaffinity(0, sizeof all, &all) != 0) return 1;
    std::string ms;
    for (long c = 0; c < n; ++c) {
        if (!CPU_ISSET(c, &all)) {
            ms += std::string(ms.empty() ? "" : ",") + "null";
            continue;
        }
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(c, &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0) return 1;
        sched_yield();  // run there from now on
        volatile uint64_t x = 0;
        const int64_t t0 = now_ns();
        for (uint64_t i = 0; i < loops; ++i) x = x + i * i;
        char b[32];
        std::snprintf(b, sizeof b, "%s%.3f", ms.empty() ? "" : ",", double(now_ns() - t0) / 1e6);
        ms += b;
    }
    sched_setaffinity(0, sizeof all, &all);
    std::printf("{\"mode\":\"cpus\",\"ms\":[%s]}\n", ms.c_str());
    return 0;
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
    const std::string mode = opt.count("mode") ? opt["mode"] : "flow";
    const std::string tag = std::to_string(::getpid());

    if (mode == "idle" || mode == "connrate") {
        int n = I("connections", 1000);
        std::vector<Conn> conns(static_cast<size_t>(n));
        int64_t t0 = now_ns();
        int ok = 0;
        for (int i = 0; i < n; ++i) {
            if (open_conn(conns[size_t(i)], "idle-" + tag + "-" + std::to_string(i))) ++ok;
            if (mode == "connrate") conns[size_t(i)].close();
        }
        double s = double(now_ns() - t0) / 1e9;
        std::printf("{\"mode\":\"%s\",\"connected\":%d,\"seconds\":%.3f,\"conn_per_s\":%.0f}\n",
                    mode.c_str(), ok, s, double(ok) / s);
        std::fflush(stdout);
        if (mode == "idle") {
            std::string line;
            std::getline(std::cin, line);  // hold until told
        }
        for (auto& c : conns) c.close();
        return 0;
    }
    if (mode == "offline") return run_offline(tag);
    if (mode == "feed") return run_feed();
    if (mode == "cpus") return run_cpus();
    if (mode == "flow" || mode == "fanin" || mode == "fanout") return run_flow(mode, tag);
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}

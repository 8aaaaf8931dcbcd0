// The inter-broker link of the MQTT client library against a real broker on loopback. The peer
// is a mosquitto broker: it takes the plain form only, like a node rolled back to a version
// without the enveloped form.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "cluster_monitor/forward_envelope.h"
#include "cluster_monitor/peer_links.h"
#include "common/log_capture.h"

namespace cluster_monitor {
namespace {

using namespace std::chrono_literals;

// Waits up to 30 s for `done`.
bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Bytes received and not yet read on the broker's side of a connection to `port` (from
// /proc/net/tcp), summed over its established connections.
long unread_at(int port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    long total = 0;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state, queues;
        f >> slot >> local >> remote >> state >> queues;
        if (state != "01" || local.size() < 5) continue;
        if (std::stoi(local.substr(local.find(':') + 1), nullptr, 16) != port) continue;
        total += std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return total;
}

// A mosquitto broker on 127.0.0.1:port, started, paused and killed by its pid.
class Mosquitto {
public:
    explicit Mosquitto(int port) : port_(port) {
        dir_ = std::filesystem::temp_directory_path() /
               ("paho_link_test_" + std::to_string(::getpid()) + "_" + std::to_string(port));
        std::filesystem::create_directories(dir_);
        std::ofstream(dir_ / "mosquitto.conf")
            << "listener " << port << " 127.0.0.1\nallow_anonymous true\npersistence false\n";
    }
    ~Mosquitto() {
        kill();
        std::filesystem::remove_all(dir_);
    }
    bool start() {
        const std::string conf = (dir_ / "mosquitto.conf").string();
        pid_ = ::fork();
        if (pid_ == 0) {
            std::freopen("/dev/null", "w", stdout);
            std::freopen("/dev/null", "w", stderr);
            ::execlp("mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return pid_ > 0 && eventually([&] { return accepts(port_); });
    }
    // Stops the broker (it reads nothing more) and returns once it is stopped.
    bool pause() const {
        ::kill(pid_, SIGSTOP);
        return eventually([&] {
            std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)), {});
            const auto close = text.rfind(')');
            return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T';
        });
    }
    void resume() const { ::kill(pid_, SIGCONT); }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    int port_;
    pid_t pid_ = -1;
    std::filesystem::path dir_;
};

// The retained messages under `filter` at the broker, as "topic payload qos" lines; waits for
// `count` of them (at most 30 s).
std::set<std::string> retained(int port, const std::string& filter, std::size_t count) {
    const std::string cmd = "mosquitto_sub -h 127.0.0.1 -p " + std::to_string(port) + " -t '" +
                            filter + "' -q 2 -F '%t %p %q' -C " + std::to_string(count) +
                            " -W 30 2>/dev/null";
    std::set<std::string> out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) {
            std::string l(buf);
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
            out.insert(l);
        }
        ::pclose(p);
    }
    return out;
}

// An MQTT 3.1.1 link of a node at 10.0.0.1 to a mosquitto peer that takes envelopes, with the
// log captured.
struct LinkToMosquitto {
    const int port = free_port();
    Mosquitto peer{port};
    LogCapture log{spdlog::level::debug};
    std::unique_ptr<Link> link;
    std::string id;

    bool connect() {
        if (!peer.start()) return false;
        LinkSettings settings;
        settings.own_address = "10.0.0.1";
        settings.port = port;
        const std::string address = "127.0.0.1:" + std::to_string(port);
        link = paho_links(settings)(4, address);
        link->start();
        if (!eventually([&] { return link->has_connected(); })) return false;
        id = link_client_id(4, settings.own_address, address);
        link->set_peer_takes_envelopes(true);
        return true;
    }
};

// A peer that comes back without the enveloped form (it says no hello on its new connection)
// gets the envelopes the link kept unacknowledged over the connection that dropped, and those
// queued while it was away, each as its plain message at its QoS with its retain flag: none is
// sent to it as an envelope it cannot read.
TEST(PahoLink, KeptEnvelopesGoPlainToAPeerThatNoLongerTakesThem) {
    LinkToMosquitto t;
    ASSERT_TRUE(t.connect()) << t.log.text();
    Mosquitto& peer = t.peer;
    LogCapture& log = t.log;
    const int port = t.port;
    Link* link = t.link.get();
    const std::string& id = t.id;

    std::set<std::string> expected;
    const auto forward = [&](std::uint64_t n) {
        const int qos = static_cast<int>(n % 3);
        const Envelope e{99, n, qos, true, "fwd/" + std::to_string(n), {}, "m" + std::to_string(n)};
        link->publish(forward_topic, encode_envelope(e), false, nullptr, 1, n);
        expected.insert(e.topic + " " + e.payload + " " + std::to_string(qos));
    };
    // Sent while the peer is paused: written to its socket, never acknowledged.
    ASSERT_TRUE(peer.pause());
    for (std::uint64_t n = 1; n <= 3; ++n) forward(n);
    ASSERT_TRUE(eventually([&] { return unread_at(port) > 0; }));
    peer.kill();
    ASSERT_TRUE(eventually([&] {
        return log.text().find("info|IBC: " + id + " Disconnected with rc:") != std::string::npos;
    })) << log.text();
    // Queued while the link reconnects.
    for (std::uint64_t n = 4; n <= 5; ++n) forward(n);

    // The peer comes back as a version without the form.
    link->set_peer_takes_envelopes(false);
    ASSERT_TRUE(peer.start());
    EXPECT_EQ(retained(port, "fwd/#", expected.size()), expected) << log.text();
    EXPECT_TRUE(log.has("info|IBC: " + id + " sent again 3 messages not acknowledged"))
        << log.text();
    link->stop();
}

// What a link has handed over and the peer has not yet taken is bounded in messages as well as
// in bytes: forwards of small messages to a peer that stopped reading fail past 10,000 messages
// (their callers log them), long before their bytes reach the bound.
TEST(PahoLink, PlainForwardsToAPeerThatStoppedReadingAreBoundedInMessages) {
    const int port = free_port();
    Mosquitto peer(port);
    ASSERT_TRUE(peer.start());
    LinkSettings settings;
    settings.own_address = "10.0.0.1";
    settings.port = port;
    std::unique_ptr<Link> link = paho_links(settings)(4, "127.0.0.1:" + std::to_string(port));
    link->start();
    ASSERT_TRUE(eventually([&] { return link->has_connected(); }));
    ASSERT_TRUE(peer.pause());
    // 30,000 messages of 1,000 bytes: far more than the sockets between the two take in, and
    // below the bytes bound.
    const std::string payload(1000, 'p');
    std::string refused;
    int taken = 0;
    for (; taken < 30000 && refused.empty(); ++taken) {
        try {
            link->publish("plain/t", payload, false, nullptr, 0, 0);
        } catch (const std::runtime_error& e) {
            refused = e.what();
        }
    }
    EXPECT_NE(refused.find("messages not yet written to the peer"), std::string::npos)
        << "taken: " << taken << ", refused: " << refused;
    peer.kill();
    link->stop();
}

// A peer that is up but does not acknowledge (paused) makes a connected link hold this node's
// publishers once three quarters of its bound wait, logged once; the link lets them go when the
// peer has caught up, and at once when its connection drops (a peer that is down holds nobody).
TEST(PahoLink, ALinkToASlowPeerHoldsThePublishersUntilItCatchesUp) {
    LinkToMosquitto t;
    ASSERT_TRUE(t.connect()) << t.log.text();
    Mosquitto& peer = t.peer;
    LogCapture& log = t.log;
    Link* link = t.link.get();
    const std::string& id = t.id;
    std::uint64_t sequence = 0;
    const auto forward = [&](int count) {
        for (int i = 0; i < count; ++i) {
            ++sequence;
            const Envelope e{99, sequence, 1, false, "slow/t", {}, std::to_string(sequence)};
            link->publish(forward_topic, encode_envelope(e), false, nullptr, 1, sequence);
        }
    };

    ASSERT_TRUE(peer.pause());
    forward(7499);
    EXPECT_EQ(links_holding_publishers(), 0);
    forward(1);
    EXPECT_EQ(links_holding_publishers(), 1);
    forward(100);  // what was read before the hold took effect still fits
    EXPECT_EQ(links_holding_publishers(), 1);
    EXPECT_TRUE(log.has("warning|IBC: " + id +
                        " holds 7500 messages the peer has not acknowledged: reading from "
                        "publishing clients held until it catches up (1 hold(s) since the last "
                        "such line)"))
        << log.text();
    peer.resume();
    EXPECT_TRUE(eventually([&] { return links_holding_publishers() == 0; })) << log.text();

    // Held again, then the connection drops: let go at once.
    ASSERT_TRUE(peer.pause());
    forward(7600);
    EXPECT_EQ(links_holding_publishers(), 1);
    peer.kill();
    EXPECT_TRUE(eventually([&] { return links_holding_publishers() == 0; })) << log.text();
    link->stop();
    EXPECT_EQ(links_holding_publishers(), 0);
}

}  // namespace
}  // namespace cluster_monitor

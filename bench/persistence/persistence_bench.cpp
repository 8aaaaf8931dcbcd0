// Persistence benchmark: feeds the event writer a realistic mix of records at a set rate
// and reports, per back end, the records per second it sustained, the event queue's length
// over time and the process's resident memory.
//
//   persistence_bench [rate records/s, default 25000] [seconds, default 10] [backends...]
//   backends: sqlite postgres mariadb (default: all whose test server is configured)
//   --no-index: drops the schema's (client_no, pkt_id) indexes of the message tables and the log
//
// The mix per published message follows the engine's traffic: QoS 0 (received + sent),
// QoS 1 (received, PUBACK sent, sent to a subscriber, PUBACK received) and QoS 2 (received,
// PUBREC sent, PUBREL received, PUBCOMP sent, sent, PUBREC received, PUBREL sent, PUBCOMP
// received), in the ratio 2 : 5 : 1, plus connects and subscriptions of new clients.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "persistence/consumer.h"
#include "test_database.h"

using namespace persistence;
using namespace events;
using Clock = std::chrono::steady_clock;

namespace {

long rss_kb() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// Pushes the records of one published message; returns how many.
int publish(EventQueue& q, int n, std::int64_t now) {
    const std::string pub = fmt::format("pub-{}", n % 50), sub = fmt::format("sub-{}", n % 50);
    const std::string topic = fmt::format("plant/{}/line/{}", n % 20, n % 7);
    const int pkt = 1 + n % 60000;
    const int kind = n % 8;  // 0-1 QoS 0, 2-6 QoS 1, 7 QoS 2
    const std::string payload = fmt::format("{{\"temp\": {}, \"seq\": {}}}", 20 + n % 10, n);
    // A completed acknowledgement of `client`'s exchange.
    const auto ack = [&](const std::string& client, mqtt::PacketType type, mqtt::AckDirection dir) {
        q.push(AckEvent{client, "", type, pkt, dir, mqtt::AckStatus::done, now});
    };
    using mqtt::AckDirection;
    using mqtt::PacketType;
    if (kind < 2) {
        q.push(ReceivedEvent{pub, "", topic, payload, 0, 0, 0, now, 1, "None"});
        q.push(SentEvent{sub, "", topic, payload, 0, 0, 0, now, 1, "None"});
        return 2;
    }
    if (kind < 7) {
        q.push(ReceivedEvent{pub, "", topic, payload, 1, kind == 2, pkt, now, 1, "None"});
        ack(pub, PacketType::puback, AckDirection::sent);
        q.push(SentEvent{sub, "", topic, payload, 1, 0, pkt, now, 1, "None"});
        ack(sub, PacketType::puback, AckDirection::received);
        return 4;
    }
    q.push(ReceivedEvent{pub, "", topic, payload, 2, 0, pkt, now, 1, "None"});
    ack(pub, PacketType::pubrec, AckDirection::sent);
    ack(pub, PacketType::pubrel, AckDirection::received);
    ack(pub, PacketType::pubcomp, AckDirection::sent);
    q.push(SentEvent{sub, "", topic, payload, 2, 0, pkt, now, 1, "None"});
    ack(sub, PacketType::pubrec, AckDirection::received);
    ack(sub, PacketType::pubrel, AckDirection::sent);
    ack(sub, PacketType::pubcomp, AckDirection::received);
    return 8;
}

void run(testing::Kind kind, int rate, int seconds, bool with_index) {
    testing::TestDatabase db(kind);
    if (!db.skip_reason().empty()) {
        fmt::print("{}: skipped ({})\n", testing::kind_name(kind), db.skip_reason());
        return;
    }
    if (!with_index) {
        // The schema indexes (client_no, pkt_id) for the acknowledgement look-ups; --no-index
        // drops them to show what the writer costs without.
        for (const char* t : {"received_messages", "sent_messages", "sub_unsub_log"}) {
            const std::string name = fmt::format("ix_{}_client_pkt", t);
            if (kind == testing::Kind::mariadb)
                db.admin().execute(fmt::format("ALTER TABLE {} DROP INDEX client_no_2", t));
            else
                db.admin().execute("DROP INDEX " + name);
        }
    }
    EventQueue q;
    std::atomic<bool> stop{false};
    Writer& writer = db.writer();
    std::int64_t now = 1'700'000'000'000;
    std::int64_t pushed = 0;
    for (int i = 0; i < 50; ++i) {
        for (const char* side : {"pub", "sub"}) {
            const std::string id = fmt::format("{}-{}", side, i);
            q.push(ConnectEvent{id, "", now, 0, "127.0.0.1", 60, i % 2 ? 5 : 4, "None"});
            ++pushed;
        }
        q.push(SubscribeEvent{fmt::format("sub-{}", i), "", "plant/#", 1, 1 + i, now, "None"});
        q.push(AckEvent{fmt::format("sub-{}", i), "", mqtt::PacketType::suback, 1 + i,
                        mqtt::AckDirection::sent, mqtt::AckStatus::done, now});
        pushed += 2;
    }
    const long rss_start = rss_kb();
    std::thread writer_thread([&] { run_event_writer(q, &writer, &stop); });

    const auto start = Clock::now();
    const auto end_feed = start + std::chrono::seconds(seconds);
    std::vector<std::pair<double, std::size_t>> samples;
    long rss_peak = rss_start;
    auto next_sample = start;
    int n = 0;
    const double per_ms = rate / 1000.0;
    double owed = 0;
    auto tick = start;
    while (Clock::now() < end_feed) {
        owed += per_ms;
        while (owed >= 1) owed -= publish(q, n++, ++now);
        tick += std::chrono::milliseconds(1);
        if (Clock::now() >= next_sample) {
            samples.emplace_back(std::chrono::duration<double>(Clock::now() - start).count(),
                                 q.size());
            rss_peak = std::max(rss_peak, rss_kb());
            next_sample += std::chrono::milliseconds(1000);
        }
        std::this_thread::sleep_until(tick);
    }
    // Count what was fed: every published message's records.
    std::int64_t fed = pushed;
    {
        int m = 0;
        for (int i = 0; i < n; ++i) m += (i % 8) < 2 ? 2 : (i % 8) < 7 ? 4 : 8;
        fed += m;
    }
    const auto fed_end = Clock::now();
    const std::size_t left_at_end = q.size();
    // Let the writer finish what is queued (at most 120 s).
    while (!q.empty() && Clock::now() - fed_end < std::chrono::seconds(120))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    writer_thread.join();
    const double total_s = std::chrono::duration<double>(Clock::now() - start).count();
    rss_peak = std::max(rss_peak, rss_kb());

    const std::int64_t recv_rows = db.count("SELECT COUNT(*) FROM received_messages");
    const std::int64_t sent_rows = db.count("SELECT COUNT(*) FROM sent_messages");
    const std::int64_t complete = db.count("SELECT COUNT(*) FROM sent_messages WHERE status = 2");
    fmt::print(
        "{}{}: fed {} records in {:.1f} s at {} records/s offered; queue at end of feed {}; "
        "all written after {:.1f} s -> {:.0f} records/s sustained; rows received {} sent {} "
        "(sent complete {}); RSS {} MB at start, peak {} MB\n",
        testing::kind_name(kind), with_index ? " (with index)" : "", fed,
        std::chrono::duration<double>(fed_end - start).count(), rate, left_at_end, total_s,
        fed / total_s, recv_rows, sent_rows, complete, rss_start / 1024, rss_peak / 1024);
    fmt::print("  queue length by second:");
    for (auto& [t, len] : samples) fmt::print(" {:.0f}s:{}", t, len);
    fmt::print("\n");
}

}  // namespace

int main(int argc, char** argv) {
    const int rate = argc > 1 ? std::atoi(argv[1]) : 25000;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
    std::vector<testing::Kind> kinds;
    bool with_index = true;
    for (int i = 3; i < argc; ++i) {
        const std::string k = argv[i];
        if (k == "--no-index")
            with_index = false;
        else if (k == "sqlite")
            kinds.push_back(testing::Kind::sqlite);
        else if (k == "postgres")
            kinds.push_back(testing::Kind::postgres);
        else if (k == "mariadb")
            kinds.push_back(testing::Kind::mariadb);
        else {
            fmt::print(stderr, "unknown back end {}\n", k);
            return 2;
        }
    }
    if (kinds.empty())
        kinds = {testing::Kind::sqlite, testing::Kind::postgres, testing::Kind::mariadb};
    for (auto k : kinds) run(k, rate, seconds, with_index);
}

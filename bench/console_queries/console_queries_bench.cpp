// Console queries benchmark: the time of each console read (and the device-name write) against
// tables of 10^4, 10^5 and 10^6 message rows per back end, the rows filed by the event writer
// itself from the records the engine's callbacks queue.
//
//   console_queries_bench [--sizes=10000,100000,1000000] [--hot=500000] [--keep]
//   [--reuse=NAME] [--only=TEXT] [--scattered] [--dump=DIR] [sqlite|postgres|mariadb ...]
// Back ends: default all whose test server is configured (see scripts/services.sh). --keep
// leaves the filled databases in place (their names are printed); --reuse=NAME measures such a
// database (of the largest size given, one back end) without filling it; --only=TEXT measures
// only the reads whose name contains TEXT; --dump=DIR writes the answers of the reads that do
// not move with the clock into DIR (see dump_answers).
//
// For n message rows: n received_messages rows and n sent_messages rows (QoS 0 and QoS 1
// alternating, the QoS 1 deliveries acknowledged), n/10 devices (every third disconnected
// again), each subscribed to one of n/100 topics, and n/10 error_lists rows; time stamps
// over the last 24 hours. The sizes grow in one database: each step adds rows. As a broker
// writes them, rows come in time order (ids follow time; the day is that of the largest
// size, so the smaller sizes hold its oldest part); --scattered scatters the time stamps over
// the day instead, whatever the ids.
// Last, `--hot` more messages on one topic from every device (0: none), and its topic page.
// A figure is the median of 5 runs (3 at 10^6 rows; 1 when one run takes over 5 s).
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <thread>

#include "base/clock.h"
#include "console_queries/json_text.h"
#include "console_queries/queries.h"
#include "persistence/consumer.h"
#include "test_database.h"

using namespace persistence;
using namespace events;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::int64_t kDayMs = 86'400'000;

struct Shape {
    std::int64_t messages, devices, topics, errors;
};
Shape shape_of(std::int64_t n) {
    return {n, n / 10, std::max<std::int64_t>(10, n / 100), n / 10};
}

std::string device(std::int64_t i) {
    return fmt::format("dev-{}", i);
}
std::string topic(std::int64_t i) {
    return fmt::format("plant/{}", i);
}

// The time stamps of the rows: within the 24 hours before `now`, either in the order of the
// rows (the i-th of `total` rows of a kind, oldest first, as a broker writes them) or
// scattered by i.
struct Stamps {
    std::int64_t now;
    bool scattered;
    std::int64_t at(std::int64_t i, std::int64_t total) const {
        if (scattered)
            return now - static_cast<std::int64_t>((static_cast<std::uint64_t>(i) * 2654435761u) %
                                                   kDayMs);
        return now - kDayMs + (i + 1) * kDayMs / std::max<std::int64_t>(total, 1);
    }
};

// Queues the records that take the database from shape `from` to shape `to` (of a fill up to
// shape `last`), never more than about 100,000 waiting at a time.
void feed(EventQueue& q, const Shape& from, const Shape& to, const Shape& last,
          const Stamps& stamps) {
    const auto wait_room = [&q] {
        while (q.size() > 100'000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    for (std::int64_t i = from.devices; i < to.devices; ++i) {
        const std::string id = device(i);
        const std::int64_t ts = stamps.at(i, last.devices);
        q.push(ConnectEvent{id, "", ts, 0, "127.0.0.1", 60, i % 2 ? 5 : 4, "None"});
        q.push(SubscribeEvent{id, "", topic(i % to.topics), 1, 1, ts, "None"});
        q.push(AckEvent{id, "", mqtt::PacketType::suback, 1, mqtt::AckDirection::sent,
                        mqtt::AckStatus::done, ts});
        if (i % 3 == 0) q.push(DisconnEvent{id, "", 0, ts + 1, 0, 4, "None"});
        if (i % 1000 == 0) wait_room();
    }
    for (std::int64_t m = from.messages; m < to.messages; ++m) {
        const std::string pub = device(m % to.devices), sub = device((m + 1) % to.devices);
        const std::string t = topic(m % to.topics);
        const std::string payload = fmt::format("{{\"temp\": {}, \"seq\": {}}}", 20 + m % 10, m);
        const int qos = static_cast<int>(m % 2);
        const int pkt = qos ? static_cast<int>(1 + m % 60000) : 0;
        const std::int64_t ts = stamps.at(m, last.messages);
        q.push(ReceivedEvent{pub, "", t, payload, qos, 0, pkt, ts, 1, "None"});
        if (qos)
            q.push(AckEvent{pub, "", mqtt::PacketType::puback, pkt, mqtt::AckDirection::sent,
                            mqtt::AckStatus::done, ts});
        q.push(SentEvent{sub, "", t, payload, qos, 0, pkt, ts, 1, "None"});
        if (qos)
            q.push(AckEvent{sub, "", mqtt::PacketType::puback, pkt, mqtt::AckDirection::received,
                            mqtt::AckStatus::done, ts});
        if (m % 1000 == 0) wait_room();
    }
    for (std::int64_t e = from.errors; e < to.errors; ++e) {
        q.push(QverrEvent{"QVERRZT_MALFORMED_PUBLISH", device(e % to.devices),
                          static_cast<double>(stamps.at(e, last.errors)) / 1000.0, "127.0.0.1",
                          "malformed PUBLISH"});
        if (e % 1000 == 0) wait_room();
    }
}

// Queues `n` messages received on the one topic "plant/hot" from every device of `s` in turn
// (each device its own share), time stamps over the last 24 hours (in their order, or
// scattered).
void feed_hot(EventQueue& q, const Shape& s, std::int64_t n, const Stamps& stamps) {
    for (std::int64_t m = 0; m < n; ++m) {
        const std::string payload = fmt::format("{{\"temp\": {}, \"seq\": {}}}", 20 + m % 10, m);
        q.push(ReceivedEvent{device(m % s.devices), "", "plant/hot", payload, 0, 0, 0,
                             stamps.scattered ? stamps.at(s.messages + m, 0) : stamps.at(m, n), 1,
                             "None"});
        if (m % 1000 == 0)
            while (q.size() > 100'000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Waits until the writer has filed every row of `s` and `extra` more received messages (at
// most 30 minutes).
bool filed(testing::TestDatabase& db, const Shape& s, std::int64_t extra = 0) {
    const auto until = Clock::now() + std::chrono::minutes(30);
    while (Clock::now() < until) {
        if (db.count("SELECT COUNT(*) FROM received_messages") >= s.messages + extra &&
            db.count("SELECT COUNT(*) FROM sent_messages") >= s.messages &&
            db.count("SELECT COUNT(*) FROM error_lists") >= s.errors &&
            db.count("SELECT COUNT(*) FROM customer_x_clients") >= s.devices)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

double median_ms(const std::function<void()>& op, int runs) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const auto s = Clock::now();
        op();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
        if (ms.back() > 5000) break;
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

using Results = std::map<std::string, std::map<std::int64_t, double>>;  // op -> size -> ms

void measure(console_queries::Queries& q, datastore::Store& store, const Shape& s,
             const std::string& only, Results& out, std::vector<std::string>& order) {
    const std::string mid = device(s.devices / 2);
    const int runs = s.messages >= 1'000'000 ? 3 : 5;
    const std::vector<std::pair<std::string, std::function<void()>>> ops = {
        // The floor of every operation: a connection as the back end lends it, one statement.
        {"(lease a connection, SELECT 1)", [&] { store.lease()->query("SELECT 1"); }},
        {"get_device_list all", [&] { q.get_device_list("all", std::nullopt); }},
        {"get_device_list act", [&] { q.get_device_list("act", std::nullopt); }},
        {"get_device_list inact", [&] { q.get_device_list("inact", std::nullopt); }},
        {"get_device_list all, search", [&] { q.get_device_list("all", std::string("77")); }},
        {"get_device_list all, last page",
         [&] {
             q.get_device_list("all", std::nullopt, std::max<std::int64_t>(0, s.devices - 10));
         }},
        {"get_device_details", [&] { q.get_device_details(std::nullopt, mid); }},
        {"device_received_messages", [&] { q.device_received_messages(std::nullopt, mid); }},
        {"device_sent_messages", [&] { q.device_sent_messages(std::nullopt, mid); }},
        {"get_device_properties", [&] { q.get_device_properties(mid); }},
        {"getActiveSubscribeTopic (one device)", [&] { q.getActiveSubscribeTopic(mid); }},
        {"getqos", [&] { q.getqos(mid, topic(s.devices / 2 % s.topics)); }},
        {"updatedevicename", [&] { q.updatedevicename("renamed", mid); }},
        {"getTopicList", [&] { q.getTopicList(0, ""); }},
        {"getTopicList, search", [&] { q.getTopicList(0, "%7%"); }},
        {"getTopicMessageCount", [&] { q.getTopicMessageCount(3); }},
        {"getTopicPublisher", [&] { q.getTopicPublisher(0, 3, 2); }},
        {"getTopicSubscriber", [&] { q.getTopicSubscriber(0, 3, 2); }},
        {"get_dashboard", [&] { q.get_dashboard(); }},
        {"get_last_30_min_dashboard", [&] { q.get_last_30_min_dashboard(); }},
        {"metric_dashboard", [&] { q.metric_dashboard(); }},
        {"getactivetopicscount", [&] { q.getactivetopicscount(); }},
        {"get_error_log", [&] { q.get_error_log(0); }},
        {"get_error_log, last page",
         [&] { q.get_error_log(std::max<std::int64_t>(0, s.errors - 10)); }},
        // The REST reads: the query and the handler's reading of its answer.
        {"get_client_subscriptions all (REST, read back)",
         [&] { console_queries::parse_ordered(q.get_client_subscriptions(std::nullopt).value()); }},
        {"get_client_will all (REST, read back)",
         [&] { console_queries::parse_ordered(q.get_client_will(std::nullopt).value()); }},
        {"get_recent_events, newest 10,000",
         [&] { q.get_recent_events(std::nullopt, std::nullopt, 10'000); }},
        {"get_recent_commands, newest 10,000",
         [&] { q.get_recent_commands(std::nullopt, std::nullopt, 10'000); }},
    };
    for (const auto& [name, op] : ops) {
        if (name.find(only) == std::string::npos) continue;
        if (!out.count(name)) order.push_back(name);
        out[name][s.messages] = median_ms(op, runs);
    }
}

// Writes the answers of the reads whose answer does not move with the clock to
// `dir`/<back end>-<read>.json, to compare the answers of two builds on one kept database.
void dump_answers(console_queries::Queries& q, const std::string& dir, const char* backend) {
    const auto text = [](const std::optional<std::string>& a) { return a.value_or("(none)"); };
    const std::vector<std::pair<std::string, std::function<std::string()>>> reads = {
        {"get_dashboard", [&] { return q.get_dashboard(); }},
        {"get_recent_events",
         [&] { return text(q.get_recent_events(std::nullopt, std::nullopt, 10'000)); }},
        {"get_recent_commands",
         [&] { return text(q.get_recent_commands(std::nullopt, std::nullopt, 10'000)); }},
        {"get_client_subscriptions",
         [&] { return text(q.get_client_subscriptions(std::nullopt)); }},
        {"get_error_log", [&] { return q.get_error_log(0); }},
        {"getactivetopicscount", [&] { return text(q.getactivetopicscount()); }},
    };
    for (const auto& [name, read] : reads) {
        const std::string path = fmt::format("{}/{}-{}.json", dir, backend, name);
        std::FILE* f = std::fopen(path.c_str(), "w");
        if (!f) {
            fmt::print(stderr, "cannot write {}\n", path);
            continue;
        }
        const std::string answer = read();
        std::fwrite(answer.data(), 1, answer.size(), f);
        std::fclose(f);
    }
}

// The topic page of one topic with `n` messages from every device of `s`: its count and its
// publishers (all, connected, not connected; the first and the last page of all).
void measure_hot(console_queries::Queries& q, testing::TestDatabase& db, const Shape& s,
                 std::int64_t n, Results& out, std::vector<std::string>& order) {
    const std::int64_t id =
        db.count("SELECT topic_id FROM topic_details WHERE topic_name = 'plant/hot'");
    const std::int64_t publishers = std::min(n, s.devices);
    const std::vector<std::pair<std::string, std::function<void()>>> ops = {
        {"getTopicMessageCount", [&] { q.getTopicMessageCount(id); }},
        {"getTopicPublisher all", [&] { q.getTopicPublisher(0, id, 2); }},
        {"getTopicPublisher connected", [&] { q.getTopicPublisher(0, id, 1); }},
        {"getTopicPublisher disconnected", [&] { q.getTopicPublisher(0, id, 0); }},
        {"getTopicPublisher all, last page",
         [&] { q.getTopicPublisher(std::max<std::int64_t>(0, publishers - 10), id, 2); }},
    };
    for (const auto& [name, op] : ops) {
        const std::string row = fmt::format("{} ({} messages on one topic)", name, n);
        order.push_back(row);
        out[row][s.messages] = median_ms(op, 3);
    }
}

// What a run does besides its back ends and sizes.
struct RunOptions {
    std::int64_t hot = 500'000;
    bool keep = false;       // leave the filled database in place
    std::string reuse;       // measure a kept database of the largest size, unfilled
    std::string only;        // measure only the reads whose name contains this
    bool scattered = false;  // time stamps scattered over the day, not in the rows' order
    std::string dump;        // a folder for the answers of the largest size (dump_answers)
};

void run(testing::Kind kind, const std::vector<std::int64_t>& sizes, const RunOptions& opt) {
    const std::int64_t hot = opt.reuse.empty() ? opt.hot : 0;
    const bool keep = opt.keep;
    auto made = opt.reuse.empty() ? std::make_unique<testing::TestDatabase>(kind)
                                  : std::make_unique<testing::TestDatabase>(kind, opt.reuse);
    testing::TestDatabase& db = *made;
    if (!db.skip_reason().empty()) {
        fmt::print("{}: skipped ({})\n", testing::kind_name(kind), db.skip_reason());
        return;
    }
    if (keep) {
        db.keep();
        fmt::print(stderr, "{}: the database {} is kept\n", testing::kind_name(kind),
                   kind == testing::Kind::sqlite ? db.path() : db.name());
    }
    EventQueue q;
    std::atomic<bool> stop{false};
    Writer& writer = db.writer();
    std::thread writer_thread([&] { run_event_writer(q, &writer, &stop); });
    auto queries = console_queries::make_queries(db.store());
    const Stamps stamps{base::epoch_ms(), opt.scattered};
    const Shape last = shape_of(sizes.back());
    Results results;
    std::vector<std::string> order;
    Shape have{0, 0, 0, 0};
    for (std::int64_t n : sizes) {
        const Shape want = shape_of(n);
        if (!opt.reuse.empty() && n != sizes.back()) continue;
        if (!opt.reuse.empty()) have = want;
        const auto s = Clock::now();
        feed(q, have, want, last, stamps);
        if (!filed(db, want)) {
            fmt::print("{}: the writer did not file {} rows in time\n", testing::kind_name(kind),
                       n);
            break;
        }
        fmt::print(stderr, "{}: {} message rows filed in {:.0f} s\n", testing::kind_name(kind), n,
                   std::chrono::duration<double>(Clock::now() - s).count());
        have = want;
        measure(*queries, *db.store(), want, opt.only, results, order);
        if (!opt.dump.empty() && n == sizes.back())
            dump_answers(*queries, opt.dump, testing::kind_name(kind));
    }
    // Last, one topic with `hot` more messages (its row in the largest size's column).
    if (hot > 0 && have.messages > 0) {
        const auto s = Clock::now();
        feed_hot(q, have, hot, stamps);
        if (filed(db, have, hot)) {
            fmt::print(stderr, "{}: {} messages on one topic filed in {:.0f} s\n",
                       testing::kind_name(kind), hot,
                       std::chrono::duration<double>(Clock::now() - s).count());
            measure_hot(*queries, db, have, hot, results, order);
        } else {
            fmt::print("{}: the writer did not file {} messages on one topic in time\n",
                       testing::kind_name(kind), hot);
        }
    }
    stop = true;
    writer_thread.join();

    fmt::print("\n{} (ms, median)\n| query |", testing::kind_name(kind));
    for (auto n : sizes) fmt::print(" {} rows |", n);
    fmt::print("\n|---|");
    for (std::size_t i = 0; i < sizes.size(); ++i) fmt::print("---|");
    fmt::print("\n");
    for (const auto& name : order) {
        fmt::print("| {} |", name);
        for (auto n : sizes) {
            auto it = results[name].find(n);
            if (it == results[name].end())
                fmt::print(" - |");
            else
                fmt::print(" {:.2f} |", it->second);
        }
        fmt::print("\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::int64_t> sizes{10'000, 100'000, 1'000'000};
    RunOptions opt;
    std::vector<testing::Kind> kinds;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--keep") {
            opt.keep = true;
        } else if (a.rfind("--reuse=", 0) == 0) {
            opt.reuse = a.substr(8);
        } else if (a.rfind("--dump=", 0) == 0) {
            opt.dump = a.substr(7);
        } else if (a == "--scattered") {
            opt.scattered = true;
        } else if (a.rfind("--only=", 0) == 0) {
            opt.only = a.substr(7);
        } else if (a.rfind("--hot=", 0) == 0) {
            opt.hot = std::atoll(a.c_str() + 6);
        } else if (a.rfind("--sizes=", 0) == 0) {
            sizes.clear();
            for (std::size_t p = 8; p < a.size();) {
                const std::size_t c = std::min(a.find(',', p), a.size());
                sizes.push_back(std::atoll(a.substr(p, c - p).c_str()));
                p = c + 1;
            }
        } else if (a == "sqlite") {
            kinds.push_back(testing::Kind::sqlite);
        } else if (a == "postgres") {
            kinds.push_back(testing::Kind::postgres);
        } else if (a == "mariadb") {
            kinds.push_back(testing::Kind::mariadb);
        } else {
            fmt::print(stderr, "unknown argument {}\n", a);
            return 2;
        }
    }
    if (kinds.empty())
        kinds = {testing::Kind::sqlite, testing::Kind::postgres, testing::Kind::mariadb};
    std::sort(sizes.begin(), sizes.end());
    if (!opt.reuse.empty() && kinds.size() != 1) {
        fmt::print(stderr, "--reuse names the database of one back end\n");
        return 2;
    }
    for (auto k : kinds) run(k, sizes, opt);
}

// The stored-message delivery benchmark: how long a pass of each loop takes as the message
// tables grow, and what passes running back to back cost the event writer. See README.md.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "persistence/exchange_codes.h"
#include "persistence/message_delivery.h"
#include "test_database.h"

namespace {

using namespace persistence;
using Clock = std::chrono::steady_clock;

// Run and writer_rate use the names bench-0 to bench-9, and fill spreads rows over this many
// consecutive client numbers starting at the lowest client_no.
constexpr int clients = 10;
// Run fills three pending kinds, so each run adds 3000 pending rows beside the completed ones.
constexpr int pending = 1000;  // per kind of pending row

// Answers every command with `answer` (0: not sent, so a pass changes no row for good and can
// be run again on the same rows).
class Answering final : public commands::ResendCommands {
public:
    explicit Answering(int answer) : answer_(answer) {}
    // Both overrides ignore every argument and return answer_, so a pass gets the same answer for
    // every row it hands over.
    std::optional<int> private_publish(const std::string&, const std::string&, const std::string&,
                                       const std::string&, int, int, int, int,
                                       const std::optional<std::string>&) override {
        return answer_;
    }
    std::optional<int> private_ack(const std::string&, const std::string&, int,
                                   mqtt::PacketType) override {
        return answer_;
    }

private:
    int answer_;
};

// Rows of `table` with the given codes, in multi-row inserts of one transaction.
void fill(datastore::db::Connection& c, const char* table, std::int64_t count, Codes codes,
          std::int64_t timestamp, std::int64_t first_client_no, std::int64_t topic_id) {
    // A count of 1200 becomes statements of 500, 500 and 200 rows, the last cut by the min below.
    constexpr std::int64_t per_statement = 500;
    // Seven placeholders per row, matched by the seven values pushed for each row below; the
    // message, QoS, retain and properties columns are fixed text.
    const std::string one = "(?, ?, ?, 'payload of a stored message', 1, 0, ?, ?, ?, ?, 'None')";
    // With autocommit off, every statement of this call commits together; autocommit is turned
    // back on afterwards for later callers of the same connection.
    c.set_autocommit(false);
    for (std::int64_t done = 0; done < count; done += per_statement) {
        const std::int64_t n = std::min(per_statement, count - done);
        std::string sql = fmt::format(
            "INSERT INTO {} (pkt_id, client_no, topic_id, message, QoS, retain, "
            "confirmation_type, status, timestamp, send_or_recv, properties) VALUES ",
            table);
        datastore::db::Params p;
        for (std::int64_t i = 0; i < n; ++i) {
            sql += i ? ", " + one : one;
            // The pkt_id runs 1 to 65535 and then starts over, so row 65535 gets 1 again; the
            // client number cycles, so row 12 goes to first_client_no + 2.
            p.insert(p.end(),
                     {(done + i) % 65535 + 1, first_client_no + (done + i) % clients, topic_id,
                      codes.confirmation_type, codes.status, timestamp, codes.send_or_recv});
        }
        c.execute(sql, p);
    }
    c.commit();
    c.set_autocommit(true);
}

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

template <class Fn>
double median_ms(int runs, Fn&& fn) {
    // Sorting and taking index size/2 gives the middle time: with 3 runs that is index 1, and with
    // 1 run the only time.
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        fn();
        t.push_back(ms_since(start));
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// Sent rows of QoS 1 written and acknowledged through the writer for `seconds`, with or
// without a send loop passing back to back beside it; rows per second.
double writer_rate(Writer& w, MessageDelivery* busy, double seconds) {
    // The pass thread reads stop and busy by reference, so it must be joined before this frame
    // ends, which happens before the return.
    std::atomic<bool> stop{false};
    std::thread passes;
    if (busy)
        passes = std::thread([&] {
            while (!stop) busy->send_pass();
        });
    // The pkt counter carries across batches: pkt 1 gives pkt id 30001 and pkt 30000 gives 30000,
    // so ids stay in 30000 to 59999.
    std::int64_t rows = 0, pkt = 1;
    const auto start = Clock::now();
    while (ms_since(start) < seconds * 1000) {
        std::vector<MessageEntry> sent;
        std::vector<MessageAckEntry> acks;
        for (int i = 0; i < 500; ++i, ++pkt) {
            const std::string id = fmt::format("bench-{}", pkt % clients);
            const std::int64_t p = 30000 + pkt % 30000;
            sent.push_back({p, id, "bench/t", "written", 1, 0, 5, 1, base::epoch_ms(), 0, "None"});
            // Each ack names the same client and pkt id as the sent row just built, so the writer
            // can match the two within one batch.
            acks.push_back({1, 2, base::epoch_ms(), 0, id, p});
        }
        w.setsentmap(sent);
        w.setupdatesend(acks);
        rows += 500;
    }
    // The rate is taken before the pass thread is stopped and joined, so join time is left out:
    // 60000 rows in 3.0 s give 20000.
    const double rate = rows / (ms_since(start) / 1000);
    stop = true;
    if (passes.joinable()) passes.join();
    return rate;
}

void run(testing::Kind kind, std::int64_t completed, bool with_writer, bool stale_stats) {
    testing::TestDatabase db(kind);
    if (!db.skip_reason().empty()) {
        fmt::print("{}: skipped ({})\n", testing::kind_name(kind), db.skip_reason());
        return;
    }
    Writer& w = db.writer();
    std::vector<ClientEntry> connects;
    for (int i = 0; i < clients; ++i)
        connects.push_back({fmt::format("bench-{}", i), 0, 2, 0, "127.0.0.1", 60, 4, "{}"});
    w.setconnclientmap(connects);
    // This one sent row is written before the lowest topic_id is read from topic_details, which
    // the filled rows then use.
    w.setsentmap({{1, "bench-0", "bench/t", "first", 1, 0, 1, 2, 0, 0, "None"}});
    const std::int64_t client_no = db.count("SELECT MIN(client_no) FROM customer_x_clients");
    const std::int64_t topic_id = db.count("SELECT MIN(topic_id) FROM topic_details");
    const std::int64_t now = base::epoch_ms();
    const std::int64_t started = now - 1000;  // rows of this run from a second ago on
    auto& c = db.admin();
    const auto fill_start = Clock::now();
    // The codes go in the order confirmation_type, status, send_or_recv. Completed rows are an
    // hour old, and the pending ones are 60 s, 200 ms and 200 s old.
    fill(c, "sent_messages", completed, {1, 2, 0}, now - 3'600'000, client_no, topic_id);
    fill(c, "received_messages", completed, {1, 2, 1}, now - 3'600'000, client_no, topic_id);
    fill(c, "sent_messages", pending, {1, 0, 1}, now - 60'000, client_no, topic_id);
    fill(c, "sent_messages", pending, {5, 1, 0}, now - 200, client_no, topic_id);
    fill(c, "received_messages", pending, {3, 1, 0}, now - 200'000, client_no, topic_id);
    // Fresh statistics, except with --stale-stats on MariaDB (InnoDB recomputes its statistics
    // in the background, so a table that just grew is planned with old ones for a while).
    if (kind == testing::Kind::mariadb) {
        // Only MariaDB honours --stale-stats; every other back end is always analysed.
        if (!stale_stats)
            c.query("ANALYZE TABLE sent_messages, received_messages, customer_x_clients");
    } else {
        c.execute("ANALYZE");
    }
    const double fill_s = ms_since(fill_start) / 1000;

    // Passes that answer 0 leave rows unchanged, so the medians repeat over the same rows. The
    // received pass answers 1 and runs only once.
    Answering not_sent(0), sent(1);
    setbrokerobject(&not_sent);
    // Any test kind other than the three named ones maps to postgres.
    datastore::Kind store_kind = kind == testing::Kind::sqlite    ? datastore::Kind::sqlite
                                 : kind == testing::Kind::mariadb ? datastore::Kind::mysql
                                 : kind == testing::Kind::odbc    ? datastore::Kind::mssql
                                                                  : datastore::Kind::postgres;
    MessageDelivery d(db.store(), message_delivery_for(store_kind), started,
                      testing::test_broker_ip);
    // Sent tracking: the in-flight rows are 200 ms old; a clock 91 s ahead makes them due.
    auto clock = std::make_shared<base::ManualClock>();
    const double send_ms = median_ms(3, [&] { d.send_pass(); });
    const double one_client_ms = median_ms(3, [&] { d.send_pass(std::string("bench-3")); });
    // The send passes above ran on the real clock. The manual clock is set ahead before it is
    // installed, so only the tracking passes see rows as 91 s older.
    clock->set(base::clock_now() + std::chrono::seconds(91));
    base::set_clock(clock);
    const double tracking_ms = median_ms(3, [&] { d.sent_tracking_pass(); });
    setbrokerobject(&sent);
    const double received_ms = median_ms(1, [&] { d.received_tracking_pass(); });
    // The real clock and the not-sent answer come back before the writer measurement, which passes
    // send loops beside the writer.
    base::set_clock(nullptr);
    setbrokerobject(&not_sent);
    // The columns follow the header printed by main; the fill time is in seconds, the rest in
    // milliseconds.
    fmt::print("| {} | {} | {:.0f} | {:.0f} | {:.0f} | {:.0f} | {:.0f} |", testing::kind_name(kind),
               completed, send_ms, one_client_ms, tracking_ms, received_ms, fill_s);
    if (with_writer) {
        // The same writer is measured for 3 s alone and then 3 s with send passes on another
        // thread.
        const double alone = writer_rate(w, nullptr, 3);
        const double beside = writer_rate(w, &d, 3);
        fmt::print(" {:.0f} / {:.0f} |", alone, beside);
    }
    fmt::print("\n");
    std::fflush(stdout);
    // The broker object is cleared before not_sent and sent go out of scope.
    setbrokerobject(nullptr);
}

}  // namespace

// delivery_bench [sqlite|postgres|mariadb|odbc ...] [--sizes=10000,100000,1000000] [--writer]
//                [--stale-stats]
int main(int argc, char** argv) {
    std::vector<testing::Kind> kinds;
    std::vector<std::int64_t> sizes{10'000, 100'000, 1'000'000};
    bool with_writer = false, stale_stats = false;
    // Arguments that match nothing are ignored, and each check is independent.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "sqlite") kinds.push_back(testing::Kind::sqlite);
        if (a == "postgres") kinds.push_back(testing::Kind::postgres);
        if (a == "mariadb") kinds.push_back(testing::Kind::mariadb);
        if (a == "odbc") kinds.push_back(testing::Kind::odbc);
        if (a == "--writer") with_writer = true;
        if (a == "--stale-stats") stale_stats = true;
        // An rfind at position 0 tests for the prefix; substr(8) then drops the eight characters
        // of "--sizes=".
        if (a.rfind("--sizes=", 0) == 0) {
            sizes.clear();
            std::string list = a.substr(8);
            // "10000,500" gives 10000 and 500. Text that is not a number gives 0 through atoll,
            // and an empty list leaves no sizes, so nothing runs.
            for (std::size_t pos = 0; pos < list.size();) {
                std::size_t end = list.find(',', pos);
                if (end == std::string::npos) end = list.size();
                sizes.push_back(std::atoll(list.substr(pos, end - pos).c_str()));
                pos = end + 1;
            }
        }
    }
    // odbc runs only when it is named.
    if (kinds.empty())
        kinds = {testing::Kind::sqlite, testing::Kind::postgres, testing::Kind::mariadb};
    fmt::print(
        "| back end | completed rows per table | send pass ms | one client ms | sent tracking ms "
        "| received tracking ms | fill s |{}\n",
        with_writer ? " writer rows/s alone / beside passes |" : "");
    // Each back end and size gets its own run, which opens a fresh TestDatabase.
    for (auto k : kinds)
        for (auto n : sizes) run(k, n, with_writer, stale_stats);
}

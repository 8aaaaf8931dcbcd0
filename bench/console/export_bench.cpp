// Console export benchmark: how long one widget export holds the console's one thread, through
// the data handler (query, payload literals, JSON answer), for exports of 1,000 to 100,000 rows
// (the queries' cap) and one past the cap, on the back ends given (sqlite, postgres, mariadb;
// the server back ends read LUMORA_TEST_* as the unit suites do).
//   export_bench [rows ...] [sqlite|postgres|mariadb ...]
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "base/clock.h"
#include "console/data_handlers.h"
#include "console_queries/queries.h"
#include "test_database.h"

namespace {

using persistence::testing::Kind;
using persistence::testing::TestDatabase;

// Formats a time as the local calendar day without zero padding: tm_mon counts from 0 and is
// shifted by one, so the seventh day of the third month comes out as "-3-7", not "-03-07".
std::string local_day(std::time_t t) {
    std::tm local{};
    // localtime_r fills the caller's struct rather than a shared static buffer.
    localtime_r(&t, &local);
    return fmt::format("{}-{}-{}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

// `rows` JSON payloads of one device on one topic, stamped over the last hour.
void fill(TestDatabase& db, std::int64_t rows) {
    // The rows go in through the admin connection directly, not through the event writer.
    auto& c = db.admin();
    c.execute(
        "INSERT INTO customer_x_clients (customer_id, broker_ip, client_id, device_name, "
        "clean_session, connect_status, ip, timestamp, keepalive, version) VALUES (1, ?, "
        "'sensor', 'sensor', 1, 2, '127.0.0.1', 1, 60, 4)",
        {persistence::testing::test_broker_ip});
    c.execute("INSERT INTO topic_details (topic_name) VALUES ('env')");
    // The ids are given by the database, so they are read back for the message rows.
    const auto client =
        db.count("SELECT client_no FROM customer_x_clients WHERE client_id = 'sensor'");
    const auto topic = db.count("SELECT topic_id FROM topic_details WHERE topic_name = 'env'");
    const std::int64_t now = base::epoch_ms();
    // One transaction around the whole loop, so each row is not committed on its own.
    c.execute("BEGIN");
    // With rows = 1000, row 0 is stamped an hour before now and row 999 about 3.6 s before it;
    // dividing by rows + 1 keeps every stamp before now. The payloads repeat, with t from 0.5 to
    // 39.5 and h.rel from 0 to 99.
    for (std::int64_t i = 0; i < rows; ++i)
        c.execute(
            "INSERT INTO received_messages (pkt_id, client_no, topic_id, message, QoS, retain, "
            "confirmation_type, send_or_recv, status, timestamp) VALUES (1, ?, ?, ?, 0, 0, 5, 0, "
            "2, ?)",
            {client, topic, fmt::format(R"({{"t": {}.5, "h": {{"rel": {}}}}})", i % 40, i % 100),
             now - 3'600'000 + i * 3'600'000 / (rows + 1)});
    c.execute("COMMIT");
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::int64_t> sizes;
    std::vector<Kind> kinds;
    // Any argument that is not a back-end name is taken as a row count; std::stoll throws on text
    // that is not a number.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "sqlite")
            kinds.push_back(Kind::sqlite);
        else if (a == "postgres")
            kinds.push_back(Kind::postgres);
        else if (a == "mariadb")
            kinds.push_back(Kind::mariadb);
        else
            sizes.push_back(std::stoll(a));
    }
    // The default sizes end with 150,000, which is past the 100,000-row cap.
    if (sizes.empty()) sizes = {1000, 10000, 100000, 150000};
    if (kinds.empty()) kinds = {Kind::sqlite};
    std::printf("%-10s %8s %8s %10s %10s %10s\n", "back end", "rows", "answered", "paths ms",
                "kind ms", "answer MB");
    for (Kind k : kinds) {
        for (const std::int64_t n : sizes) {
            // Each size gets a fresh database, so the row counts do not add up across sizes.
            TestDatabase db(k);
            // A back end that cannot be reached skips all its remaining sizes, not just this one.
            if (!db.skip_reason().empty()) {
                std::printf("%s: %s\n", persistence::testing::kind_name(k),
                            db.skip_reason().c_str());
                break;
            }
            fill(db, n);
            db.writer();
            auto queries = console_queries::make_queries(db.store());
            console::DataServices s;
            s.queries = queries.get();
            console::HandlerSet set;
            console::add_data_handlers(set, s);
            const auto* h = set.find("WidgetDataExport");
            const std::time_t now = std::time(nullptr);
            // Times one handler call for yesterday to today in local days; when `answered` is
            // given, it also counts the rows in the answer.
            auto run = [&](const std::string& key, std::size_t* bytes, std::size_t* answered) {
                console::Request r;
                r.method = "GET";
                r.args = {{"device", "sensor"},
                          {"topic", "env"},
                          {"key", key},
                          {"gt", local_day(now - 86400)},
                          {"lt", local_day(now)}};
                const auto start = std::chrono::steady_clock::now();
                const console::Answer a = (*h)(r);
                const double ms = std::chrono::duration<double, std::milli>(
                                      std::chrono::steady_clock::now() - start)
                                      .count();
                *bytes = a.body.size();
                if (answered) {
                    // Each exported row is counted by one occurrence of "time" in the JSON text.
                    std::size_t rows = 0;
                    for (std::size_t p = a.body.find("\"time\""); p != std::string::npos;
                         p = a.body.find("\"time\"", p + 1))
                        ++rows;
                    *answered = rows;
                }
                return ms;
            };
            std::size_t bytes = 0, kind_bytes = 0, answered = 0;
            // The same export is run twice: once picking the paths t and h.rel, and once with the
            // message-string key; only the first run's row count is printed.
            const double paths = run("t,h.rel", &bytes, &answered);
            const double kind = run("message-string", &kind_bytes, nullptr);
            std::printf("%-10s %8lld %8zu %10.0f %10.0f %10.1f\n",
                        persistence::testing::kind_name(k), static_cast<long long>(n), answered,
                        paths, kind, bytes / 1e6);
        }
    }
}

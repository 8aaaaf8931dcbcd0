// The cluster heartbeat (`monitor_broker_status`): one pass of the brokers table on the shared
// database. The steps are the same on every back end; only the update of the clients of the
// brokers found down differs in dialect, and the variants say which of the log lines they write
// (Backend::clients_of_down_brokers_sql and its neighbours in dbupdate.h).
#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

#include "base/clock.h"
#include "base/logging.h"
#include "persistence/dbupdate.h"

namespace persistence {

std::string Backend::clients_of_down_brokers_sql() const {
    return "UPDATE customer_x_clients AS c SET connect_status = 0 FROM brokers AS b WHERE "
           "c.broker_ip = b.broker_ip AND c.connect_status = 2 AND c.broker_ip <> ? AND "
           "b.status = 0";
}

std::set<std::string> monitor_broker_status(datastore::Store& store, const Backend& variant,
                                            const std::string& broker_ip,
                                            int monitor_acceptable_delay, bool* failed,
                                            bool* was_down) {
    std::set<std::string> peers;
    if (failed) *failed = false;
    if (was_down) *was_down = false;
    int line = __LINE__;
    try {
        datastore::Lease lease = store.lease();
        datastore::db::Connection& c = *lease;
        // Each step is committed on its own, so a failing later step keeps the heartbeat.
        auto step = [&](auto&& body) { datastore::db::run_in_transaction(c, body); };

        // 1. Our own row: active now. A row that has gone (removed by hand) is written again,
        //    so that the peers find this broker.
        line = __LINE__;
        const std::int64_t now_ms = base::epoch_ms();
        step([&] {
            // Asked first: MySQL counts only rows really changed, so an update's count
            // cannot tell a missing row from an unchanged one.
            const datastore::db::Result own =
                c.query("SELECT status FROM brokers WHERE broker_ip = ?", {broker_ip});
            if (!own.rows.empty()) {
                // Status 0: a peer found this broker silent and set it down with its clients.
                // Taken back only by the statement that sees it, never from what was read
                // above: a peer may set it down in between (while this beat is late, when a
                // peer is likeliest to), and writing 1 over that unseen would leave the
                // clients the peer disconnected so for good.
                // A back end that cannot count (-1) goes by what was read.
                const bool read_down = !own.rows[0].is_null(0) && own.rows[0].integer(0) == 0;
                const std::int64_t raised = c.execute(
                    "UPDATE brokers SET last_active_time = ?, status = 1 WHERE "
                    "broker_ip = ? AND status = 0",
                    {now_ms, broker_ip});
                const bool up_again = raised > 0 || (raised < 0 && read_down);
                if (up_again && was_down) *was_down = true;
                if (!up_again)
                    c.execute(
                        "UPDATE brokers SET last_active_time = ?, status = COALESCE(status, 1) "
                        "WHERE broker_ip = ?",
                        {now_ms, broker_ip});
            } else {
                c.execute(
                    "INSERT INTO brokers (broker_ip, status, start_time, last_active_time) "
                    "VALUES (?, 1, ?, ?)",
                    {broker_ip, now_ms, now_ms});
            }
        });

        // 2. Peers silent for longer than the limit are set down (never this broker itself).
        line = __LINE__;
        const auto limit = static_cast<std::int64_t>(
            std::trunc((base::epoch_seconds() - monitor_acceptable_delay) * 1000.0));
        std::int64_t down = 0;
        step([&] {
            down = c.execute(
                "UPDATE brokers SET status = 0 WHERE broker_ip <> ? AND last_active_time < ? AND "
                "status <> 0",
                {broker_ip, limit});
        });
        if (down > 0 && variant.logs_heartbeat_counts())
            base::logger_p->info("No. of Brokers made inactive: {}", down);

        // 3. The clients still marked connected at a broker that is down are disconnected.
        line = __LINE__;
        std::int64_t clients = 0;
        step([&] { clients = c.execute(variant.clients_of_down_brokers_sql(), {broker_ip}); });
        if (clients > 0 && variant.logs_heartbeat_counts())
            base::logger_p->info("Clients Updated: {}", clients);

        // 4. The active peers.
        line = __LINE__;
        for (const datastore::db::Row& r :
             c.query("SELECT broker_ip FROM brokers WHERE broker_ip <> ? AND status = 1",
                     {broker_ip})
                 .rows)
            peers.insert(r.text(0));
    } catch (const std::exception& e) {
        peers.clear();
        if (failed) *failed = true;
        if (variant.heartbeat_failure_with_place())
            LOGP_ERROR("{}:{}:{}\n{}",
                       dynamic_cast<const datastore::db::Error*>(&e) ? "Error" : "Exception",
                       __FILE_NAME__, line, e.what());
        else
            LOGP_ERROR("{}", e.what());
    }
    return peers;
}

std::int64_t restore_connected_clients(datastore::Store& store, const std::string& broker_ip,
                                       const std::vector<std::string>& client_ids) {
    if (client_ids.empty()) return 0;
    datastore::Lease lease = store.lease();
    datastore::db::Connection& c = *lease;
    std::int64_t restored = 0;
    datastore::db::run_in_transaction(c, [&] {
        restored = 0;
        // Only this broker's own rows that were set disconnected: a client that has connected
        // at another broker since (its row names that broker) is left alone.
        for (const std::string& id : client_ids)
            restored += c.execute(
                "UPDATE customer_x_clients SET connect_status = 2 WHERE client_id = ? AND "
                "broker_ip = ? AND connect_status = 0",
                {id, broker_ip});
    });
    return restored;
}

}  // namespace persistence

#pragma once
// What every console query shares: running one operation on a connection of its back end
// with its failure caught and logged, and the page count. Internal to console_queries.
#include <cstdint>
#include <functional>
#include <source_location>
#include <string_view>

#include "console_queries/backend.h"
#include "datastore/store.h"

namespace console_queries {

// Runs `body` on a connection leased from `store` for it. Every failure (no connection, a
// statement, the body's own processing) is caught, logged at ERROR in the back end's form for
// `op`, and answered false; the connection is given back on every path.
bool run(const Backend& backend, datastore::Store& store, Op op,
         const std::function<void(datastore::db::Connection&)>& body,
         std::source_location where = std::source_location::current());

// Logs one failure in the back end's form for `op`.
void log_failure(const Backend& backend, Op op, const std::exception& e,
                 std::source_location where = std::source_location::current());

// Inserts one row and answers the id the database gave it, read on the same connection
// (RETURNING, OUTPUT INSERTED, or the connection's last insert id). Throws when no row was
// inserted.
std::int64_t insert_row(datastore::db::Connection& c, std::string_view table,
                        std::string_view columns, std::string_view id_column,
                        const datastore::db::Params& values);

// Pages of 10 rows for `count` matching rows: rounded up, 0 for none.
inline std::int64_t pages_of(std::int64_t count) {
    return count <= 0 ? 0 : (count + 9) / 10;
}

// The condition that leaves out the API pseudo-clients (alias c of customer_x_clients).
inline constexpr const char* real_clients = "c.client_no > 2";
// The same for messages (alias m), by their client number.
inline constexpr const char* real_senders = "m.client_no > 2";
// Clients not connected, whatever way they left (alias c): the device list's "inact" and the
// dashboard's disconnected count. A client the broker disconnected (state 3) or that was taken
// over (4) is no more connected than one that left by itself (0) or was cut off (1).
inline constexpr const char* not_connected = "c.connect_status <> 2";
// Received messages (alias m) with their clients (alias c).
inline constexpr const char* received_of_real =
    " FROM received_messages m JOIN customer_x_clients c ON m.client_no = c.client_no";
// Each topic's newest time among real clients' messages (alias x: topic_id, newest).
inline constexpr const char* newest_per_topic =
    "(SELECT n.topic_id, MAX(n.timestamp) AS newest FROM received_messages n"
    " WHERE n.client_no > 2 GROUP BY n.topic_id) x";

}  // namespace console_queries

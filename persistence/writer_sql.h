#pragma once
// SQL text builders shared by the writer operations: one function per statement shape,
// with the four dialects side by side. Every value is a `?` placeholder.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "datastore/db.h"
#include "datastore/sql_text.h"

namespace persistence::sql {

// The shared builders (datastore/sql_text.h).
using datastore::db::placeholders;
using datastore::db::Upsert;
using datastore::db::upsert;

// INSERT INTO table (cols) VALUES (?, ...), (?, ...) for `rows` rows.
std::string insert_rows(std::string_view table, const std::vector<std::string>& cols,
                        std::size_t rows);

// Insert of one topic name when no row has it (one bound parameter).
std::string insert_topic_if_absent(datastore::db::Dialect d);

// A derived table `v` of `rows` rows of bound values with the given columns (`text[i]`
// tells whether column i is text, else integer).
struct VCol {
    std::string name;
    bool text = false;
};
std::string values_table(datastore::db::Dialect d, const std::vector<VCol>& cols, std::size_t rows);

// UPDATE of the rows of a message-like table `table` (alias m, with client_no and pkt_id)
// that match a row of the derived table v by client id (v.cid, through customer_x_clients)
// and packet id (v.pid). `sets` are (column, v column) pairs; `where` is an extra condition
// on m, its columns written as m.<column> ("" for none).
std::string update_by_client_packet(datastore::db::Dialect d, std::string_view table,
                                    const std::vector<std::pair<std::string, std::string>>& sets,
                                    const std::vector<VCol>& vcols, std::size_t rows,
                                    std::string_view where);
// The rows of a message table (alias m) an acknowledgement may change: the exchange in flight
// for its packet id (status 1). Packet ids are reused, so other rows of the client can carry
// the same id: complete ones (2), set-aside ones (9), and rows that wait (0: a PUBLISH stored
// for an offline session, or one to be written again), which are exchanges of their own that
// have not reached the client yet. In sent_messages also not a row marked for a resend whose
// write has not been reported (codes QoS, 1, 0): the report of that write files it first, so
// an acknowledgement that finds it so belongs to an earlier exchange of the same id.
// PostgreSQL plans from statistics that can be older than the rows: taken while every row was
// complete (or every packet id 0, under QoS 0 traffic), they make the pending rows look like
// one, and the planner then compares every row of the table with every acknowledgement of the
// batch (seconds per statement, for as long as the statistics stay old). There the condition
// is written so that the columns' statistics do not count, and the worst plan left is one scan
// of the table per statement.
std::string in_flight_rows(datastore::db::Dialect d, std::string_view table);
// The acknowledgement update of a message table (received_messages or sent_messages) for
// `rows` acknowledgements, each given as ack_params_per_row parameters: confirmation type,
// status, time, send-or-receive, client id, packet id. Only the rows of in_flight_rows change.
std::string update_acks(datastore::db::Dialect d, std::string_view table, std::size_t rows);
inline constexpr std::size_t ack_params_per_row = 6;
// DELETE of the rows of `table` (with key column `key`) that an acknowledgement completes
// (matched with v as above, only the rows of in_flight_rows): payload storage off.
std::string delete_acked(datastore::db::Dialect d, std::string_view table, std::string_view key,
                         const std::vector<VCol>& vcols, std::size_t rows);

// A savepoint `name` in the open transaction: set it, let it go (empty on SQL Server, which
// lets a savepoint go with its transaction), and undo what followed it.
std::string savepoint(datastore::db::Dialect d, std::string_view name);
std::string release_savepoint(datastore::db::Dialect d, std::string_view name);
std::string rollback_to_savepoint(datastore::db::Dialect d, std::string_view name);

// Rows per multi-row statement: SQL Server takes at most 2100 parameters.
std::size_t chunk_rows(datastore::db::Dialect d, std::size_t params_per_row);

}  // namespace persistence::sql

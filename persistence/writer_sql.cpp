/*
 * Builds the SQL text of the writer's statements for SQLite, PostgreSQL, MySQL and SQL Server,
 * with every value left as a `?` to bind. values_table builds a derived table v from bound rows,
 * and update_by_client_packet and delete_acked join v to a message table through
 * customer_x_clients. in_flight_rows supplies the condition that limits which message rows those
 * statements touch. chunk_rows caps how many rows one multi-row statement carries.
 */
#include "persistence/writer_sql.h"

#include <fmt/format.h>

#include <algorithm>

namespace persistence::sql {

using datastore::db::Dialect;
using datastore::db::joined;

namespace {

// Repeats one parenthesised group of `cols` placeholders `rows` times, joined by ", ". For
// example, rows 3 gives "(P), (P), (P)", with P from placeholders(cols), and rows 0 gives an empty
// string. The reserve allows two characters per row for the separators.
std::string tuples(std::size_t cols, std::size_t rows) {
    const std::string one = fmt::format("({})", placeholders(cols));
    std::string out;
    out.reserve((one.size() + 2) * rows);
    for (std::size_t r = 0; r < rows; ++r) {
        if (r) out += ", ";
        out += one;
    }
    return out;
}

}  // namespace

// The column list and every row's group come from the same cols, so parameters bind row by row in
// cols order: 2 columns and 3 rows take 6 parameters.
std::string insert_rows(std::string_view table, const std::vector<std::string>& cols,
                        std::size_t rows) {
    return fmt::format("INSERT INTO {} ({}) VALUES {}", table, joined(cols),
                       tuples(cols.size(), rows));
}

// Each form binds one parameter and skips the row when topic_name already exists; the PostgreSQL
// and MySQL forms rely on a unique key on topic_name. MySQL's self-assignment turns the duplicate
// into a no-op, and SQL Server's MERGE needs its closing semicolon.
std::string insert_topic_if_absent(Dialect d) {
    switch (d) {
        case Dialect::sqlite:
            return "INSERT OR IGNORE INTO topic_details (topic_name) VALUES (?)";
        case Dialect::postgres:
            return "INSERT INTO topic_details (topic_name) VALUES (?) ON CONFLICT (topic_name) DO "
                   "NOTHING";
        case Dialect::mysql:
            return "INSERT INTO topic_details (topic_name) VALUES (?) "
                   "ON DUPLICATE KEY UPDATE topic_name = topic_name";
        case Dialect::mssql:
            return "MERGE INTO topic_details AS t USING (SELECT ? AS topic_name) AS s "
                   "ON t.topic_name = s.topic_name WHEN NOT MATCHED THEN INSERT (topic_name) "
                   "VALUES (s.topic_name);";
    }
    return {};
}

// PostgreSQL and SQL Server get a VALUES list in which every parameter is cast, so a column's type
// comes from VCol::text (TEXT or VARCHAR(600), else BIGINT) rather than from the bound value. For
// cols {ct, cid text} and 2 rows on PostgreSQL the result is (VALUES (CAST(? AS BIGINT), CAST(? AS
// TEXT)), (the same)) followed by AS v and the joined names.
std::string values_table(Dialect d, const std::vector<VCol>& cols, std::size_t rows) {
    std::string out;
    if (d == Dialect::postgres || d == Dialect::mssql) {
        const char* text_type = d == Dialect::postgres ? "TEXT" : "VARCHAR(600)";
        std::string one = "(";
        for (std::size_t i = 0; i < cols.size(); ++i)
            one +=
                fmt::format("{}CAST(? AS {})", i ? ", " : "", cols[i].text ? text_type : "BIGINT");
        one += ")";
        out = "(VALUES ";
        for (std::size_t r = 0; r < rows; ++r) {
            if (r) out += ", ";
            out += one;
        }
        std::vector<std::string> names;
        for (const auto& c : cols) names.push_back(c.name);
        out += ") AS v (" + joined(names) + ")";
        return out;
    }
    // SQLite and MySQL: a compound SELECT (SQLite allows 500 terms; chunks stay below).
    out = "(SELECT ";
    // Only the first SELECT names its columns; the UNION ALL terms take those names by position.
    // rows 1 and rows 0 both give this single SELECT.
    for (std::size_t i = 0; i < cols.size(); ++i)
        out += fmt::format("{}? AS {}", i ? ", " : "", cols[i].name);
    const std::string more = " UNION ALL SELECT " + placeholders(cols.size());
    for (std::size_t r = 1; r < rows; ++r) out += more;
    out += ") AS v";
    return out;
}

std::string update_by_client_packet(Dialect d, std::string_view table,
                                    const std::vector<std::pair<std::string, std::string>>& sets,
                                    const std::vector<VCol>& vcols, std::size_t rows,
                                    std::string_view where) {
    const std::string v = values_table(d, vcols, rows);
    std::string set_list;
    for (const auto& [col, from] : sets) {
        if (!set_list.empty()) set_list += ", ";
        // Each (col, from) pair becomes col = v.from, e.g. status = v.st. MySQL's multi-table
        // UPDATE names the target column through alias m, while the other dialects write the bare
        // column of the updated table.
        set_list += fmt::format("{}{} = v.{}", d == Dialect::mysql ? "m." : "", col, from);
    }
    // MySQL and SQL Server end in WHERE 1 = 1, so this optional " AND ..." appends the same way in
    // all four dialects.
    const std::string extra = where.empty() ? std::string() : fmt::format(" AND {}", where);
    switch (d) {
        case Dialect::sqlite:
            return fmt::format(
                "UPDATE {} AS m SET {} FROM {} JOIN customer_x_clients AS c ON c.client_id = v.cid "
                "WHERE m.client_no = c.client_no AND m.pkt_id = v.pid{}",
                table, set_list, v, extra);
        case Dialect::postgres:
            // The client's number is looked up per row of values (client_id is unique), so that
            // the message is found by both columns of its (client_no, pkt_id) index whatever the
            // statistics say: with the client table's taken while it held two rows, the planner
            // joined the clients first and searched the index by pkt_id alone, reading every
            // row of the table for each acknowledgement (half a second per statement of 256).
            return fmt::format(
                "UPDATE {} AS m SET {} FROM {} WHERE m.client_no = (SELECT c.client_no FROM "
                "customer_x_clients AS c WHERE c.client_id = v.cid) AND m.pkt_id = v.pid{}",
                table, set_list, v, extra);
        case Dialect::mysql:
            // The join order is fixed (values, client, message by its (client_no, pkt_id)
            // index): a message table that grew since its statistics were taken looks tiny to
            // the optimizer, which would then scan it whole for every batch.
            return fmt::format(
                "UPDATE {} STRAIGHT_JOIN customer_x_clients AS c ON c.client_id = v.cid "
                "STRAIGHT_JOIN {} AS m ON m.client_no = c.client_no AND m.pkt_id = v.pid SET {} "
                "WHERE 1 = 1{}",
                v, table, set_list, extra);
        case Dialect::mssql:
            return fmt::format(
                "UPDATE m SET {} FROM {} AS m JOIN customer_x_clients AS c ON m.client_no = "
                "c.client_no "
                "JOIN {} ON c.client_id = v.cid AND m.pkt_id = v.pid WHERE 1 = 1{}",
                set_list, table, v, extra);
    }
    return {};
}

std::string in_flight_rows(Dialect d, std::string_view table) {
    // PostgreSQL: every column is written inside an expression, so that no statistics count.
    const bool pg = d == Dialect::postgres;
    // The other dialects test status = 1; PostgreSQL instead excludes 0, 2 and 9. Adding + 0
    // leaves each value unchanged but turns the column into an expression.
    std::string out = pg ? "m.status + 0 NOT IN (0, 2, 9)" : "m.status = 1";
    // Only sent_messages gets the resend exclusion; any other table name gets just the status
    // test.
    if (table == "sent_messages")
        out += pg ? " AND NOT (m.send_or_recv + 0 = 0 AND m.confirmation_type + 0 IN (1, 2))"
                  : " AND NOT (m.send_or_recv = 0 AND m.confirmation_type IN (1, 2))";
    return out;
}

std::string update_acks(Dialect d, std::string_view table, std::size_t rows) {
    // The column order is the bind order of each acknowledgement, and cid is the only text column.
    // The six columns match ack_params_per_row.
    static const std::vector<VCol> vcols{{"ct"}, {"st"}, {"ts"}, {"sr"}, {"cid", true}, {"pid"}};
    return update_by_client_packet(d, table,
                                   {{"confirmation_type", "ct"},
                                    {"status", "st"},
                                    {"timestamp", "ts"},
                                    {"send_or_recv", "sr"}},
                                   vcols, rows, in_flight_rows(d, table));
}

std::string delete_acked(Dialect d, std::string_view table, std::string_view key,
                         const std::vector<VCol>& vcols, std::size_t rows) {
    const std::string v = values_table(d, vcols, rows);
    // The same in-flight condition as update_acks, so a delete takes only rows that an
    // acknowledgement may change.
    const std::string in_flight = in_flight_rows(d, table);
    switch (d) {
        case Dialect::mysql:  // join order fixed, as for the updates
            return fmt::format(
                "DELETE m FROM {} STRAIGHT_JOIN customer_x_clients AS c ON c.client_id = v.cid "
                "STRAIGHT_JOIN {} AS m ON m.client_no = c.client_no AND m.pkt_id = v.pid WHERE {}",
                v, table, in_flight);
        case Dialect::mssql:
            return fmt::format(
                "DELETE m FROM {} AS m JOIN customer_x_clients AS c ON m.client_no = c.client_no "
                "JOIN {} ON c.client_id = v.cid AND m.pkt_id = v.pid WHERE {}",
                table, v, in_flight);
        case Dialect::postgres:  // the client's number per row, as for the updates
            return fmt::format(
                "DELETE FROM {} AS m USING {} WHERE m.client_no = (SELECT c.client_no FROM "
                "customer_x_clients AS c WHERE c.client_id = v.cid) AND m.pkt_id = v.pid AND {}",
                table, v, in_flight);
        // SQLite's DELETE takes no join, so the subquery finds the rows with the same joins and
        // the DELETE removes them by their `key` values; the {0} to {3} indices reuse table and
        // key.
        case Dialect::sqlite:
            return fmt::format(
                "DELETE FROM {0} WHERE {1} IN (SELECT m.{1} FROM {0} AS m JOIN customer_x_clients "
                "AS c ON m.client_no = c.client_no JOIN {2} ON c.client_id = v.cid AND m.pkt_id = "
                "v.pid WHERE {3})",
                table, key, v, in_flight);
    }
    return {};
}

std::string savepoint(Dialect d, std::string_view name) {
    return (d == Dialect::mssql ? "SAVE TRANSACTION " : "SAVEPOINT ") + std::string(name);
}

// On SQL Server the savepoint goes with its transaction, so the empty text means there is no
// statement to run.
std::string release_savepoint(Dialect d, std::string_view name) {
    return d == Dialect::mssql ? std::string() : fmt::format("RELEASE SAVEPOINT {}", name);
}

std::string rollback_to_savepoint(Dialect d, std::string_view name) {
    return (d == Dialect::mssql ? "ROLLBACK TRANSACTION " : "ROLLBACK TO SAVEPOINT ") +
           std::string(name);
}

// Divides the dialect's parameter budget by the parameters per row and clamps the result to
// 1..400. On SQL Server, 6 per row gives 2000 / 6 = 333 rows, or 1998 parameters; elsewhere 4000 /
// 6 = 666 is cut to 400. A value of 0 counts as 1, and a row wider than the budget still gets 1
// row.
std::size_t chunk_rows(Dialect d, std::size_t params_per_row) {
    const std::size_t max_params = d == Dialect::mssql ? 2000 : 4000;
    return std::clamp<std::size_t>(max_params / std::max<std::size_t>(params_per_row, 1), 1, 400);
}

}  // namespace persistence::sql

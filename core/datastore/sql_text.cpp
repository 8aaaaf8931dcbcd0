/*
 * Builds SQL text with `?` placeholders. placeholders and joined make the comma-separated lists.
 * upsert turns one Upsert description into each dialect's insert-or-update statement: ON CONFLICT
 * with excluded values on SQLite and PostgreSQL, ON DUPLICATE KEY UPDATE with VALUES() on MySQL,
 * and on SQL Server a MERGE whose source row is the bound parameters.
 */
#include "datastore/sql_text.h"

#include <fmt/format.h>

namespace datastore::db {

std::string placeholders(std::size_t n) {
    std::string out;
    // For n = 3 the first pass adds "?" and the next two add ", ?", giving "?, ?, ?"; n = 0 gives
    // an empty string.
    for (std::size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
    return out;
}

std::string joined(const std::vector<std::string>& items, std::string_view prefix) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        // The prefix goes before every item, not once before the list: {"a", "b"} with "s." gives
        // "s.a, s.b".
        out += prefix;
        out += items[i];
    }
    return out;
}

std::string upsert(Dialect d, const Upsert& u) {
    std::vector<std::string> insert_cols = u.cols;
    std::vector<std::string> insert_vals(u.cols.size(), "?");
    // Fixed columns follow the bound ones, so parameters bind to cols in order and the fixed
    // expressions take no parameters.
    for (const auto& [col, expr] : u.fixed) {
        insert_cols.push_back(col);
        insert_vals.push_back(expr);
    }
    std::string sets;
    auto add_set = [&](const std::string& col, const std::string& from) {
        if (!sets.empty()) sets += ", ";
        sets += col + " = " + from;
    };
    switch (d) {
        case Dialect::sqlite:
        case Dialect::postgres:
            for (const auto& c : u.updates) add_set(c, "excluded." + c);
            return fmt::format("INSERT INTO {} ({}) VALUES ({}) ON CONFLICT ({}) DO UPDATE SET {}",
                               u.table, joined(insert_cols), joined(insert_vals), joined(u.keys),
                               sets);
        case Dialect::mysql:
            // No key list is written here: MySQL picks the conflict from the table's own unique or
            // primary keys, so u.keys is not used in this branch.
            for (const auto& c : u.updates) add_set(c, "VALUES(" + c + ")");
            return fmt::format("INSERT INTO {} ({}) VALUES ({}) ON DUPLICATE KEY UPDATE {}",
                               u.table, joined(insert_cols), joined(insert_vals), sets);
        case Dialect::mssql: {
            std::string source, on;
            // The source row binds one parameter per bound column, aliased by its name, e.g. "? AS
            // conf, ? AS value", so the ON, SET and VALUES parts can refer to s.conf and s.value.
            for (std::size_t i = 0; i < u.cols.size(); ++i)
                source += fmt::format("{}? AS {}", i ? ", " : "", u.cols[i]);
            for (const auto& k : u.keys)
                on += fmt::format("{}t.{} = s.{}", on.empty() ? "" : " AND ", k, k);
            for (const auto& c : u.updates) add_set(c, "s." + c);
            std::vector<std::string> from_source;
            for (const auto& c : u.cols) from_source.push_back("s." + c);
            // The inserted values must line up with insert_cols: first the bound columns from the
            // source row, then the fixed expressions in the same order.
            for (const auto& f : u.fixed) from_source.push_back(f.second);
            return fmt::format(
                "MERGE INTO {} AS t USING (SELECT {}) AS s ON {} WHEN MATCHED THEN UPDATE SET {} "
                "WHEN NOT MATCHED THEN INSERT ({}) VALUES ({});",
                u.table, source, on, sets, joined(insert_cols), joined(from_source));
        }
    }
    return {};
}

}  // namespace datastore::db

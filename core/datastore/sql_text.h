#pragma once
// SQL text builders that every module writing rows shares (the datastore's set-up and the
// event writer): one function per statement shape, the four dialects side by side. Every value
// is a `?` placeholder.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datastore/db.h"

namespace datastore::db {

// "?, ?, ?"
std::string placeholders(std::size_t n);

// The items separated by ", ", each after `prefix`.
std::string joined(const std::vector<std::string>& items, std::string_view prefix = {});

// Insert-or-update of one row keyed by `keys`: `cols` are bound in order, `fixed` are
// (column, SQL expression) pairs written on insert only, `updates` the columns an existing
// row takes from the new one.
struct Upsert {
    std::string table;
    std::vector<std::string> cols;
    std::vector<std::string> keys;
    std::vector<std::string> updates;
    std::vector<std::pair<std::string, std::string>> fixed;
};
std::string upsert(Dialect d, const Upsert& u);

}  // namespace datastore::db

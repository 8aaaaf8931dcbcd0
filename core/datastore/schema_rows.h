// The values of the built-in rows and the settings mirror, which the datastore set-up writes
// (first_rows.h) and other modules recognise (the API pseudo-clients' ids). Internal to the
// datastore module otherwise.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "datastore/db.h"

namespace base {
class IniReader;
}
namespace datastore::first_rows {
class Runner;
}

namespace datastore::schema {

// Client-id pattern list of the inter-broker credential: every client id.
inline constexpr std::string_view inter_broker_clients = "[\"*\"]";
inline constexpr std::string_view client_send_api = "client_send_api";
inline constexpr std::string_view sendall_api = "sendall_api";
// Every start: the inter-broker credential takes the stored form of the password in the
// settings (parameters: the stored form, the inter-broker user name), so a changed
// INTER_BROKER_PASSWORD replaces the old one instead of leaving it valid. The same statement
// on every back end.
inline constexpr std::string_view refresh_inter_broker_password =
    "UPDATE authentication_details SET customer_password = ? WHERE customer_username = ?";

struct MirrorRow {
    std::string conf;   // SECTION.KEY in upper case
    std::string value;  // raw text
};

// Whether a mirror name (upper case) is kept out of broker_conf: the TLS server certificate
// and key paths, the custom-authentication path, the two inter-broker account keys, and any
// key that holds a password or a secret.
bool excluded_from_mirror(std::string_view conf);

// The mirror rows of the settings reader: sections in file order, keys in file order,
// excluded keys left out.
std::vector<MirrorRow> mirror_rows(const base::IniReader& reader);
// The statement that writes one mirror row (parameters: conf, value), replacing the value a
// row of that name holds. SQLite replaces the whole row (a new id, in mirror order); the other
// back ends update the value in place.
std::string mirror_row_statement(db::Dialect d);

// Every start: the subscriptions of clean sessions that are not connected go (a clean session
// keeps none past its connection). The same statement on every back end.
inline constexpr std::string_view drop_clean_subscriptions =
    "DELETE FROM active_subscriptions WHERE client_no IN (SELECT client_no FROM "
    "customer_x_clients WHERE connect_status != 2 AND clean_session = 1)";

// Steps of the set-up's every-start upkeep (first_rows.h) that keep the schema of an earlier
// version in line; each logs its failure and lets the set-up go on.
// The exchange and console indexes (schema.h) that are missing, so a database made by an older
// version gets them too (the reads work without them, only slower). MySQL declares them in its
// CREATE TABLE statements: there only the console indexes a table made earlier lacks are added.
void create_indexes(first_rows::Runner& r, db::Dialect d);
// Widens the properties columns that are still bounded (schema.h, narrow_properties_query).
void widen_properties_columns(first_rows::Runner& r, db::Dialect d);
// Adds the columns of later versions that the tables lack (schema.h, add_missing_columns).
void add_missing_columns(first_rows::Runner& r, db::Dialect d);

// The client reset at every start: every client row of this node older than the start is
// disconnected (connect_status 0). A row still marked connected, left so by a crash, takes the
// current time (parameter 1) as its disconnect time; the others keep theirs, from which the
// start-up load counts the expiry of a stored session. Parameters: now, the node's address,
// the start time. (The time stamp is set before the state, which MySQL assigns in order.)
inline constexpr std::string_view client_reset =
    "UPDATE customer_x_clients SET timestamp = CASE WHEN connect_status = 2 THEN ? ELSE "
    "timestamp END, connect_status = 0 WHERE broker_ip = ? AND timestamp < ?";

}  // namespace datastore::schema

namespace datastore {
class Store;
}

namespace datastore::BrokerDBconfig::detail {

// The connecting half and the rows of each back end (datastore_<backend>.cpp); each returns
// the Store it built.
std::shared_ptr<datastore::Store> initialize_sqlite();
std::shared_ptr<datastore::Store> initialize_mysql();
std::shared_ptr<datastore::Store> initialize_psql();
std::shared_ptr<datastore::Store> initialize_mssql();

// Start time in whole milliseconds.
std::int64_t start_ms();

}  // namespace datastore::BrokerDBconfig::detail

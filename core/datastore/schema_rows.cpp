#include "datastore/schema_rows.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <set>

#include "base/ini_reader.h"
#include "base/logging.h"
#include "datastore/first_rows.h"
#include "datastore/schema.h"
#include "datastore/sql_text.h"

namespace datastore::schema {

bool excluded_from_mirror(std::string_view conf) {
    static constexpr std::array<std::string_view, 9> named{
        "TLS.SERVER_CERTIFICATE",
        "TLS.SERVER_KEY",
        "DEVICE_AUTHENTICATION.CUSTOM_AUTHENTICATION_FILEPATH",
        "UI.WEB_PASSWORD",
        "MYSQL.MYSQL_PASSWORD",
        "MSSQL.MSSQL_PASSWORD",
        "POSTGRES.PSQL_PASSWORD",
        "CLUSTERING_SETUP.INTER_BROKER_USERNAME",
        "CLUSTERING_SETUP.INTER_BROKER_PASSWORD",
    };
    if (std::find(named.begin(), named.end(), conf) != named.end()) return true;
    // Any other key that holds a password or a secret (the cookie signing secret); the
    // switch SECURE_MQTT_PASSWORD only names passwords.
    const std::string_view key =
        conf.substr(conf.find('.') == std::string_view::npos ? 0 : conf.find('.') + 1);
    if (key == "SECURE_MQTT_PASSWORD") return false;
    return key.ends_with("PASSWORD") || key.find("SECRET") != std::string_view::npos;
}

std::string mirror_row_statement(db::Dialect d) {
    if (d == db::Dialect::sqlite)
        return "INSERT OR REPLACE INTO broker_conf (conf, value) VALUES (?, ?)";
    return db::upsert(d, {.table = "broker_conf",
                          .cols = {"conf", "value"},
                          .keys = {"conf"},
                          .updates = {"value"},
                          .fixed = {}});
}

std::vector<MirrorRow> mirror_rows(const base::IniReader& reader) {
    std::vector<MirrorRow> rows;
    for (const auto& section : reader.sections()) {
        for (const auto& entry : section.entries) {
            std::string conf = section.name + "." + entry.key;
            for (char& c : conf) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (excluded_from_mirror(conf)) continue;
            rows.push_back({std::move(conf), entry.value});
        }
    }
    return rows;
}

// The exchange and console indexes that are missing (schema.h). MySQL declares them in its
// CREATE TABLE statements: there only the console indexes a table made earlier lacks are
// added. A failure is logged and the set-up goes on (the reads work without them, only slower).
void create_indexes(first_rows::Runner& r, db::Dialect d) {
    try {
        if (d != db::Dialect::mysql) {
            for (const auto& ix : exchange_indexes(d)) r.execute(ix);
            for (const auto& ix : console_indexes(d)) r.execute(ix);
            return;
        }
        std::set<std::string> present;
        for (const auto& row : r.read("SELECT DISTINCT table_name, index_name FROM "
                                      "information_schema.statistics WHERE table_schema = "
                                      "DATABASE()"))
            present.insert(base::ini::lower(row.text(0)) + "." + base::ini::lower(row.text(1)));
        for (const auto& create : missing_mysql_console_indexes(present)) {
            r.execute(create);
            base::logger_p->info("Added an index: {}", create);
        }
    } catch (const std::exception& e) {
        LOGP_ERROR("Unable to create the indexes: {}", e.what());
    }
}

// The properties columns that are still bounded (schema.h, narrow_properties_query); none on
// SQLite.
void widen_properties_columns(first_rows::Runner& r, db::Dialect d) {
    const std::string query = narrow_properties_query(d);
    if (query.empty()) return;
    try {
        for (const auto& row : r.read(query)) {
            const std::string table = row.text(0);
            r.execute(widen_properties(d, table));
            if (r.runs_at_once())
                base::logger_p->info("Widened the properties column of {}", table);
        }
    } catch (const std::exception& e) {
        // The set-up goes on: the columns stay as they were, and so do the rows in them.
        LOGP_ERROR("Unable to widen the properties columns: {}", e.what());
    }
}

// The columns of later versions that the tables lack (schema.h, add_missing_columns).
void add_missing_columns(first_rows::Runner& r, db::Dialect d) {
    try {
        std::set<std::string> present;
        for (const auto& row : r.read(present_columns_query(d)))
            present.insert(base::ini::lower(row.text(0)) + "." + base::ini::lower(row.text(1)));
        for (const auto& alter : add_missing_columns(d, present)) {
            r.execute(alter);
            if (r.runs_at_once()) base::logger_p->info("Added a column: {}", alter);
        }
    } catch (const std::exception& e) {
        // The set-up goes on; what the columns would hold is then not stored (logged by the
        // writers) and not restored at the next start.
        LOGP_ERROR("Unable to add the new columns: {}", e.what());
    }
}

}  // namespace datastore::schema

/*
 * Reads the MQTT credentials and stored topic access rules into the broker at start. It writes the
 * $SYS topic names where the dialect has an insert for them, and restores stored sessions and
 * retained messages when persistence is on. startup_load_sql builds each dialect's statements, and
 * run_startup_load runs them through a LoadSteps whose callables wrap either a leased connection
 * or the store's SQLite worker. load_from_store picks the path by back end. Failures are logged
 * and the start goes on.
 */
#include "broker/startup_load.h"

#include <exception>
#include <filesystem>
#include <set>

#include "base/clock.h"
#include "base/console_out.h"
#include "base/logging.h"
#include "broker/stored_state.h"

namespace broker {
namespace {

// An access flag as the back ends hand it: a number, or PostgreSQL's boolean text.
int flag_of(const datastore::db::Value& v) {
    if (v.is_null()) return 0;
    // Text matching one of the six boolean spellings decides the flag; any other text, and every
    // non-text value, goes through as_integer, where non-zero means 1.
    if (v.kind() == datastore::db::Value::Kind::text) {
        const std::string t = v.as_text();
        if (t == "t" || t == "true" || t == "True") return 1;
        if (t == "f" || t == "false" || t == "False") return 0;
    }
    return v.as_integer() != 0 ? 1 : 0;
}

// Columns follow the credentials SELECT: username, password, client-id list. A row whose list
// fails parse_client_patterns is logged with the parser's error and skipped, and the other rows
// still load.
void load_credentials(MQTTbroker& broker, const std::vector<datastore::db::Row>& rows) {
    for (const datastore::db::Row& row : rows) {
        const std::string username = row.text(0);
        std::string error;
        auto patterns = parse_client_patterns(row.text(2), &error);
        if (!patterns) {
            LOGP_ERROR("Credential of user {} skipped: {}", username, error);
            continue;
        }
        broker.append_credential({username, row.text(1), std::move(*patterns)});
    }
}

// Columns follow client_rules and user_rules: client id or username, publish flag, publish topics,
// subscribe flag, subscribe topics. isClientid is 1 for rules keyed by client id and 0 for rules
// keyed by username.
void load_rules(MQTTbroker& broker, int isClientid, const std::vector<datastore::db::Row>& rows) {
    for (const datastore::db::Row& row : rows)
        broker.updateACL(isClientid, row.text(0), "update", flag_of(row.value(1)), row.text(2),
                         flag_of(row.value(3)), row.text(4), false);
}

// The lambdas hold a reference to `c`, so the connection must outlive the returned steps.
LoadSteps connection_steps(datastore::db::Connection& c) {
    return {[&c](const std::string& sql) { return c.query(sql).rows; },
            [&c](const std::string& sql, const datastore::db::Params& p) { c.query(sql, p); },
            [&c] { c.commit(); }};
}

}  // namespace

// The three SELECTs are the same on every dialect. systopic_insert stays empty for SQLite and
// PostgreSQL, so run_startup_load skips the names there.
StartupLoadSql startup_load_sql(datastore::db::Dialect dialect) {
    StartupLoadSql s;
    s.credentials =
        "SELECT customer_username, customer_password, clients FROM authentication_details";
    const std::string columns =
        "a.publish_access, a.publish_topics, a.subscribe_access, a.subscribe_topics FROM topic_acl "
        "a";
    s.client_rules = "SELECT c.client_id, " + columns +
                     " JOIN customer_x_clients c ON a.client_no = c.client_no"
                     " WHERE a.client_no IS NOT NULL";
    s.user_rules = "SELECT d.customer_username, " + columns +
                   " JOIN authentication_details d ON a.auth_id = d.auth_id"
                   " WHERE a.auth_id IS NOT NULL";
    switch (dialect) {
        case datastore::db::Dialect::mysql:
            s.systopic_insert =
                "INSERT INTO topic_details (topic_name) VALUES (?) ON DUPLICATE KEY UPDATE "
                "topic_name = topic_name";
            break;
        case datastore::db::Dialect::mssql:
            // Two placeholders, one in the existence check and one in the insert, so each name is
            // bound twice.
            s.systopic_insert =
                "IF NOT EXISTS (SELECT 1 FROM topic_details WHERE topic_name = ?) "
                "INSERT INTO topic_details (topic_name) VALUES (?)";
            break;
        case datastore::db::Dialect::sqlite:
        case datastore::db::Dialect::postgres:
            break;
    }
    return s;
}

// The steps run in order: credentials, $SYS names, access rules. A throw at any step skips the
// rest, while credentials already appended stay in the broker.
void run_startup_load(MQTTbroker& broker, const StartupLoadSql& sql, const LoadSteps& steps) {
    try {
        load_credentials(broker, steps.select(sql.credentials));
        if (broker.config().systopic_enabled && !sql.systopic_insert.empty()) {
            // Whether to bind the name twice is read from the statement text: only the SQL Server
            // form contains IF NOT EXISTS.
            const bool twice = sql.systopic_insert.find("IF NOT EXISTS") != std::string::npos;
            for (const std::string& name : lst_systopics)
                steps.execute(sql.systopic_insert, twice ? datastore::db::Params{name, name}
                                                         : datastore::db::Params{name});
            steps.commit();
        }
        if (broker.config().topic_acl_enabled) {
            load_rules(broker, 1, steps.select(sql.client_rules));
            load_rules(broker, 0, steps.select(sql.user_rules));
        }
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
    }
}

namespace {

// With persistence off nothing sets up the SQLite file, and the console (which would make one)
// is not served: the credentials and rules are read from the file only when it is there, and
// the file is neither created nor changed. Without credentials default device authentication
// refuses every device, which is said once here rather than left to be found out.
void load_without_persistence(MQTTbroker& broker, const std::string& dbloc) {
    std::size_t loaded = 0;
    std::error_code ec;
    // With the error_code overload, a failing existence check does not throw; it reads as absent.
    if (std::filesystem::exists(dbloc, ec)) {
        try {
            auto conn = datastore::db::open_sqlite_read_only(dbloc);
            std::set<std::string> tables;
            for (const datastore::db::Row& row :
                 conn->query("SELECT name FROM sqlite_master WHERE type = 'table'").rows)
                tables.insert(row.text(0));
            const StartupLoadSql sql = startup_load_sql(datastore::db::Dialect::sqlite);
            // The full load needs all three tables the SELECTs use; with only
            // authentication_details, just the credentials are read. The SQLite statements have no
            // $SYS insert, so neither path writes to the file.
            if (tables.count("authentication_details") && tables.count("topic_acl") &&
                tables.count("customer_x_clients"))
                run_startup_load(broker, sql, connection_steps(*conn));
            else if (tables.count("authentication_details"))
                load_credentials(broker, conn->query(sql.credentials).rows);
        } catch (const std::exception& e) {
            LOGP_ERROR("{}: {}", dbloc, e.what());
        }
    }
    // Counts over the broker's whole credential list, skipping ibc_username, so a file holding
    // only that user still gives the warning.
    for (const Credential& c : broker.credentials())
        if (c.username != broker.config().ibc_username) ++loaded;
    if (loaded == 0 && broker.authentication_mode() == commands::auth_default) {
        const std::string note =
            "No MQTT credentials found in " + dbloc + ": every device will be refused";
        base::print_status_only(note);
        base::logger_p->warn(note);
    }
}

}  // namespace

namespace {

// The stored sessions and retained messages (stored_state.h); a failure is logged and the start
// goes on without them.
void restore_state(MQTTbroker& broker, const RestoreSteps& steps) {
    try {
        restore_stored_state(broker, steps, base::epoch_ms());
    } catch (const std::exception& e) {
        LOGP_ERROR("Unable to restore the stored sessions and retained messages: {}", e.what());
    }
}

void load_from_sqlite(MQTTbroker& broker, datastore::Store& store) {
    if (!broker.config().persistence_enabled) {
        load_without_persistence(broker, store.sqlite_path());
        return;
    }
    // Kept open by the store for the life of the process, as every SQLite worker.
    auto worker = store.sqlite_worker();
    // A non-empty string from wait_ready is the failure text. The throw reaches load_from_store's
    // handler before anything is loaded.
    if (const std::string failure = worker->wait_ready(); !failure.empty())
        throw std::runtime_error(failure);
    LoadSteps steps{
        [&](const std::string& sql) { return worker->select(sql).all(); },
        [&](const std::string& sql, const datastore::db::Params& p) { worker->execute(sql, p); },
        [&] { worker->commit(); }};
    run_startup_load(broker, startup_load_sql(datastore::db::Dialect::sqlite), steps);
    worker->commit();
    // The restore reuses the load's execute and commit and adds a parameterised select.
    restore_state(broker, {[&](const std::string& sql, const datastore::db::Params& p) {
                               return worker->select(sql, p).all();
                           },
                           steps.execute, steps.commit});
}

}  // namespace

int load_from_store(MQTTbroker& broker, datastore::Store& store) {
    try {
        if (store.kind() == datastore::Kind::sqlite) {
            load_from_sqlite(broker, store);
        } else {
            datastore::Lease lease = store.lease();
            datastore::db::Connection& c = *lease;
            run_startup_load(broker, startup_load_sql(store.dialect()), connection_steps(c));
            // Only the restore depends on persistence here; credentials and rules load either way.
            if (broker.config().persistence_enabled)
                restore_state(broker,
                              {[&c](const std::string& sql, const datastore::db::Params& p) {
                                   return c.query(sql, p).rows;
                               },
                               [&c](const std::string& sql, const datastore::db::Params& p) {
                                   c.query(sql, p);
                               },
                               [&c] { c.commit(); }});
        }
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
    }
    // Always 1, whatever happened; failures show only in the log.
    return 1;
}

StartupLoad startup_load_for(std::shared_ptr<datastore::Store> store) {
    if (!store) return {};
    // The lambda holds its own shared_ptr, so the store lives as long as the load does. The 1 from
    // load_from_store is dropped.
    return [store](MQTTbroker& b) { load_from_store(b, *store); };
}

}  // namespace broker

// PostgreSQL set-up: database, pool, and two blocks of statements (autocommit; the
// statements and their order: first_rows.h).
//
// The first block (tables and first rows) runs whenever a table is missing: in a new
// database, and also in one that an administrator created beforehand. Each table is
// created only when absent, and each first row only together with its table (customer 1
// and the pseudo-clients only when absent), so existing data is never touched.
#include <algorithm>
#include <optional>

#include "base/console_out.h"
#include "base/logging.h"
#include "base/process_exit.h"
#include "base/settings.h"
#include "datastore/datastore.h"
#include "datastore/first_rows.h"
#include "datastore/schema.h"
#include "datastore/schema_rows.h"

namespace datastore::BrokerDBconfig::detail {
namespace {

constexpr char psql_down_printed[] = "QV-IOT 003: POSTGRESQL Database Cannnot be Connected";
constexpr char psql_down_logged[] = "QV-IOT 003: POSTGRESQL Database cannot be connected";

[[noreturn]] void cannot_connect(const std::exception& e) {
    base::print_plain(e.what());
    base::print_plain(psql_down_printed);
    LOGP_ERROR("{}", e.what());
    base::logger_p->info(psql_down_logged);
    base::end_process(0);
}

}  // namespace

std::shared_ptr<datastore::Store> initialize_psql() {
    const base::globalvar::Settings& conf = base::globalvar::settings();
    dbname = conf.psql_db;
    db::ServerLogin login{conf.psql_host,     conf.psql_port, conf.psql_user,
                          conf.psql_password, "postgres",     10};
    bool new_database = false;
    try {
        auto admin = db::open_postgres(login);
        try {
            admin->query("create database " + db::quote_identifier(db::Dialect::postgres, dbname));
            new_database = true;
        } catch (const db::Error& e) {
            LOGP_ERROR("{}", e.what());  // as a rule: it exists already
        }
    } catch (const db::Error& e) {
        cannot_connect(e);
    }

    login.database = dbname;
    std::shared_ptr<datastore::Store> store;
    std::optional<datastore::Lease> conn;
    try {
        store = datastore::Store::postgres(
            std::make_shared<db::Pool>(
                "dbpool", [login] { return db::open_postgres(login); }, 1, 100, false),
            dbname);
        conn.emplace(store->lease());
    } catch (const db::Error& e) {
        cannot_connect(e);
    }
    try {
        store->prepare_extension_handle();
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
    }

    first_rows::Steps steps(**conn);
    first_rows::Context context{db::Dialect::postgres, {}};
    const first_rows::Sequence& sequence = first_rows::sequence(db::Dialect::postgres);
    try {
        context.tables = first_rows::table_list(steps, db::Dialect::postgres);
        if (new_database ||
            std::any_of(schema::all_tables().begin(), schema::all_tables().end(),
                        [&](schema::Table t) {
                            return !context.tables.count(std::string(schema::table_name(t)));
                        }))
            first_rows::run(steps, context, sequence.first_block);
    } catch (const std::exception& e) {
        LOGP_ERROR("Error initialising POSTGRESQL database: {}", e.what());
    }
    try {
        first_rows::run(steps, context, sequence.every_start);
    } catch (const std::exception& e) {
        LOGP_ERROR("Error initialising POSTGRESQL database: {}", e.what());
    }
    conn.reset();  // given back: the pool closes it
    return store;
}

}  // namespace datastore::BrokerDBconfig::detail

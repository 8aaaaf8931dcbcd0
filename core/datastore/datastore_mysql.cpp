// MySQL set-up: pool, database, and one block of statements at every start, in one
// transaction committed step by step (the statements and their order: first_rows.h).
#include "base/console_out.h"
#include "base/logging.h"
#include "base/process_exit.h"
#include "base/settings.h"
#include "datastore/datastore.h"
#include "datastore/first_rows.h"
#include "datastore/schema_rows.h"

namespace datastore::BrokerDBconfig::detail {
namespace {

constexpr char mysql_down[] = "QV-IOT 002: MySQL Database cannot be connected";

}  // namespace

std::shared_ptr<datastore::Store> initialize_mysql() {
    const base::globalvar::Settings& conf = base::globalvar::settings();
    dbname = conf.mysql_db;
    db::ServerLogin login{
        conf.mysql_host, conf.mysql_port, conf.mysql_user, conf.mysql_password, "", 10};
    std::shared_ptr<db::Pool> dbpool;
    try {
        dbpool = std::make_shared<db::Pool>(
            "dbpool", [login] { return db::open_mysql(login); }, 30, 30, false);
    } catch (const std::exception& e) {
        base::print_plain(mysql_down);
        base::logger_p->info("{}.{}", mysql_down, e.what());
        base::end_process(0);
    }

    auto store = datastore::Store::mysql(dbpool, dbname);
    try {
        store->prepare_extension_handle();
    } catch (const std::exception& e) {
        LOGP_ERROR("{}. Unable to set MySQL Connection Object in Custom Store", e.what());
    }

    db::Pool::Lease conn = dbpool->acquire();
    const std::string name = db::quote_identifier(db::Dialect::mysql, dbname);
    // These two escape to the module's handler: the start cannot go on without them.
    conn->query("create database if not exists " + name + " CHARACTER SET utf8mb4;");
    conn->query("use " + name + ";");
    first_rows::Steps steps(*conn);
    first_rows::Context context{db::Dialect::mysql, {}};
    try {
        conn->set_autocommit(false);
        first_rows::run(steps, context, first_rows::sequence(db::Dialect::mysql).every_start);
    } catch (const first_rows::StepError& e) {
        LOGP_ERROR("Error initialising MYSQL database: {}:{}", e.what(), e.line);
    } catch (const std::exception& e) {
        LOGP_ERROR("Error initialising MYSQL database: {}:{}", e.what(), __LINE__);
    }
    // The lease gives the connection back (rolled back past its last commit).
    return store;
}

}  // namespace datastore::BrokerDBconfig::detail

// The start-up load on SQLite, PostgreSQL and MariaDB servers: credentials into the broker
// object, access rules into the engine, a malformed credential row skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "broker/startup_load.h"
#include "fake_engine.h"

using namespace broker;
using namespace commands;

namespace {

// A random suffix keeps temporary directories, schemas and databases from different runs apart; it
// is at most nine digits.
std::string unique_name() {
    std::random_device rd;
    return "lumora_t_" + std::to_string(rd() % 1000000000u);
}

// Returns null when the variable is unset; the server tests check only the host before reading the
// others.
const char* env(const char* name) {
    return std::getenv(name);
}

// Default authentication with topic ACLs and system topics on. The MariaDB test expects 13
// topic_details rows from this configuration.
BrokerConfig load_config() {
    BrokerConfig c;
    c.authentication_type = auth_default;
    c.topic_acl_enabled = true;
    c.systopic_enabled = true;
    return c;
}

// Same rows on every back end; `flag` is the column type of the access flags.
void fill(datastore::db::Connection& c, const std::string& key, const std::string& flag) {
    // key is each back end's auto-increment primary key, so rows inserted without ids are numbered
    // 1, 2, 3. The ACL rows rely on that, with client_no 1 meaning dev1 and auth_id 1 meaning
    // good1.
    c.execute(
        "CREATE TABLE authentication_details (auth_id " + key +
        ", customer_username varchar(256), customer_password varchar(256), clients varchar(1000))");
    c.execute("CREATE TABLE customer_x_clients (client_no " + key +
              ", client_id varchar(256) NOT NULL)");
    c.execute("CREATE TABLE topic_details (topic_id " + key +
              ", topic_name varchar(600) NOT NULL UNIQUE)");
    c.execute("CREATE TABLE topic_acl (id " + key +
              ", client_no INTEGER, auth_id INTEGER, publish_access " + flag +
              ", publish_topics text, subscribe_access " + flag +
              ", subscribe_topics text, timestamp BIGINT)");
    const char* ins =
        "INSERT INTO authentication_details (customer_username, customer_password, clients) VALUES "
        "(?, ?, ?)";
    c.execute(ins, {"good1", "s1", R"(["dev1", "dev.*"])"});
    // expect_loaded expects this row to be skipped, leaving only good1 and good2 loaded.
    c.execute(ins, {"broken", "s2", "dev1, dev2"});  // not a JSON array
    c.execute(ins, {"good2", "s3", R"(["*"])"});
    c.execute("INSERT INTO customer_x_clients (client_id) VALUES (?)", {"dev1"});
    // On PostgreSQL the flags are BOOLEAN, so they are bound as the text "true" or "false" and
    // cast in SQL. The other back ends bind plain integers.
    const bool boolean = flag == "BOOLEAN";
    auto f = [&](int v) {
        return boolean ? datastore::db::Value(v ? "true" : "false") : datastore::db::Value(v);
    };
    const std::string acl =
        "INSERT INTO topic_acl (client_no, auth_id, publish_access, publish_topics, "
        "subscribe_access, subscribe_topics) VALUES (?, ?, " +
        std::string(boolean ? "CAST(? AS BOOLEAN)" : "?") + ", ?, " +
        (boolean ? "CAST(? AS BOOLEAN)" : "?") + ", ?)";
    // The first row applies to client dev1 and the second to user good1; expect_loaded expects the
    // engine to receive them in that order.
    c.execute(acl, {1, nullptr, f(1), "up/#", f(0), "down/+"});
    c.execute(acl, {nullptr, 1, f(0), "x", f(1), "y,z"});
}

// Credentials are checked on the broker object in row order, and ACLs on the fake engine, each
// sent with update 1.
void expect_loaded(const MQTTbroker& broker) {
    const auto creds = broker.credentials();
    ASSERT_EQ(creds.size(), 2u);
    EXPECT_EQ(creds[0].username, "good1");
    EXPECT_EQ(creds[0].password, "s1");
    EXPECT_EQ(creds[0].clients, ClientsArg(std::vector<std::string>{"dev1", "dev.*"}));
    EXPECT_EQ(creds[1].username, "good2");
    const auto& acls = fake_engine::record().acls;
    ASSERT_EQ(acls.size(), 2u);
    EXPECT_EQ(acls[0].update, 1);
    EXPECT_EQ(acls[0].isClientid, 1);
    EXPECT_EQ(acls[0].acl_type, "dev1");
    EXPECT_EQ(acls[0].publish_access, 1);
    EXPECT_EQ(acls[0].publish_topics, "up/#");
    EXPECT_EQ(acls[0].subscribe_access, 0);
    EXPECT_EQ(acls[0].subscribe_topics, "down/+");
    EXPECT_EQ(acls[1].isClientid, 0);
    EXPECT_EQ(acls[1].acl_type, "good1");
    EXPECT_EQ(acls[1].publish_access, 0);
    EXPECT_EQ(acls[1].subscribe_access, 1);
    EXPECT_EQ(acls[1].subscribe_topics, "y,z");
}

}  // namespace

// Loads on SQLite, where the test expects topic_details to stay empty after the load.
TEST(StartupLoad, Sqlite) {
    fake_engine::reset();
    const auto dir = std::filesystem::temp_directory_path() / unique_name();
    std::filesystem::create_directories(dir);
    const std::string file = (dir / "lumora.db").string();
    {
        auto c = datastore::db::open_sqlite(file);
        // The block closes this connection before the broker's store opens the same file.
        fill(*c, "INTEGER PRIMARY KEY AUTOINCREMENT", "INTEGER");
    }
    MQTTbroker broker(load_config(), &fake_engine::api(), false);
    // The load is expected to report 1.
    EXPECT_EQ(load_from_store(broker, *datastore::Store::sqlite(file, "lumora.db")), 1);
    expect_loaded(broker);
    auto c = datastore::db::open_sqlite(file);
    EXPECT_EQ(c->query("SELECT COUNT(*) FROM topic_details").rows.at(0).integer(0),
              0);  // not on SQLite
    std::filesystem::remove_all(dir);
}

// The database has none of the tables; the load must still report 1 and load nothing.
TEST(StartupLoad, SqliteWithoutTablesLoadsNothingAndDoesNotStop) {
    fake_engine::reset();
    const auto dir = std::filesystem::temp_directory_path() / unique_name();
    std::filesystem::create_directories(dir);
    MQTTbroker broker(load_config(), &fake_engine::api(), false);
    EXPECT_EQ(
        load_from_store(broker, *datastore::Store::sqlite((dir / "empty.db").string(), "empty.db")),
        1);
    EXPECT_TRUE(broker.credentials().empty());
    EXPECT_TRUE(fake_engine::record().acls.empty());
    std::filesystem::remove_all(dir);
}

TEST(StartupLoad, PostgreSQL) {
    // The server tests run only when a host is given; the other settings are read from the
    // environment as they are.
    if (!env("LUMORA_TEST_PG_HOST"))
        GTEST_SKIP() << "LUMORA_TEST_PG_HOST not set: no PostgreSQL test server";
    fake_engine::reset();
    datastore::db::ServerLogin login{env("LUMORA_TEST_PG_HOST"),
                                     std::atoi(env("LUMORA_TEST_PG_PORT")),
                                     env("LUMORA_TEST_PG_USER"), env("LUMORA_TEST_PG_PASSWORD"),
                                     env("LUMORA_TEST_PG_DB") ? env("LUMORA_TEST_PG_DB") : ""};
    // A schema of its own, put first on the search path of every pool connection.
    const std::string schema = unique_name();
    auto admin = datastore::db::open_postgres(login);
    admin->execute("CREATE SCHEMA " + schema);
    // search_path is set per session, so the admin connection sets it here and the pool factory
    // repeats it for each connection it opens.
    admin->execute("SET search_path TO " + schema);
    fill(*admin, "SERIAL PRIMARY KEY", "BOOLEAN");
    auto pool = std::make_shared<datastore::db::Pool>(
        "psql",
        [&] {
            auto c = datastore::db::open_postgres(login);
            c->execute("SET search_path TO " + schema);
            return c;
        },
        0, 100, true);
    MQTTbroker broker(load_config(), &fake_engine::api(), false);
    EXPECT_EQ(load_from_store(broker, *datastore::Store::postgres(pool, login.database)), 1);
    expect_loaded(broker);
    // After the load, every connection taken from the pool must have been handed back.
    EXPECT_EQ(pool->in_use(), 0u);
    EXPECT_EQ(admin->query("SELECT COUNT(*) FROM topic_details").rows.at(0).integer(0), 0);
    // CASCADE also drops the tables made by fill.
    admin->execute("DROP SCHEMA " + schema + " CASCADE");
}

TEST(StartupLoad, MariaDB) {
    if (!env("LUMORA_TEST_MY_HOST"))
        GTEST_SKIP() << "LUMORA_TEST_MY_HOST not set: no MariaDB test server";
    fake_engine::reset();
    datastore::db::ServerLogin login{
        env("LUMORA_TEST_MY_HOST"), std::atoi(env("LUMORA_TEST_MY_PORT")),
        env("LUMORA_TEST_MY_USER"), env("LUMORA_TEST_MY_PASSWORD"), ""};
    const std::string name = unique_name();
    auto admin = datastore::db::open_mysql(login);
    admin->execute("CREATE DATABASE " + name);
    admin->execute("USE " + name);
    fill(*admin, "INTEGER AUTO_INCREMENT PRIMARY KEY", "TINYINT(1)");
    // Pool connections are opened without selecting the test database; the store is given its name
    // instead.
    auto pool = std::make_shared<datastore::db::Pool>(
        "mysql", [&] { return datastore::db::open_mysql(login); }, 1, 30, false);
    const auto store = datastore::Store::mysql(pool, name);
    MQTTbroker broker(load_config(), &fake_engine::api(), false);
    EXPECT_EQ(load_from_store(broker, *store), 1);
    expect_loaded(broker);
    // On this back end the load leaves 13 rows in topic_details.
    EXPECT_EQ(admin->query("SELECT COUNT(*) FROM topic_details").rows.at(0).integer(0), 13);
    // A second start leaves the $SYS names as they are.
    admin->execute("INSERT INTO topic_details (topic_name) VALUES ('other')");
    MQTTbroker again(load_config(), &fake_engine::api(), false);
    EXPECT_EQ(load_from_store(again, *store), 1);
    // 13 rows plus the one inserted makes 14, so the second load added no rows.
    EXPECT_EQ(admin->query("SELECT COUNT(*) FROM topic_details").rows.at(0).integer(0), 14);
    EXPECT_EQ(pool->in_use(), 0u);
    admin->execute("DROP DATABASE " + name);
}

// startup_load_for returns false for a null store and true for an SQLite one.
TEST(StartupLoad, LoadForPicksTheConfiguredBackEnd) {
    // No store: DB_SERVER named no back end, and nothing is loaded.
    EXPECT_FALSE(startup_load_for(nullptr));
    // Stores without their handles cannot be made, so a load never runs without them.
    EXPECT_THROW(datastore::Store::mysql(nullptr, "x"), std::invalid_argument);
    EXPECT_THROW(datastore::Store::postgres(nullptr, "x"), std::invalid_argument);
    EXPECT_THROW(datastore::Store::mssql(nullptr, nullptr, "x"), std::invalid_argument);
    EXPECT_TRUE(startup_load_for(datastore::Store::sqlite("x.db", "x.db")));
}

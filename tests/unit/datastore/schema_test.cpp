// Schema text that no server can check for us (the SQL Server dialect), and the settings
// mirror's choice of keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "base/settings.h"
#include "datastore/db.h"
#include "datastore/schema.h"
#include "datastore/schema_rows.h"

namespace {

using datastore::schema::Table;

// rfind(prefix, 0) can only match at position 0, so each check is a starts-with test. SQL Server
// guards creation with OBJECT_ID on the dbo-qualified name and type U, while the other three
// dialects use IF NOT EXISTS.
TEST(Schema, NineteenTablesEachCreatedOnlyWhenMissing) {
    ASSERT_EQ(datastore::schema::all_tables().size(), 19u);
    for (auto d : {datastore::db::Dialect::sqlite, datastore::db::Dialect::mysql,
                   datastore::db::Dialect::postgres, datastore::db::Dialect::mssql}) {
        for (Table t : datastore::schema::all_tables()) {
            const std::string sql = datastore::schema::create_table(d, t);
            const std::string name(datastore::schema::table_name(t));
            if (d == datastore::db::Dialect::mssql)
                EXPECT_EQ(sql.rfind("IF OBJECT_ID(N'dbo." + name +
                                        "', N'U') IS NULL CREATE TABLE " + name + " (",
                                    0),
                          0u)
                    << sql;
            else
                EXPECT_EQ(sql.rfind("CREATE TABLE IF NOT EXISTS " + name + " (", 0), 0u) << sql;
        }
    }
}

TEST(Schema, SqlServerDeclaresReferencesOnColumnsAndNamesOnlyTwoConstraints) {
    for (Table t : datastore::schema::all_tables()) {
        const std::string sql = datastore::schema::create_table(datastore::db::Dialect::mssql, t);
        // SQL Server puts references on the columns themselves, so no table-level FOREIGN KEY
        // clause may appear.
        EXPECT_EQ(sql.find("FOREIGN KEY ("), std::string::npos) << sql;
        std::smatch m;
        std::string rest = sql;
        // Each pass searches the text after the previous match, so every named constraint is
        // checked, not just the first.
        while (std::regex_search(rest, m, std::regex("CONSTRAINT (\\w+)"))) {
            EXPECT_TRUE(m[1] == "uniqfk" || m[1] == "fknew") << m[1];
            rest = m.suffix();
        }
    }
    const std::string clients =
        datastore::schema::create_table(datastore::db::Dialect::mssql, Table::customer_x_clients);
    EXPECT_NE(clients.find("device_name varchar(256) unique not null"), std::string::npos);
    // Compares positions in the text: the timestamp column must be declared before keepalive.
    EXPECT_LT(clients.find("timestamp BIGINT"), clients.find("keepalive"));
    EXPECT_NE(datastore::schema::create_table(datastore::db::Dialect::mssql, Table::topic_details)
                  .find("COLLATE SQL_Latin1_General_Cp1_CS_AS"),
              std::string::npos);
    // The widget column named key must appear in square brackets in the SQL Server text.
    EXPECT_NE(datastore::schema::create_table(datastore::db::Dialect::mssql, Table::widget)
                  .find("[key] VARCHAR(45)"),
              std::string::npos);
}

TEST(Schema, CreationOrdersNameEveryTableTheirBackEndCreatesThere) {
    // The base set holds 16 of the 19 tables, beginning with customer_details and ending with
    // connectors. The PostgreSQL first block holds 18 and must not contain topic_acl.
    EXPECT_EQ(datastore::schema::base_tables().size(), 16u);
    EXPECT_EQ(datastore::schema::base_tables().front(), Table::customer_details);
    EXPECT_EQ(datastore::schema::base_tables().back(), Table::connectors);
    EXPECT_EQ(datastore::schema::postgres_first_block().size(), 18u);  // all but topic_acl
    EXPECT_EQ(std::count(datastore::schema::postgres_first_block().begin(),
                         datastore::schema::postgres_first_block().end(), Table::topic_acl),
              0);
    EXPECT_EQ(datastore::schema::mssql_first_block().size(), 15u);
}

// The console's indexes: created once on a database that has the tables (a second start
// finds them and adds nothing), each one the planner can use; MySQL declares the same ones
// in its CREATE TABLE statements.
TEST(Schema, ConsoleIndexesAreCreatedOnceAndDeclaredByMySqlInItsTables) {
    // Only the base tables are created, so the index statements run against the same tables a
    // fresh database has.
    auto c = datastore::db::open_sqlite(":memory:");
    for (Table t : datastore::schema::base_tables())
        c->execute(datastore::schema::create_table(datastore::db::Dialect::sqlite, t));
    // The second pass stands for a second start. It must not throw, so each index statement must
    // tolerate an index that already exists.
    for (int start = 0; start < 2; ++start)
        for (const auto& ix : datastore::schema::console_indexes(datastore::db::Dialect::sqlite))
            EXPECT_NO_THROW(c->execute(ix)) << ix;
    // ESCAPE '!' makes the underscore after ix literal rather than a one-character wildcard.
    // Indexes ending in client_pkt are left out of the count.
    const auto rows =
        c->query(
             "SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' AND name LIKE "
             "'ix!_%' ESCAPE '!' AND name NOT LIKE '%client_pkt'")
            .rows;
    // One index per statement, even after two passes, shows that the second pass added nothing.
    ASSERT_EQ(rows.size(),
              datastore::schema::console_indexes(datastore::db::Dialect::sqlite).size());
    // MySQL gets no separate index statements. The loop below instead looks for each SQLite index
    // name as an INDEX clause in the matching MySQL CREATE TABLE.
    EXPECT_TRUE(datastore::schema::console_indexes(datastore::db::Dialect::mysql).empty());
    for (const auto& row : rows) {
        const std::string name = row.text(0), table = row.text(1);
        // Maps SQLite's tbl_name back to the Table whose table_name matches, so the MySQL text can
        // be built for it.
        const auto t = std::find_if(
            datastore::schema::all_tables().begin(), datastore::schema::all_tables().end(),
            [&](Table x) { return datastore::schema::table_name(x) == table; });
        ASSERT_NE(t, datastore::schema::all_tables().end()) << table;
        EXPECT_NE(datastore::schema::create_table(datastore::db::Dialect::mysql, *t)
                      .find("INDEX " + name + " ("),
                  std::string::npos)
            << name;
    }
    // The error log's newest-first page walks the index instead of sorting the table.
    const auto plan =
        c->query(
             "EXPLAIN QUERY PLAN SELECT strerr FROM error_lists ORDER BY timestamp DESC "
             "LIMIT 10")
            .rows;
    ASSERT_FALSE(plan.empty());
    // Column 3 of an EXPLAIN QUERY PLAN row is its detail text, and the last row must name the
    // time index.
    EXPECT_NE(plan.back().text(3).find("ix_error_lists_time"), std::string::npos)
        << plan.back().text(3);
}

// Case matters in this example. Inter_Broker_Password is left out although it is written in mixed
// case, while SECURE_MQTT_PASSWORD is kept although it contains PASSWORD. Kept keys come out
// upper-cased as section.KEY in input order, for example psql_db becomes POSTGRES.PSQL_DB.
TEST(Mirror, LeavesEveryExcludedKeyOut) {
    base::IniReader reader;
    reader.read_string(
        "[TLS]\nSERVER_CERTIFICATE = a.crt\nSERVER_KEY = a.key\nCA_CERTIFICATE = ca.crt\n"
        "[DEVICE_AUTHENTICATION]\nAUTHENTICATION = custom\nCUSTOM_AUTHENTICATION_FILEPATH = x.py\n"
        "[UI]\nWEB_USERNAME = admin\nWEB_PASSWORD = pw\nCOOKIE_SECRET = s3cr3t\nUI_HTTP_PORT = "
        "8080\n"
        "[MYSQL]\nMYSQL_PASSWORD = p1\nMYSQL_USER = u\n"
        "[MSSQL]\nMSSQL_PASSWORD = p2\n[CONFIG]\nSECURE_MQTT_PASSWORD = true\n"
        "[POSTGRES]\nPSQL_PASSWORD = p3\npsql_db = db\n"
        "[CLUSTERING_SETUP]\nINTER_BROKER_USERNAME = ib\nInter_Broker_Password = "
        "ibp\nBROKER_NODE_IP = 127.0.0.1\n"
        "[LOGGING]\nlog_level = info\n");
    std::vector<std::string> names;
    for (const auto& r : datastore::schema::mirror_rows(reader))
        names.push_back(r.conf + "=" + r.value);
    EXPECT_EQ(names, (std::vector<std::string>{
                         "TLS.CA_CERTIFICATE=ca.crt",
                         "DEVICE_AUTHENTICATION.AUTHENTICATION=custom",
                         "UI.WEB_USERNAME=admin",
                         "UI.UI_HTTP_PORT=8080",
                         "MYSQL.MYSQL_USER=u",
                         "CONFIG.SECURE_MQTT_PASSWORD=true",
                         "POSTGRES.PSQL_DB=db",
                         "CLUSTERING_SETUP.BROKER_NODE_IP=127.0.0.1",
                         "LOGGING.LOG_LEVEL=info",
                     }));
}

}  // namespace

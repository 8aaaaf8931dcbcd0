// The thin database interface, run against every back end it serves: SQLite on a
// temporary file, the test PostgreSQL and MariaDB servers, and ODBC through the
// PostgreSQL ODBC driver (the SQL Server code path with a driver that CI has).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "datastore/db.h"
#include "test_env.h"

namespace {

// One parameter of the suite. The name becomes the test name's suffix and is all that PrintTo
// shows. The dialect picks the identifier quoting. The columns fill the shared table's CREATE
// TABLE in SetUp.
struct Backend {
    std::string name;
    datastore::db::Dialect dialect;  // the SQL the statements are written in
    std::function<std::unique_ptr<datastore::db::Connection>()> open;  // empty: not available
    // Printed by GTEST_SKIP in SetUp when open is empty, so a back end whose settings are missing
    // shows up as skipped rather than vanishing.
    std::string skip_reason;
    // Column types of the round-trip table: integer, double, text, blob.
    std::string columns;
};

// The directory is a function-local static, so it is created once per process and every call
// returns the same t.db inside it. The fixture connection and a second one from the same opener
// therefore share one file, and the pool tests add suffixes to get files of their own beside it.
std::string temp_sqlite_path() {
    static const auto dir =
        std::filesystem::temp_directory_path() / test_env::unique_name("lumora_db_test_");
    std::filesystem::create_directories(dir);
    return (dir / "t.db").string();
}

// Only the password goes through odbc_attribute, which braces a value holding ';' or '}', as the
// DbOdbc test shows, so such a password stays one attribute. Host, user and database are joined as
// they are.
std::string odbc_pg_string(const datastore::db::ServerLogin& l, const std::string& password) {
    return "DRIVER={PostgreSQL Unicode};SERVER=" + l.host + ";PORT=" + std::to_string(l.port) +
           ";UID=" + l.user + ";PWD=" + datastore::db::odbc_attribute(password) +
           ";DATABASE=" + l.database;
}

// Always returns the same four entries in the same order. A back end whose environment variables
// are absent gets an empty opener (nullptr converts to an empty std::function) instead of being
// left out, so it is reported as skipped.
std::vector<Backend> backends() {
    std::vector<Backend> out;
    out.push_back({"sqlite", datastore::db::Dialect::sqlite,
                   [] { return datastore::db::open_sqlite(temp_sqlite_path()); }, "",
                   "i INTEGER, r REAL, s TEXT, b BLOB"});
    auto pg = test_env::login("PG");
    // Both arms of the conditional must have one type: the std::function built from the lambda,
    // and nullptr converted to it. The login is captured by value, so the opener outlives the
    // optional.
    out.push_back(
        {"postgres", datastore::db::Dialect::postgres,
         pg ? std::function([l = *pg] { return datastore::db::open_postgres(l); }) : nullptr,
         "LUMORA_TEST_PG_* not set", "i BIGINT, r DOUBLE PRECISION, s TEXT, b BYTEA"});
    auto my = test_env::login("MY");
    out.push_back({"mariadb", datastore::db::Dialect::mysql,
                   my ? std::function([l = *my] { return datastore::db::open_mysql(l); }) : nullptr,
                   "LUMORA_TEST_MY_* not set",
                   "i BIGINT, r DOUBLE, s TEXT CHARACTER SET utf8mb4, b LONGBLOB"});
    // The ODBC entry reuses the PostgreSQL login and dialect, so it needs both that login and this
    // directory.
    auto sysini = test_env::var("LUMORA_TEST_ODBCSYSINI");
    out.push_back({"odbc", datastore::db::Dialect::postgres,
                   pg && sysini ? std::function([l = *pg, ini = *sysini] {
                       // Set before every open, so the driver manager looks for the driver
                       // definitions in the configured directory whichever test opens first.
                       setenv("ODBCSYSINI", ini.c_str(), 1);
                       return datastore::db::open_odbc(odbc_pg_string(l, l.password),
                                                       datastore::db::Dialect::postgres);
                   })
                                : nullptr,
                   "LUMORA_TEST_PG_* or LUMORA_TEST_ODBCSYSINI not set",
                   "i BIGINT, r DOUBLE PRECISION, s TEXT, b BYTEA"});
    return out;
}

// gtest finds this by argument-dependent lookup when it prints a parameter, so only the name is
// printed and not the struct's bytes.
void PrintTo(const Backend& b, std::ostream* os) {
    *os << b.name;
}

// Each test gets a fresh connection from the back end's opener and its own table, created in SetUp
// and dropped in TearDown.
class DbTest : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        // Skipping in SetUp leaves conn null, so the body is not run and TearDown does nothing.
        if (!GetParam().open) GTEST_SKIP() << GetParam().skip_reason;
        conn = GetParam().open();
        table = test_env::unique_name("lumora_t_");
        // A unique table name keeps concurrent runs apart, since the server back ends share one
        // database.
        conn->execute("CREATE TABLE " + table + " (" + GetParam().columns + ")");
    }
    // Rolls back first so that a test left with autocommit off does not carry its open transaction
    // into the DROP. Autocommit is then turned back on so the DROP commits by itself. Errors are
    // swallowed so cleanup cannot add a failure of its own.
    void TearDown() override {
        if (conn) {
            try {
                conn->rollback();
                conn->set_autocommit(true);
                conn->execute("DROP TABLE " + table);
            } catch (const datastore::db::Error&) {
            }
        }
    }
    // Counts through the fixture connection; at(0) throws if the result somehow has no row.
    std::int64_t count() {
        return conn->query("SELECT count(*) FROM " + table).rows.at(0).integer(0);
    }

    std::unique_ptr<datastore::db::Connection> conn;
    std::string table;
};

TEST_P(DbTest, EveryKindOfValueRoundTrips) {
    datastore::db::Blob bytes;
    // All 256 byte values, including 0, so nothing in the blob path may treat a byte as a
    // terminator or escape.
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<std::uint8_t>(i));
    // Holds two-, three- and four-byte UTF-8 characters, both quote characters and a '?', which
    // must stay data and not become a placeholder.
    const std::string text = "Gr\u00fc\u00dfe \u2713 \U0001D11E 'quoted' \"double\" ?";
    // -9007199254740993 is -(2^53 + 1), which a double cannot hold exactly, so it only compares
    // equal if it is stored and read as a 64-bit integer. The second row is all NULL. The third
    // holds zero and empty values, which must stay distinct from NULL.
    const datastore::db::Params rows[] = {
        {std::int64_t{-9007199254740993LL}, 2.5, text, bytes},
        {datastore::db::Value(), datastore::db::Value(), datastore::db::Value(),
         datastore::db::Value()},
        {0, -0.125, "", datastore::db::Blob{}},
    };
    // execute returns the number of rows affected: 1 for each INSERT.
    for (const auto& p : rows)
        EXPECT_EQ(conn->execute("INSERT INTO " + table + " (i, r, s, b) VALUES (?, ?, ?, ?)", p),
                  1);

    auto r = conn->query("SELECT i, r, s, b FROM " + table + " ORDER BY i");
    ASSERT_EQ(r.columns, (std::vector<std::string>{"i", "r", "s", "b"}));
    ASSERT_EQ(r.rows.size(), 3u);
    // NULLs sort first on SQLite and MySQL, last on PostgreSQL: find rows by content.
    for (const auto& row : r.rows) {
        // text() on a NULL column reads as "", so the NULL row is told apart from the empty one by
        // is_null alone.
        if (row.is_null(0)) {
            for (std::size_t c = 0; c < 4; ++c) EXPECT_TRUE(row.is_null(c)) << c;
            EXPECT_EQ(row.text(2), "");
        } else if (row.integer(0) == 0) {
            EXPECT_DOUBLE_EQ(row.real(1), -0.125);
            EXPECT_EQ(row.text(2), "");
            EXPECT_FALSE(row.is_null(2));
            EXPECT_TRUE(row.blob(3).empty());
        } else {
            EXPECT_EQ(row.integer(0), -9007199254740993LL);
            // The kind check makes sure the value came back as an integer and not as a double that
            // happens to compare equal.
            EXPECT_EQ(row.value(0).kind(), datastore::db::Value::Kind::integer);
            EXPECT_DOUBLE_EQ(row.real(1), 2.5);
            EXPECT_EQ(row.text(2), text);
            EXPECT_EQ(row.blob(3), bytes);
        }
    }
}

// A bulk load (where the connection has one) stores every value as its INSERT as a bound
// parameter does, texts with the load's own delimiters and escapes among them; a row the server
// refuses fails the whole load and leaves the connection usable. Without one it throws at once.
TEST_P(DbTest, ABulkLoadStoresWhatTheInsertsStore) {
    datastore::db::Blob bytes;
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<std::uint8_t>(i));
    using datastore::db::Blob;
    using datastore::db::Value;
    // Row 2 carries tab, newline, CR, backslashes and the sequences a text-format load uses for
    // NULL and end of data. Row 3 has an embedded NUL (12 characters) and a double near its
    // range's end. Row 4 has a blob of backslash, newline and tab bytes.
    const std::vector<datastore::db::Params> rows{
        {1, 2.5, "Gr\u00fc\u00dfe \u2713 \U0001D11E", bytes},
        {2, -0.125, "tab\tline\nreturn\rback\\slash \\N \\. \\x41 \\", Blob{}},
        {3, 1e300, std::string("before\0after", 12), Value()},
        {4, Value(), "", Blob{0x5c, 0x0a, 0x09}},
        {Value(), Value(), Value(), Value()},
    };
    datastore::db::Params values;
    // Flattened row after row: 5 rows × 4 columns = 20 values. copy_rows splits them by the number
    // of column names.
    for (const auto& row : rows) values.insert(values.end(), row.begin(), row.end());
    const std::vector<std::string> cols{"i", "r", "s", "b"};
    // A connection with no bulk load must refuse at once and write nothing.
    if (!conn->copies_rows()) {
        EXPECT_THROW(conn->copy_rows(table, cols, values), datastore::db::Error);
        EXPECT_EQ(count(), 0);
        return;
    }
    // A second table with the same columns, so the loaded rows can be compared with rows inserted
    // one by one.
    const std::string copied = table + "_c";
    conn->execute("CREATE TABLE " + copied + " (" + GetParam().columns + ")");
    // Drops the second table on every way out of the test, including a thrown exception. copied is
    // declared earlier, so the reference outlives the guard.
    struct Drop {
        datastore::db::Connection& c;
        const std::string& t;
        ~Drop() {
            try {
                c.execute("DROP TABLE " + t);
            } catch (const datastore::db::Error&) {
            }
        }
    } drop{*conn, copied};
    // The load changes the plan cache mode for itself alone.
    const auto mode = [&] {
        return conn->query("SELECT current_setting('plan_cache_mode')").rows.at(0).text(0);
    };
    const std::string mode_before = mode();
    for (const auto& row : rows)
        conn->execute("INSERT INTO " + table + " (i, r, s, b) VALUES (?, ?, ?, ?)", row);
    EXPECT_EQ(conn->copy_rows(copied, cols, values), 5);
    EXPECT_EQ(mode(), mode_before);
    // The extra s IS NULL column tells NULL text from empty text, which text() alone cannot. Both
    // selects sort the same way on one back end, so the row lists can be compared whole.
    const std::string select = "SELECT i, r, s, b, s IS NULL FROM ";
    EXPECT_EQ(conn->query(select + copied + " ORDER BY i").rows,
              conn->query(select + table + " ORDER BY i").rows);
    // A refused row fails the load whole, in a transaction too, which can go back to before it.
    datastore::db::Params refused = values;
    // Index 8 is row 2 (0-based), column 0: 2 × 4 + 0. The integer column gets a text that the
    // server cannot convert.
    refused[8] = "not a number";
    EXPECT_THROW(conn->copy_rows(copied, cols, refused), datastore::db::Error);
    // Three values for two columns is not a whole number of rows, so the load must throw.
    EXPECT_THROW(conn->copy_rows(copied, {"i", "r"}, {1, 2.0, 3}), datastore::db::Error);
    EXPECT_EQ(mode(), mode_before);
    // Inside a transaction, a failed load is undone by going back to the savepoint. The
    // transaction then goes on, and the good load after it must succeed there.
    conn->set_autocommit(false);
    conn->execute("SAVEPOINT before_load");
    EXPECT_THROW(conn->copy_rows(copied, cols, refused), datastore::db::Error);
    conn->execute("ROLLBACK TO SAVEPOINT before_load");
    EXPECT_EQ(mode(), mode_before);
    EXPECT_EQ(conn->copy_rows(copied, cols, values), 5);
    EXPECT_EQ(mode(), mode_before);
    conn->commit();
    conn->set_autocommit(true);
    // 5 rows from the first load plus 5 from the committed transaction make 10; the refused loads
    // added none.
    EXPECT_EQ(conn->query("SELECT count(*) FROM " + copied).rows.at(0).integer(0), 10);
}

TEST_P(DbTest, ValuesAreBoundNeverSpliced) {
    // The value contains a quote and statement text, so splicing it into the SQL would change the
    // statement; binding stores it verbatim.
    const std::string hostile = "x'); DROP TABLE " + table + "; --";
    conn->execute("INSERT INTO " + table + " (s) VALUES (?)", {hostile});
    // The '?' inside quotes must come back as the text "?", while the one outside takes the bound
    // value.
    auto r = conn->query("SELECT s, '?' FROM " + table + " WHERE s = ?", {hostile});
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.rows[0].text(0), hostile);
    EXPECT_EQ(r.rows[0].text(1), "?");  // a ? inside a literal is not a placeholder
}

TEST_P(DbTest, FailuresCarryTheBackEndsText) {
    struct Case {
        std::string sql;
        datastore::db::Params params;
        std::string must_contain;
    };
    // A syntax error, a missing table whose name must appear in the message, and fewer values than
    // placeholders. An empty must_contain is always found (find("") is 0), so those cases only
    // need a non-empty message.
    const Case cases[] = {
        {"SELEC 1", {}, ""},
        {"SELECT * FROM no_such_table_here", {}, "no_such_table_here"},
        {"INSERT INTO " + table + " (i, s) VALUES (?, ?)", {1}, ""},  // one value missing
    };
    for (const auto& c : cases) {
        try {
            // query is used even for the INSERT case; the back end's error surfaces the same way.
            conn->query(c.sql, c.params);
            ADD_FAILURE() << "no failure for " << c.sql;
        } catch (const datastore::db::Error& e) {
            EXPECT_FALSE(std::string(e.what()).empty()) << c.sql;
            EXPECT_NE(std::string(e.what()).find(c.must_contain), std::string::npos) << e.what();
        }
    }
    // The connection stays usable after a failure.
    EXPECT_EQ(count(), 0);
}

TEST_P(DbTest, TransactionsCommitAndRollBack) {
    // A fresh connection starts in autocommit with nothing open.
    EXPECT_TRUE(conn->autocommit());
    EXPECT_FALSE(conn->in_transaction());
    conn->set_autocommit(false);
    // With autocommit off, the first statement opens the transaction.
    conn->execute("INSERT INTO " + table + " (i) VALUES (?)", {1});
    EXPECT_TRUE(conn->in_transaction());
    conn->rollback();
    EXPECT_FALSE(conn->in_transaction());
    EXPECT_EQ(count(), 0);

    conn->execute("INSERT INTO " + table + " (i) VALUES (?)", {2});
    conn->execute("INSERT INTO " + table + " (i) VALUES (?)", {3});
    conn->commit();
    conn->commit();  // nothing open: nothing happens
    // A second connection from the same opener (the same file for SQLite, the same database for
    // servers) sees only committed rows, here 2 and 3.
    auto other = GetParam().open();
    EXPECT_EQ(other->query("SELECT count(*) FROM " + table).rows.at(0).integer(0), 2);

    EXPECT_EQ(conn->execute("UPDATE " + table + " SET i = i + 10 WHERE i >= ?", {2}), 2);
    conn->set_autocommit(true);  // commits what is open
    EXPECT_EQ(other->query("SELECT sum(i) FROM " + table).rows.at(0).integer(0), 25);
}

// A connection the server cut (a restart, a network failure, an administrator) is of no
// further use: the pool closes it when it comes back, with the idle ones (most likely cut
// too), and the next lease opens a fresh one.
TEST_P(DbTest, APoolDropsTheConnectionsTheServerCut) {
    const Backend& b = GetParam();
    // Chosen by name, so the ODBC entry is skipped too, although it reaches a server.
    if (b.name != "postgres" && b.name != "mariadb") GTEST_SKIP() << "no server link to cut";
    const bool my = b.dialect == datastore::db::Dialect::mysql;
    int opened = 0;
    // The last DbPool tests show the constructor opens the first count (2 here) at once and allows
    // up to the second (3). With false, connections are kept when given back.
    datastore::db::Pool pool(
        "cut",
        [&] {
            ++opened;
            return b.open();
        },
        2, 3, false);
    // Reads the session's own server id, then ends it from the fixture's separate connection,
    // which the pool does not own.
    auto cut = [&](datastore::db::Connection& c) {
        const std::int64_t id = c.query(my ? "SELECT CONNECTION_ID()" : "SELECT pg_backend_pid()")
                                    .rows.at(0)
                                    .integer(0);
        conn->query(my ? "KILL " + std::to_string(id)
                       : "SELECT pg_terminate_backend(" + std::to_string(id) + ")");
    };
    {
        // Cut and then given back, so the pool holds an idle connection whose link is gone.
        auto idle = pool.acquire();
        cut(*idle);
    }  // back in the pool, cut
    {
        auto lease = pool.acquire();
        EXPECT_FALSE(lease->broken());
        cut(*lease);
        // PostgreSQL ends the backend a moment after the call returns.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        bool failed = false;
        while (!failed && std::chrono::steady_clock::now() < deadline) {
            try {
                lease->query("SELECT 1");
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            } catch (const datastore::db::Error&) {
                failed = true;
            }
        }
        EXPECT_TRUE(failed);
        // Once a statement has failed on the cut link, the lease reports itself broken.
        EXPECT_TRUE(lease->broken());
    }
    auto again = pool.acquire();
    // 2 opened at construction plus 1 for this lease. The second lease was taken from the idle
    // ones, and this one had to be opened fresh.
    EXPECT_EQ(opened, 3);
    EXPECT_FALSE(again->broken());
    EXPECT_EQ(again->query("SELECT 1").rows.at(0).integer(0), 1);
}

// A connection keeps the statements it ran prepared and runs them again: across rolled-back
// transactions, after their table was dropped and made again with other columns, and with more
// texts than it keeps.
TEST_P(DbTest, StatementsRunAgainAfterRollbacksSchemaChangesAndEviction) {
    const std::string insert = "INSERT INTO " + table + " (i, s) VALUES (?, ?)";
    const std::string select = "SELECT s FROM " + table + " WHERE i = ?";
    // The same INSERT text runs three times, so the connection reuses its statement.
    for (int i = 0; i < 3; ++i) conn->execute(insert, {i, "r" + std::to_string(i)});
    conn->set_autocommit(false);
    // This statement is first run inside a transaction that is then rolled back; it must still
    // work after the rollback.
    conn->execute(insert, {10, "gone"});
    EXPECT_EQ(conn->query(select, {10}).rows.size(), 1u);
    conn->rollback();
    conn->execute(insert, {11, "kept"});
    conn->set_autocommit(true);
    // Row 10 went with the rollback. Row 11 was committed when autocommit was turned back on.
    EXPECT_TRUE(conn->query(select, {10}).rows.empty());
    EXPECT_EQ(conn->query(select, {11}).rows.at(0).text(0), "kept");
    EXPECT_EQ(conn->query(select, {2}).rows.at(0).text(0), "r2");

    const std::string other = test_env::unique_name("lumora_u_");
    const std::string read = "SELECT b FROM " + other + " WHERE a = ?";
    conn->execute("CREATE TABLE " + other + " (a INTEGER, b TEXT)");
    // Repeated so the connection keeps the read prepared before the table is dropped.
    for (int run = 0; run < 3; ++run) EXPECT_TRUE(conn->query(read, {1}).rows.empty());
    conn->execute("DROP TABLE " + other);
    // The kept statement now fails with an Error, since its table is gone.
    EXPECT_THROW(conn->query(read, {1}), datastore::db::Error);
    // The new table puts a third and adds c, so the kept read must follow the new layout to return
    // "x".
    conn->execute("CREATE TABLE " + other + " (c INTEGER, b TEXT, a INTEGER)");
    conn->execute("INSERT INTO " + other + " (a, b, c) VALUES (?, ?, ?)", {1, "x", 2});
    EXPECT_EQ(conn->query(read, {1}).rows.at(0).text(0), "x");
    conn->execute("DROP TABLE " + other);

    // 300 distinct texts, run twice. With i = 1, each must return k + 1, including texts that are
    // run again after more texts than the connection keeps.
    for (int pass = 0; pass < 2; ++pass)
        for (int k = 0; k < 300; ++k)
            ASSERT_EQ(
                conn->query("SELECT i + " + std::to_string(k) + " FROM " + table + " WHERE i = ?",
                            {1})
                    .rows.at(0)
                    .integer(0),
                k + 1)
                << k;
    // A statement run before all those texts still works afterwards.
    EXPECT_EQ(conn->query(select, {1}).rows.at(0).text(0), "r1");
}

// A PostgreSQL session lent again keeps nothing a user left in it (settings, statements
// prepared with PREPARE), while the statements the connection keeps for itself go on working.
TEST_P(DbTest, APooledSessionIsResetButKeepsItsOwnStatements) {
    const Backend& b = GetParam();
    if (b.name != "postgres") GTEST_SKIP() << "no session reset on this back end";
    // A pool of exactly one connection, so the second acquire gets the same session back.
    datastore::db::Pool pool("reset", b.open, 1, 1, false);
    const std::string select = "SELECT s FROM " + table + " WHERE i = ?";
    // Inserted through the fixture connection in autocommit, so the pool's connection sees it.
    conn->execute("INSERT INTO " + table + " (i, s) VALUES (?, ?)", {1, "one"});
    {
        auto lease = pool.acquire();
        lease->execute("PREPARE mine AS SELECT 1");
        lease->execute("SET application_name = 'leftover'");
        // Run three times so the connection keeps this select prepared for itself.
        for (int run = 0; run < 3; ++run)
            EXPECT_EQ(lease->query(select, {1}).rows.at(0).text(0), "one");
    }
    auto lease = pool.acquire();
    // from_sql marks statements made with PREPARE. None may survive the reset, while at least one
    // of the connection's own statements must.
    EXPECT_EQ(lease->query("SELECT count(*) FROM pg_prepared_statements WHERE from_sql")
                  .rows.at(0)
                  .integer(0),
              0);
    EXPECT_GT(lease->query("SELECT count(*) FROM pg_prepared_statements WHERE NOT from_sql")
                  .rows.at(0)
                  .integer(0),
              0);
    EXPECT_EQ(lease->query("SHOW application_name").rows.at(0).text(0), "");
    // The connection's own plan-cache setting survives the reset that cleared application_name.
    EXPECT_EQ(lease->query("SHOW plan_cache_mode").rows.at(0).text(0), "force_custom_plan");
    EXPECT_EQ(lease->query(select, {1}).rows.at(0).text(0), "one");
}

TEST_P(DbTest, QuotedIdentifierSurvivesHostileNames) {
    // A name of its own per run: the PostgreSQL and ODBC cases share one database and may run
    // at the same time.
    const std::string name = test_env::unique_name("lumora_t_q\"`]");
    // Each entry quotes with its own dialect; the ODBC entry uses the PostgreSQL one.
    const std::string q = datastore::db::quote_identifier(GetParam().dialect, name);
    conn->execute("CREATE TABLE " + q + " (v INTEGER)");
    conn->execute("INSERT INTO " + q + " (v) VALUES (?)", {7});
    EXPECT_EQ(conn->query("SELECT v FROM " + q).rows.at(0).integer(0), 7);
    conn->execute("DROP TABLE " + q);
}

// The name generator gives test names ending in /sqlite, /postgres, /mariadb and /odbc. gtest
// needs them unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, DbTest, ::testing::ValuesIn(backends()),
                         [](const auto& info) { return info.param.name; });

TEST(DbOpen, WrongPasswordFailsWithoutShowingIt) {
    // The password must not appear in the error text.
    const std::string secret = "Wr0ng-S3cret-Pass";
    std::vector<std::pair<std::string, std::function<void()>>> cases;
    if (auto pg = test_env::login("PG")) {
        auto l = *pg;
        l.password = secret;
        // The opened connection is dropped; only whether open throws matters.
        cases.emplace_back("postgres", [l] { datastore::db::open_postgres(l); });
        if (auto ini = test_env::var("LUMORA_TEST_ODBCSYSINI")) {
            // Set once here, since this lambda, unlike the one in backends(), does not set it.
            setenv("ODBCSYSINI", ini->c_str(), 1);
            cases.emplace_back(
                "odbc", [l, secret] { datastore::db::open_odbc(odbc_pg_string(l, secret)); });
        }
    }
    if (auto my = test_env::login("MY")) {
        auto l = *my;
        l.password = secret;
        cases.emplace_back("mariadb", [l] { datastore::db::open_mysql(l); });
    }
    // Skipped only when no server is configured at all.
    if (cases.empty()) GTEST_SKIP() << "no test servers configured";
    for (auto& [name, open] : cases) {
        try {
            open();
            ADD_FAILURE() << name << " connected with a wrong password";
        } catch (const datastore::db::Error& e) {
            EXPECT_FALSE(std::string(e.what()).empty()) << name;
            EXPECT_EQ(std::string(e.what()).find(secret), std::string::npos)
                << name << ": " << e.what();
        }
    }
}

TEST(DbOpen, SqliteRefusesMissingFolderAndNonDatabaseFile) {
    const auto dir =
        std::filesystem::temp_directory_path() / test_env::unique_name("lumora_db_open_");
    std::filesystem::create_directories(dir);
    // A file in a folder that does not exist must fail rather than be created.
    EXPECT_THROW(datastore::db::open_sqlite((dir / "missing" / "x.db").string()),
                 datastore::db::Error);
    {
        std::FILE* f = std::fopen((dir / "text.db").c_str(), "w");
        std::fputs("this is not a database file, just some text that is long enough", f);
        std::fclose(f);
    }
    // An existing file that is not a database must fail at open.
    EXPECT_THROW(datastore::db::open_sqlite((dir / "text.db").string()), datastore::db::Error);
    std::filesystem::remove_all(dir);
}

TEST(DbQuote, EachDialectDoublesItsClosingQuote) {
    struct Case {
        datastore::db::Dialect d;
        std::string in, out;
    };
    // PostgreSQL only wraps a name with no quote in it. SQL Server doubles only ']' and leaves '['
    // as it is.
    const Case cases[] = {
        {datastore::db::Dialect::sqlite, "a\"b", "\"a\"\"b\""},
        {datastore::db::Dialect::postgres, "lumora", "\"lumora\""},
        {datastore::db::Dialect::mysql, "a`b", "`a``b`"},
        {datastore::db::Dialect::mssql, "a]b[", "[a]]b[]"},
    };
    for (const auto& c : cases) EXPECT_EQ(datastore::db::quote_identifier(c.d, c.in), c.out);
    // The length 3 keeps the NUL in the string. No dialect's quoting can carry it, so quoting must
    // throw.
    EXPECT_THROW(
        datastore::db::quote_identifier(datastore::db::Dialect::mysql, std::string("a\0b", 3)),
        datastore::db::Error);
}

TEST(DbOdbc, AttributeValuesAreBracedWhenNeeded) {
    EXPECT_EQ(datastore::db::odbc_attribute("plain"), "plain");
    // A ';' would end the attribute, so the value is braced. Inside braces a '}' is doubled, and
    // an empty value becomes {}.
    EXPECT_EQ(datastore::db::odbc_attribute("a;b"), "{a;b}");
    EXPECT_EQ(datastore::db::odbc_attribute("x}y"), "{x}}y}");
    EXPECT_EQ(datastore::db::odbc_attribute(""), "{}");
}

// ---- pool ------------------------------------------------------------------------------

TEST(DbPool, LimitFailsAtOnceAndLeasesComeBack) {
    int opened = 0;
    // A file of its own beside the shared one, so this pool's table does not meet other tests'
    // tables.
    const std::string path = temp_sqlite_path() + ".pool";
    datastore::db::Pool pool(
        "dbpool",
        [&] {
            ++opened;
            return datastore::db::open_sqlite(path);
        },
        2, 3, false);
    // The constructor opened the two first connections.
    EXPECT_EQ(opened, 2);
    {
        auto a = pool.acquire();
        auto b = pool.acquire();
        // Past the two open ones, a third is opened on demand, up to the limit of 3.
        auto c = pool.acquire();  // a third is opened on demand
        EXPECT_EQ(opened, 3);
        EXPECT_EQ(pool.in_use(), 3u);
        // A fourth lease past the limit throws at once instead of waiting.
        EXPECT_THROW(pool.acquire(), datastore::db::Error);
        c->execute("CREATE TABLE IF NOT EXISTS p (v INTEGER)");
        // The table was created in autocommit, so it stays. Only the INSERT is left in an open
        // transaction.
        c->set_autocommit(false);
        c->execute("INSERT INTO p VALUES (?)", {1});
    }  // given back: c's open transaction is rolled back
    EXPECT_EQ(pool.in_use(), 0u);
    auto again = pool.acquire();
    EXPECT_EQ(opened, 3);  // reused
    // The given-back connection is back in autocommit, and count 0 shows c's insert was undone.
    EXPECT_TRUE(again->autocommit());
    EXPECT_EQ(again->query("SELECT count(*) FROM p").rows.at(0).integer(0), 0);
}

TEST(DbPool, CloseOnReturnAndKeep) {
    int opened = 0;
    const std::string path = temp_sqlite_path() + ".pool2";
    // With true, a given-back connection is closed, leaving at least the 1 opened by the
    // constructor.
    datastore::db::Pool pool(
        "pg",
        [&] {
            ++opened;
            return datastore::db::open_sqlite(path);
        },
        1, 2, true);
    { auto a = pool.acquire(); }
    { auto b = pool.acquire(); }
    // a was the constructor's connection and was closed when given back, so b had to be opened: 2.
    EXPECT_EQ(opened, 2);  // the first came from the constructor; b was a new one
    // keep() takes the connection out of the pool for good; it still counts as in use.
    auto kept = pool.acquire().keep();
    ASSERT_TRUE(kept);
    EXPECT_EQ(pool.in_use(), 1u);  // taken for good
    auto one = pool.acquire();
    // kept plus one reach the limit of 2, so a third throws.
    EXPECT_THROW(pool.acquire(), datastore::db::Error);
}

TEST(DbPool, OpenerFailureReachesTheCaller) {
    // With a first count of 1, the constructor calls the opener, and its exception leaves the
    // constructor.
    EXPECT_THROW(datastore::db::Pool(
                     "x",
                     []() -> std::unique_ptr<datastore::db::Connection> {
                         throw datastore::db::Error("down");
                     },
                     1, 1, false),
                 datastore::db::Error);
    int calls = 0;
    // A first count of 0 opens nothing here, so construction succeeds and each acquire calls the
    // opener itself.
    datastore::db::Pool lazy(
        "y",
        [&]() -> std::unique_ptr<datastore::db::Connection> {
            ++calls;
            throw datastore::db::Error("down");
        },
        0, 1, false);
    EXPECT_THROW(lazy.acquire(), datastore::db::Error);
    EXPECT_EQ(lazy.in_use(), 0u);  // the failed take is not counted
    EXPECT_THROW(lazy.acquire(), datastore::db::Error);
    EXPECT_EQ(calls, 2);
}

}  // namespace

"""The datastore step of the start-up against each back end: first start on an empty
database, second start, the connection-failure lines and exit status, and the SQL
Server code path through ODBC as far as a PostgreSQL ODBC driver allows."""
import hashlib
import re

import pytest

import datastore_util as du

pytestmark = pytest.mark.skipif(not du.PROBE.exists(), reason="datastore_probe not built")

TABLES = {"customer_details", "customer_x_clients", "topic_details", "active_subscriptions", "will_details",
          "received_messages", "sent_messages", "last_retained_messages", "sub_unsub_log", "error_lists",
          "authentication_details", "topic_acl", "rule_table", "dashboard", "widget", "login_details",
          "broker_conf", "brokers", "connectors"}
SECRETS = ("lumora_ibc_password", "Web-Pass-1", "Web-Pass-2")
EXCLUDED = {"TLS.SERVER_CERTIFICATE", "TLS.SERVER_KEY", "DEVICE_AUTHENTICATION.CUSTOM_AUTHENTICATION_FILEPATH",
            "UI.WEB_PASSWORD", "MYSQL.MYSQL_PASSWORD", "MSSQL.MSSQL_PASSWORD", "POSTGRES.PSQL_PASSWORD",
            "CLUSTERING_SETUP.INTER_BROKER_USERNAME", "CLUSTERING_SETUP.INTER_BROKER_PASSWORD"}
STORED = re.compile(r"^[0-9a-f]{32}:[0-9a-f]{64}$")


def backend_classes():
    out = [pytest.param(du.SqliteDb, id="sqlite")]
    out.append(pytest.param(du.PostgresDb, id="postgres", marks=pytest.mark.skipif(
        not du.PostgresDb.available(), reason="LUMORA_TEST_PG_* not set")))
    out.append(pytest.param(du.MariaDb, id="mariadb", marks=pytest.mark.skipif(
        not du.MariaDb.available(), reason="LUMORA_TEST_MY_* not set")))
    return out


@pytest.fixture(params=backend_classes())
def store(request, tmp_path):
    tree = du.Tree(tmp_path / "root")
    tree.set("application.conf", "UI", "WEB_PASSWORD", "Web-Pass-1")
    db = request.param(tree)
    db.configure()
    yield db
    db.drop()


def expected_mirror(tree):
    """SECTION.KEY -> value of every key of the three files, in the reader's terms."""
    names = {}
    for conf in ("mqtt.conf", "application.conf", "datastore.conf"):
        section = None
        for line in (tree.root / "conf" / conf).read_text().splitlines():
            s = line.strip()
            if not s or s[0] in "#;":
                continue
            if s.startswith("["):
                section = s[1:-1]
                continue
            key, value = re.split(r"[=:]", s, maxsplit=1)
            names[(section + "." + key.strip()).upper()] = value.strip()
    return names


def mirror_order(db):
    """The mirror's names in the order the rows were written (their numbers)."""
    return [conf for (conf,) in db.query("SELECT conf FROM broker_conf ORDER BY id")]


def run_ok(db):
    r = db.tree.run()
    assert r.returncode == du.RETURNED, r.stdout + r.stderr + db.tree.log
    return r


def has_index(db, name):
    sql = {"sqlite": "SELECT name FROM sqlite_master WHERE type = 'index' AND name = '{}'",
           "postgres": "SELECT indexname FROM pg_indexes WHERE indexname = '{}'",
           "mariadb": "SELECT DISTINCT index_name FROM information_schema.statistics "
                      "WHERE table_schema = DATABASE() AND index_name = '{}'"}[db.name]
    return bool(db.query(sql.format(name)))


def has_column(db, table, column):
    sql = {"sqlite": "SELECT name FROM pragma_table_info('{0}') WHERE name = '{1}'",
           "postgres": "SELECT column_name FROM information_schema.columns WHERE table_schema = "
                       "current_schema() AND table_name = '{0}' AND column_name = '{1}'",
           "mariadb": "SELECT column_name FROM information_schema.columns WHERE table_schema = "
                      "DATABASE() AND table_name = '{0}' AND column_name = '{1}'"}[db.name]
    return bool(db.query(sql.format(table, column)))


def test_first_and_second_start(store):
    db = store
    tree = db.tree
    run_ok(db)
    assert TABLES <= db.tables()

    assert db.query("SELECT customer_id FROM customer_details WHERE customer_email = '' "
                    "AND customer_username = ''") == [("1",)]
    assert db.query("SELECT count(*) FROM customer_details") == [("1",)]
    assert db.query("SELECT client_no, client_id FROM customer_x_clients ORDER BY client_no") == \
        [("1", "client_send_api"), ("2", "sendall_api")]
    creds = db.query("SELECT auth_id, customer_username, customer_password, clients FROM authentication_details")
    assert len(creds) == 1 and creds[0][0] == "1" and creds[0][1] == "lumora_ibc" and creds[0][3] == '["*"]'
    assert STORED.match(creds[0][2])
    assert db.query("SELECT client_no, auth_id, publish_access, publish_topics, subscribe_access, subscribe_topics "
                    "FROM topic_acl") == [(None, "1", "1", "#", "1", "#")]
    logins = db.query("SELECT login_username, login_password FROM login_details")
    assert len(logins) == 1 and logins[0][0] == "admin" and STORED.match(logins[0][1])
    brokers = db.query("SELECT broker_ip, status, start_time, last_active_time FROM brokers")
    assert len(brokers) == 1 and brokers[0][:2] == ("127.0.0.1", "1") and brokers[0][2] == brokers[0][3]

    mirror = dict(db.query("SELECT conf, value FROM broker_conf"))
    expected = {k: v for k, v in expected_mirror(tree).items() if k not in EXCLUDED}
    assert mirror == expected
    assert "TLS.CA_CERTIFICATE" in mirror
    assert not EXCLUDED & set(mirror)
    # Every back end writes the rows in the same order: the settings files' order.
    assert mirror_order(db) == list(expected)

    # A crash left clients of this node connected; one with a clean session has a subscription.
    db.execute("INSERT INTO brokers (broker_ip, status, start_time, last_active_time) VALUES ('10.0.0.9', 1, 1, 1)")
    db.execute("INSERT INTO topic_details (topic_name) VALUES ('a/b')")
    for no, ip, clean in ((10, "127.0.0.1", 1), (11, "127.0.0.1", 0), (12, "10.0.0.9", 0)):
        db.execute("INSERT INTO customer_x_clients (client_no, customer_id, broker_ip, client_id, device_name, "
                   "clean_session, connect_status, ip, timestamp) VALUES (%d, 1, '%s', 'dev%d', 'dev%d', %d, 2, "
                   "'1.2.3.4', 1000)" % (no, ip, no, no, clean))
        db.execute("INSERT INTO active_subscriptions (client_no, topic_id, QoS) "
                   "SELECT %d, topic_id, 1 FROM topic_details WHERE topic_name = 'a/b'" % no)

    # A database made by a version without the console's indexes gets them at the next start.
    assert has_index(db, "ix_error_lists_time")
    db.execute("DROP INDEX ix_error_lists_time" + (" ON error_lists" if db.name == "mariadb" else ""))
    assert not has_index(db, "ix_error_lists_time")
    # Nor the column naming the node that filed a sent row: it is added, the rows kept.
    assert has_column(db, "sent_messages", "broker_ip")
    db.execute("INSERT INTO sent_messages (pkt_id, client_no, topic_id, message, QoS, retain, confirmation_type, "
               "send_or_recv, status, timestamp) SELECT 3, 11, topic_id, 'm', 1, 0, 5, 0, 1, 1000 "
               "FROM topic_details WHERE topic_name = 'a/b'")
    db.execute("ALTER TABLE sent_messages DROP COLUMN broker_ip")
    assert not has_column(db, "sent_messages", "broker_ip")

    tree.set("application.conf", "UI", "WEB_PASSWORD", "Web-Pass-2")
    tree.set("mqtt.conf", "MQTT", "CLIENTID_PREFIX", "second-")
    run_ok(db)
    assert has_index(db, "ix_error_lists_time")
    assert has_column(db, "sent_messages", "broker_ip")
    assert db.query("SELECT pkt_id, broker_ip FROM sent_messages") == [("3", None)]

    assert db.query("SELECT count(*) FROM customer_details") == [("1",)]
    assert db.query("SELECT count(*) FROM authentication_details") == [("1",)]
    assert db.query("SELECT count(*) FROM topic_acl") == [("1",)]
    assert db.query("SELECT client_id FROM customer_x_clients WHERE client_no < 10 ORDER BY client_no") == \
        [("client_send_api",), ("sendall_api",)]
    assert db.query("SELECT login_username, login_password FROM login_details") == logins  # kept
    new_brokers = db.query("SELECT status, start_time FROM brokers WHERE broker_ip = '127.0.0.1'")
    assert new_brokers[0][0] == "1" and int(new_brokers[0][1]) > int(brokers[0][2])
    assert db.query("SELECT client_no, connect_status FROM customer_x_clients WHERE client_no >= 10 "
                    "ORDER BY client_no") == [("10", "0"), ("11", "0"), ("12", "2")]
    assert db.query("SELECT client_no FROM active_subscriptions ORDER BY client_no") == [("11",), ("12",)]
    mirror = dict(db.query("SELECT conf, value FROM broker_conf"))
    assert mirror["MQTT.CLIENTID_PREFIX"] == "second-"
    assert len(mirror) == len(expected)
    assert mirror_order(db) == list(expected)  # SQLite writes them anew, the others in place

    log = tree.log
    for secret in SECRETS:
        assert secret not in log
    errors = [l for l in log.splitlines() if ":ERROR]" in l]
    if db.name == "postgres":  # the create of the existing database, at the second start only
        assert len(errors) == 1 and "already exists" in errors[0], errors
    else:
        assert errors == [], errors


def test_sqlite_restores_missing_tables_and_keeps_existing_ones(tmp_path):
    tree = du.Tree(tmp_path / "root")
    db = du.SqliteDb(tree)
    db.configure()
    run_ok(db)
    db.execute("INSERT INTO topic_acl (auth_id, publish_access, publish_topics) VALUES (1, 0, 'kept')")
    db.execute("DROP TABLE rule_table")
    db.execute("PRAGMA foreign_keys=OFF")
    with du.sqlite3.connect(tree.root / "data" / db.dbname) as c:
        c.execute("PRAGMA foreign_keys=OFF")
        c.execute("DROP TABLE authentication_details")
    run_ok(db)
    assert TABLES <= db.tables()
    assert db.query("SELECT auth_id, customer_username FROM authentication_details") == [("1", "lumora_ibc")]
    assert ("kept",) in db.query("SELECT publish_topics FROM topic_acl")
    # A WAL journal sits beside the file.
    assert (tree.root / "data" / db.dbname).exists()


def test_clear_mqtt_password_when_secure_passwords_are_off(tmp_path):
    tree = du.Tree(tmp_path / "root")
    db = du.SqliteDb(tree)
    db.configure()
    tree.datastore(CONFIG__SECURE_MQTT_PASSWORD="false")
    run_ok(db)
    assert db.query("SELECT customer_password FROM authentication_details") == [("lumora_ibc_password",)]
    # Switched on later, the inter-broker password takes the stored (salted) form at the next
    # start, as it follows its setting at every start.
    tree.datastore(CONFIG__SECURE_MQTT_PASSWORD="true")
    run_ok(db)
    [(stored,)] = db.query("SELECT customer_password FROM authentication_details")
    salt, digest = stored.split(":")
    assert hashlib.sha256(bytes.fromhex(salt) + b"lumora_ibc_password").hexdigest() == digest


@pytest.mark.skipif(not du.PostgresDb.available(), reason="LUMORA_TEST_PG_* not set")
def test_postgres_database_created_beforehand_gets_its_tables(tmp_path):
    tree = du.Tree(tmp_path / "root")
    db = du.PostgresDb(tree)
    db.configure()
    db.admin('CREATE DATABASE "%s"' % db.dbname)
    try:
        run_ok(db)
        assert TABLES <= db.tables()
        assert db.query("SELECT client_id FROM customer_x_clients ORDER BY client_no") == \
            [("client_send_api",), ("sendall_api",)]
        assert db.query("SELECT customer_username FROM authentication_details") == [("lumora_ibc",)]
        assert "already exists" in tree.log
    finally:
        db.drop()


# ---- failures -------------------------------------------------------------------------------

def failure_cases():
    port = str(du.closed_port())
    cases = [pytest.param({"CONFIG__DB_SERVER": "SQLITE", "SQLITE__SQLITE_DB": "no_such_folder/x.db"},
                          ["QV-IOT 002: SQLite Database cannot be connected"],
                          ["QV-IOT 002: SQLite Database cannot be connected"], id="sqlite")]
    cases.append(pytest.param({"CONFIG__DB_SERVER": "MYSQL", "MYSQL__DBHOST": "127.0.0.1", "MYSQL__DBPORT": port},
                              ["QV-IOT 002: MySQL Database cannot be connected"],
                              ["QV-IOT 002: MySQL Database cannot be connected."], id="mysql"))
    cases.append(pytest.param({"CONFIG__DB_SERVER": "POSTGRES", "POSTGRES__PSQLHOST": "127.0.0.1",
                               "POSTGRES__PSQLPORT": port},
                              ["QV-IOT 003: POSTGRESQL Database Cannnot be Connected"],
                              ["QV-IOT 003: POSTGRESQL Database cannot be connected"], id="postgres"))
    cases.append(pytest.param({"CONFIG__DB_SERVER": "MSSQL", "MSSQL__DRIVER": "FreeTDS",
                               "MSSQL__SERVER_NAME": "127.0.0.1", "MSSQL__DBPORT": port},
                              ["QV-IOT 002: MSSQL Database cannot be connected"],
                              ["QV-IOT 002: MSSQL Database cannot be connected"], id="mssql-freetds",
                              marks=pytest.mark.skipif(not du.env("LUMORA_TEST_ODBCSYSINI"),
                                                       reason="LUMORA_TEST_ODBCSYSINI not set")))
    return cases


@pytest.mark.parametrize("keys,printed,logged", failure_cases())
def test_connection_failure_lines_and_exit(tmp_path, keys, printed, logged):
    tree = du.Tree(tmp_path / "root")
    tree.datastore(**keys)
    tree.datastore(MYSQL__MYSQL_PASSWORD="Db-Secret-9", POSTGRES__PSQL_PASSWORD="Db-Secret-9",
                   MSSQL__MSSQL_PASSWORD="Db-Secret-9")
    r = tree.run()
    assert r.returncode == 0, r.stdout
    lines = r.stdout.splitlines()
    for text in printed:
        assert text in lines, r.stdout
    if keys["CONFIG__DB_SERVER"] == "POSTGRES":  # the failure's own message comes first
        assert lines.index(printed[0]) >= 1
    for text in logged:
        assert text in tree.log, tree.log
    assert "Db-Secret-9" not in tree.log + r.stdout
    assert "probe:" not in r.stdout


def test_unknown_back_end_and_persistence_off(tmp_path):
    tree = du.Tree(tmp_path / "root")
    tree.datastore(CONFIG__DB_SERVER="sqlite")
    r = tree.run()
    assert r.returncode == du.RETURNED
    assert "dbserver=sqlite dbloc=../data/quarnvale dbname=quarnvale" in r.stdout
    assert "Unknown Database selected. Check your datastore configuration" in tree.log

    tree.datastore(CONFIG__DB_SERVER="SQLITE",
                   RELATIONAL_PERSISTENCE__RELATIONAL_PERSISTENCE_ENABLED="false")
    r = tree.run()
    assert r.returncode == du.RETURNED
    assert "dbserver=SQLITE dbloc=../data/quarnvale dbname=quarnvale pool=0 cnxn=0 ext=0" in r.stdout
    assert list((tree.root / "data").iterdir()) == []


@pytest.mark.skipif(not du.MariaDb.available(), reason="LUMORA_TEST_MY_* not set")
def test_mysql_database_that_cannot_be_made_ends_the_start(tmp_path):
    tree = du.Tree(tmp_path / "root")
    db = du.MariaDb(tree)
    db.configure()
    tree.datastore(MYSQL__MYSQL_DB="x" * 80)  # longer than any MySQL identifier
    r = tree.run()
    assert r.returncode == 0
    assert "Unable to configure Database." in tree.log
    assert r.stdout.strip().splitlines()[-1] in tree.log  # the failure's text, printed alone


@pytest.mark.skipif(not (du.PostgresDb.available() and du.env("LUMORA_TEST_ODBCSYSINI")),
                    reason="needs LUMORA_TEST_PG_* and LUMORA_TEST_ODBCSYSINI")
def test_mssql_path_through_odbc_as_far_as_the_dialect_allows(tmp_path):
    """The SQL Server set-up connects through ODBC (here the PostgreSQL driver, with a
    database named master), then its T-SQL meets a server that does not speak it: the
    create is taken as an existing database and the "use" ends the start."""
    tree = du.Tree(tmp_path / "root")
    pg = du.PostgresDb(tree)
    try:
        pg.admin("CREATE DATABASE master")
    except AssertionError:
        pass  # made by an earlier run
    name = du.unique_db()
    tree.datastore(CONFIG__DB_SERVER="MSSQL", MSSQL__DRIVER="PostgreSQL Unicode",
                   MSSQL__SERVER_NAME=du.env("LUMORA_TEST_PG_HOST"), MSSQL__DBPORT=du.env("LUMORA_TEST_PG_PORT"),
                   MSSQL__MSSQL_DB=name, MSSQL__MSSQL_USER=du.env("LUMORA_TEST_PG_SUPERUSER"),
                   MSSQL__MSSQL_PASSWORD=du.env("LUMORA_TEST_PG_SUPERPASSWORD"))
    r = tree.run()
    assert r.returncode == 0, r.stdout
    assert "Using the existing database:" + name in tree.log
    assert "Unable to configure Database." in tree.log
    assert "MSSQL Database cannot be connected" not in r.stdout  # the connection itself worked

    tree.datastore(MSSQL__MSSQL_PASSWORD="Wrong-Secret-7")
    r = tree.run()
    assert r.returncode == 0
    assert "QV-IOT 002: MSSQL Database cannot be connected" in r.stdout.splitlines()
    assert "Wrong-Secret-7" not in tree.log

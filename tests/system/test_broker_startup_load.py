"""The start-up load: MQTT credentials and topic access rules stored in the database hold for
real clients after a start, on SQLite, PostgreSQL and MariaDB; a malformed credential row is
logged and skipped without keeping the other rows out."""

import os
import sqlite3
import subprocess
import time
import uuid

import pytest

from broker_util import prepare, pub, started, sub, wait_subscribed
from conftest import set_conf
from engine_util import RawClient, connect_packet

ROWS = [
    # user, password (clear: secure MQTT passwords off), client-id patterns
    ("dev_user", "devpass", '["dev1", "dev.*x"]'),
    ("broken", "brokenpass", "dev1, dev2"),  # not a JSON array
    ("other", "otherpass", '["*"]'),
]


def sql_statements():
    out = [f"INSERT INTO authentication_details (customer_username, customer_password, clients) "
           f"VALUES ('{u}', '{p}', '{c}')" for u, p, c in ROWS]
    # "other" may publish everywhere but under secret/, and subscribe everywhere.
    out.append("INSERT INTO topic_acl (auth_id, publish_access, publish_topics, subscribe_access, "
               "subscribe_topics, timestamp) SELECT auth_id, 0, 'secret/#', 1, '#', 0 "
               "FROM authentication_details WHERE customer_username = 'other'")
    # "dev_user" may do everything (a client without any rule may do nothing).
    out.append("INSERT INTO topic_acl (auth_id, publish_access, publish_topics, subscribe_access, "
               "subscribe_topics, timestamp) SELECT auth_id, 1, '#', 1, '#', 0 "
               "FROM authentication_details WHERE customer_username = 'dev_user'")
    return out


def run_sqlite(root, statements):
    con = sqlite3.connect(root / "data" / "lumora.db")
    for s in statements:
        con.execute(s)
    con.commit()
    con.close()


def backend(kind, root, name):
    """Settings for the back end and a function that runs SQL statements on its database."""
    if kind == "SQLITE":
        return lambda st: run_sqlite(root, st)
    if kind == "POSTGRES":
        if not os.environ.get("LUMORA_TEST_PG_HOST"):
            pytest.skip("LUMORA_TEST_PG_HOST not set: no PostgreSQL test server")
        user = os.environ.get("LUMORA_TEST_PG_SUPERUSER", os.environ["LUMORA_TEST_PG_USER"])
        password = os.environ.get("LUMORA_TEST_PG_SUPERPASSWORD", os.environ["LUMORA_TEST_PG_PASSWORD"])
        for key, value in [("PSQLHOST", os.environ["LUMORA_TEST_PG_HOST"]),
                           ("PSQLPORT", os.environ["LUMORA_TEST_PG_PORT"]), ("PSQL_DB", name),
                           ("PSQL_USER", user), ("PSQL_PASSWORD", password)]:
            set_conf(root, "datastore.conf", "POSTGRES", key, value)

        def run(statements):
            env = dict(os.environ, PGPASSWORD=password)
            script = ";\n".join(statements) + ";\n"
            r = subprocess.run(["psql", "-v", "ON_ERROR_STOP=1", "-q", "-h", os.environ["LUMORA_TEST_PG_HOST"],
                            "-p", os.environ["LUMORA_TEST_PG_PORT"], "-U", user, "-d", name],
                           input=script, text=True, env=env, capture_output=True)
            assert r.returncode == 0, r.stderr
        return run
    if not os.environ.get("LUMORA_TEST_MY_HOST"):
        pytest.skip("LUMORA_TEST_MY_HOST not set: no MariaDB test server")
    for key, value in [("DBHOST", os.environ["LUMORA_TEST_MY_HOST"]), ("DBPORT", os.environ["LUMORA_TEST_MY_PORT"]),
                       ("MYSQL_DB", name), ("MYSQL_USER", os.environ["LUMORA_TEST_MY_USER"]),
                       ("MYSQL_PASSWORD", os.environ["LUMORA_TEST_MY_PASSWORD"])]:
        set_conf(root, "datastore.conf", "MYSQL", key, value)

    def run(statements):
        script = ";\n".join(statements) + ";\n"
        subprocess.run(["mariadb", "-h", os.environ["LUMORA_TEST_MY_HOST"], "-P", os.environ["LUMORA_TEST_MY_PORT"],
                        "-u", os.environ["LUMORA_TEST_MY_USER"], f"-p{os.environ['LUMORA_TEST_MY_PASSWORD']}", name],
                       input=script, text=True, check=True, capture_output=True)
    return run


def drop_database(kind, name):
    if kind == "POSTGRES":
        user = os.environ.get("LUMORA_TEST_PG_SUPERUSER", os.environ["LUMORA_TEST_PG_USER"])
        password = os.environ.get("LUMORA_TEST_PG_SUPERPASSWORD", os.environ["LUMORA_TEST_PG_PASSWORD"])
        subprocess.run(["psql", "-q", "-h", os.environ["LUMORA_TEST_PG_HOST"], "-p", os.environ["LUMORA_TEST_PG_PORT"],
                        "-U", user, "-d", "postgres", "-c", f"DROP DATABASE IF EXISTS {name} WITH (FORCE)"],
                       env=dict(os.environ, PGPASSWORD=password), capture_output=True)
    elif kind == "MYSQL":
        subprocess.run(["mariadb", "-h", os.environ["LUMORA_TEST_MY_HOST"], "-P", os.environ["LUMORA_TEST_MY_PORT"],
                        "-u", os.environ["LUMORA_TEST_MY_USER"], f"-p{os.environ['LUMORA_TEST_MY_PASSWORD']}",
                        "-e", f"DROP DATABASE IF EXISTS {name}"], capture_output=True)


def connect_at_start(port, clientid, username, password, timeout=30):
    """Connects as soon as the port takes connections; the CONNACK's return code."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            s = RawClient(port, timeout=timeout)
            break
        except OSError:
            assert time.monotonic() < deadline, "the port never took a connection"
            time.sleep(0.01)
    try:
        s.send(connect_packet(clientid, username=username, password=password))
        return s.expect(2, timeout=timeout)[1][1]
    finally:
        s.close()


@pytest.mark.parametrize("kind", ["SQLITE", "POSTGRES", "MYSQL"])
def test_stored_credentials_and_rules_hold_after_a_start(tree, start_broker, kind):
    root = tree
    ports = prepare(tree)
    name = "lumora_t_" + uuid.uuid4().hex[:10]
    set_conf(root, "datastore.conf", "CONFIG", "DB_SERVER", kind)
    set_conf(root, "datastore.conf", "CONFIG", "SECURE_MQTT_PASSWORD", "false")
    set_conf(root, "mqtt.conf", "DEVICE_AUTHENTICATION", "AUTHENTICATION", "default")
    set_conf(root, "mqtt.conf", "ACL", "TOPIC_ACL", "true")
    run_sql = backend(kind, root, name)
    try:
        first = started(start_broker, tree)  # the schema and the first rows
        first.stop()
        run_sql(sql_statements())
        broker = start_broker(tree)
        # A device that connects while the broker starts waits and is served with the stored
        # credentials in place, not refused for want of them.
        assert connect_at_start(ports.mqtt, "dev1", "dev_user", "devpass") == 0
        assert broker.wait_for_stdout("TCP Port - "), broker.stdout()
        auth = ["-u", "dev_user", "-P", "devpass"]
        assert pub(ports, "open/a", "x", "-i", "dev1", *auth).returncode == 0
        assert pub(ports, "open/a", "x", "-i", "dev77x", *auth).returncode == 0  # pattern dev.*x
        assert pub(ports, "open/a", "x", "-i", "dev3", *auth).returncode != 0  # not in its list
        assert pub(ports, "open/a", "x", "-i", "dev1", "-u", "dev_user", "-P", "wrong").returncode != 0
        assert pub(ports, "open/a", "x", "-i", "dev1", "-u", "broken", "-P", "brokenpass").returncode != 0
        assert broker.wait_for_log("Credential of user broken skipped")

        other = ["-u", "other", "-P", "otherpass"]
        s = sub(ports, "#", "-i", "listener", "-v", "-W", "8", *other)
        wait_subscribed(broker, "listener")
        assert pub(ports, "secret/x", "hidden", "-i", "o1", "-q", "1", *other).returncode in (0, 1)
        assert pub(ports, "open/x", "shown", "-i", "o1", "-q", "1", *other).returncode == 0
        out, _ = s.communicate(timeout=15)
        lines = [l for l in out.splitlines() if not l.startswith("$SYS")]
        assert "open/x shown" in lines
        assert not any(l.startswith("secret/") for l in lines)
    finally:
        drop_database(kind, name)

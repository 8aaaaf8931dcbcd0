#!/usr/bin/env python3
"""How long a start takes with a large stored state: the installed Broker with persistence on,
restarted on a database that holds N persistent sessions (one subscription each) and N retained
messages, on SQLite, PostgreSQL and MariaDB.

    . /tmp/svc-<name>/env     # the test servers (PostgreSQL, MariaDB), for those back ends
    bench/persistence/startup_load.py [--build build] [--count 100000] [sqlite|postgres|mariadb ...]

Per back end: installs a fresh tree, starts Broker once so that it sets up its database, stops
it, fills the tables with the back end's own client (N MQTT 3.1.1 sessions with clean session 0,
each subscribed to its own topic, and N retained messages), then starts Broker again and
measures the time from the start of the process to its "TCP Port - " line, the restore as the
broker logs it ("Restored ... in N ms"), and a reconnect of one of the sessions (Session
Present 1) and a subscription that gets its retained message. One line per back end."""

import argparse
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import uuid
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "system"))
from conftest import free_port, set_conf  # noqa: E402
from engine_util import RawClient, parse_publish, subscribe_packet  # noqa: E402


def configure(root, kind, name):
    e = os.environ
    settings = [("datastore.conf", "CONFIG", "DB_SERVER", {"sqlite": "SQLITE", "postgres": "POSTGRES",
                                                             "mariadb": "MYSQL"}[kind]),
                ("datastore.conf", "RELATIONAL_PERSISTENCE", "RELATIONAL_PERSISTENCE_ENABLED", "true"),
                ("datastore.conf", "PAYLOAD_TO_DB", "PAYLOAD_TO_DB", "true")]
    if kind == "sqlite":
        settings.append(("datastore.conf", "SQLITE", "SQLITE_DB", name + ".db"))
    elif kind == "postgres":
        user = e.get("LUMORA_TEST_PG_SUPERUSER") or e["LUMORA_TEST_PG_USER"]
        password = e.get("LUMORA_TEST_PG_SUPERPASSWORD") or e["LUMORA_TEST_PG_PASSWORD"]
        settings += [("datastore.conf", "POSTGRES", k, v) for k, v in [
            ("PSQLHOST", e["LUMORA_TEST_PG_HOST"]), ("PSQLPORT", e["LUMORA_TEST_PG_PORT"]),
            ("PSQL_DB", name), ("PSQL_USER", user), ("PSQL_PASSWORD", password)]]
    else:
        settings += [("datastore.conf", "MYSQL", k, v) for k, v in [
            ("DBHOST", e["LUMORA_TEST_MY_HOST"]), ("DBPORT", e["LUMORA_TEST_MY_PORT"]), ("MYSQL_DB", name),
            ("MYSQL_USER", e["LUMORA_TEST_MY_USER"]), ("MYSQL_PASSWORD", e["LUMORA_TEST_MY_PASSWORD"])]]
    port = free_port()
    settings += [("mqtt.conf", "NON_TLS", "TCP_PORT", port), ("mqtt.conf", "NON_TLS", "WS_PORT", free_port()),
                 ("application.conf", "UI", "UI_HTTP_PORT", free_port()),
                 ("application.conf", "UI", "UI_WEBSOCKET_PORT", free_port())]
    for file, section, key, value in settings:
        set_conf(root, file, section, key, value)
    return port


def client_key(kind, text):
    return text if kind == "postgres" else f"CAST({text} AS BINARY)"


def topic_key(kind, text):
    return text if kind == "postgres" else f"CONVERT({text} USING utf8) COLLATE utf8_bin"


def fill_sql(kind, n):
    """Statements that add n topics, n persistent MQTT 3.1.1 clients subscribed one each to
    their topic, and a retained message on each topic."""
    if kind == "sqlite":
        return None  # filled through the sqlite3 module
    seq = f"generate_series(1, {n}) AS g(i)" if kind == "postgres" else f"seq_1_to_{n} AS g"
    i = "g.i" if kind == "postgres" else "g.seq"
    cat = (lambda a, b: f"{a} || {b}") if kind == "postgres" else (lambda a, b: f"CONCAT({a}, {b})")
    return [
        f"INSERT INTO topic_details (topic_name) SELECT {cat(repr('bench/'), i)} FROM {seq}",
        "INSERT INTO customer_x_clients (customer_id, client_id, device_name, clean_session, "
        f"connect_status, ip, keepalive, timestamp, version) SELECT 1, {cat(repr('dev'), i)}, "
        f"{cat(repr('dev'), i)}, 0, 0, '127.0.0.1', 60, 0, 4 FROM {seq}",
        # Each pair found by its keys (MariaDB compares client_id as bytes and topic_name in
        # utf8_bin: the texts are cast so that both look-ups use their unique index).
        "INSERT INTO active_subscriptions (client_no, topic_id, QoS, timestamp, sub_options) "
        f"SELECT c.client_no, t.topic_id, 1, 0, 0 FROM {seq} JOIN customer_x_clients c "
        f"ON c.client_id = {client_key(kind, cat(repr('dev'), i))} JOIN topic_details t "
        f"ON t.topic_name = {topic_key(kind, cat(repr('bench/'), i))}",
        "INSERT INTO last_retained_messages (topic_id, retained_msg, QoS, timestamp) "
        "SELECT topic_id, 'retained payload', 1, 0 FROM topic_details WHERE topic_name LIKE 'bench/%'",
    ]


def fill(kind, root, name, n):
    e = os.environ
    if kind == "sqlite":
        con = sqlite3.connect(root / "data" / (name + ".db"))
        con.executemany("INSERT INTO topic_details (topic_name) VALUES (?)",
                        ((f"bench/{i}",) for i in range(1, n + 1)))
        con.executemany("INSERT INTO customer_x_clients (customer_id, client_id, device_name, clean_session, "
                        "connect_status, ip, keepalive, timestamp, version) VALUES (1, ?, ?, 0, 0, "
                        "'127.0.0.1', 60, 0, 4)", ((f"dev{i}", f"dev{i}") for i in range(1, n + 1)))
        con.execute("INSERT INTO active_subscriptions (client_no, topic_id, QoS, timestamp, sub_options) "
                    "SELECT c.client_no, t.topic_id, 1, 0, 0 FROM customer_x_clients c JOIN topic_details t "
                    "ON t.topic_name = 'bench/' || substr(c.client_id, 4) WHERE c.client_id LIKE 'dev%'")
        con.execute("INSERT INTO last_retained_messages (topic_id, retained_msg, QoS, timestamp) "
                    "SELECT topic_id, 'retained payload', 1, 0 FROM topic_details WHERE topic_name LIKE 'bench/%'")
        con.commit()
        con.close()
        return
    script = ";\n".join(fill_sql(kind, n)) + ";\n"
    if kind == "postgres":
        user = e.get("LUMORA_TEST_PG_SUPERUSER") or e["LUMORA_TEST_PG_USER"]
        password = e.get("LUMORA_TEST_PG_SUPERPASSWORD") or e["LUMORA_TEST_PG_PASSWORD"]
        cmd = ["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", e["LUMORA_TEST_PG_HOST"], "-p",
               e["LUMORA_TEST_PG_PORT"], "-U", user, "-d", name]
        env = dict(e, PGPASSWORD=password)
    else:
        cmd = ["mariadb", "-h", e["LUMORA_TEST_MY_HOST"], "-P", e["LUMORA_TEST_MY_PORT"], "-u",
               e["LUMORA_TEST_MY_USER"], f"-p{e['LUMORA_TEST_MY_PASSWORD']}", name]
        env = None
    subprocess.run(cmd, input=script, text=True, check=True, env=env, capture_output=True)


def drop(kind, name):
    e = os.environ
    if kind == "postgres":
        user = e.get("LUMORA_TEST_PG_SUPERUSER") or e["LUMORA_TEST_PG_USER"]
        password = e.get("LUMORA_TEST_PG_SUPERPASSWORD") or e["LUMORA_TEST_PG_PASSWORD"]
        subprocess.run(["psql", "-X", "-q", "-h", e["LUMORA_TEST_PG_HOST"], "-p", e["LUMORA_TEST_PG_PORT"], "-U",
                        user, "-d", "postgres", "-c", f"DROP DATABASE IF EXISTS {name} WITH (FORCE)"],
                       env=dict(e, PGPASSWORD=password), capture_output=True)
    elif kind == "mariadb":
        subprocess.run(["mariadb", "-h", e["LUMORA_TEST_MY_HOST"], "-P", e["LUMORA_TEST_MY_PORT"], "-u",
                        e["LUMORA_TEST_MY_USER"], f"-p{e['LUMORA_TEST_MY_PASSWORD']}", "-e",
                        f"DROP DATABASE IF EXISTS {name}"], capture_output=True)


def start(root):
    out_path = root / f"stdout.{time.monotonic_ns()}.txt"
    out = open(out_path, "wb")
    t0 = time.monotonic()
    p = subprocess.Popen(["./Broker"], cwd=root / "bin", stdout=out, stderr=subprocess.STDOUT,
                         stdin=subprocess.DEVNULL)
    deadline = t0 + 300
    while b"TCP Port - " not in out_path.read_bytes():
        if p.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError("Broker did not start: " + out_path.read_text(errors="replace")[-2000:])
        time.sleep(0.01)
    return p, time.monotonic() - t0


def stop(p):
    p.send_signal(signal.SIGINT)
    try:
        p.wait(30)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def one(build, kind, n):
    root = Path(tempfile.mkdtemp(prefix="lumora-startup-"))
    name = "lumora_b_" + uuid.uuid4().hex[:10]
    try:
        subprocess.run(["cmake", "--install", str(build), "--prefix", str(root)], check=True,
                       stdout=subprocess.DEVNULL)
        port = configure(root, kind, name)
        p, _ = start(root)
        stop(p)
        t = time.monotonic()
        fill(kind, root, name, n)
        filled = time.monotonic() - t
        p, ready = start(root)
        log = (root / "broker.log").read_text(errors="replace")
        found = re.findall(r"Restored (\d+) stored sessions with (\d+) subscriptions and (\d+) retained "
                           r"messages in (\d+) ms", log)
        m = found[-1] if found else None  # this start's (the first start's is before it)
        c = RawClient(port, timeout=30)
        t = time.monotonic()
        present = c.connect(f"dev{n // 2}", clean=False)[0] & 1
        c.send(subscribe_packet(1, [(f"bench/{n // 3}", 1)]))
        c.expect(9, timeout=30)
        retained = parse_publish(*c.expect(3, timeout=30))
        first = time.monotonic() - t
        c.close()
        stop(p)
        print(f"{kind}: {n} sessions, {n} retained (filled in {filled:.1f} s): ready after {ready:.2f} s, "
              f"restore {m[3] if m else '?'} ms ({m[0] if m else '?'} sessions, "
              f"{m[1] if m else '?'} subscriptions, {m[2] if m else '?'} retained), "
              f"reconnect Session Present {present}, retained '{retained['payload'].decode()}' "
              f"{first * 1000:.0f} ms", flush=True)
    finally:
        drop(kind, name)
        shutil.rmtree(root, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--count", type=int, default=100000)
    ap.add_argument("backends", nargs="*", default=["sqlite", "postgres", "mariadb"])
    a = ap.parse_args()
    for kind in a.backends:
        one(Path(a.build).resolve(), kind, a.count)


if __name__ == "__main__":
    main()

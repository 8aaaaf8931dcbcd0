"""Helpers of the persistence system tests: point a tree at one back end (SQLite, PostgreSQL or
MariaDB) with a database of its own, read rows from it with the back end's own client, poll
until the event writer has filed what a test waits for, and drive Paho clients."""

import base64
import os
import sqlite3
import subprocess
import threading
import time
import uuid

import paho.mqtt.client as mqtt
import pytest

from conftest import set_conf

BACKENDS = ["SQLITE", "POSTGRES", "MYSQL"]
NULL = None


def _pg_login():
    user = os.environ.get("LUMORA_TEST_PG_SUPERUSER") or os.environ["LUMORA_TEST_PG_USER"]
    password = os.environ.get("LUMORA_TEST_PG_SUPERPASSWORD") or os.environ["LUMORA_TEST_PG_PASSWORD"]
    return user, password


def _my_args():
    e = os.environ
    return ["mariadb", "-h", e["LUMORA_TEST_MY_HOST"], "-P", e["LUMORA_TEST_MY_PORT"],
            "-u", e["LUMORA_TEST_MY_USER"], f"-p{e['LUMORA_TEST_MY_PASSWORD']}"]


class Database:
    """The database of one test. `rows(sql)` returns a list of tuples of texts (None for NULL),
    the same on every back end, so that a test compares rows without caring where they live."""

    def __init__(self, kind, tree):
        self.kind, self.tree = kind, tree
        self.name = "lumora_t_" + uuid.uuid4().hex[:12]
        set_conf(tree, "datastore.conf", "CONFIG", "DB_SERVER", kind)
        set_conf(tree, "datastore.conf", "RELATIONAL_PERSISTENCE", "RELATIONAL_PERSISTENCE_ENABLED", "true")
        set_conf(tree, "datastore.conf", "PAYLOAD_TO_DB", "PAYLOAD_TO_DB", "true")
        e = os.environ
        if kind == "SQLITE":
            set_conf(tree, "datastore.conf", "SQLITE", "SQLITE_DB", self.name + ".db")
            self.path = tree / "data" / (self.name + ".db")
        elif kind == "POSTGRES":
            if not e.get("LUMORA_TEST_PG_HOST"):
                pytest.skip("LUMORA_TEST_PG_HOST not set: no PostgreSQL test server")
            user, password = _pg_login()
            for key, value in [("PSQLHOST", e["LUMORA_TEST_PG_HOST"]), ("PSQLPORT", e["LUMORA_TEST_PG_PORT"]),
                               ("PSQL_DB", self.name), ("PSQL_USER", user), ("PSQL_PASSWORD", password)]:
                set_conf(tree, "datastore.conf", "POSTGRES", key, value)
        else:
            if not e.get("LUMORA_TEST_MY_HOST"):
                pytest.skip("LUMORA_TEST_MY_HOST not set: no MariaDB test server")
            for key, value in [("DBHOST", e["LUMORA_TEST_MY_HOST"]), ("DBPORT", e["LUMORA_TEST_MY_PORT"]),
                               ("MYSQL_DB", self.name), ("MYSQL_USER", e["LUMORA_TEST_MY_USER"]),
                               ("MYSQL_PASSWORD", e["LUMORA_TEST_MY_PASSWORD"])]:
                set_conf(tree, "datastore.conf", "MYSQL", key, value)

    def rows(self, sql):
        if self.kind == "SQLITE":
            if not self.path.exists():
                return []
            con = sqlite3.connect(f"file:{self.path}?mode=ro", uri=True, timeout=10)
            try:
                return [tuple(None if v is None else str(v) for v in r) for r in con.execute(sql)]
            except sqlite3.OperationalError as e:
                if "no such table" in str(e):
                    return []
                raise
            finally:
                con.close()
        if self.kind == "POSTGRES":
            user, password = _pg_login()
            cmd = ["psql", "-X", "-At", "-F", "\x1f", "-P", "null=\x1e", "-v", "ON_ERROR_STOP=1",
                   "-h", os.environ["LUMORA_TEST_PG_HOST"], "-p", os.environ["LUMORA_TEST_PG_PORT"],
                   "-U", user, "-d", self.name, "-c", sql]
            r = subprocess.run(cmd, capture_output=True, text=True, env=dict(os.environ, PGPASSWORD=password),
                               timeout=30)
            null, sep = "\x1e", "\x1f"
        else:
            r = subprocess.run(_my_args() + ["-N", "-B", self.name, "-e", sql], capture_output=True,
                               text=True, timeout=30)
            null, sep = "NULL", "\t"
        if r.returncode != 0:
            if "does not exist" in r.stderr or "Unknown database" in r.stderr or "doesn't exist" in r.stderr:
                return []  # the broker has not created it yet
            raise AssertionError(f"{self.kind} query failed: {sql}\n{r.stderr}")
        return [tuple(None if v == null else v for v in line.split(sep)) for line in r.stdout.splitlines()]

    def execute(self, sql):
        """Runs one statement (while no broker writes) with the back end's own client."""
        if self.kind == "SQLITE":
            con = sqlite3.connect(self.path, timeout=10)
            try:
                con.execute(sql)
                con.commit()
            finally:
                con.close()
            return
        if self.kind == "POSTGRES":
            user, password = _pg_login()
            cmd = ["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", os.environ["LUMORA_TEST_PG_HOST"],
                   "-p", os.environ["LUMORA_TEST_PG_PORT"], "-U", user, "-d", self.name, "-c", sql]
            env = dict(os.environ, PGPASSWORD=password)
        else:
            cmd, env = _my_args() + [self.name, "-e", sql], None
        r = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=30)
        assert r.returncode == 0, f"{self.kind} statement failed: {sql}\n{r.stderr}"

    def wait_rows(self, sql, expected, timeout=15):
        """Polls `sql` until its rows, sorted, equal `expected` (sorted); returns the last rows.
        The event writer files its batches every few seconds, so a test waits rather than sleeps."""
        want = sorted(tuple(None if v is None else str(v) for v in r) for r in expected)
        deadline = time.monotonic() + timeout
        while True:
            got = sorted(self.rows(sql))
            if got == want or time.monotonic() > deadline:
                return got
            time.sleep(0.2)

    def drop(self):
        if self.kind == "POSTGRES":
            user, password = _pg_login()
            subprocess.run(["psql", "-X", "-q", "-h", os.environ["LUMORA_TEST_PG_HOST"], "-p",
                            os.environ["LUMORA_TEST_PG_PORT"], "-U", user, "-d", "postgres", "-c",
                            f"DROP DATABASE IF EXISTS {self.name} WITH (FORCE)"],
                           env=dict(os.environ, PGPASSWORD=password), capture_output=True, timeout=60)
        elif self.kind == "MYSQL":
            subprocess.run(_my_args() + ["-e", f"DROP DATABASE IF EXISTS {self.name}"],
                           capture_output=True, timeout=60)


def client_rows_sql(table, columns, client_id, alias="m"):
    """Rows of a table with a `client_no`, for one client id (a literal the test chose)."""
    return (f"SELECT {columns} FROM {table} {alias} JOIN customer_x_clients c "
            f"ON c.client_no = {alias}.client_no WHERE c.client_id = '{client_id}'")


def message_rows_sql(table, client_id):
    """(topic, message, QoS, retain, confirmation_type, status, send_or_recv) of one client."""
    return (f"SELECT t.topic_name, m.message, m.QoS, m.retain, m.confirmation_type, m.status, "
            f"m.send_or_recv FROM {table} m JOIN customer_x_clients c ON c.client_no = m.client_no "
            f"JOIN topic_details t ON t.topic_id = m.topic_id WHERE c.client_id = '{client_id}'")


def retained_sql(topic):
    return ("SELECT r.retained_msg FROM last_retained_messages r JOIN topic_details t "
            f"ON t.topic_id = r.topic_id WHERE t.topic_name = '{topic}'")


def check(db, sql, expected, timeout=15):
    got = db.wait_rows(sql, expected, timeout)
    assert got == sorted(tuple(None if v is None else str(v) for v in r) for r in expected), sql


def sub_log_sql(client_id):
    return ("SELECT l.pkt_id, t.topic_name, l.QoS, l.pkt_type, l.confirmation_type FROM sub_unsub_log l "
            "JOIN customer_x_clients c ON c.client_no = l.client_no "
            f"JOIN topic_details t ON t.topic_id = l.topic_id WHERE c.client_id = '{client_id}'")


def subscriptions_sql(client_id):
    return ("SELECT t.topic_name, s.QoS FROM active_subscriptions s "
            "JOIN customer_x_clients c ON c.client_no = s.client_no "
            f"JOIN topic_details t ON t.topic_id = s.topic_id WHERE c.client_id = '{client_id}'")


# ---- Paho ----------------------------------------------------------------------------------

class Paho:
    """A Paho client with its network loop on a thread; records what it got and acknowledgements."""

    def __init__(self, port, client_id, version=4, clean=True, will=None, will_delay=None, expiry=3600):
        """`will`: (topic, payload, qos, retain); `will_delay`: its MQTT 5 will delay in seconds;
        `expiry`: the MQTT 5 session expiry interval asked for when `clean` is false."""
        import paho.mqtt.client as mqtt
        self.mqtt = mqtt
        protocol = mqtt.MQTTv5 if version == 5 else mqtt.MQTTv311
        kwargs = {} if version == 5 else {"clean_session": clean}
        self.c = mqtt.Client(client_id=client_id, protocol=protocol, **kwargs)
        self.version, self.clean, self.port, self.expiry = version, clean, port, expiry
        self.messages, self.acked = [], set()
        self.suback = {}  # packet id: the SUBACK's codes (granted QoS or refusal)
        self.connected = threading.Event()
        self._lock = threading.Condition()
        if will:
            props = None
            if will_delay is not None:
                from paho.mqtt.properties import Properties
                from paho.mqtt.packettypes import PacketTypes
                props = Properties(PacketTypes.WILLMESSAGE)
                props.WillDelayInterval = will_delay
            self.c.will_set(*will, properties=props)
        self.c.on_connect = lambda *a: self.connected.set()
        self.c.on_message = self._on_message
        self.c.on_subscribe = lambda c, u, mid, codes, *a: self._ack(mid, codes)
        self.c.on_unsubscribe = lambda c, u, mid, *a: self._ack(mid)
        self.c.on_publish = lambda c, u, mid: self._ack(mid)

    def _ack(self, mid, codes=None):
        with self._lock:
            self.acked.add(mid)
            if codes is not None:
                self.suback[mid] = [c.value if hasattr(c, "value") else c for c in codes]
            self._lock.notify_all()

    def _on_message(self, c, u, msg):
        with self._lock:
            self.messages.append((msg.topic, msg.payload.decode(errors="replace"), msg.qos))
            self._lock.notify_all()

    def connect(self, timeout=10):
        kwargs = {}
        if self.version == 5:
            from paho.mqtt.properties import Properties
            from paho.mqtt.packettypes import PacketTypes
            props = Properties(PacketTypes.CONNECT)
            if not self.clean:
                props.SessionExpiryInterval = self.expiry
            kwargs = {"clean_start": self.clean, "properties": props}
        self.c.connect("127.0.0.1", self.port, keepalive=60, **kwargs)
        self.c.loop_start()
        assert self.connected.wait(timeout), "no CONNACK"
        return self

    def wait(self, predicate, timeout=10):
        with self._lock:
            assert self._lock.wait_for(predicate, timeout), (self.messages, self.acked)

    def subscribe(self, topic, qos=0):
        """One SUBSCRIBE (`topic` may be a list of (filter, QoS)); waits for its SUBACK."""
        rc, mid = self.c.subscribe(topic, qos)
        assert rc == 0
        self.wait(lambda: mid in self.acked)
        return mid

    def unsubscribe(self, topic):
        rc, mid = self.c.unsubscribe(topic)
        assert rc == 0
        self.wait(lambda: mid in self.acked)
        return mid

    def publish(self, topic, payload, qos, retain=False):
        info = self.c.publish(topic, payload, qos, retain)
        if qos:
            self.wait(lambda: info.mid in self.acked)
        return info.mid

    def disconnect(self):
        """A clean DISCONNECT."""
        self.c.disconnect()
        self.c.loop_stop()

    def drop(self):
        """Ends the TCP connection without DISCONNECT, as a client that lost its network."""
        import socket
        self.c.loop_stop()
        sock = self.c.socket()
        if sock is not None:
            sock.shutdown(socket.SHUT_RDWR)
            sock.close()


# ---- many messages over raw sockets ----------------------------------------------------------

def publish_many(port, topic, payloads, window=2000, timeout=300):
    """Publishes `payloads` in order at QoS 1 from one raw MQTT 3.1.1 client, keeping at most
    `window` PUBLISH packets unacknowledged (packet ids 1..65535, reused as their PUBACKs come);
    returns once every one is acknowledged. Tens of thousands a second, where a Paho loop
    manages a few thousand."""
    from engine_util import RawClient, publish_packet

    c = RawClient(port, timeout=timeout)
    assert c.connect("many-" + uuid.uuid4().hex[:8])[1] == 0
    sock, buf, sent, acked = c.sock, bytearray(c.buf), 0, 0
    sock.settimeout(timeout)
    while acked < len(payloads):
        burst = []
        while sent < len(payloads) and sent - acked < window and len(burst) < 500:
            burst.append(publish_packet(topic, payloads[sent], qos=1, pid=sent % 65535 + 1))
            sent += 1
        if burst:
            sock.sendall(b"".join(burst))
        chunk = sock.recv(65536)
        assert chunk, "the broker closed the publisher's connection"
        buf += chunk
        whole = len(buf) // 4 * 4  # PUBACKs: 0x40, length 2, packet id
        assert all(buf[i] == 0x40 and buf[i + 1] == 2 for i in range(0, whole, 4)), bytes(buf[:whole])
        acked += whole // 4
        del buf[:whole]
    c.close()


class PublishReader:
    """Reads PUBLISH packets from a raw client's socket as fast as they come (one buffer, parsed
    in place), acknowledging QoS 1 ones unless told not to. `read(n)` returns the next n as
    parse_publish dictionaries (with "props" for MQTT 5)."""

    def __init__(self, client, version=4, ack=True):
        self.sock, self.version, self.ack = client.sock, version, ack
        self.buf, self.pos = bytearray(client.buf), 0
        client.buf = b""

    def _packet(self, deadline):
        import socket
        while True:
            buf, pos = self.buf, self.pos
            if len(buf) - pos >= 2:
                n, mult, i = 0, 1, pos + 1
                while i < len(buf):
                    b = buf[i]
                    n += (b & 0x7F) * mult
                    mult *= 128
                    i += 1
                    if not b & 0x80:
                        if len(buf) >= i + n:
                            self.pos = i + n
                            return buf[pos], bytes(buf[i:i + n])
                        break
            if self.pos > 1 << 20:
                del self.buf[:self.pos]
                self.pos = 0
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(1 << 18)
            except socket.timeout:
                return None
            assert chunk, "connection closed"
            self.buf += chunk

    def read(self, count, timeout=60):
        """The next `count` PUBLISH packets (other packets skipped); fewer when `timeout` passes
        first."""
        from engine_util import parse_publish, publish_properties
        got, acks, deadline = [], [], time.monotonic() + timeout
        while len(got) < count:
            p = self._packet(deadline)
            if p is None:
                break
            header, body = p
            if header >> 4 != 3:
                continue
            m = parse_publish(header, body, self.version)
            if self.version == 5:
                m["props"] = publish_properties(header, body)
            got.append(m)
            if self.ack and m["qos"] == 1:
                acks.append(bytes([0x40, 2]) + m["pid"].to_bytes(2, "big"))
            if len(acks) >= 200 or (acks and len(self.buf) - self.pos < 2):
                self.sock.sendall(b"".join(acks))
                acks = []
        if acks:
            self.sock.sendall(b"".join(acks))
        return got


# ---- load --------------------------------------------------------------------------------

class Publisher:
    """A Paho QoS 1 publisher at full speed with up to 20 messages in flight; remembers which
    of its messages the broker acknowledged.

    Paho calls on_publish while it holds its own message lock, which publish() takes too: the
    callback therefore only records the message id, without a lock of the test's, else a
    publish and an acknowledgement crossing each other would deadlock the client."""

    def __init__(self, port, name, payload_size, incompressible=False):
        """`incompressible`: pad the payloads with random text rather than one letter (a back
        end that compresses its rows then stores each message at its full size)."""
        self.name, self.size, self.incompressible = name, payload_size, incompressible
        self.acked_mids, self.sent = [], {}
        self.c = mqtt.Client(name, clean_session=True)
        self.c.max_inflight_messages_set(20)
        self.c.on_publish = lambda c, u, mid: self.acked_mids.append(mid)
        connected = threading.Event()
        self.c.on_connect = lambda *a: connected.set()
        self.c.connect("127.0.0.1", port, keepalive=600)
        self.c.loop_start()
        assert connected.wait(20)
        self.stop = threading.Event()

    def tag(self, i):
        return "%s-%06d" % (self.name, i)

    def run(self, count):
        """Publishes up to `count` messages (fewer than Paho's 65535 message ids)."""
        for i in range(count):
            if self.stop.is_set():
                return
            tag = self.tag(i)
            pad = (base64.b64encode(os.urandom(self.size)).decode()[:self.size] if self.incompressible
                   else "x" * self.size)
            info = self.c.publish("load/" + self.name, (tag + ":" + pad)[:max(self.size, len(tag) + 1)], 1)
            if info.rc != mqtt.MQTT_ERR_SUCCESS:
                return
            self.sent[info.mid] = tag
            # Paho queues what is beyond its in-flight limit; stay close to it.
            while len(self.sent) - len(self.acked_mids) > 100 and not self.stop.is_set():
                time.sleep(0.005)

    def acked(self):
        return {self.sent[m] for m in list(self.acked_mids) if m in self.sent}

    def wait_acked(self, count, timeout):
        deadline = time.monotonic() + timeout
        while len(self.acked_mids) < count:
            assert time.monotonic() < deadline, "%s: %d of %d acknowledged" % (
                self.name, len(self.acked_mids), count)
            time.sleep(0.05)

    def close(self):
        self.stop.set()
        try:
            self.c.disconnect()
        except Exception:
            pass
        self.c.loop_stop()


def stored_tags(db, table, client_id=None):
    sql = (f"SELECT substr(m.message, 1, 16) FROM {table} m JOIN customer_x_clients c "
           "ON c.client_no = m.client_no")
    if client_id:
        sql += f" WHERE c.client_id = '{client_id}'"
    return [r[0].split(":")[0] for r in db.rows(sql)]


def wait_count(db, table, count, timeout, client_id=None):
    deadline = time.monotonic() + timeout
    while True:
        got = stored_tags(db, table, client_id)
        if len(got) >= count or time.monotonic() > deadline:
            return got
        time.sleep(0.5)


def reading_subscriber(port, client_id, topic):
    """A Paho QoS 1 subscriber of `topic` that reads all the time; returns (client, list of the
    first 16 bytes of each payload it got). Stop it with loop_stop()."""
    sub = mqtt.Client(client_id, clean_session=True)
    got, subscribed = [], threading.Event()
    sub.on_message = lambda c, u, m: got.append(m.payload[:16])
    sub.on_subscribe = lambda *a: subscribed.set()
    sub.connect("127.0.0.1", port, keepalive=600)
    sub.loop_start()
    sub.subscribe(topic, 1)
    assert subscribed.wait(20), "no SUBACK"
    return sub, got

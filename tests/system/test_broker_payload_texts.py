"""Payloads whose text reads as a bytes literal (b'abc', b'\\x41') through the installed Broker
with persistence on: a message stored for an offline subscriber and a message passed on by a
forward rule arrive with the bytes the publisher sent, and the stored row shows such a text in
its literal form; so does a payload with a NUL byte, on every back end."""

import sqlite3
import subprocess

import pytest

from broker_util import prepare, started, wait_subscribed
from persistence_util import BACKENDS, Database, Paho, _my_args, check, client_rows_sql

# (sent, stored text): texts that read as literals, one that does not, one that is not UTF-8,
# one with a NUL byte.
PAYLOADS = [
    (b"b'abc'", "b\"b'abc'\""),
    (b"b'\\x41'", "b\"b'\\\\x41'\""),
    (b"b\"it's\"", "b'b\"it\\'s\"'"),
    (b"b'abc", "b'abc"),
    (b"\xffA", "b'\\xffA'"),
    (b"a\x00b", "b'a\\x00b'"),  # UTF-8, but no stored text holds a NUL (PostgreSQL's ends at it)
]


class BytesSubscriber(Paho):
    """A Paho client that records each payload as the bytes it got."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.payloads = []
        self.c.on_message = self._record

    def _record(self, c, u, msg):
        with self._lock:
            self.payloads.append(msg.payload)
            self._lock.notify_all()


def leave_offline_session(port, db, client_id, topic):
    """A persistent QoS 1 subscriber of `topic` that has gone: what is published now is stored
    for it and sent when it comes back."""
    away = BytesSubscriber(port, client_id, clean=False).connect()
    away.subscribe(topic, 1)
    away.disconnect()
    check(db, "SELECT connect_status FROM customer_x_clients WHERE client_id = '%s'" % client_id, [(0,)])


def publish_all(port, client_id, topic):
    p = Paho(port, client_id).connect()
    for payload, _ in PAYLOADS:
        p.publish(topic, payload, 1)
    p.disconnect()


@pytest.mark.parametrize("kind", BACKENDS)
def test_offline_subscriber_gets_literal_looking_texts_as_sent(tree, start_broker, kind):
    ports = prepare(tree)
    db = Database(kind, tree)
    try:
        broker = started(start_broker, tree)
        leave_offline_session(ports.mqtt, db, "lit-away", "lit/t")
        publish_all(ports.mqtt, "lit-pub", "lit/t")
        # Stored for the offline session, each literal-looking text as the literal of its bytes
        # (the mariadb client writes a backslash doubled).
        stored = [(text.replace("\\", "\\\\") if kind == "MYSQL" else text,) for _, text in PAYLOADS]
        check(db, client_rows_sql("sent_messages", "m.message", "lit-away"), stored)
        back = BytesSubscriber(ports.mqtt, "lit-away", clean=False).connect()
        back.wait(lambda: len(back.payloads) >= len(PAYLOADS), timeout=30)
        assert back.payloads == [payload for payload, _ in PAYLOADS]
        back.disconnect()
        broker.stop()
    finally:
        db.drop()


def test_texts_beyond_latin1_are_kept_in_a_mariadb_database_made_beforehand(tree, start_broker):
    """An operator's own database whose default character set is latin1 (the server's default
    without a configuration file): the broker's tables still keep every text, so a device's
    payloads of 2-, 3- and 4-byte characters reach its offline session as sent."""
    ports = prepare(tree)
    db = Database("MYSQL", tree)
    texts = ["caf\u00e9".encode(), "\u2713 done".encode(), "\U0001d11e \U0001f600".encode()]
    made = subprocess.run(_my_args() + ["-e", "CREATE DATABASE %s CHARACTER SET latin1" % db.name],
                          capture_output=True, text=True, timeout=30)
    assert made.returncode == 0, made.stderr
    try:
        broker = started(start_broker, tree)
        leave_offline_session(ports.mqtt, db, "mb-away", "mb/t")
        p = Paho(ports.mqtt, "mb-pub").connect()
        for t in texts:
            p.publish("mb/t", t, 1)
        p.disconnect()
        check(db, "SELECT COUNT(*) FROM sent_messages", [(len(texts),)])
        back = BytesSubscriber(ports.mqtt, "mb-away", clean=False).connect()
        back.wait(lambda: len(back.payloads) >= len(texts), timeout=30)
        assert back.payloads == texts
        back.disconnect()
        broker.stop()
        assert "Incorrect string value" not in broker.stdout() + broker.log()
    finally:
        db.drop()


def test_forward_rule_passes_literal_looking_texts_on_as_sent(tree, start_broker):
    ports = prepare(tree)
    db = Database("SQLITE", tree)
    started(start_broker, tree).stop()  # the schema
    con = sqlite3.connect(db.path)
    con.execute("INSERT INTO rule_table (rcondition, action, rule_type) VALUES (?, ?, 2)",
                ('{"publisher": "lit-pub", "publishedtopic": "in/t"}',
                 '{"forwardingtopic": "out/fwd", "forwardingmsg": ""}'))
    con.commit()
    con.close()
    broker = started(start_broker, tree)
    watcher = BytesSubscriber(ports.mqtt, "lit-watch").connect()
    watcher.subscribe("out/fwd", 1)
    wait_subscribed(broker, "lit-watch")
    publish_all(ports.mqtt, "lit-pub", "in/t")
    watcher.wait(lambda: len(watcher.payloads) >= len(PAYLOADS), timeout=30)
    assert watcher.payloads == [payload for payload, _ in PAYLOADS]
    watcher.disconnect()

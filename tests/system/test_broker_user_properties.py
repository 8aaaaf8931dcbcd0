"""MQTT 5 user properties of every length a client may send survive: the log line, the live-feed
message and the stored rows show the same name/value pairs (SQLite, PostgreSQL, MariaDB), the
client row of a client that sent them on its CONNECT exists, a stored properties text handed to
the publish command goes out as the same user properties, and a user property that is not
UTF-8 costs the sender its PUBLISH (the engine refuses it) and nothing else."""

import json
import socket
import struct
import threading
import time

import pytest

from broker_util import feed_connect, feed_messages, prepare, started
from engine_util import mstr as utf8, varint
from conftest import set_conf
from persistence_util import BACKENDS, Database, client_rows_sql

# Value lengths around the points where a two-byte length gets a byte of 0x80 or more.
LENGTHS = [0, 127, 128, 255, 256, 65535]


def paho5(port, client_id, connect_pairs=()):
    import paho.mqtt.client as mqtt
    from paho.mqtt.packettypes import PacketTypes
    from paho.mqtt.properties import Properties

    c = mqtt.Client(client_id=client_id, protocol=mqtt.MQTTv5)
    got, lock, connected = [], threading.Condition(), threading.Event()

    def on_message(client, userdata, msg):
        pairs = list(getattr(msg.properties, "UserProperty", []) or [])
        with lock:
            got.append((msg.topic, pairs))
            lock.notify_all()

    c.on_message = on_message
    c.on_connect = lambda *a: connected.set()
    props = Properties(PacketTypes.CONNECT)
    if connect_pairs:
        props.UserProperty = list(connect_pairs)
    c.connect("127.0.0.1", port, keepalive=60, clean_start=True, properties=props)
    c.loop_start()
    assert connected.wait(10), "no CONNACK"

    def wait_for(count, timeout=20):
        with lock:
            assert lock.wait_for(lambda: len(got) >= count, timeout), got
            return list(got)

    c.wait_for = wait_for
    return c


def publish5(client, topic, payload, pairs, qos=1):
    from paho.mqtt.packettypes import PacketTypes
    from paho.mqtt.properties import Properties

    props = Properties(PacketTypes.PUBLISH)
    props.UserProperty = list(pairs)
    info = client.publish(topic, payload, qos, properties=props)
    info.wait_for_publish(10)
    assert info.is_published()


def as_object(pairs):
    """The properties text's form of user properties: names in first-seen order, a repeated name
    with the list of its values."""
    out = {}
    for name, value in pairs:
        if name in out:
            out[name] = (out[name] if isinstance(out[name], list) else [out[name]]) + [value]
        else:
            out[name] = value
    return out


def cases():
    for n in LENGTHS:
        yield f"up/{n}", [("len", "x" * n), ("n" * max(n, 1), str(n)), ("n" * max(n, 1), "again")]


@pytest.fixture(params=BACKENDS)
def stack(request, tree, start_broker):
    ports = prepare(tree)
    set_conf(tree, "application.conf", "UI", "WEB_AUTHENTICATION", "disabled")
    db = Database(request.param, tree)
    try:
        broker = started(start_broker, tree)
        yield db, ports, broker
        broker.stop()
    finally:
        db.drop()


def stored_properties(db, table, client_id, topic):
    sql = (client_rows_sql(table, "m.properties", client_id)
           + f" AND m.topic_id = (SELECT topic_id FROM topic_details WHERE topic_name = '{topic}')")
    return db.rows(sql)


def wait_stored(db, table, client_id, topic, timeout=20):
    import time
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        rows = stored_properties(db, table, client_id, topic)
        if rows:
            return rows
        time.sleep(0.2)
    raise AssertionError(f"no {table} row of {client_id} on {topic}")


def test_user_properties_of_every_length_are_logged_shown_and_stored(stack):
    db, ports, broker = stack
    feed = feed_connect(ports)
    connect_pairs = [("site", "s" * 200), ("ok", "1")]
    subscriber = paho5(ports.mqtt, "up_sub")
    subscriber.subscribe("up/#", 1)
    assert broker.wait_for_log("SUBSCRIBE: Clientid:up_sub subscribed", 10)
    publisher = paho5(ports.mqtt, "up_pub", connect_pairs)

    # The CONNECT's user properties: the connect record, and so the client row, is there.
    rows = db.wait_rows(client_rows_sql("customer_x_clients", "m.client_id", "up_pub"), [("up_pub",)])
    assert rows == [("up_pub",)]
    (props,), = db.rows(client_rows_sql("customer_x_clients", "m.properties", "up_pub"))
    assert json.loads(props)["user_property"] == as_object(connect_pairs)

    expected = list(cases())
    for topic, pairs in expected:
        publish5(publisher, topic, f"m {topic}", pairs)
    got = subscriber.wait_for(len(expected))
    assert [(t, p) for t, p in got] == expected  # the engine forwards them untouched

    # The log lines are written in the order of the messages: once the last one is there whole,
    # all are (a long line may be seen in parts while it is being written).
    last = f"PUBLISH: RCVD from Client:up_pub Topic:{expected[-1][0]} "
    assert broker.wait_for_log(last, 20)
    deadline = time.monotonic() + 20
    while "\n" not in (log := broker.log())[log.find(last):] and time.monotonic() < deadline:
        time.sleep(0.05)
    texts = feed_messages(feed, '"topic":"up/65535"', timeout=20)
    shown = {m["topic"]: m for m in map(json.loads, texts) if m.get("work") == "recv_pub"}
    for topic, pairs in expected:
        want = as_object(pairs)
        line = next(l for l in log.splitlines() if f"PUBLISH: RCVD from Client:up_pub Topic:{topic} " in l)
        logged = json.loads(line.split(" Properties:", 1)[1])
        assert logged["user_property"] == want, topic
        assert json.loads(shown[topic]["properties"])["user_property"] == want, topic
        for table, client in (("received_messages", "up_pub"), ("sent_messages", "up_sub")):
            (stored,), = wait_stored(db, table, client, topic)
            assert json.loads(stored)["user_property"] == want, (table, topic)
            if table == "received_messages":
                # One text everywhere: what was logged is what was stored.
                assert json.loads(stored) == logged, topic
    assert "codec can't decode" not in broker.log()
    publisher.disconnect()
    subscriber.disconnect()




def raw_connect5(port, client_id):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    body = utf8(b"MQTT") + bytes([5, 0x02]) + struct.pack(">H", 60) + varint(0) + utf8(client_id)
    s.sendall(bytes([0x10]) + varint(len(body)) + body)
    head = s.recv(2)
    assert head[0] == 0x20, head
    s.recv(head[1])
    return s


def test_stored_properties_go_out_again_through_the_publish_command(tree, start_broker):
    """The text the broker stored for a PUBLISH, handed to private_publish (as a resend does),
    reaches the client as the same user properties; so do rows stored in the earlier raw form."""
    (tree / "extensions" / "custom_store.py").write_text(
        "import lumora\n"
        "def on_message_received_hook(record):\n"
        "    if record['topic'] == 'pp/trigger':\n"
        "        lumora.private_publish('u', 'pp_sub', 'pp/out', 'again', 1, properties=record['message'])\n"
        "def on_message_sent_hook(record):\n"
        "    pass\n")
    set_conf(tree, "datastore.conf", "CUSTOM_HOOKS", "DATA_INTEGRATION", "true")
    ports = prepare(tree)
    db = Database("SQLITE", tree)
    broker = started(start_broker, tree)
    subscriber = paho5(ports.mqtt, "pp_sub")
    subscriber.subscribe("pp/#", 1)
    assert broker.wait_for_log("SUBSCRIBE: Clientid:pp_sub subscribed", 10)
    publisher = paho5(ports.mqtt, "pp_pub")
    pairs = [("a", "1"), ("len", "v" * 300), ("a", "2"), ("é", "\n")]
    publish5(publisher, "pp/orig", "first", pairs)
    (stored,), = wait_stored(db, "received_messages", "pp_pub", "pp/orig")

    publish5(publisher, "pp/trigger", stored, [])
    legacy = json.dumps({"user_property": "\x26\x00\x01k\x00\x02v1"})
    publish5(publisher, "pp/trigger", legacy, [])
    got = subscriber.wait_for(5)
    resent = [p for t, p in got if t == "pp/out"]
    # The values of a repeated name travel together, in their order.
    assert resent == [[("a", "1"), ("a", "2"), ("len", "v" * 300), ("é", "\n")], [("k", "v1")]]
    publisher.disconnect()
    subscriber.disconnect()
    broker.stop()


def test_user_property_not_utf8_is_refused_and_costs_nothing_else(tree, start_broker):
    ports = prepare(tree)
    db = Database("SQLITE", tree)
    broker = started(start_broker, tree)
    s = raw_connect5(ports.mqtt, b"bad_up")
    props = bytes([0x26]) + utf8(b"a") + utf8(b"\xff\xfe")
    body = utf8(b"bad/t") + struct.pack(">H", 1) + varint(len(props)) + props + b"payload"
    s.sendall(bytes([0x32]) + varint(len(body)) + body)
    # The engine ends the connection (DISCONNECT with Malformed Packet, or a plain close).
    data = b""
    try:
        while True:
            chunk = s.recv(100)
            if not chunk:
                break
            data += chunk
    except socket.timeout:
        raise AssertionError(f"the connection stayed open: {data!r}")
    assert not data or data[0] == 0xE0, data
    s.close()
    assert db.wait_rows(client_rows_sql("customer_x_clients", "m.client_id", "bad_up"), [("bad_up",)]) == [("bad_up",)]
    # The broker carries on for everyone.
    ok = paho5(ports.mqtt, "after_bad")
    publish5(ok, "bad/next", "fine", [("k", "v")])
    assert broker.wait_for_log("PUBLISH: RCVD from Client:after_bad Topic:bad/next", 10)
    assert "PUBLISH: RCVD from Client:bad_up" not in broker.log()
    ok.disconnect()
    broker.stop()

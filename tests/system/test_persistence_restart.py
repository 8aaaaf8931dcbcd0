"""A restart with persistence on keeps what the database holds, on SQLite, PostgreSQL and MariaDB,
after SIGINT and after kill -9, with real clients: a persistent session comes back with Session
Present 1 and its subscriptions working (MQTT 5: with its subscription options and identifier),
a new subscriber gets the retained message (with its QoS and MQTT 5 properties), and an MQTT 5
session whose expiry ran out while the broker was down is not restored and its rows are cleared."""

import os
import signal

import pytest

from broker_util import prepare, pub, started
from engine_util import RawClient, ack_packet, parse_publish, publish_packet, publish_properties, \
    subscribe_packet
from persistence_util import BACKENDS, Database, check, client_rows_sql, retained_sql

NO_LOCAL, RETAIN_AS_PUBLISHED = 0x04, 0x08
SUB_ID = 7


@pytest.fixture(params=BACKENDS)
def stack(request, tree, start_broker):
    """(database, ports, start) on the back end of the parameter; start() starts a Broker."""
    ports = prepare(tree)
    db = Database(request.param, tree)
    try:
        yield db, ports, lambda: started(start_broker, tree)
    finally:
        db.drop()


def end(broker, how):
    """Ends the broker as an operator (SIGINT) or a crash (kill -9) would."""
    if how == "kill":
        os.kill(broker.pid, signal.SIGKILL)
    else:
        broker.interrupt()
    assert broker.wait_exit(30) is not None, "the broker did not end"
    broker.stop()


def persistent(port, cid, version, expiry=3600, clean=False):
    """A raw client with a persistent session (MQTT 5: by its session expiry, also with clean
    start); returns it and its CONNACK's Session Present."""
    s = RawClient(port)
    props = b"\x11" + expiry.to_bytes(4, "big") if version == 5 else b""
    connack = s.connect(cid, clean=clean, version=version, props=props)
    assert connack[1] == 0, connack
    return s, connack[0] & 1


def next_publish(s, version):
    """The next PUBLISH (acknowledged as a client does), with its subscription identifiers."""
    header, body = s.expect(3, timeout=15)
    m = parse_publish(header, body, version)
    m["props"] = publish_properties(header, body) if version == 5 else {}
    if m["qos"] == 1:
        s.send(ack_packet(4, m["pid"]))
    return m


@pytest.mark.parametrize("how", ["sigint", "kill"])
@pytest.mark.parametrize("version", [4, 5])
def test_sessions_and_retained_messages_survive_a_restart(stack, version, how):
    db, ports, start = stack
    broker = start()
    cid, topic, kept = f"keeper{version}{how}", f"live{version}/{how}/+", f"kept{version}/{how}"
    v = ["-V", "mqttv5" if version == 5 else "mqttv311"]
    s, present = persistent(ports.mqtt, cid, version)
    assert present == 0
    options = 1 | (NO_LOCAL | RETAIN_AS_PUBLISHED if version == 5 else 0)
    props = bytes([0x0B, SUB_ID]) if version == 5 else b""
    s.send(subscribe_packet(1, [(topic, options)], version=version, props=props))
    assert s.expect(9)[1][-1] == 1
    extra = ["-D", "publish", "content-type", "text/x-kept"] if version == 5 else []
    assert pub(ports, kept, "the kept one", "-q", "1", "-r", *v, *extra).returncode == 0
    # What the restart finds: the subscription with its options, the retained message.
    check(db, client_rows_sql("active_subscriptions", "m.QoS, m.sub_options", cid),
          [(1, options & ~3)])
    check(db, retained_sql(kept), [("the kept one",)])
    s.close()
    end(broker, how)

    start()
    # Published while the restored session is offline: stored, and sent once it is back.
    assert pub(ports, topic.replace("+", "away"), "while away", "-q", "1", *v).returncode == 0
    check(db, client_rows_sql("sent_messages", "m.message, m.status", cid), [("while away", 0)])
    s, present = persistent(ports.mqtt, cid, version)
    assert present == 1, "the stored session is back"
    m = next_publish(s, version)
    assert (m["payload"], m["qos"]) == (b"while away", 1), m
    if version == 5:
        # No Local: the session's own message does not come back to it.
        s.send(publish_packet(topic.replace("+", "own"), "own", qos=1, pid=9, version=5))
        s.expect(4)
    assert pub(ports, topic.replace("+", "x"), "after", "-q", "1", "-r", *v).returncode == 0
    m = next_publish(s, version)
    assert (m["topic"], m["payload"], m["qos"]) == (topic.replace("+", "x"), b"after", 1), m
    # Retain As Published keeps the flag for MQTT 5; MQTT 3.1.1 gets a live message without it.
    assert m["retain"] == (version == 5), m
    if version == 5:
        assert m["props"].get(0x0B) == [SUB_ID], m
    s.close()

    fresh = RawClient(ports.mqtt)
    assert fresh.connect(f"fresh{version}{how}", version=version)[1] == 0
    fresh.send(subscribe_packet(1, [(kept, 2)], version=version))
    fresh.expect(9)
    r = next_publish(fresh, version)
    assert (r["topic"], r["payload"], r["qos"], r["retain"]) == (kept, b"the kept one", 1, True), r
    if version == 5:
        assert r["props"].get(0x03) == b"text/x-kept", r
    fresh.close()


def test_a_session_that_expired_while_the_broker_was_down_is_not_restored(stack):
    db, ports, start = stack
    broker = start()
    gone, stays = "expired5", "stays5"
    for cid in (gone, stays):
        # Clean start only discards an earlier session: the expiry makes this one persistent.
        s, _ = persistent(ports.mqtt, cid, 5, expiry=600, clean=cid == stays)
        s.send(subscribe_packet(1, [(f"{cid}/t", 1)], version=5))
        s.expect(9)
        s.close()
        check(db, client_rows_sql("active_subscriptions", "m.QoS", cid), [(1,)])
        check(db, f"SELECT connect_status FROM customer_x_clients WHERE client_id = '{cid}'", [(1,)])
    end(broker, "sigint")
    # Its disconnect as stored lies further back than its 600 s of expiry.
    db.execute(f"UPDATE customer_x_clients SET timestamp = timestamp - 3600000 WHERE client_id = '{gone}'")

    start()
    check(db, client_rows_sql("active_subscriptions", "m.QoS", gone), [])
    s, present = persistent(ports.mqtt, gone, 5)
    assert present == 0
    s.close()
    s, present = persistent(ports.mqtt, stays, 5)
    assert present == 1
    s.close()


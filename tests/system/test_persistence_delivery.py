"""Stored-message delivery through the installed Broker with persistence on, on SQLite, PostgreSQL
and MariaDB, with real clients: a persistent session that was offline while QoS 1 and 2 messages
were published gets them at its reconnect (not at the next 90-second pass), in order, with the
packet ids they were stored with, and each exchange stays one row; an MQTT 5 message whose expiry
interval ran out while it waited is not sent; exchanges left unfinished when the broker stopped
(a PUBLISH not acknowledged, a PUBREL not answered) are taken up after the restart."""

import time

import pytest

from broker_util import prepare, pub, started
from engine_util import (RawClient, ack_packet, parse_publish, publish_packet, publish_properties,
                         subscribe_packet)
from persistence_util import (BACKENDS, Database, Paho, PublishReader, check, client_rows_sql,
                              publish_many)

# Well under the 90 seconds between passes: a delivery seen within it came from the reconnect.
AT_ONCE = 30


@pytest.fixture(params=BACKENDS)
def stack(request, tree, start_broker):
    """(database, ports, start) on the back end of the parameter; start() starts a Broker."""
    ports = prepare(tree)
    db = Database(request.param, tree)
    brokers = []

    def start():
        brokers.append(started(start_broker, tree))
        return brokers[-1]

    try:
        yield db, ports, start
        for b in brokers:
            b.stop()
    finally:
        db.drop()


class Subscriber(Paho):
    """A Paho subscriber that also records each message's packet id, dup flag and properties."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.got = []
        self.c.on_message = self._record

    def _record(self, c, u, msg):
        with self._lock:
            props = getattr(msg, "properties", None)
            expiry = getattr(props, "MessageExpiryInterval", None) if props else None
            self.got.append({"payload": msg.payload.decode(), "qos": msg.qos, "pid": msg.mid,
                             "dup": bool(msg.dup), "expiry": expiry})
            self._lock.notify_all()


def sent_rows_sql(client_id):
    """(pkt_id, message, QoS, confirmation_type, status, send_or_recv) of a client's sent rows."""
    return client_rows_sql("sent_messages", "m.pkt_id, m.message, m.QoS, m.confirmation_type, m.status, "
                           "m.send_or_recv", client_id)


def connect_state_sql(client_id):
    return f"SELECT connect_status FROM customer_x_clients WHERE client_id = '{client_id}'"


def raw_connect(port, cid, version, receive_maximum=None):
    """A raw client with a persistent session (MQTT 5: session expiry 3600 s)."""
    s = RawClient(port)
    props = b"\x11" + (3600).to_bytes(4, "big") if version == 5 else b""
    if receive_maximum is not None:
        props += b"\x21" + receive_maximum.to_bytes(2, "big")
    connack = s.connect(cid, clean=False, version=version, props=props)
    assert connack[1] == 0, connack
    return s


def codes_count_sql(client_id):
    """(confirmation_type, status, send_or_recv, number of rows) of a client's sent rows."""
    return client_rows_sql("sent_messages", "m.confirmation_type, m.status, m.send_or_recv, COUNT(*)",
                           client_id) + " GROUP BY m.confirmation_type, m.status, m.send_or_recv"


def away_with_subscriptions(db, ports, cid, version, filters, props=()):
    """Connects a persistent raw client, subscribes (`filters`: (filter, QoS) each, one SUBSCRIBE
    per filter, with the matching item of `props` as its properties) and leaves without
    DISCONNECT once the subscriptions and then the lost connection are stored."""
    s = raw_connect(ports.mqtt, cid, version)
    for i, f in enumerate(filters):
        s.send(subscribe_packet(i + 1, [f], version=version, props=props[i] if props else b""))
        s.expect(9)
    check(db, client_rows_sql("active_subscriptions", "COUNT(*)", cid), [(len(filters),)])
    s.close()
    check(db, connect_state_sql(cid), [(1,)])


def stored_pids(db, cid, count, timeout=60):
    """Waits until `count` sent rows of the client wait as failed sends (QoS 1: 1, 0, 1); returns
    their packet ids by message."""
    check(db, codes_count_sql(cid), [(1, 0, 1, count)], timeout=timeout)
    return {r[1]: int(r[0]) for r in db.rows(sent_rows_sql(cid))}


def receive_publishes(s, count, version, timeout=AT_ONCE):
    """Reads `count` PUBLISH packets in wire order, acknowledging each as a client does."""
    got, deadline, open_qos2 = [], time.monotonic() + timeout, 0
    while (len(got) < count or open_qos2) and time.monotonic() < deadline:
        p = s.read_packet(timeout=max(0.1, deadline - time.monotonic()))
        assert p is not None, "connection closed"
        header, body = p
        if header >> 4 == 3:
            m = parse_publish(header, body, version)
            m["expiry"] = publish_properties(header, body).get(0x02) if version == 5 else None
            got.append(m)
            if m["qos"] == 1:
                s.send(ack_packet(4, m["pid"]))
            elif m["qos"] == 2:
                s.send(ack_packet(5, m["pid"]))
                open_qos2 += 1
        elif header >> 4 == 6:
            s.send(ack_packet(7, int.from_bytes(body[:2], "big")))
            open_qos2 -= 1
    return got


@pytest.mark.parametrize("version", [4, 5])
def test_offline_session_gets_its_stored_messages_at_the_reconnect(stack, version):
    db, ports, start = stack
    start()
    cid, topic = f"away{version}", f"stored{version}/t"
    s = raw_connect(ports.mqtt, cid, version)
    s.send(subscribe_packet(1, [(topic, 2)], version=version))
    s.expect(9)
    check(db, client_rows_sql("active_subscriptions", "m.QoS", cid), [(2,)])
    s.close()
    check(db, connect_state_sql(cid), [(1,)])

    v = ["-V", "mqttv5" if version == 5 else "mqttv311"]
    published = [("first", 1), ("second", 2), ("third", 1), ("fourth", 2)]
    for i, (text, qos) in enumerate(published):
        assert pub(ports, topic, text, "-q", str(qos), "-i", f"p{version}_{i}", *v).returncode == 0
    failed = [(text, qos, qos, 0, 1) for text, qos in published]
    if version == 5:
        # Waits longer than it may: not sent. The other one goes out with what is left of its 600 s.
        assert pub(ports, topic, "expires", "-q", "1", "-D", "publish", "message-expiry-interval", "1",
                   *v).returncode == 0
        expires_sent = time.monotonic()
        assert pub(ports, topic, "keeps", "-q", "1", "-D", "publish", "message-expiry-interval", "600",
                   *v).returncode == 0
        published.append(("keeps", 1))
        failed += [("expires", 1, 1, 0, 1), ("keeps", 1, 1, 0, 1)]
    # The engine could not send them: each filed as a failed send with its packet id.
    rows = db.wait_rows(sent_rows_sql(cid), [], timeout=0)
    deadline = time.monotonic() + 20
    while sorted(r[1:] for r in rows) != sorted(tuple(str(x) for x in e) for e in failed):
        assert time.monotonic() < deadline, rows
        time.sleep(0.2)
        rows = db.rows(sent_rows_sql(cid))
    stored_pids = {r[1]: int(r[0]) for r in rows}
    if version == 5:  # the one-second expiry of "expires" runs out while it waits
        time.sleep(max(0.0, expires_sent + 1.5 - time.monotonic()))

    s2 = raw_connect(ports.mqtt, cid, version)
    got = receive_publishes(s2, len(published), version)
    assert [m["payload"].decode() for m in got] == [text for text, _ in published], got
    for m in got:
        text = m["payload"].decode()
        assert (m["pid"], m["qos"]) == (stored_pids[text], dict(published)[text]), m
        assert not m["dup"], "never delivered before: a first delivery"
    if version == 5:
        keeps = got[-1]
        assert keeps["expiry"] is not None and 0 < keeps["expiry"] < 600, keeps

    # Every exchange completes in the row it was stored in; the expired one is set aside.
    done = [(stored_pids[text], text, qos, 1 if qos == 1 else 4, 2, 0) for text, qos in published]
    if version == 5:
        done.append((stored_pids["expires"], "expires", 1, 1, 9, 1))
    check(db, sent_rows_sql(cid), done, timeout=AT_ONCE)
    s2.close()


def test_clean_session_reconnect_gets_nothing_stored(stack):
    db, ports, start = stack
    start()
    cid, topic = "fresh4", "fresh4/t"
    c = Subscriber(ports.mqtt, cid, 4, clean=False).connect()
    c.subscribe(topic, 1)
    c.disconnect()
    check(db, connect_state_sql(cid), [(0,)])
    assert pub(ports, topic, "old", "-q", "1").returncode == 0
    check(db, sent_rows_sql(cid), [(1, "old", 1, 1, 0, 1)])
    c2 = Subscriber(ports.mqtt, cid, 4, clean=True).connect()
    check(db, client_rows_sql("sent_messages", "m.status", cid), [(9,)])
    # A persistent client connected meanwhile proves the delivery ran after the clean connect.
    other = Subscriber(ports.mqtt, "probe4", 4, clean=False).connect()
    other.subscribe("probe4/t", 1)
    other.disconnect()
    check(db, connect_state_sql("probe4"), [(0,)])
    assert pub(ports, "probe4/t", "probe", "-q", "1").returncode == 0
    check(db, sent_rows_sql("probe4"), [(1, "probe", 1, 1, 0, 1)])
    other2 = Subscriber(ports.mqtt, "probe4", 4, clean=False).connect()
    other2.wait(lambda: other2.got, timeout=AT_ONCE)
    assert c2.got == []
    c2.disconnect()
    other2.disconnect()


def test_exchanges_unfinished_at_a_stop_are_taken_up_after_the_restart(stack):
    db, ports, start = stack
    broker = start()
    cid, topic = "raw-unfinished", "unfinished/t"
    s = RawClient(ports.mqtt)
    assert s.connect(cid, clean=False)[1] == 0
    s.send(subscribe_packet(1, [(topic, 2)]))
    s.expect(9)
    check(db, client_rows_sql("active_subscriptions", "m.QoS", cid), [(2,)])

    assert pub(ports, topic, "unacked", "-q", "1").returncode == 0
    p1 = parse_publish(*s.expect(3))
    assert (p1["payload"], p1["qos"]) == (b"unacked", 1)  # no PUBACK
    assert pub(ports, topic, "unreleased", "-q", "2").returncode == 0
    p2 = parse_publish(*s.expect(3))
    assert p2["qos"] == 2
    s.send(ack_packet(5, p2["pid"]))
    header, body = s.expect(6)  # PUBREL; no PUBCOMP
    assert body == p2["pid"].to_bytes(2, "big")
    check(db, sent_rows_sql(cid), [(p1["pid"], "unacked", 1, 5, 1, 0), (p2["pid"], "unreleased", 2, 4, 1, 0)])
    broker.stop()
    s.close()

    start()
    s2 = RawClient(ports.mqtt)
    assert s2.connect(cid, clean=False)[1] == 0
    seen = {}
    deadline = time.monotonic() + AT_ONCE
    while len(seen) < 2 and time.monotonic() < deadline:
        p = s2.read_packet(timeout=max(0.1, deadline - time.monotonic()))
        assert p is not None, "connection closed"
        header, body = p
        if header >> 4 == 3:
            seen["publish"] = parse_publish(header, body)
        elif header >> 4 == 6:
            seen["pubrel"] = int.from_bytes(body[:2], "big")
    assert seen.get("pubrel") == p2["pid"], seen
    again = seen.get("publish")
    assert again and (again["payload"], again["pid"], again["dup"]) == (b"unacked", p1["pid"], True), seen
    s2.send(ack_packet(4, p1["pid"]))
    s2.send(ack_packet(7, p2["pid"]))
    check(db, sent_rows_sql(cid), [(p1["pid"], "unacked", 1, 1, 2, 0), (p2["pid"], "unreleased", 2, 4, 2, 0)],
          timeout=AT_ONCE)
    s2.close()


# More stored messages than there are packet ids: the stored copies share ids once the
# session's counter wraps.
PAST_THE_IDS = 70_000


def test_offline_session_gets_every_stored_message_past_the_packet_ids(stack):
    db, ports, start = stack
    start()
    cid, topic = "away-many", "many/t"
    away_with_subscriptions(db, ports, cid, 4, [(topic, 1)])
    payloads = [f"m{i:05d}" for i in range(PAST_THE_IDS)]
    publish_many(ports.mqtt, topic, payloads)
    check(db, codes_count_sql(cid), [(1, 0, 1, PAST_THE_IDS)], timeout=300)

    s = raw_connect(ports.mqtt, cid, 4)
    reader, got = PublishReader(s), []
    # First deliveries, in arrival order; a resend of one still unacknowledged (dup) may come
    # on top when a tracking pass falls into the test, and is not counted.
    while len(got) < PAST_THE_IDS:
        more = reader.read(PAST_THE_IDS - len(got), timeout=120)
        assert more, f"{len(got)} of {PAST_THE_IDS} arrived"
        got += [m["payload"].decode() for m in more if not m["dup"]]
    assert len(got) == PAST_THE_IDS and got == payloads, next(
        (i, a, b) for i, (a, b) in enumerate(zip(got, payloads)) if a != b)
    # Every exchange complete in the row it was stored in, and no other row.
    check(db, codes_count_sql(cid), [(1, 2, 0, PAST_THE_IDS)], timeout=300)
    s.close()


def test_stored_messages_keep_to_the_receive_maximum_of_the_reconnect(stack):
    db, ports, start = stack
    start()
    cid, topic = "rm-two", "rm/t"
    away_with_subscriptions(db, ports, cid, 5, [(topic, 1)])
    payloads = [f"r{i}" for i in range(10)]
    publish_many(ports.mqtt, topic, payloads)
    pids = stored_pids(db, cid, len(payloads))

    s = raw_connect(ports.mqtt, cid, 5, receive_maximum=2)
    reader, got = PublishReader(s, 5, ack=False), []
    while len(got) < len(payloads):
        window = reader.read(2, timeout=AT_ONCE)
        assert len(window) == 2, (got, window)
        if not got:  # nothing beyond the two while neither is acknowledged
            assert reader.read(1, timeout=2) == [], "a third PUBLISH before any PUBACK"
        got += window
        s.send(b"".join(ack_packet(4, m["pid"]) for m in window))
    assert [m["payload"].decode() for m in got] == payloads
    # The ones held back went out with the ids they were stored with, as first deliveries.
    assert [(m["pid"], m["dup"]) for m in got] == [(pids[p], False) for p in payloads]
    check(db, codes_count_sql(cid), [(1, 2, 0, len(payloads))], timeout=AT_ONCE)
    s.close()


def test_stored_messages_carry_the_identifiers_of_their_subscriptions(stack):
    db, ports, start = stack
    start()
    cid = "ids-away"
    away_with_subscriptions(db, ports, cid, 5, [("sid/a", 1), ("sid/#", 1)], props=[b"\x0b\x07", b"\x0b\x09"])
    for topic, text in [("sid/a", "both"), ("sid/b", "one")]:
        assert pub(ports, topic, text, "-q", "1").returncode == 0
    stored_pids(db, cid, 2)

    s = raw_connect(ports.mqtt, cid, 5)
    reader = PublishReader(s, 5)
    stored = {m["payload"].decode(): m["props"].get(0x0B) for m in reader.read(2, timeout=AT_ONCE)}
    # Like a live delivery of the same message to the same subscriptions.
    assert pub(ports, "sid/a", "live", "-q", "1").returncode == 0
    (live,) = reader.read(1, timeout=AT_ONCE)
    assert sorted(live["props"][0x0B]) == [7, 9]
    assert stored == {"both": live["props"][0x0B], "one": [9]}
    s.close()


@pytest.mark.parametrize("version", [4, 5])
def test_stored_messages_go_out_before_live_ones_after_the_reconnect(stack, version):
    db, ports, start = stack
    start()
    cid, topic = f"order{version}", f"order{version}/t"
    away_with_subscriptions(db, ports, cid, version, [(topic, 1)])
    payloads = [f"s{i:03d}" for i in range(200)]
    publish_many(ports.mqtt, topic, payloads)
    stored_pids(db, cid, len(payloads))

    live = RawClient(ports.mqtt)
    assert live.connect(f"live{version}")[1] == 0
    s = raw_connect(ports.mqtt, cid, version)
    live.send(publish_packet(topic, "live", qos=1, pid=1))
    live.expect(4)
    got = PublishReader(s, version).read(len(payloads) + 1, timeout=AT_ONCE)
    assert [m["payload"].decode() for m in got] == payloads + ["live"]
    live.close()
    s.close()

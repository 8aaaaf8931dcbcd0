"""Offline persistent sessions kept by the engine itself (relational persistence
off): kept in order within a byte bound, delivered at the reconnect before new
traffic and within the client's Receive Maximum, MQTT 5 message expiry
honoured. Also: a PUBLISH is reported as sent only once it was written to the
client's socket."""
import socket
import struct
import time

import pytest

from engine_util import EngineHost, RawClient, ack_packet, parse_publish, publish_packet, publish_properties

SESSION_EXPIRY = b"\x11" + struct.pack("!I", 300)


@pytest.fixture
def host():
    h = EngineHost(persistence=0)
    yield h
    h.close()


def subscriber(port, cid, version, props=b""):
    """A persistent session subscribed to off/# at QoS 2."""
    c = RawClient(port)
    if version == 5:
        c.connect(cid, version=5, clean=False, props=SESSION_EXPIRY + props)
    else:
        c.connect(cid, clean=False)
    c.subscribe(1, [("off/#", 2)], version=version)
    return c


def go_offline(host, c, cid):
    c.send(b"\xe0\x00")
    c.close()
    host.wait_event("ondisconnect", clientid=cid)


class Publisher:
    """A raw MQTT 5 publisher that completes every exchange before the next."""

    def __init__(self, port):
        self.c = RawClient(port)
        assert self.c.connect("offline-pub", version=5)[1] == 0
        self.pid = 0

    def publish(self, topic, payload, qos, expiry=None):
        self.pid += 1
        props = b"\x02" + struct.pack("!I", expiry) if expiry is not None else b""
        self.c.send(publish_packet(topic, payload, qos=qos, pid=self.pid if qos else 0, version=5,
                                   props=props))
        if qos == 1:
            self.c.expect(4)
        elif qos == 2:
            self.c.expect(5)
            self.c.send(ack_packet(6, self.pid))
            self.c.expect(7)


def read_publishes(c, count, version, ack=True, timeout=10):
    """Reads `count` PUBLISH packets, completing each exchange when `ack`."""
    got = []
    while len(got) < count:
        p = c.read_packet(timeout=timeout)
        assert p is not None, "closed after %d" % len(got)
        kind = p[0] >> 4
        if kind == 6:  # PUBREL of an exchange we answered with PUBREC
            c.send(ack_packet(7, struct.unpack("!H", p[1][:2])[0]))
            continue
        assert kind == 3, "packet type %d" % kind
        m = parse_publish(*p, version=version)
        m["props"] = publish_properties(*p) if version == 5 else {}
        got.append(m)
        if ack:
            answer(c, m)
    return got


def answer(c, m):
    if m["qos"] == 1:
        c.send(ack_packet(4, m["pid"]))
    elif m["qos"] == 2:
        c.send(ack_packet(5, m["pid"]))


def nothing_more(c, timeout=0.5):
    """No further PUBLISH (PUBRELs of finished exchanges are answered)."""
    try:
        while True:
            p = c.read_packet(timeout=timeout)
            if p is None:
                return True
            if p[0] >> 4 != 6:
                return False
            c.send(ack_packet(7, struct.unpack("!H", p[1][:2])[0]))
    except socket.timeout:
        return True


@pytest.mark.parametrize("version", [4, 5])
@pytest.mark.parametrize("qos", [1, 2])
def test_offline_messages_delivered_in_order_before_new_traffic(host, version, qos):
    cid = "off-%d-%d" % (version, qos)
    go_offline(host, subscriber(host.port, cid, version), cid)
    pub = Publisher(host.port)
    for i in range(10):
        pub.publish("off/%d" % i, b"kept-%d" % i, qos)
        if i == 4:
            pub.publish("off/zero", b"qos0", 0)  # QoS 0 is not kept for offline sessions
    # Nothing is reported unsent: the engine keeps them.
    assert host.events("on_send_publish", clientid=cid) == []

    c = RawClient(host.port)
    # Receive Maximum 3 (MQTT 5): at most three unacknowledged at a time.
    props = SESSION_EXPIRY + (b"\x21\x00\x03" if version == 5 else b"")
    connack = c.connect(cid, version=version, clean=False, **({"props": props} if version == 5 else {}))
    assert connack[:2] == b"\x01\x00"  # session present
    pub.publish("off/new", b"new", qos)  # new traffic after the reconnect
    if version == 5:
        first = read_publishes(c, 3, version, ack=False)
        assert nothing_more(c)  # the fourth waits for a free slot
        for m in first:
            answer(c, m)
        rest = read_publishes(c, 8, version)
        got = first + rest
    else:
        got = read_publishes(c, 11, version)
    assert [m["payload"] for m in got] == [b"kept-%d" % i for i in range(10)] + [b"new"]
    assert all(m["qos"] == qos and not m["dup"] for m in got)
    assert len({m["pid"] for m in got[:3]}) == 3
    assert nothing_more(c)
    # Every delivery is reported once, as sent.
    reports = host.wait_count("on_send_publish", 11, clientid=cid)
    assert [(e["message"], e["status"]) for e in reports] == [(m["payload"].decode(), 1) for m in got]
    c.close()


@pytest.mark.parametrize("version", [4, 5])
def test_expired_offline_messages_dropped_and_others_carry_what_is_left(host, version):
    cid = "exp-%d" % version
    go_offline(host, subscriber(host.port, cid, version), cid)
    pub = Publisher(host.port)
    pub.publish("off/a", b"short-1", 1, expiry=1)
    pub.publish("off/b", b"long", 1, expiry=300)
    pub.publish("off/c", b"short-2", 2, expiry=1)
    pub.publish("off/d", b"none", 2)
    time.sleep(2.5)  # the 1 s ones have surely expired; the 300 s one surely not
    c = RawClient(host.port)
    c.connect(cid, version=version, clean=False, **({"props": SESSION_EXPIRY} if version == 5 else {}))
    got = read_publishes(c, 2, version)
    assert [m["payload"] for m in got] == [b"long", b"none"]
    assert nothing_more(c)
    if version == 5:
        assert 0 < got[0]["props"][0x02] <= 300
        assert 0x02 not in got[1]["props"]
    c.close()


def test_offline_queue_bounded_in_bytes(host):
    cid = "bounded"
    go_offline(host, subscriber(host.port, cid, 4), cid)
    pub = Publisher(host.port)
    mib = 1024 * 1024
    for i in range(20):
        pub.publish("off/big", bytes([65 + i]) * mib, 1)
    warned = host.wait_for(lambda e: e["event"] == "log" and "offline messages of bounded" in e["msg"])
    assert "16777216" in warned["msg"]
    # The messages beyond the bound are reported as not sent.
    dropped = host.wait_count("on_send_publish", 5, clientid=cid, status=0)
    c = RawClient(host.port)
    c.connect(cid, clean=False)
    got = read_publishes(c, 15, 4, timeout=30)
    assert [m["payload"][:1] for m in got] == [bytes([65 + i]) for i in range(15)]
    assert all(len(m["payload"]) == mib for m in got)
    assert nothing_more(c)
    assert [e["message"][:1] for e in dropped] == [chr(65 + i) for i in range(15, 20)]
    assert len([e for e in host.events("log") if "offline messages of bounded" in e["msg"]]) == 1
    c.close()


def test_clean_session_and_expired_session_keep_nothing(host):
    # A clean session (3.1.1) and an MQTT 5 session without expiry end with their connection.
    for cid, version, props in (("clean", 4, None), ("noexp", 5, b"")):
        c = RawClient(host.port)
        c.connect(cid, version=version, **({"props": props} if version == 5 else {}))
        c.subscribe(1, [("off/#", 1)], version=version)
        go_offline(host, c, cid)
    Publisher(host.port).publish("off/x", b"gone", 1)
    for cid, version in (("clean", 4), ("noexp", 5)):
        c = RawClient(host.port)
        assert c.connect(cid, version=version, clean=False)[:1] == b"\x00"  # no session
        assert nothing_more(c)
        c.close()


# ---------------------------------------------------------------------------
# Reported as sent only once written

@pytest.mark.parametrize("persistence", [0, 1])
def test_publish_reported_sent_only_once_written(persistence):
    h = EngineHost(persistence=persistence)
    try:
        count, size = 400, 32 * 1024
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(10)
        s.connect(("127.0.0.1", h.port))
        stalled = RawClient(h.port, sock=s)
        stalled.connect("stall", clean=False)
        stalled.subscribe(1, [("w/#", 1)])
        pub = Publisher(h.port)
        for i in range(count):
            pub.publish("w/t", struct.pack("!I", i) * (size // 4), 0)
        # Every message read by the broker (and so handed to the stalled
        # connection) before the cut-off, however slow the machine.
        h.wait_count("on_recv_publish", count, timeout=60)
        # The client reads nothing: most of it cannot have been written.
        time.sleep(1.0)
        sent = [e for e in h.events("on_send_publish", clientid="stall") if e["status"] == 1]
        assert len(sent) < count // 2
        # Cut off without reading: whatever was not written is reported unsent, once.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
        # Each report carries its 32 KiB message (about 200 kB of JSON): slow under sanitizers.
        reports = h.wait_count("on_send_publish", count, timeout=120, clientid="stall")
        assert len(reports) == count
        status = [e["status"] for e in reports]
        assert 0 in status
        first_unsent = status.index(0)
        assert status[:first_unsent] == [1] * first_unsent and set(status[first_unsent:]) == {0}
        time.sleep(0.3)
        assert len(h.events("on_send_publish", clientid="stall")) == count
    finally:
        h.close()

"""Large payloads: every subscriber gets each one intact and in order, at QoS 0, 1 and 2, in
MQTT 3.1.1 and 5 (with a subscription identifier, so that the packets around the one payload
differ per subscriber); and a subscriber that falls behind by more than the engine's bound on
what it queues for one client (32 MiB) and then reads loses no QoS 1/2 message."""
import hashlib
import socket
import struct
import threading
import time

import paho.mqtt.client as mqtt
import pytest
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties

from engine_util import EngineHost, RawClient, ack_packet, parse_publish, publish_packet, subscribe_packet

DEADLINE = 120.0
# Small ones (copied into the packet) between large ones (written from the message).
SIZES = [100, 65536, 300 * 1024, 1024 * 1024, 5000]
COUNT = 25


def payload(seq, size):
    """`size` bytes that differ per message and per position."""
    block = hashlib.sha256(b"%d" % seq).digest()
    body = (block * (size // len(block) + 1))[:size - 4]
    return struct.pack(">I", seq) + body


@pytest.fixture(scope="module")
def host():
    h = EngineHost(quiet=1)
    yield h
    h.close()


class Subscriber:
    def __init__(self, port, name, version, qos, subscription_id=None):
        self.got = []
        self.cond = threading.Condition()
        proto = mqtt.MQTTv5 if version == 5 else mqtt.MQTTv311
        self.client = mqtt.Client(name, protocol=proto, **({} if version == 5 else {"clean_session": True}))
        self.client.on_message = self._on_message
        ready = threading.Event()
        self.client.on_connect = lambda *a: ready.set()
        self.client.connect("127.0.0.1", port, keepalive=120)
        self.client.loop_start()
        assert ready.wait(20), "no CONNACK"
        subscribed = threading.Event()
        self.client.on_subscribe = lambda *a: subscribed.set()
        props = None
        if subscription_id:
            props = Properties(PacketTypes.SUBSCRIBE)
            props.SubscriptionIdentifier = subscription_id
        if version == 5:
            self.client.subscribe("big/#", qos, properties=props)
        else:
            self.client.subscribe("big/#", qos)
        assert subscribed.wait(20), "no SUBACK"

    def _on_message(self, client, userdata, msg):
        with self.cond:
            self.got.append(msg.payload)
            self.cond.notify_all()

    def wait(self, count):
        end = time.monotonic() + DEADLINE
        with self.cond:
            while len(self.got) < count:
                left = end - time.monotonic()
                assert left > 0, "got %d of %d" % (len(self.got), count)
                self.cond.wait(left)

    def close(self):
        self.client.disconnect()
        self.client.loop_stop()


@pytest.mark.parametrize("qos", [0, 1, 2])
def test_large_payloads_reach_every_subscriber_intact(host, qos):
    subs = [Subscriber(host.port, "big-a-%d" % qos, 4, qos),
            Subscriber(host.port, "big-b-%d" % qos, 5, qos),
            Subscriber(host.port, "big-c-%d" % qos, 5, qos, subscription_id=7)]
    pub = mqtt.Client("big-pub-%d" % qos, clean_session=True)
    pub.max_inflight_messages_set(20)
    pub.connect("127.0.0.1", host.port, keepalive=120)
    pub.loop_start()
    try:
        sent = [payload(i, SIZES[i % len(SIZES)]) for i in range(COUNT)]
        infos = [pub.publish("big/%d" % (i % 3), p, qos) for i, p in enumerate(sent)]
        for info in infos:
            info.wait_for_publish(DEADLINE)
        for s in subs:
            s.wait(COUNT)
        time.sleep(0.3)  # anything beyond COUNT (a duplicate) shows
        for s in subs:
            assert len(s.got) == COUNT, "%s: %d received" % (s.client._client_id, len(s.got))
            for i, (want, got) in enumerate(zip(sent, s.got)):
                assert got == want, "%s: message %d (%d bytes) arrived as %d bytes, seq %d" % (
                    s.client._client_id, i, len(want), len(got), struct.unpack(">I", got[:4])[0])
    finally:
        pub.disconnect()
        pub.loop_stop()
        for s in subs:
            s.close()


# Far enough ahead that what is queued for the subscriber passes the bound (the kernel's
# socket buffers hold a few MB at most), not so far that the QoS 1/2 messages kept beyond it
# (16 MiB) run out.
BEHIND_COUNT = 700
BEHIND_SIZE = 64 * 1024


@pytest.mark.parametrize("qos", [1, 2])
def test_subscriber_behind_the_bound_loses_nothing(host, qos):
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.settimeout(10)
    sock.connect(("127.0.0.1", host.port))
    sub = RawClient.__new__(RawClient)
    sub.sock, sub.buf = sock, b""
    sub.connect("behind-%d" % qos, keepalive=0)
    sub.send(subscribe_packet(1, [("behind/#", qos)]))
    assert sub.expect(9)[1][2] == qos
    # The whole backlog is published (and acknowledged by the broker) while the
    # subscriber reads nothing.
    pub = RawClient(host.port, timeout=DEADLINE)
    pub.connect("behind-pub-%d" % qos)
    batch = 50
    acked = completed = 0
    for start in range(0, BEHIND_COUNT, batch):
        pub.send(b"".join(publish_packet("behind/t", payload(i, BEHIND_SIZE), qos=qos, pid=i + 1)
                          for i in range(start, start + batch)))
        while acked < start + batch:
            header, body = pub.read_packet(timeout=DEADLINE)
            if header >> 4 == 5:  # PUBREC
                pub.send(ack_packet(6, struct.unpack(">H", body[:2])[0]))
            completed += header >> 4 == 7
            acked += header >> 4 in (4, 5)
    while qos == 2 and completed < BEHIND_COUNT:
        assert pub.expect(7, timeout=DEADLINE)
        completed += 1
    # Now it reads: every message arrives once, in order, intact.
    received = []
    end = time.monotonic() + DEADLINE
    while len(received) < BEHIND_COUNT:
        assert time.monotonic() < end, "%d of %d received" % (len(received), BEHIND_COUNT)
        try:
            p = sub.read_packet(timeout=1.0)
        except socket.timeout:
            continue
        assert p is not None, "subscriber disconnected after %d" % len(received)
        kind = p[0] >> 4
        if kind == 6:  # PUBREL
            sub.send(ack_packet(7, struct.unpack(">H", p[1][:2])[0]))
            continue
        assert kind == 3, "packet type %d" % kind
        m = parse_publish(*p)
        sub.send(ack_packet(4 if qos == 1 else 5, m["pid"]))
        seq = struct.unpack(">I", m["payload"][:4])[0]
        assert m["payload"] == payload(seq, BEHIND_SIZE), "message %d damaged" % seq
        received.append(seq)
    assert received == list(range(BEHIND_COUNT))
    pub.close()
    sub.close()


def test_a_held_payload_outlives_its_message():
    """A payload hold taken in on_recv_publish keeps the bytes the callback was given, after
    the engine has delivered the message and let go of it, until the hold is given back (the
    next receipt, here); outside a receipt no hold is given. Messages of one size one after the
    other, so that a payload whose memory went back would be overwritten by the next."""
    h = EngineHost(hold=1)
    try:
        sub = RawClient(h.port, timeout=DEADLINE)
        assert sub.connect("hold-sub")[1] == 0
        sub.subscribe(1, [("held/#", 1)])
        pub = RawClient(h.port, timeout=DEADLINE)
        assert pub.connect("hold-pub")[1] == 0
        sizes = [70000, 70000, 70000, 100, 100]
        for seq, size in enumerate(sizes):
            pub.send(publish_packet("held/x", payload(seq, size), qos=1, pid=seq + 1))
            pub.expect(4)
            header, body = sub.expect(3)
            got = parse_publish(header, body)
            assert got["payload"] == payload(seq, size)
            sub.send(ack_packet(4, got["pid"]))
        received = h.wait_count("on_recv_publish", len(sizes), timeout=DEADLINE)
        sent = h.wait_count("on_send_publish", len(sizes), timeout=DEADLINE)
        assert [e["held"] for e in received] == [1] * len(sizes)
        assert "previous_intact" not in received[0]
        assert [e["previous_intact"] for e in received[1:]] == [1] * (len(sizes) - 1)
        assert [e["held"] for e in sent] == [0] * len(sizes)
        pub.close()
        sub.close()
    finally:
        h.close()

"""A subscriber that stops reading: the engine bounds what it queues for it
(32 MiB of queued messages). Beyond that its QoS 0 messages are dropped (and
counted in $SYS/broker/messages/publish/dropped) and its QoS 1/2 messages are
kept for it by the engine while it is connected, whether or not the management
server keeps messages (16 MiB more, in order), then reported not sent; other
clients are not affected."""
import os
import socket
import threading
import time

import paho.mqtt.client as mqtt
import pytest

from engine_util import (EngineHost, RawClient, ack_packet, parse_publish,
                         publish_packet, run, subscribe_packet)

BOUND = 32 * 1024 * 1024  # the engine's bound on the bytes queued for one client
COUNT = 3000              # well beyond the bound and what the kernel buffers hold
PAYLOAD = 32 * 1024       # 96 MB in all
MAX_QUEUED = BOUND // (PAYLOAD + 64)  # messages queued when the bound is reached
KEPT = 16 * 1024 * 1024 // PAYLOAD    # about what is kept beyond it at QoS 1
DROPPED_TOPIC = "$SYS/broker/messages/publish/dropped"
DEADLINE = 120.0


@pytest.fixture
def host(request):
    h = EngineHost(persistence=request.param, systopic=1, systimer=1)
    h.persistence = request.param
    yield h
    h.close()


def dropped_count(port):
    """The retained dropped count of $SYS, as a new subscriber gets it."""
    r = run(["mosquitto_sub", "-p", str(port), "-t", DROPPED_TOPIC, "-C", "1", "-W", "30"])
    assert r.returncode == 0, r.stderr
    return int(r.stdout.strip())


def stalled_client(port, clientid, qos):
    """Subscribes to slow/# and then reads nothing; a small receive window keeps
    the kernel from absorbing the backlog."""
    c = RawClient.__new__(RawClient)
    c.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    c.sock.settimeout(10)
    c.sock.connect(("127.0.0.1", port))
    c.buf = b""
    c.connect(clientid, keepalive=0)
    c.send(subscribe_packet(1, [("slow/#", qos)]))
    assert c.expect(9)[1][2] == qos
    return c


class Counter:
    """A normal Paho subscriber to slow/#: keeps the payloads it receives."""

    def __init__(self, port):
        self.got = []
        self.cond = threading.Condition()
        self.client = mqtt.Client("normal", clean_session=True)
        self.client.on_message = self._on_message
        subscribed = threading.Event()
        self.client.on_subscribe = lambda *a: subscribed.set()
        self.client.connect("127.0.0.1", port)
        self.client.loop_start()
        self.client.subscribe("slow/#", 1)
        assert subscribed.wait(10)

    def _on_message(self, client, userdata, msg):
        with self.cond:
            self.got.append(msg.payload[:8])
            self.cond.notify_all()

    def wait(self, count, timeout=DEADLINE):
        end = time.time() + timeout
        with self.cond:
            while len(self.got) < count:
                left = end - time.time()
                assert left > 0, "normal subscriber got %d of %d" % (len(self.got), count)
                self.cond.wait(left)

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


def tag(i):
    return b"%08d" % i


def publish_all(port, normal):
    """QoS 1 publisher, paced by its PUBACKs and by the normal subscriber, so
    that only the stalled client falls behind."""
    pub = RawClient(port, timeout=DEADLINE)
    pub.connect("publisher")
    batch = 100
    for start in range(0, COUNT, batch):
        pub.send(b"".join(publish_packet("slow/t", tag(i) + b"x" * (PAYLOAD - 8), qos=1, pid=i % 65535 + 1)
                          for i in range(start, start + batch)))
        for _ in range(batch):
            pub.expect(4, timeout=DEADLINE)
        normal.wait(start + batch - 2 * batch)
    pub.send(b"\xe0\x00")
    pub.close()


# (QoS, relational persistence)
@pytest.mark.parametrize("qos,host", [(0, 1), (1, 1), (1, 0)], indirect=["host"],
                         ids=["qos0", "qos1-persistence", "qos1-no-persistence"])
def test_stalled_subscriber_is_bounded(host, qos):
    stalled = stalled_client(host.port, "stalled", qos)
    normal = Counter(host.port)
    try:
        publish_all(host.port, normal)
        # The normal subscriber gets every message, in order.
        normal.wait(COUNT)
        assert normal.got == [tag(i) for i in range(COUNT)]

        # The engine stays responsive: a new client connects and publishes.
        r = run(["mosquitto_pub", "-p", str(host.port), "-t", "slow/after", "-m", "after", "-q", "1"])
        assert r.returncode == 0, r.stderr
        normal.wait(COUNT + 1)
        assert normal.got[-1] == b"after"

        # Every message to the stalled client is reported once when QoS 1:
        # sent while below the bound, not sent (status 0, with a packet id)
        # beyond it. At QoS 0 the excess is dropped without a report.
        warned = host.wait_for(lambda e: e["event"] == "log" and "is not keeping up" in e["msg"],
                               timeout=DEADLINE)
        assert "stalled" in warned["msg"]
        # Nothing is reported as sent before it was written: while the client
        # reads nothing, most of what is queued for it is not.
        written = [e for e in host.events("on_send_publish", clientid="stalled") if e["status"] == 1]
        assert len(written) < MAX_QUEUED

        # Reading again, the stalled client gets what was queued, in order; a
        # PINGRESP is queued behind it although the queue is full.
        stalled.send(b"\xc0\x00")
        received = []
        while True:
            p = stalled.read_packet(timeout=DEADLINE)
            assert p is not None, "stalled client was disconnected"
            if p[0] >> 4 == 13:
                break
            m = parse_publish(*p)
            if m["qos"]:
                stalled.send(ack_packet(4, m["pid"]))
            received.append(m["payload"][:8])
        assert MAX_QUEUED - 1 <= len(received) < COUNT
        if qos:
            # What lay beyond the bound was kept for the connected client, as far as its
            # bound on kept messages goes, and follows now that it reads again.
            queued = len(received)
            # slow/after comes behind them; it may be read before the last
            # slow/t report has arrived.
            after = []
            end = time.monotonic() + DEADLINE
            while True:
                reports = host.events("on_send_publish", clientid="stalled", topic="slow/t")
                if len(reports) == COUNT and len(received) == sum(e["status"] == 1 for e in reports):
                    break
                assert time.monotonic() < end, "kept messages not written: %d reports, %d sent, %d received" % (
                    len(reports), sum(e["status"] == 1 for e in reports), len(received))
                try:
                    p = stalled.read_packet(timeout=0.5)
                except socket.timeout:
                    continue
                assert p is not None, "stalled client was disconnected"
                m = parse_publish(*p)
                stalled.send(ack_packet(4, m["pid"]))
                if m["topic"] == "slow/t":
                    assert not after, "slow/t after slow/after"
                    received.append(m["payload"][:8])
                else:
                    after.append((m["topic"], m["payload"]))
            assert len(received) - queued > KEPT // 2
            assert len(received) < COUNT
        assert received == [tag(i) for i in range(len(received))]

        # Each written one is reported once its write has completed.
        reports = host.wait_count("on_send_publish", COUNT if qos else len(received), timeout=DEADLINE,
                                  clientid="stalled", topic="slow/t")
        sent = [e["message"][:8] for e in reports if e["status"] == 1]
        unsent = [e for e in reports if e["status"] == 0]
        assert sent == [t.decode() for t in received]
        if qos:
            assert [e["message"][:8] for e in unsent] == [tag(i).decode() for i in range(len(sent), COUNT)]
            assert all(e["packetid"] > 0 and e["qos"] == 1 for e in unsent)
            assert len({e["packetid"] for e in unsent}) == len(unsent)
        else:
            assert unsent == []
            # What it did not get was dropped, slow/after too (it came while the
            # client was still over its bound).
            deadline = time.time() + DEADLINE
            while dropped_count(host.port) != COUNT + 1 - len(received):
                assert time.time() < deadline, (dropped_count(host.port), COUNT + 1 - len(received))
                time.sleep(0.5)
        assert len([e for e in host.events("log") if "is not keeping up" in e["msg"]]) == 1

        if qos:
            # The QoS 1 message published while it was behind was kept too.
            if not after:
                p = parse_publish(*stalled.expect(3, timeout=DEADLINE))
                stalled.send(ack_packet(4, p["pid"]))
                after.append((p["topic"], p["payload"]))
            assert after == [("slow/after", b"after")]
        # Caught up, it gets new messages again.
        assert run(["mosquitto_pub", "-p", str(host.port), "-t", "slow/again", "-m", "again"]).returncode == 0
        p = parse_publish(*stalled.expect(3, timeout=DEADLINE))
        assert (p["topic"], p["payload"]) == ("slow/again", b"again")
    finally:
        normal.close()
        stalled.close()


def rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise AssertionError("no VmRSS")


# A sanitizer's allocator keeps what is freed in a quarantine of its own and never hands it to
# the C library's trim, so the memory given back is the product's only in a normal build.
@pytest.mark.skipif(bool(os.environ.get("ASAN_OPTIONS") or os.environ.get("TSAN_OPTIONS")),
                    reason="the allocator of a sanitizer build keeps freed memory itself")
def test_memory_of_stalled_subscribers_is_given_back_when_they_leave():
    # Small payloads: every queue holds copies of its own, many small blocks of
    # memory that the allocator would keep for reuse once they are freed.
    subscribers, payload, per_subscriber = 6, 512, 24 * 1024 * 1024
    host = EngineHost(quiet=1, log_level=40)
    clients = []
    try:
        time.sleep(1)  # the I/O threads' first allocations settle
        idle = rss_mb(host.proc.pid)
        clients = [stalled_client(host.port, "stalled-%d" % i, 0) for i in range(subscribers)]
        pub = RawClient(host.port, timeout=DEADLINE)
        pub.connect("filler")
        batch = b"".join(publish_packet("slow/t", b"x" * payload) for _ in range(1000))
        for _ in range(per_subscriber // payload // 1000):
            pub.send(batch)
        pub.send(b"\xe0\x00")
        pub.close()
        # The queues fill (most of what was published is held for the subscribers) ...
        deadline = time.monotonic() + DEADLINE
        while rss_mb(host.proc.pid) < idle + subscribers * per_subscriber / 2 ** 20 * 0.6:
            assert time.monotonic() < deadline, "queues never filled: %.0f MB, idle %.0f MB" % (
                rss_mb(host.proc.pid), idle)
            time.sleep(0.2)
        held = rss_mb(host.proc.pid)
        # ... and once their subscribers have left, their memory goes back to the system.
        for c in clients:
            c.close()
        deadline = time.monotonic() + DEADLINE
        while rss_mb(host.proc.pid) > idle + 50:
            assert time.monotonic() < deadline, "still %.0f MB (idle %.0f MB, queues full %.0f MB)" % (
                rss_mb(host.proc.pid), idle, held)
            time.sleep(0.5)
    finally:
        for c in clients:
            c.close()
        host.close()


def test_publishers_wait_for_a_subscriber_that_reads_slowly_without_persistence():
    """Three publishers run far ahead (96 MB) of a subscriber that reads, only
    more slowly than they publish. With relational persistence off nobody
    resends what the subscriber's bounds would refuse, so the publishers are
    held back until it catches up: it gets every QoS 1 message, in order, and
    its bounds are never reached."""
    h = EngineHost(persistence=0)
    publishers, each = 3, 1000
    reader = stalled_client(h.port, "reader", 1)
    errors = []

    def publish(k):
        try:
            pub = RawClient(h.port, timeout=DEADLINE)
            pub.connect("publisher-%d" % k)
            batch = 50
            for start in range(0, each, batch):
                pub.send(b"".join(
                    publish_packet("slow/%d" % k, b"%d-%06d" % (k, i) + b"x" * PAYLOAD, qos=1,
                                   pid=i % 65535 + 1)
                    for i in range(start, start + batch)))
                for _ in range(batch):
                    pub.expect(4, timeout=DEADLINE)
            pub.close()
        except Exception as e:  # reported by the main thread
            errors.append(e)

    threads = [threading.Thread(target=publish, args=(k,)) for k in range(publishers)]
    try:
        for t in threads:
            t.start()
        got = {k: [] for k in range(publishers)}
        end = time.monotonic() + DEADLINE
        while sum(len(v) for v in got.values()) < publishers * each:
            assert time.monotonic() < end, {k: len(v) for k, v in got.items()}
            p = reader.read_packet(timeout=DEADLINE)
            assert p is not None, "reader was disconnected"
            m = parse_publish(*p)
            reader.send(ack_packet(4, m["pid"]))
            k, i = m["payload"][:8].split(b"-")
            got[int(k)].append(int(i))
            time.sleep(0.0003)  # a reader slower than the publishers
        for t in threads:
            t.join(DEADLINE)
        assert not errors, errors
        assert got == {k: list(range(each)) for k in range(publishers)}
        assert not [e for e in h.events("on_send_publish", clientid="reader") if e["status"] == 0]
        assert not [e for e in h.events("log") if "is not keeping up" in e["msg"]]
    finally:
        reader.close()
        h.close()

"""Many publishers, each with a window of its own, to subscribers that keep reading: every
message arrives exactly once and in order per publisher, at QoS 1 and 2, in MQTT 3.1.1 and 5,
however deep the backlog that the publishers build up at a subscriber.

Each publisher is a Paho client that stays at most `window` messages ahead of the slowest
subscriber's count of its messages, with Paho's own limit of 20 messages in flight; no pacing
across publishers. The MQTT 5 subscribers announce a Receive Maximum of 20, as many clients do,
so part of their backlog waits in the engine for a free slot instead of on the socket."""
import struct
import threading
import time

import paho.mqtt.client as mqtt
import pytest
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties

from engine_util import EngineHost

DEADLINE = 240.0  # for a whole case
STALL = 30.0      # no delivery at all for this long: what is missing is lost

# name: publishers, subscribers, window, messages per publisher
SHAPES = {
    "32x1-window100": (32, 1, 100, 150),
    "4x4-window1000": (4, 4, 1000, 1500),
}


@pytest.fixture(scope="module")
def host():
    h = EngineHost(quiet=1)
    yield h
    h.close()


def paho_client(clientid, version):
    proto = mqtt.MQTTv5 if version == 5 else mqtt.MQTTv311
    kw = {} if version == 5 else {"clean_session": True}
    c = mqtt.Client(clientid, protocol=proto, **kw)
    c.max_inflight_messages_set(20)
    c.max_queued_messages_set(0)
    return c


def connect(c, port, version, receive_maximum=None):
    done = threading.Event()
    c.on_connect = lambda *a: done.set()
    props = None
    if version == 5 and receive_maximum:
        props = Properties(PacketTypes.CONNECT)
        props.ReceiveMaximum = receive_maximum
    if version == 5:
        c.connect("127.0.0.1", port, keepalive=120, clean_start=True, properties=props)
    else:
        c.connect("127.0.0.1", port, keepalive=120)
    c.loop_start()
    assert done.wait(20), "no CONNACK"


class Subscriber:
    """Keeps, per publisher, the sequence numbers in the order they arrived."""

    def __init__(self, index, name, port, version, qos, publishers, tally):
        self.index = index
        self.seen = [[] for _ in range(publishers)]
        self.tally = tally
        self.client = paho_client(name, version)
        self.client.on_message = self._on_message
        subscribed = threading.Event()
        self.client.on_subscribe = lambda *a: subscribed.set()
        connect(self.client, port, version, receive_maximum=20)
        self.client.subscribe("flow/#", qos)
        assert subscribed.wait(20), "no SUBACK"

    def _on_message(self, client, userdata, msg):
        pub, seq = struct.unpack(">II", msg.payload[:8])
        self.seen[pub].append(seq)
        self.tally.received(self.index, pub)

    def close(self):
        self.client.disconnect()
        self.client.loop_stop()


class Tally:
    """How many messages of each publisher every subscriber has received; publishers wait on
    it for their window."""

    def __init__(self, publishers, subscribers):
        self.cond = threading.Condition()
        self.counts = [[0] * publishers for _ in range(subscribers)]
        self.last_delivery = time.monotonic()

    def received(self, sub, pub):
        with self.cond:
            self.counts[sub][pub] += 1
            self.last_delivery = time.monotonic()
            self.cond.notify_all()

    def stalled(self, deadline):
        now = time.monotonic()
        return now > deadline or now - self.last_delivery > STALL

    def slowest(self, pub):
        return min(c[pub] for c in self.counts)

    def wait_window(self, pub, sent, window, deadline):
        """Blocks while publisher `pub`, having sent `sent`, is `window` ahead of the slowest
        subscriber."""
        with self.cond:
            while sent - self.slowest(pub) >= window:
                assert not self.stalled(deadline), "publisher %d stuck: %d sent, slowest subscriber has %d" % (
                    pub, sent, self.slowest(pub))
                self.cond.wait(1.0)

    def wait_total(self, total, deadline):
        with self.cond:
            while sum(map(sum, self.counts)) < total:
                if self.stalled(deadline):
                    return False
                self.cond.wait(1.0)
            return True


def publisher(index, port, version, qos, count, window, tally, deadline, failures):
    c = paho_client("pub%02d-%d" % (index, version), version)
    try:
        connect(c, port, version)
        pad = b"." * 56
        infos = []
        for seq in range(count):
            tally.wait_window(index, seq, window, deadline)
            info = c.publish("flow/%d" % index, struct.pack(">II", index, seq) + pad, qos)
            assert info.rc == mqtt.MQTT_ERR_SUCCESS, info.rc
            infos.append(info)
        # Every message of this publisher acknowledged by the broker.
        for info in infos:
            while not info.is_published():
                assert time.monotonic() < deadline, "publisher %d: message %d unacknowledged" % (index, info.mid)
                time.sleep(0.05)
    except BaseException as e:  # reported by the test thread
        failures.append("publisher %d: %r" % (index, e))
    finally:
        c.disconnect()
        c.loop_stop()


@pytest.mark.parametrize("version", [4, 5])
@pytest.mark.parametrize("qos", [1, 2])
@pytest.mark.parametrize("shape", list(SHAPES))
def test_reading_subscribers_lose_nothing(host, shape, qos, version):
    publishers, subscribers, window, count = SHAPES[shape]
    deadline = time.monotonic() + DEADLINE
    tally = Tally(publishers, subscribers)
    subs = [Subscriber(i, "sub%d-%s-%d-%d" % (i, shape, qos, version), host.port, version, qos,
                       publishers, tally) for i in range(subscribers)]
    failures = []
    threads = [threading.Thread(target=publisher,
                                args=(i, host.port, version, qos, count, window, tally, deadline, failures))
               for i in range(publishers)]
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join(max(1.0, deadline - time.monotonic()))
        assert not failures, failures
        total = publishers * subscribers * count
        tally.wait_total(total, deadline)
        # A moment for anything beyond the total (duplicates) to show.
        time.sleep(0.5)
        for s in subs:
            for pub in range(publishers):
                got = s.seen[pub]
                missing = count - len(set(got))
                duplicated = len(got) - len(set(got))
                assert (missing, duplicated) == (0, 0), \
                    "%s: publisher %d: %d lost, %d duplicated" % (s.client._client_id, pub, missing, duplicated)
                assert got == list(range(count)), "publisher %d out of order" % pub
    finally:
        for s in subs:
            s.close()

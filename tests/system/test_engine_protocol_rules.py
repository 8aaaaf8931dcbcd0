"""The engine's protocol rules seen from raw clients and real ones: a DISCONNECT with its
reason reaches the client even when the client still sends, SERVER_KEEP_ALIVE as a
maximum, outgoing topic aliases, wills held to the access rules, `$` topics kept for the
broker, and WebSocket text frames refused."""
import base64
import os
import socket
import ssl
import struct
import threading
import time

import pytest

from engine_util import (EngineHost, RawClient, ack_packet, connect_packet, make_test_pki,
                         parse_props, parse_publish, publish_packet, publish_fields, read_varint,
                         subscribe_packet)


@pytest.fixture
def hosts():
    made = []

    def make(**options):
        h = EngineHost(**options)
        made.append(h)
        return h

    yield make
    for h in made:
        h.close()


def mqtt_packets(data):
    """The (header, body) packets in a byte string."""
    out, pos = [], 0
    while pos < len(data):
        n, start = read_varint(data, pos + 1)
        out.append((data[pos], data[start:start + n]))
        pos = start + n
    return out


def connack_props(body):
    n, pos = read_varint(body, 2)
    return parse_props(body[pos:pos + n])


def publish_topic_and_props(body, qos):
    """An MQTT 5 PUBLISH body -> (topic bytes, {property id: value})."""
    topic, block = publish_fields(body, qos)
    return topic, parse_props(block)


def v5(port, cid, props=b"", **options):
    c = RawClient(port)
    body = c.connect(cid, version=5, props=props, **options)
    assert body[1] == 0, body
    return c


def packets_until_closed(c, timeout=10.0):
    """Every packet the broker sends until it closes; a reset fails the test (the kernel
    threw away what the broker had sent last)."""
    got = []
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        assert left > 0, "the broker did not close: %s" % got
        try:
            p = c.read_packet(timeout=left)
        except ConnectionResetError:
            pytest.fail("connection reset, read so far: %s" % [hex(h) for h, _ in got])
        if p is None:
            return got
        got.append(p)


def flood(c, data):
    """Sends `data` from a thread, so that the broker has unread input when it closes;
    a send that fails once the broker has closed is what the test is about, not an error."""
    def send():
        try:
            c.sock.sendall(data)
        except OSError:
            pass

    t = threading.Thread(target=send, daemon=True)
    t.start()
    return t


# Publishes the broker would have to read after the one that ends the connection.
TRAILING = b"".join(publish_packet("flood/%d" % i, b"z" * 1000, qos=2, pid=1000 + i, version=5)
                    for i in range(300))


def breach_receive_maximum(h, c):
    flood(c, b"".join(publish_packet("rm/%d" % i, b"x", qos=2, pid=i + 1, version=5)
                      for i in range(3)) + TRAILING)


def send_too_large(h, c):
    flood(c, publish_packet("big", b"y" * 300, version=5) + TRAILING)


def take_over(h, c):
    flood(c, TRAILING)
    v5(h.port, "victim")


def console_disconnect(h, c):
    flood(c, TRAILING)
    assert h.command("disconnect", "victim", 0x9C)["value"] == 1


def stay_silent(h, c):
    pass


class SmallWindowClient(RawClient):
    """A raw client with a small receive buffer: what the broker sends it waits in the
    broker's kernel until the client reads."""

    def __init__(self, port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.settimeout(5)
        self.sock.connect(("127.0.0.1", port))
        self.buf = b""


BACKLOG = 16


def backlogged(h, cid, keepalive):
    """An MQTT 5 client that the broker has BACKLOG large messages queued for, unread."""
    c = SmallWindowClient(h.port)
    assert c.connect(cid, version=5, keepalive=keepalive)[1] == 0
    c.send(subscribe_packet(1, [("big/#", 0)], version=5))
    c.expect(9)
    for i in range(BACKLOG):
        h.command("distributed_publish", "feeder", "big/%d" % i, "b" * 16000, 0, 0)
    h.wait_count("on_send_publish", BACKLOG, clientid=cid)
    return c


@pytest.mark.parametrize("options,keepalive,provoke,reason", [
    ({"receive_max": 2}, 60, breach_receive_maximum, 0x93),
    ({"max_packet": 200}, 60, send_too_large, 0x95),
    ({}, 60, take_over, 0x8E),
    ({}, 60, console_disconnect, 0x9C),
    # keep-alive 0 lowered to the server's maximum of 1 s: found dead after 1.5 s
    ({"server_keep_alive": 1}, 0, stay_silent, 0x8D),
], ids=["receive-maximum", "packet-too-large", "takeover", "use-another-server", "keep-alive"])
def test_disconnect_reason_reaches_a_client_that_still_sends(hosts, options, keepalive, provoke,
                                                             reason):
    h = hosts(**options)
    c = backlogged(h, "victim", keepalive)
    provoke(h, c)
    got = packets_until_closed(c)
    assert len([1 for header, _ in got if header == 0x30]) == BACKLOG
    disconnects = [body for header, body in got if header == 0xE0]
    assert disconnects and disconnects[0][:1] == bytes([reason]), [hex(x) for x, _ in got]
    assert got[-1][0] == 0xE0  # nothing after the DISCONNECT


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return make_test_pki(tmp_path_factory.mktemp("pki"))


BREACH = b"".join(publish_packet("rm/%d" % i, b"x", qos=2, pid=i + 1, version=5)
                  for i in range(3)) + TRAILING


def test_disconnect_reason_reaches_a_client_over_tls(hosts, pki):
    h = hosts(receive_max=2, cert=pki / "server.crt", key=pki / "server.key", ca=pki / "ca.crt")
    c = RawClient(h.port)
    c.sock = ssl.create_default_context(cafile=str(pki / "ca.crt")).wrap_socket(
        c.sock, server_hostname="localhost")
    assert c.connect("tls", version=5)[1] == 0
    c.send(BREACH)  # one thread only: an SSL socket is not for two at once
    got = packets_until_closed(c)
    assert [h for h, _ in got] == [0x50, 0x50, 0xE0] and got[-1][1][:1] == b"\x93"


def test_disconnect_reason_reaches_a_client_over_websocket(hosts):
    h = hosts(receive_max=2, ws=0)
    ws = WsClient(h.ws_port)
    ws.send_frame(connect_packet("ws", version=5))
    for i in range(0, len(BREACH), 60000):
        ws.send_frame(BREACH[i:i + 60000])
    frames = ws.frames_until_closed(reset_fails=True)
    assert all(op == 2 for op, _ in frames)
    got = mqtt_packets(b"".join(f for _, f in frames))
    assert [h for h, _ in got] == [0x20, 0x50, 0x50, 0xE0] and got[-1][1][:1] == b"\x93"


def test_refusing_connack_reaches_a_client_that_still_sends(hosts):
    h = hosts(auth=1)
    c = RawClient(h.port)
    flood(c, connect_packet("nobody", version=5, username="u") + TRAILING)
    got = packets_until_closed(c)
    assert [(header, body[1]) for header, body in got] == [(0x20, 0x86)]


@pytest.mark.parametrize("server,version,asked,kept,announced", [
    (60, 5, 5, 5, None),     # a shorter keep-alive stands, nothing announced
    (60, 5, 120, 60, 60),    # a longer one is lowered and announced
    (60, 5, 0, 60, 60),      # "no keep-alive" is lowered too
    (60, 5, 60, 60, None),
    (0, 5, 120, 120, None),  # 0: no maximum
    (60, 4, 120, 120, None),  # MQTT 3.1.1 cannot be told: the client's own stands
])
def test_server_keep_alive_is_a_maximum(hosts, server, version, asked, kept, announced):
    h = hosts(server_keep_alive=server)
    c = RawClient(h.port)
    body = c.connect("ka", version=version, keepalive=asked)
    assert body[1] == 0
    if version == 5:
        assert connack_props(body).get(0x13) == announced
    assert h.wait_event("onconnect", clientid="ka")["keep_alive"] == kept


def subscriber(port, cid, alias_max, topic_filter="al/#"):
    props = struct.pack("!BH", 0x22, alias_max) if alias_max else b""
    c = v5(port, cid, props=props)
    c.send(subscribe_packet(1, [(topic_filter, 1)], version=5))
    c.expect(9)
    return c


def test_outgoing_topic_aliases_on_the_wire(hosts):
    h = hosts()
    long_a = "al/" + "a" * 60
    long_b = "al/" + "b" * 60
    long_c = "al/" + "c" * 60
    two = subscriber(h.port, "two", 2)
    none = subscriber(h.port, "none", 0)
    pub = v5(h.port, "pub")
    order = [long_a, long_b, long_c, long_a, long_c, long_b, "al/x"]
    for i, topic in enumerate(order):
        pub.send(publish_packet(topic, str(i), qos=1, pid=i + 1, version=5))
        pub.expect(4)
    # Two aliases, first come first served; the third long topic and the short one go in full.
    expected = [(long_a, 1), (long_b, 2), (long_c, None), ("", 1), (long_c, None), ("", 2),
                ("al/x", None)]
    seen, sizes = [], []
    for _ in order:
        header, body = two.expect(3)
        topic, props = publish_topic_and_props(body, 1)
        seen.append((topic.decode(), props.get(0x23)))
        sizes.append(len(body))
        two.send(ack_packet(4, struct.unpack("!H", body[2 + len(topic):4 + len(topic)])[0]))
    assert seen == expected
    assert sizes[3] == sizes[0] - len(long_a)  # the repeated topic costs the alias alone
    # A client that announced no Topic Alias Maximum gets every topic in full.
    for topic in order:
        header, body = none.expect(3)
        t, props = publish_topic_and_props(body, 1)
        assert (t.decode(), 0x23 in props) == (topic, False)
    # The callback reports the full topic of an aliased delivery.
    sent = [e for e in h.wait_count("on_send_publish", len(order), clientid="two")]
    assert [e["topic"] for e in sent] == order


def drop(c):
    """Ends the connection without DISCONNECT, so the will falls due."""
    c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    c.close()


@pytest.mark.parametrize("version", [4, 5])
def test_will_obeys_the_publish_rule(hosts, version):
    h = hosts(acl=1)
    for cid in ("alice", "watch", "late"):
        assert h.command("update_acl", 1, 1, cid, 1, "alice/out", 1, "#")["value"] == 1
    watch = RawClient(h.port)
    watch.connect("watch")
    watch.send(subscribe_packet(1, [("#", 0)]))
    watch.expect(9)
    # topic of the retained will, whether alice may publish there
    cases = [("secret/x", False), ("alice/out", True)]
    for n, (topic, allowed) in enumerate(cases, 1):
        c = RawClient(h.port)
        assert c.connect("alice", version=version, will=(topic, b"gone", 1, True))[1] == 0
        drop(c)
        h.wait_count("ondisconnect", n, clientid="alice")
        if allowed:
            assert parse_publish(*watch.expect(3))["topic"] == topic  # the only one it gets
    errors = h.wait_count("demo_error", 1, clientid="alice", strerr="QVERRZT_NO_PUBLISH_RIGHT")
    assert len(errors) == 1 and "secret/x" in errors[0]["details"]
    # Not retained either: a new subscriber gets the allowed will only.
    late = RawClient(h.port)
    late.connect("late")
    late.send(subscribe_packet(1, [("secret/#", 0), ("alice/#", 0)]))
    late.expect(9)
    assert parse_publish(*late.expect(3))["topic"] == "alice/out"
    with pytest.raises(socket.timeout):
        late.read_packet(timeout=0.5)
    with pytest.raises(socket.timeout):
        watch.read_packet(timeout=0.1)


DOLLAR_CASES = [
    # version, qos, the broker's answer (header, reason code), None: no answer
    (5, 1, (0x40, 0x90)),
    (5, 2, (0x50, 0x90)),
    (5, 0, None),
    (4, 1, (0x40, None)),
    (4, 2, (0x50, None)),
    (4, 0, None),
]


@pytest.mark.parametrize("version,qos,answer", DOLLAR_CASES)
def test_client_publish_to_dollar_topics_refused(hosts, version, qos, answer):
    h = hosts(systopic=1, systimer=3600)
    real = RawClient(h.port)
    real.connect("first")
    real.send(subscribe_packet(1, [("$SYS/broker/version", 0)]))
    real.expect(9)
    version_text = parse_publish(*real.expect(3))["payload"]
    c = RawClient(h.port)
    assert c.connect("faker", version=version)[1] == 0
    for i, topic in enumerate(["$SYS/broker/version", "$own/x"]):
        c.send(publish_packet(topic, b"fake", qos=qos, pid=i + 1, retain=True, version=version))
        if answer:
            header, body = c.expect(answer[0] >> 4)
            assert struct.unpack("!H", body[:2])[0] == i + 1
            assert (body[2] if len(body) > 2 else None) == answer[1]
            if qos == 2 and answer[1] is None:  # MQTT 3.1.1: the exchange completes
                c.send(ack_packet(6, i + 1))
                c.expect(7)
    c.send(b"\xc0\x00")  # PINGREQ: both publishes were handled
    c.expect(13)
    later = RawClient(h.port)
    later.connect("later")
    later.send(subscribe_packet(1, [("$SYS/broker/version", 0), ("$own/#", 0)]))
    later.expect(9)
    got = parse_publish(*later.expect(3))
    assert (got["topic"], got["payload"]) == ("$SYS/broker/version", version_text)
    with pytest.raises(socket.timeout):
        later.read_packet(timeout=0.5)
    assert h.events("on_recv_publish", clientid="faker") == []
    errors = h.wait_count("demo_error", 2, clientid="faker", strerr="QVERRZT_NO_PUBLISH_RIGHT")
    assert len(errors) == 2


def test_will_on_dollar_topic_dropped(hosts):
    h = hosts()
    watch = RawClient(h.port)
    watch.connect("watch")
    watch.send(subscribe_packet(1, [("$own/#", 0)]))
    watch.expect(9)
    c = RawClient(h.port)
    assert c.connect("faker", version=5, will=("$own/will", b"gone", 0, True))[1] == 0
    drop(c)
    h.wait_event("demo_error", clientid="faker", strerr="QVERRZT_NO_PUBLISH_RIGHT")
    with pytest.raises(socket.timeout):
        watch.read_packet(timeout=0.5)


# ---------------------------------------------------------------------------
# WebSocket frames

class WsClient:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        key = base64.b64encode(os.urandom(16))
        self.sock.sendall(b"GET /mqtt HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
                          b"Connection: Upgrade\r\nSec-WebSocket-Key: " + key +
                          b"\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: mqtt\r\n\r\n")
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(4096)
            assert chunk, "handshake not answered"
            self.buf += chunk
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        assert head.startswith(b"HTTP/1.1 101"), head

    def send_frame(self, data, text=False):
        mask = os.urandom(4)
        opcode = 0x81 if text else 0x82
        n = len(data)
        head = bytes([opcode]) + (bytes([0x80 | n]) if n < 126 else bytes([0xFE]) + struct.pack("!H", n))
        assert n < 65536
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def frames_until_closed(self, reset_fails=False):
        """(opcode, payload) of every frame until the broker closes; a reset counts as
        closed unless `reset_fails`."""
        frames = []
        while True:
            while True:
                if len(self.buf) >= 2:
                    n, pos = self.buf[1] & 0x7F, 2
                    if n == 126 and len(self.buf) >= 4:
                        n, pos = struct.unpack("!H", self.buf[2:4])[0], 4
                    if n < 126 or pos == 4:
                        if len(self.buf) >= pos + n:
                            frames.append((self.buf[0] & 0x0F, self.buf[pos:pos + n]))
                            self.buf = self.buf[pos + n:]
                            continue
                break
            try:
                chunk = self.sock.recv(65536)
            except ConnectionResetError:
                if reset_fails:
                    pytest.fail("connection reset, read so far: %s" % frames)
                chunk = b""
            if not chunk:
                return frames
            self.buf += chunk


@pytest.mark.parametrize("version,connect_first", [(4, False), (4, True), (5, True)])
def test_websocket_text_frames_refused(hosts, version, connect_first):
    h = hosts(ws=0)
    ws = WsClient(h.ws_port)
    if connect_first:
        ws.send_frame(connect_packet("wstext", version=version))
    # Both packets are valid UTF-8, so the text frame is refused for being one.
    in_text = publish_packet("a", b"x", version=version) if connect_first else \
        connect_packet("wstext", version=version)
    ws.send_frame(in_text, text=True)
    frames = ws.frames_until_closed()
    assert all(op == 2 for op, _ in frames)  # MQTT goes in binary frames
    got = mqtt_packets(b"".join(f for _, f in frames))
    mqtt = [h for h, _ in got]
    if not connect_first:
        assert mqtt == []  # no CONNACK to a CONNECT in a text frame
    elif version == 4:
        assert mqtt == [0x20]  # CONNACK, then closed
    else:
        assert mqtt == [0x20, 0xE0] and got[1][1][:1] == b"\x82"  # DISCONNECT Protocol Error
    assert h.events("on_recv_publish") == []

"""MQTT 5 details of the engine: no-local, retain-as-published, retain
handling, subscription identifiers, topic aliases, message and session expiry,
will delay, receive maximum and the server limits."""
import socket
import time

import paho.mqtt.client as mqtt
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties
from paho.mqtt.subscribeoptions import SubscribeOptions
import pytest

from engine_util import (EngineHost, RawClient, ack_packet, connect_packet, parse_publish,
                         publish_packet, subscribe_packet)


@pytest.fixture
def host():
    h = EngineHost()
    yield h
    h.close()


def v5(port, cid, props=b"", clean=True, will=None, keepalive=60):
    c = RawClient(port)
    body = c.connect(cid, version=5, props=props, clean=clean, will=will, keepalive=keepalive)
    assert body[1] == 0, body
    return c, body


def no_packet(c, wait=0.5):
    try:
        return c.read_packet(timeout=wait) is None
    except socket.timeout:
        return True


def sub_opts(qos=0, nl=False, rap=False, rh=0):
    return qos | (4 if nl else 0) | (8 if rap else 0) | (rh << 4)


def test_no_local_and_retain_as_published(host):
    a, _ = v5(host.port, "a")
    b, _ = v5(host.port, "b")
    a.send(subscribe_packet(1, [("nl/#", sub_opts(nl=True))], version=5))
    a.expect(9)
    b.send(subscribe_packet(1, [("nl/#", sub_opts(rap=True))], version=5))
    b.expect(9)
    a.send(publish_packet("nl/1", b"mine", retain=True, version=5))
    got = parse_publish(*b.expect(3), version=5)
    assert got["payload"] == b"mine" and got["retain"] is True  # retain as published
    assert no_packet(a)  # no-local
    c, _ = v5(host.port, "c")
    c.send(subscribe_packet(1, [("nl/#", sub_opts())], version=5))
    c.expect(9)
    assert parse_publish(*c.expect(3), version=5)["retain"] is True  # retained on subscribe
    a.send(publish_packet("nl/2", b"live", retain=True, version=5))
    assert parse_publish(*c.expect(3), version=5)["retain"] is False  # live, rap off


def test_retain_handling(host):
    p, _ = v5(host.port, "p")
    p.send(publish_packet("rh/x", b"kept", qos=1, pid=1, retain=True, version=5))
    p.expect(4)  # stored once acknowledged
    s, _ = v5(host.port, "s")
    s.send(subscribe_packet(1, [("rh/#", sub_opts(rh=2))], version=5))
    s.expect(9)
    assert no_packet(s)
    s.send(subscribe_packet(2, [("rh/+", sub_opts(rh=1))], version=5))
    s.expect(9)
    assert parse_publish(*s.expect(3), version=5)["payload"] == b"kept"
    s.send(subscribe_packet(3, [("rh/+", sub_opts(rh=1))], version=5))
    s.expect(9)
    assert no_packet(s)  # existing subscription: not again


def test_subscription_identifier_reaches_client_and_callback():
    h = EngineHost()
    try:
        got = []
        c = mqtt.Client("sid", protocol=mqtt.MQTTv5)
        c.on_message = lambda cl, u, m: got.append(m)
        c.connect("127.0.0.1", h.port)
        c.loop_start()
        props = Properties(PacketTypes.SUBSCRIBE)
        props.SubscriptionIdentifier = 7
        c.subscribe("sid/#", options=SubscribeOptions(qos=1), properties=props)
        h.wait_event("onsubscribe", clientid="sid")
        h.command("distributed_publish", "other", "sid/a", "v", 1, 0)
        deadline = time.time() + 5
        while not got and time.time() < deadline:
            time.sleep(0.02)
        c.disconnect()
        c.loop_stop()
        assert got and got[0].properties.SubscriptionIdentifier == [7]
        ev = h.wait_event("on_send_publish", clientid="sid")
        assert ev["properties"]["subscription_identifier"] == 7
        sub = h.events("onsubscribe", clientid="sid")[0]
        assert sub["properties"]["subscription_identifier"] == 7 and sub["sqos"] == 1
    finally:
        h.close()


def test_topic_alias_in_and_invalid_alias(host):
    s, _ = v5(host.port, "asub")
    s.send(subscribe_packet(1, [("al/#", 0)], version=5))
    s.expect(9)
    p, connack = v5(host.port, "apub")
    assert b"\x22\x00\x0a" in connack  # topic alias maximum 10
    p.send(publish_packet("al/x", b"1", version=5, props=b"\x23\x00\x01"))
    p.send(publish_packet("", b"2", version=5, props=b"\x23\x00\x01"))
    assert [parse_publish(*s.expect(3), version=5)["topic"] for _ in range(2)] == ["al/x", "al/x"]
    recv = host.wait_count("on_recv_publish", 2, clientid="apub")
    assert [r["topic"] for r in recv] == ["al/x", "al/x"]
    assert recv[1]["properties"]["topic_alias"] == 1
    p.send(publish_packet("al/y", b"3", version=5, props=b"\x23\x00\x0b"))  # above the maximum
    h, body = p.expect(14)
    assert body[:1] == b"\x94"
    q, _ = v5(host.port, "apub2")
    q.send(publish_packet("", b"4", version=5, props=b"\x23\x00\x02"))  # unknown alias
    assert q.expect(14)[1][:1] == b"\x82"


def test_message_expiry_of_retained(host):
    p, _ = v5(host.port, "exp")
    p.send(publish_packet("ex/1", b"short", retain=True, version=5, props=b"\x02\x00\x00\x00\x01"))
    p.send(publish_packet("ex/2", b"long", retain=True, version=5, props=b"\x02\x00\x00\x00\x3c"))
    time.sleep(2.2)
    s, _ = v5(host.port, "exps")
    s.send(subscribe_packet(1, [("ex/#", 0)], version=5))
    s.expect(9)
    got = parse_publish(*s.expect(3), version=5)
    assert got["payload"] == b"long"
    assert no_packet(s)


def test_session_expiry_ends_offline_session(host):
    c, _ = v5(host.port, "short", props=b"\x11\x00\x00\x00\x01", clean=False)
    c.send(subscribe_packet(1, [("se/#", 1)], version=5))
    c.expect(9)
    c.send(b"\xe0\x00")
    host.wait_event("ondisconnect", clientid="short")
    host.command("distributed_publish", "pub", "se/1", "a", 1, 0)
    assert host.wait_event("on_send_publish", clientid="short")["status"] == 0
    time.sleep(3)  # the session expires after 1 s; leave a loaded machine time to act
    host.command("distributed_publish", "pub", "se/2", "b", 1, 0)
    time.sleep(0.3)
    assert len(host.events("on_send_publish", clientid="short")) == 1
    c, connack = v5(host.port, "short", clean=False)
    assert connack[0] == 0  # no session present


def test_will_delay_cancelled_by_reconnect(host):
    w, _ = v5(host.port, "watch")
    w.send(subscribe_packet(1, [("wd/#", 0)], version=5))
    w.expect(9)
    will_props = b"\x18\x00\x00\x00\x02"
    c = RawClient(host.port)
    body = connect_packet("delayed", version=5, clean=False, props=b"\x11\x00\x00\x00\x0a",
                          will=("wd/x", b"bye", 0, False))
    # Put the will delay into the will properties (the helper writes none).
    body = body.replace(b"\x00\x00\x04wd/x", b"\x05" + will_props + b"\x00\x04wd/x")
    body = body[:1] + bytes([body[1] + 5]) + body[2:]
    c.send(body)
    c.expect(2)
    ev = host.wait_event("onconnect_will", clientid="delayed")
    assert ev["will_properties"]["will_delay_interval"] == 2
    c.close()
    host.wait_event("ondisconnect", clientid="delayed")
    c2 = RawClient(host.port)
    c2.send(body)
    assert c2.expect(2)[1][0] == 1  # session present
    assert no_packet(w, 2.5)  # the resumed session voided the will
    c2.close()
    started = time.time()
    assert parse_publish(*w.expect(3, timeout=5), version=5)["payload"] == b"bye"
    assert time.time() - started > 1.5  # sent after the delay


def test_receive_maximum_of_client(host):
    c, _ = v5(host.port, "slow", props=b"\x21\x00\x01")
    c.send(subscribe_packet(1, [("rm/#", 1)], version=5))
    c.expect(9)
    for i in range(3):
        host.command("distributed_publish", "pub", "rm/%d" % i, str(i), 1, 0)
    first = parse_publish(*c.expect(3), version=5)
    assert no_packet(c, 0.4)
    c.send(ack_packet(4, first["pid"]))
    second = parse_publish(*c.expect(3), version=5)
    c.send(ack_packet(4, second["pid"]))
    third = parse_publish(*c.expect(3), version=5)
    assert [first["payload"], second["payload"], third["payload"]] == [b"0", b"1", b"2"]


def test_resumed_session_resends_within_the_new_receive_maximum(host):
    # Five QoS 1 messages in flight at receive maximum 5; the client comes back with 2:
    # the two oldest are written again at once, each acknowledgement lets one more go,
    # oldest first, and a new message waits behind them.
    expiry = b"\x11\x00\x00\x00\x3c"
    c, _ = v5(host.port, "lowered", props=expiry + b"\x21\x00\x05", clean=False)
    c.send(subscribe_packet(1, [("lr/#", 1)], version=5))
    c.expect(9)
    for i in range(5):
        host.command("distributed_publish", "pub", "lr/%d" % i, str(i), 1, 0)
    first = [parse_publish(*c.expect(3), version=5) for _ in range(5)]
    assert [p["payload"] for p in first] == [b"0", b"1", b"2", b"3", b"4"]
    c.close()
    host.wait_event("ondisconnect", clientid="lowered")
    c, connack = v5(host.port, "lowered", props=expiry + b"\x21\x00\x02", clean=False)
    assert connack[0] == 1  # session present
    got = [parse_publish(*c.expect(3), version=5) for _ in range(2)]
    assert no_packet(c, 0.5)
    host.command("distributed_publish", "pub", "lr/new", "new", 1, 0)
    assert no_packet(c, 0.5)
    while len(got) < 6:
        c.send(ack_packet(4, got[len(got) - 2]["pid"]))
        got.append(parse_publish(*c.expect(3), version=5))
        assert no_packet(c, 0.2)
    assert [p["payload"] for p in got] == [b"0", b"1", b"2", b"3", b"4", b"new"]
    assert [p["pid"] for p in got[:5]] == [p["pid"] for p in first]
    assert all(p["dup"] for p in got[:5]) and not got[5]["dup"]


def test_server_limits_maximum_qos_and_packet_size():
    h = EngineHost(max_qos=1, max_packet=200, receive_max=5)
    try:
        c, connack = v5(h.port, "lim")
        assert b"\x24\x01" in connack and b"\x21\x00\x05" in connack and b"\x27\x00\x00\x00\xc8" in connack
        c.send(subscribe_packet(1, [("l/#", 2)], version=5))
        assert c.expect(9)[1][-1] == 1  # granted QoS capped
        c.send(publish_packet("l/1", b"x", qos=2, pid=1, version=5))
        assert c.expect(14)[1][:1] == b"\x9b"
        d, _ = v5(h.port, "big")
        d.send(publish_packet("l/2", b"y" * 300, version=5))
        assert d.expect(14)[1][:1] == b"\x95"
        h.wait_event("demo_error", strerr="QVZT_ERR_READ_EXCEED", clientid="big")
        # MQTT 3.1.1 gets the capped QoS too.
        e = RawClient(h.port)
        e.connect("old")
        e.send(subscribe_packet(1, [("l/#", 2)]))
        assert e.expect(9)[1][-1] == 1
    finally:
        h.close()

"""The engine over TCP with real clients (mosquitto_pub/sub, Paho, raw bytes):
QoS 0/1/2 both ways, the callbacks and their arguments, sessions, retained
messages, wills, keep-alive, takeover and malformed input."""
import os
import socket
import struct
import threading
import time

import paho.mqtt.client as mqtt
import pytest

from engine_util import (EngineHost, RawClient, ack_packet, parse_publish,
                         publish_packet, run, subscribe_packet)


@pytest.fixture
def host():
    h = EngineHost()
    yield h
    h.close()


def sub_proc(port, topic, version, qos, count, extra=()):
    import subprocess
    return subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-t", topic, "-q", str(qos),
                             "-V", version, "-C", str(count), "-v", "-W", "10", *extra],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


@pytest.mark.parametrize("version", ["311", "5"])
@pytest.mark.parametrize("qos", [0, 1, 2])
def test_mosquitto_clients_every_qos(host, version, qos):
    sub = sub_proc(host.port, "q/#", version, qos, 1, ("-i", "sub-%s-%d" % (version, qos)))
    host.wait_event("onsubscribe", clientid="sub-%s-%d" % (version, qos))
    r = run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(host.port), "-t", "q/x", "-m", "hello",
             "-q", str(qos), "-V", version, "-i", "pub-%s-%d" % (version, qos)])
    assert r.returncode == 0, r.stderr
    out, _ = sub.communicate(timeout=10)
    assert out.strip() == "q/x hello"

    pub_id, sub_id = "pub-%s-%d" % (version, qos), "sub-%s-%d" % (version, qos)
    recv = host.wait_count("on_recv_publish", 1, clientid=pub_id)
    assert len(recv) == 1
    r0 = recv[0]
    assert (r0["topic"], r0["message"], r0["qos"], r0["retain"], r0["status"]) == ("q/x", "hello", qos, 0, 1)
    assert r0["version"] == (5 if version == "5" else 4)
    assert (r0["properties"] is None) == (version == "311")
    sent = host.wait_count("on_send_publish", 1, clientid=sub_id)
    assert sent[0]["status"] == 1 and sent[0]["qos"] == qos and sent[0]["topic"] == "q/x"
    assert (sent[0]["packetid"] > 0) == (qos > 0)
    assert sent[0]["properties"] is not None  # always a record
    # Acks, in both directions, with the packet ids used.
    want_pub = {0: [], 1: [(4, 1)], 2: [(5, 1), (6, 0), (7, 1)]}[qos]
    want_sub = {0: [], 1: [(4, 0)], 2: [(5, 0), (6, 1), (7, 0)]}[qos]
    for cid, want, pid in ((pub_id, want_pub, r0["packetid"]), (sub_id, want_sub, sent[0]["packetid"])):
        if want:
            host.wait_count("on_ack", len(want) + (1 if cid == sub_id else 0), clientid=cid)
        acks = [(a["packettype"], a["ack_send_or_recv"]) for a in host.events("on_ack", clientid=cid)
                if a["packettype"] in (4, 5, 6, 7)]
        assert acks == want
        assert all(a["packetid"] == pid and a["status"] == 1 for a in host.events("on_ack", clientid=cid)
                   if a["packettype"] in (4, 5, 6, 7))
    host.wait_event("ondisconnect", clientid=pub_id, mode=0)
    assert host.events("on_ack", clientid=sub_id, packettype=9)[0]["ack_send_or_recv"] == 1


def test_connect_callback_arguments_and_assigned_id():
    h = EngineHost(prefix="dev-")
    try:
        c = RawClient(h.port)
        connack = c.connect("", version=5, keepalive=33, username="alice",
                            props=b"\x11\x00\x00\x00\x0a" + b"\x26\x00\x01k\x00\x01v")
        assert connack[1] == 0
        ev = h.wait_event("onconnect")
        assert ev["clientid"].startswith("dev-") and len(ev["clientid"]) == 20
        assert b"dev-" in connack  # assigned client identifier in CONNACK
        assert (ev["username"], ev["keep_alive"], ev["version"], ev["Type"], ev["cleansession"]) == \
            ("alice", 33, 5, 5, 1)
        assert ev["ipaddr"] == "127.0.0.1"
        assert ev["properties"]["session_expiry_interval"] == 10
        assert ev["properties"]["user_property_hex"] == "2600016b000176"
        c.close()
        d = h.wait_event("ondisconnect", clientid=ev["clientid"])
        assert d["mode"] == 1
        # MQTT 3.1.1 refuses an empty id with clean session 0.
        c = RawClient(h.port)
        assert c.connect("", version=4, clean=False) == b"\x00\x02"
        assert c.closed()
        h.wait_event("demo_error", strerr="QVERRZT_PKT_01")
    finally:
        h.close()


def test_retained_store_deliver_and_clear(host):
    run(["mosquitto_pub", "-p", str(host.port), "-t", "r/1", "-m", "keep", "-r", "-q", "1"])
    out = run(["mosquitto_sub", "-p", str(host.port), "-t", "r/#", "-C", "1", "-W", "5", "-F", "%t %p %r"])
    assert out.stdout.strip() == "r/1 keep 1"
    run(["mosquitto_pub", "-p", str(host.port), "-t", "r/1", "-n", "-r"])
    out = run(["mosquitto_sub", "-p", str(host.port), "-t", "r/#", "-C", "1", "-W", "1"])
    assert out.stdout.strip() == ""


def test_will_on_lost_connection_not_on_disconnect(host):
    got = []
    sub = mqtt.Client("watcher")
    sub.on_message = lambda c, u, m: got.append((m.topic, m.payload))
    sub.connect("127.0.0.1", host.port)
    sub.subscribe("will/#", 1)
    sub.loop_start()
    host.wait_event("onsubscribe", clientid="watcher")
    # A clean DISCONNECT drops the will.
    c = RawClient(host.port)
    c.connect("w1", will=("will/a", b"gone-a", 1, False))
    c.send(b"\xe0\x00")
    host.wait_event("ondisconnect", clientid="w1", mode=0)
    # A lost connection publishes it.
    c = RawClient(host.port)
    c.connect("w2", will=("will/b", b"gone-b", 1, False))
    ev = host.wait_event("onconnect_will", clientid="w2")
    assert (ev["willtopic"], ev["willmessage"], ev["willqos"]) == ("will/b", "gone-b", 1)
    c.sock.shutdown(socket.SHUT_RDWR)
    c.close()
    host.wait_event("ondisconnect", clientid="w2", mode=1)
    deadline = time.time() + 5
    while not got and time.time() < deadline:
        time.sleep(0.05)
    sub.loop_stop()
    sub.disconnect()
    assert got == [("will/b", b"gone-b")]


def test_takeover_reports_mode_4_before_new_connect(host):
    a = RawClient(host.port)
    a.connect("same")
    b = RawClient(host.port)
    b.connect("same")
    assert a.closed()
    host.wait_count("onconnect", 2, clientid="same")
    names = [(e["event"], e.get("mode")) for e in host.events() if e.get("clientid") == "same"
             and e["event"] in ("onconnect", "ondisconnect")]
    assert names == [("onconnect", None), ("ondisconnect", 4), ("onconnect", None)]


def test_offline_persistent_session_reported_not_queued(host):
    s = RawClient(host.port)
    s.connect("pers", clean=False)
    s.send(subscribe_packet(1, [("off/#", 1)]))
    s.expect(9)
    s.send(b"\xe0\x00")
    host.wait_event("ondisconnect", clientid="pers")
    run(["mosquitto_pub", "-p", str(host.port), "-t", "off/x", "-m", "later", "-q", "1"])
    ev = host.wait_event("on_send_publish", clientid="pers")
    assert ev["status"] == 0 and ev["packetid"] > 0 and ev["message"] == "later"
    s = RawClient(host.port)
    assert s.connect("pers", clean=False) == b"\x01\x00"  # session present
    with pytest.raises(socket.timeout):  # nothing queued by the engine
        s.read_packet(timeout=0.7)
    # The management server resends it with private_publish and that id.
    res = host.command("private_publish", "pers", "off/x", "later", 1, 0, ev["packetid"], 1)
    assert res["value"] == 1
    p = parse_publish(*s.expect(3))
    assert (p["pid"], p["dup"], p["payload"]) == (ev["packetid"], True, b"later")
    s.send(ack_packet(4, p["pid"]))
    host.wait_event("on_ack", clientid="pers", packettype=4, ack_send_or_recv=0, status=1)


def test_resend_with_an_id_in_flight_for_another_message_takes_a_free_id(host):
    s = RawClient(host.port)
    s.connect("ids", clean=False)
    s.send(subscribe_packet(1, [("ids/#", 1)]))
    s.expect(9)
    run(["mosquitto_pub", "-p", str(host.port), "-t", "ids/new", "-m", "new", "-q", "1"])
    first = parse_publish(*s.expect(3))  # in flight, not acknowledged yet
    # A stored message of an earlier run that was given the same id then.
    res = host.command("private_publish", "ids", "ids/old", "old", 1, 0, first["pid"], 1)
    assert res["value"] == 1
    again = parse_publish(*s.expect(3))
    assert again["payload"] == b"old" and again["pid"] not in (0, first["pid"])
    host.wait_event("on_send_publish", clientid="ids", message="old", packetid=again["pid"], status=1)
    for p in (first, again):
        s.send(ack_packet(4, p["pid"]))
        host.wait_event("on_ack", clientid="ids", packettype=4, packetid=p["pid"], ack_send_or_recv=0, status=1)
    # The same message again under its own id keeps the id (a resend of that exchange).
    run(["mosquitto_pub", "-p", str(host.port), "-t", "ids/new", "-m", "same", "-q", "1"])
    third = parse_publish(*s.expect(3))
    res = host.command("private_publish", "ids", "ids/new", "same", 1, 0, third["pid"], 1)
    assert res["value"] == 1
    dup = parse_publish(*s.expect(3))
    assert (dup["pid"], dup["dup"], dup["payload"]) == (third["pid"], True, b"same")


def test_unacked_publish_and_pubrel_resent_with_dup(host):
    s = RawClient(host.port)
    s.connect("drop", clean=False)
    s.send(subscribe_packet(1, [("d/1", 1), ("d/2", 2)]))
    s.expect(9)
    run(["mosquitto_pub", "-p", str(host.port), "-t", "d/1", "-m", "one", "-q", "1"])
    run(["mosquitto_pub", "-p", str(host.port), "-t", "d/2", "-m", "two", "-q", "2"])
    first = parse_publish(*s.expect(3))
    second = parse_publish(*s.expect(3))
    q2 = second if second["qos"] == 2 else first
    q1 = first if q2 is second else second
    s.send(ack_packet(5, q2["pid"]))  # PUBREC, then drop before PUBCOMP; q1 never acked
    s.expect(6)
    s.close()
    host.wait_event("ondisconnect", clientid="drop", mode=1)
    s = RawClient(host.port)
    s.connect("drop", clean=False)
    seen = {}
    for _ in range(2):
        h, body = s.read_packet()
        seen[h >> 4] = (h, body)
    assert 3 in seen and 6 in seen
    again = parse_publish(*seen[3])
    assert (again["pid"], again["dup"], again["payload"]) == (q1["pid"], True, b"one")
    assert struct.unpack("!H", seen[6][1][:2])[0] == q2["pid"]
    s.send(ack_packet(4, q1["pid"]))
    s.send(ack_packet(7, q2["pid"]))
    host.wait_event("on_ack", clientid="drop", packettype=7, ack_send_or_recv=0, status=1)


def test_qos2_publisher_drops_before_pubrel(host):
    got = []
    sub = mqtt.Client("q2sub")
    sub.on_message = lambda c, u, m: got.append(m.payload)
    sub.connect("127.0.0.1", host.port)
    sub.subscribe("x2", 2)
    sub.loop_start()
    host.wait_event("onsubscribe", clientid="q2sub")
    p = RawClient(host.port)
    p.connect("q2pub", clean=False)
    p.send(publish_packet("x2", b"once", qos=2, pid=9))
    p.expect(5)
    p.close()
    host.wait_event("ondisconnect", clientid="q2pub")
    p = RawClient(host.port)
    p.connect("q2pub", clean=False)
    p.send(publish_packet("x2", b"once", qos=2, pid=9, dup=True))
    p.expect(5)
    p.send(ack_packet(6, 9))
    p.expect(7)
    time.sleep(0.3)
    sub.loop_stop()
    sub.disconnect()
    assert len(host.events("on_recv_publish", clientid="q2pub")) == 1
    assert got == [b"once"]


@pytest.mark.parametrize("data,code", [
    (publish_packet("a/+", b"x"), "QVERRZT_MALFORMED_PUBLISH"),
    (bytes([0x36, 3, 0, 1, 0x61]), "QVERRZT_MALFORMED_PUBLISH"),
    (bytes([0x82, 5, 0, 1, 0, 1, 0x61]), "QVERRZT_MALFORMED_SUBSCRIBE"),
    (bytes([0x30, 0xff, 0xff, 0xff, 0xff, 0x01]), "QVERRZT_FORBIDDEN"),
])
def test_malformed_packet_closes_only_that_connection(host, data, code):
    other = RawClient(host.port)
    other.connect("bystander")
    bad = RawClient(host.port)
    bad.connect("bad")
    bad.send(data)
    assert bad.closed()
    err = host.wait_event("demo_error", clientid="bad")
    assert err["strerr"] == code
    host.wait_event("ondisconnect", clientid="bad", mode=1)
    other.send(b"\xc0\x00")
    other.expect(13)


def test_first_packet_not_connect_and_unsupported_version(host):
    c = RawClient(host.port)
    c.send(publish_packet("a", b"x"))
    assert c.closed()
    host.wait_event("demo_error", strerr="QVERRZT_NO_CONNECT")
    c = RawClient(host.port)
    c.send(b"\x10\x0d\x00\x04MQTT\x07\x02\x00\x3c\x00\x01a")
    assert c.expect(2)[1] == b"\x00\x01"
    host.wait_event("demo_error", strerr="QVERRZT_SSL_03")
    assert not host.events("onconnect")


def test_keepalive_timeout():
    h = EngineHost()
    try:
        c = RawClient(h.port)
        c.connect("sleepy", keepalive=1)
        ev = h.wait_event("ondisconnect", clientid="sleepy", timeout=5)
        assert ev["mode"] == 1
        h.wait_event("demo_error", strerr="QVERRZT_PING_01")
        assert c.closed()
    finally:
        h.close()


def test_dollar_topics_and_shared_subscriptions(host):
    c = RawClient(host.port)
    c.connect("wild")
    c.send(subscribe_packet(1, [("#", 0), ("+/x", 0)]))
    c.expect(9)
    members = []
    for i in range(2):
        m = RawClient(host.port)
        m.connect("member%d" % i)
        m.send(subscribe_packet(1, [("$share/g/job/#", 1)]))
        m.expect(9)
        members.append(m)
    host.command("distributed_publish", "rules", "$SYS/x", "sys", 0, 0)
    for i in range(10):
        host.command("distributed_publish", "rules", "job/%d" % i, "w", 1, 0)
    deadline = time.time() + 5
    while time.time() < deadline:
        sent = [e for e in host.events("on_send_publish") if e["topic"].startswith("job/")
                and e["clientid"].startswith("member")]
        if len(sent) >= 10:
            break
        time.sleep(0.05)
    assert len(sent) == 10
    assert {e["clientid"] for e in sent} == {"member0", "member1"}
    assert not [e for e in host.events("on_send_publish") if e["topic"] == "$SYS/x"]
    # The wildcard subscriber got the job messages once each, not $SYS/x.
    got = [parse_publish(*c.expect(3))["topic"] for _ in range(10)]
    assert sorted(got) == sorted("job/%d" % i for i in range(10))


def test_entry_points_private_ack_disconnect_force(host):
    c = RawClient(host.port)
    c.connect("ctl", version=5)
    assert host.command("private_ack", "ctl", 77, 6)["value"] == 1
    h, body = c.expect(6)
    assert struct.unpack("!H", body[:2])[0] == 77
    c.send(ack_packet(7, 77))
    host.wait_event("on_ack", clientid="ctl", packettype=7, ack_send_or_recv=0, status=1)
    assert host.command("private_ack", "ctl", 1, 9)["value"] == 0
    assert host.command("private_ack", "nobody", 1, 4)["value"] == 0
    assert host.command("disconnect", "ctl", 0x98)["value"] == 1
    h, body = c.expect(14)
    assert body[:1] == b"\x98"
    host.wait_event("ondisconnect", clientid="ctl", mode=3)
    d = RawClient(host.port)
    d.connect("forced")
    assert host.command("force_disconnect", "forced")["value"] == 1
    assert d.closed()
    assert host.command("force_disconnect", "forced")["value"] == 0
    props = host.command("properties")
    assert props["maximum_qos"] == 2 and props["receive_maximum"] == 65535


def test_log_level_filters_lines():
    h = EngineHost(log_level=40)
    try:
        run(["mosquitto_pub", "-p", str(h.port), "-t", "a", "-m", "x"])
        h.wait_event("ondisconnect")
        assert all(e["log_type"] >= 4 for e in h.events("log"))
    finally:
        h.close()
    h = EngineHost(log_level=10)
    try:
        run(["mosquitto_pub", "-p", str(h.port), "-t", "a", "-m", "x"])
        h.wait_event("ondisconnect")
        assert any(e["log_type"] == 1 for e in h.events("log"))
    finally:
        h.close()


def test_port_in_use_and_ws_port_in_use():
    blocker = socket.socket()
    blocker.bind(("0.0.0.0", 0))
    blocker.listen()
    port = blocker.getsockname()[1]
    try:
        import subprocess
        from engine_util import HOST_BIN, LIB
        r = subprocess.run([HOST_BIN, "lib=" + LIB, "port=%d" % port], capture_output=True, text=True,
                           timeout=10, input="")
        assert '"status":-1' in r.stdout
        h = EngineHost(ws=port)
        try:
            assert h.status == -2 and h.port > 0
            run(["mosquitto_pub", "-p", str(h.port), "-t", "a", "-m", "x"])
            h.wait_event("on_recv_publish")
        finally:
            h.close()
    finally:
        blocker.close()


def test_one_engine_per_port_and_held_connections_spread_over_the_io_threads():
    import subprocess
    from engine_util import HOST_BIN, LIB
    h = EngineHost()
    clients = []
    try:
        # A second engine cannot share the port of a running one.
        r = subprocess.run([HOST_BIN, "lib=" + LIB, "port=%d" % h.port], capture_output=True, text=True,
                           timeout=10, input="")
        assert '"status":-1' in r.stdout
        for i in range(16):
            c = RawClient(h.port)
            assert c.connect("spread-%d" % i)[1] == 0
            clients.append(c)
        h.wait_count("onconnect", 16)
        threads = {e["fd_iset"] for e in h.events("onconnect")}
        assert len(threads) == min(os.cpu_count(), 16), threads
    finally:
        for c in clients:
            c.close()
        h.close()


def test_a_light_engine_serves_its_first_sixteen_connections_from_the_accepting_thread():
    # The engine's own placement (the host does not spread): the first sixteen clients share one
    # I/O thread, the next one goes to another, and a closed connection frees its place.
    h = EngineHost(packed=-1)
    clients = []
    try:
        for i in range(16):
            c = RawClient(h.port)
            assert c.connect("packed-%d" % i)[1] == 0
            clients.append(c)
        h.wait_count("onconnect", 16)
        assert len({e["fd_iset"] for e in h.events("onconnect")}) == 1
        first = h.events("onconnect")[0]["fd_iset"]
        c = RawClient(h.port)
        assert c.connect("packed-16")[1] == 0
        clients.append(c)
        h.wait_count("onconnect", 17)
        if os.cpu_count() > 1:
            assert h.events("onconnect")[-1]["fd_iset"] != first
        clients.pop(0).close()
        h.wait_count("ondisconnect", 1)
        c = RawClient(h.port)
        assert c.connect("packed-17")[1] == 0
        clients.append(c)
        h.wait_count("onconnect", 18)
        assert h.events("onconnect")[-1]["fd_iset"] == first
    finally:
        for c in clients:
            c.close()
        h.close()


def test_an_engine_that_has_gone_quiet_again_packs_new_connections_as_a_light_one():
    # A burst of packets on the accepting thread makes it busy while it lasts; once the thread
    # has been quiet for a moment the next connections share it again, as on a fresh engine
    # (they were spread for as long as the burst weighed in an average since the last accept).
    h = EngineHost(packed=-1)
    clients = []
    try:
        c = RawClient(h.port)
        assert c.connect("burst")[1] == 0
        clients.append(c)
        h.wait_count("onconnect", 1)
        first = h.events("onconnect")[0]["fd_iset"]
        pings = 200000
        # Sent from a thread of its own: the answers are read meanwhile, so neither side waits.
        sender = threading.Thread(target=c.send, args=(b"\xc0\x00" * pings,))
        sender.start()
        got = 0
        c.sock.settimeout(30)
        while got < 2 * pings:
            data = c.sock.recv(1 << 16)
            assert data, "the engine closed the connection during the burst"
            got += len(data)
        sender.join()
        assert got == 2 * pings
        time.sleep(0.5)  # quiet: far longer than the engine's rate window
        for i in range(3):
            n = RawClient(h.port)
            assert n.connect("after-%d" % i)[1] == 0
            clients.append(n)
        h.wait_count("onconnect", 4)
        assert [e["fd_iset"] for e in h.events("onconnect")[1:]] == [first] * 3
    finally:
        for c in clients:
            c.close()
        h.close()


@pytest.fixture(params=["spread", "packed"])
def placed_host(request):
    h = EngineHost(packed=0 if request.param == "spread" else -1)
    yield h
    h.close()


@pytest.mark.parametrize("pace", ["slow", "stream"])
@pytest.mark.parametrize("qos", [0, 1, 2])
def test_bursts_of_a_publisher_reach_every_subscriber_once_in_order(placed_host, qos, pace):
    # A slow publisher whose packets arrive several at a time (eight in one write every 30 ms)
    # has each of them delivered straight from its own thread. A stream (forty every 5 ms) has
    # the deliveries of a read posted, all but the last packet's, which goes straight when
    # nothing posted waits. Either way each subscriber gets every message once and in order,
    # and the publisher every acknowledgement: on I/O threads of their own (spread), or all on
    # the publisher's (packed, the engine's placement for few clients: there a direct delivery
    # is sent before the publisher's acknowledgement, a posted one after it, and none
    # overtakes another).
    host = placed_host
    bursts, per_burst, gap = (12, 8, 0.03) if pace == "slow" else (6, 40, 0.005)
    subs = []
    for i in range(4):
        s = RawClient(host.port)
        assert s.connect("burst-sub-%d-%d" % (qos, i))[1] == 0
        assert s.subscribe(1, [("burst/%d" % qos, qos)])[-1] == qos
        subs.append(s)
    pub = RawClient(host.port)
    assert pub.connect("burst-pub-%d" % qos)[1] == 0
    try:
        seq = 0
        for _ in range(bursts):
            data = b""
            for _ in range(per_burst):
                seq += 1
                data += publish_packet("burst/%d" % qos, struct.pack("!I", seq), qos=qos, pid=seq)
            pub.send(data)
            time.sleep(gap)
        total = bursts * per_burst
        if qos:
            acked = [struct.unpack("!H", pub.expect(4 if qos == 1 else 5)[1][:2])[0] for _ in range(total)]
            assert acked == list(range(1, total + 1))
        for s in subs:
            got = []
            for _ in range(total):
                header, body = s.expect(3)
                got.append(struct.unpack("!I", parse_publish(header, body)["payload"])[0])
            assert got == list(range(1, total + 1))
            with pytest.raises(socket.timeout):  # nothing more: no duplicate
                s.read_packet(0.3)
    finally:
        for c in subs + [pub]:
            c.close()


# Where the publisher's stream is cut into the pieces it sends: inside a fixed header (after
# its first byte, inside its remaining length), inside a body, at packet ends, one byte at a
# time, and in pieces larger than a packet, so that a read starts or ends anywhere in a packet.
CUTS = [
    ("header's first byte", lambda ends: sorted({e + 1 for e in ends[:-1]})),
    ("inside the remaining length", lambda ends: sorted({e + 2 for e in ends[:-1]})),
    ("inside the body", lambda ends: sorted({e + 700 for e in ends[:-1]})),
    ("at packet ends", lambda ends: ends[:-1]),
    ("every 3,000 bytes", lambda ends: list(range(3000, ends[-1], 3000))),
    ("every 100,000 bytes", lambda ends: list(range(100000, ends[-1], 100000))),
]


@pytest.mark.parametrize("cut", [c[1] for c in CUTS], ids=[c[0] for c in CUTS])
def test_publishes_read_in_any_pieces_reach_the_subscriber_whole_and_in_order(host, cut):
    sizes = [0, 1, 126, 127, 128, 1000, 16383, 16384, 70000, 5, 200000, 3, 65536, 2]
    sub = RawClient(host.port, timeout=10)
    pub = RawClient(host.port, timeout=10)
    try:
        assert sub.connect("pieces-sub")[1] == 0
        assert sub.subscribe(1, [("pieces/#", 1)])[-1] == 1
        assert pub.connect("pieces-pub")[1] == 0
        pub.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        payloads = [bytes([i % 251]) * n + struct.pack("!I", i) for i, n in enumerate(sizes)]
        stream, ends = b"", []
        for i, p in enumerate(payloads):
            stream += publish_packet("pieces/%d" % i, p, qos=1, pid=i + 1)
            ends.append(len(stream))
        at = 0
        for c in cut(ends) + [len(stream)]:
            if c > at:
                pub.send(stream[at:c])
                at = c
                time.sleep(0.002)  # a read of its own, as far as the kernel lets it
        acked = [struct.unpack("!H", pub.expect(4, timeout=10)[1][:2])[0] for _ in payloads]
        assert acked == list(range(1, len(payloads) + 1))
        for i, p in enumerate(payloads):
            m = parse_publish(*sub.expect(3, timeout=10))
            assert (m["topic"], m["payload"]) == ("pieces/%d" % i, p)
            sub.send(ack_packet(4, m["pid"]))
    finally:
        sub.close()
        pub.close()

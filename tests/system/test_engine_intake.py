"""pause_publishers: while the intake is paused the engine takes in no PUBLISH (no
on_recv_publish, no acknowledgement) and reads nothing more from the client that sent it, while
subscribers, their acknowledgements, pings, new connections and the management server's own
publishes go on; on resume the held client is read on and nothing it sent is lost. A held
client is not cut off for keep-alive, and a held client without keep-alive (so without a
timer of its own) is not forgotten while it is held."""
import time

import pytest

from engine_util import EngineHost, RawClient, ack_packet, parse_publish, publish_packet, subscribe_packet


@pytest.fixture
def host():
    h = EngineHost()
    yield h
    h.close()


def test_paused_intake_holds_publishers_only(host):
    sub = RawClient(host.port)
    sub.connect("in-sub")
    sub.send(subscribe_packet(1, [("in/#", 1)]))
    sub.expect(9)
    pub = RawClient(host.port)
    pub.connect("in-pub", keepalive=1)
    quiet = RawClient(host.port)
    quiet.connect("in-quiet", keepalive=0)
    try:
        assert host.command("pause_publishers", 1, 2000)["value"] == 1

        # Two QoS 1 messages and a ping: none of it is taken in or answered.
        pub.send(publish_packet("in/a", "first", qos=1, pid=1) + publish_packet("in/b", "second", qos=1, pid=2)
                 + b"\xc0\x00")
        quiet.send(publish_packet("in/q", "quiet", qos=1, pid=7))
        with pytest.raises(TimeoutError):
            pub.read_packet(timeout=3.0)  # twice the keep-alive allowance: not cut off either
        with pytest.raises(TimeoutError):
            quiet.read_packet(timeout=0.5)
        assert host.events("on_recv_publish", clientid="in-pub") == []

        # The subscriber is served: ping, a publish of the management server, its PUBACK.
        sub.send(b"\xc0\x00")
        sub.expect(13)
        assert host.command("distributed_publish", "server", "in/server", "from server", 1, 0)["value"] == 1
        m = parse_publish(*sub.expect(3))
        assert (m["topic"], m["payload"]) == ("in/server", b"from server")
        sub.send(ack_packet(4, m["pid"]))
        host.wait_event("on_ack", clientid="in-sub", packettype=4, ack_send_or_recv=0, status=1)

        # A new client connects and subscribes.
        late = RawClient(host.port)
        late.connect("in-late")
        late.send(subscribe_packet(1, [("in/#", 1)]))
        late.expect(9)

        # Resumed: the held client is read on; both messages come, in order, then the PINGRESP.
        assert host.command("pause_publishers", 0, 0)["value"] == 1
        answers = [pub.read_packet(timeout=10) for _ in range(3)]
        assert [a[0] >> 4 for a in answers] == [4, 4, 13]
        assert quiet.expect(4, timeout=10)[1] == b"\x00\x07"
        for client in (sub, late):
            got = []
            for _ in range(3):
                p = parse_publish(*client.expect(3, timeout=10))
                client.send(ack_packet(4, p["pid"]))
                got.append((p["topic"], p["payload"]))
            assert [g for g in got if g[0] != "in/q"] == [("in/a", b"first"), ("in/b", b"second")]
            assert ("in/q", b"quiet") in got
        assert [e["topic"] for e in host.wait_count("on_recv_publish", 2, clientid="in-pub")] == ["in/a", "in/b"]
        late.close()
    finally:
        quiet.close()
        pub.close()
        sub.close()


def test_held_clients_wait_while_peer_links_and_the_pause_are_apart():
    """hold_client_publishers holds every publisher but the peer links (the inter-broker
    account); the links' messages and acknowledgements keep coming. It and pause_publishers are
    apart: a client is read on only once neither holds it."""
    h = EngineHost(ibc_user="ibc", ibc_password="ibc-pw", ibc_prefix="vavodedo")
    sub = RawClient(h.port)
    link = RawClient(h.port)
    dev = RawClient(h.port)
    try:
        sub.connect("hold-sub")
        sub.send(subscribe_packet(1, [("hold/#", 1)]))
        sub.expect(9)
        assert link.connect("vavodedo4_peer", username="ibc", password="ibc-pw") == b"\x00\x00"
        dev.connect("hold-dev")

        def delivered(topic, payload):
            m = parse_publish(*sub.expect(3, timeout=10))
            sub.send(ack_packet(4, m["pid"]))
            assert (m["topic"], m["payload"]) == (topic, payload)

        assert h.command("hold_client_publishers", 1)["value"] == 1
        dev.send(publish_packet("hold/dev", "held", qos=1, pid=1))
        link.send(publish_packet("hold/link", "forwarded", qos=1, pid=1))
        assert link.expect(4, timeout=10)[1] == b"\x00\x01"
        delivered("hold/link", b"forwarded")
        with pytest.raises(TimeoutError):
            dev.read_packet(timeout=1.0)
        assert h.events("on_recv_publish", clientid="hold-dev") == []

        # Paused as well, then let go by the hold alone: still waiting; the links now wait too.
        assert h.command("pause_publishers", 1, 0)["value"] == 1
        assert h.command("hold_client_publishers", 0)["value"] == 1
        link.send(publish_packet("hold/link", "paused", qos=1, pid=2))
        with pytest.raises(TimeoutError):
            dev.read_packet(timeout=1.0)
        with pytest.raises(TimeoutError):
            link.read_packet(timeout=0.5)

        # Resumed: both are read on, nothing lost.
        assert h.command("pause_publishers", 0, 0)["value"] == 1
        assert dev.expect(4, timeout=10)[1] == b"\x00\x01"
        assert link.expect(4, timeout=10)[1] == b"\x00\x02"
        got = []
        for _ in range(2):
            m = parse_publish(*sub.expect(3, timeout=10))
            sub.send(ack_packet(4, m["pid"]))
            got.append((m["topic"], m["payload"]))
        assert sorted(got) == [("hold/dev", b"held"), ("hold/link", b"paused")]
    finally:
        for c in (dev, link, sub):
            c.close()
        h.close()

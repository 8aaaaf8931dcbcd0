"""Two installed brokers on loopback sharing one PostgreSQL database form a cluster: each finds
the other through the heartbeat, the pair of links comes up both ways, a client's PUBLISH at one
reaches the other's subscriber once (MQTT 3.1.1 and MQTT 5, user properties and content type
kept; a burst that the peer cannot take at once arrives whole), a connect notice cuts off the same 3.1.1 client id at the peer, a credential notice from
a peer's link is applied, a client's message on the control namespace changes nothing at the
peer, no client receives or may subscribe to a control topic, and a broker that dies is set down by its peer with its clients, and its links stopped.

Each broker has its own ports and root folder; its BROKER_NODE_IP is 127.0.0.1:<its MQTT port>,
the form that tells a peer on the same machine which port to reach it on. The heartbeat's
heartbeat period and the staleness limit are shortened through HEARTBEAT_INTERVAL and
MONITOR_INTERVAL."""

import json
import os
import shutil
import time

import pytest

from broker_util import started
from cluster_util import IBC_PASSWORD, IBC_USER, Client, can_login, cluster_node, link_id, salted
from conftest import PORT_KEYS, free_port, get_conf, set_conf, tree_ports
from persistence_util import Database


def second_tree(installed_tree, tmp_path, name="tree_b"):
    copy = tmp_path / name
    shutil.copytree(installed_tree, copy, symlinks=True)
    for file, section, key in PORT_KEYS:
        set_conf(copy, file, section, key, str(free_port()))
    return copy


def loopback_node(tree, auth="default", db_conf=None, monitor_interval=4):
    """A cluster node whose peers reach it at 127.0.0.1:<its MQTT port>."""
    return cluster_node(tree, f"127.0.0.1:{tree_ports(tree)['TCP_PORT']}", auth, db_conf,
                        monitor_interval)


@pytest.fixture
def pair(tree, installed_tree, tmp_path, start_broker):
    db = Database("POSTGRES", tree)
    set_conf(tree, "datastore.conf", "CONFIG", "SECURE_MQTT_PASSWORD", "true")
    a_ports = loopback_node(tree)
    tree_b = second_tree(installed_tree, tmp_path)
    b_ports = loopback_node(tree_b, db_conf=tree / "conf" / "datastore.conf")
    a = started(start_broker, tree)
    b = started(start_broker, tree_b)
    a.addr, b.addr = f"127.0.0.1:{a_ports.mqtt}", f"127.0.0.1:{b_ports.mqtt}"
    a.ports, b.ports = a_ports, b_ports
    try:
        yield db, a, b
    finally:
        a.stop()
        b.stop()
        db.drop()


def add_credential(broker, peer_addr, username, password, clients):
    """A credential notice as a peer's MQTT 3.1.1 link sends it (the stored form). The peer is
    one the test stands in for: the real links' client ids are taken."""
    link = Client(broker.ports.mqtt, link_id(4, peer_addr, broker.addr), 4, IBC_USER, IBC_PASSWORD)
    assert link.ok(), link.rc
    notice = {"username": username, "password": salted(password), "clients": clients, "addordel": 1}
    link.publish("vavodedo/credential", json.dumps(notice))
    link.close()


def test_two_brokers_link_forward_act_on_notices_and_drop_a_dead_peer(pair):
    db, a, b = pair
    for broker, peer in [(a, b), (b, a)]:
        for v in (4, 5):
            assert broker.wait_for_log(f"IBC: {link_id(v, broker.addr, peer.addr)} Connected", 40), \
                broker.log()[-4000:] + "\n----peer:\n" + peer.log()[-4000:]

    # A credential notice from a peer's link is applied (default authentication) ...
    assert not can_login(b.ports.mqtt, "dev-1", "dev", "devpw")
    add_credential(b, "127.0.0.9:9", "dev", "devpw", ["*"])
    add_credential(a, "127.0.0.9:9", "dev", "devpw", ["*"])
    deadline = time.monotonic() + 10
    while not can_login(b.ports.mqtt, "dev-probe", "dev", "devpw"):
        assert time.monotonic() < deadline, b.log()[-3000:]
        time.sleep(0.2)
    assert can_login(a.ports.mqtt, "dev-probe", "dev", "devpw")

    # ... but a device's message on the control namespace is not passed on: no credential at B.
    dev_a = Client(a.ports.mqtt, "dev-a", 4, "dev", "devpw")
    dev_a.publish("vavodedo/credential", json.dumps(
        {"username": "evil", "password": "x", "clients": ["*"], "addordel": 1}))

    # A client PUBLISH at A reaches B's subscriber once, MQTT 3.1.1 and MQTT 5 with properties.
    from paho.mqtt.packettypes import PacketTypes
    from paho.mqtt.properties import Properties
    sub_b = Client(b.ports.mqtt, "sub-b", 5, "dev", "devpw")
    sub_b.subscribe("#")
    dev_a.publish("plant/v4", "from-a")
    pub5 = Client(a.ports.mqtt, "pub5-a", 5, "dev", "devpw")
    props = Properties(PacketTypes.PUBLISH)
    props.UserProperty = [("a", "b")]
    props.ContentType = "text"
    pub5.publish("plant/v5", "five", props)
    got4 = sub_b.messages("plant/v4")
    got5 = sub_b.messages("plant/v5")
    assert [m.payload for m in got4] == [b"from-a"], b.log()[-3000:]
    assert [m.payload for m in got5] == [b"five"]
    assert list(got5[0].properties.UserProperty) == [("a", "b")]
    assert got5[0].properties.ContentType == "text"
    time.sleep(1)  # a duplicate would have come by now
    assert len(sub_b.messages("plant/v4")) == 1 and len(sub_b.messages("plant/v5")) == 1
    assert not can_login(b.ports.mqtt, "evil-1", "evil", "x")
    # The notices that did arrive at B (connects of A's clients) reached no subscriber, and no
    # client may subscribe to the control namespace.
    assert not [m.topic for m in sub_b.got if m.topic.startswith("vavodedo")]
    assert sub_b.subscribe("vavodedo/#") == [0x87]
    assert sub_b.subscribe("vavodedo") == [0x87]
    # A peer's send to one client connected here reaches that client (and no one else).
    link = Client(b.ports.mqtt, link_id(5, "127.0.0.9:9", b.addr), 5, IBC_USER, IBC_PASSWORD)
    link.publish("vavodedo/private_publish", json.dumps(
        {"username": "console", "clientid": "sub-b", "topic": "direct/1", "message": "for sub-b",
         "qos": 0, "retain": 0}))
    assert [m.payload for m in sub_b.messages("direct/1")] == [b"for sub-b"], b.log()[-3000:]
    link.close()

    # Nor is a client's message on it retained or delivered at its own broker.
    dev_a.c.publish("vavodedo/acl", "{}", qos=1, retain=True).wait_for_publish(10)
    late_a = Client(a.ports.mqtt, "late-a", 5, "dev", "devpw")
    late_a.subscribe("#")
    dev_a.publish("plant/after", "x")
    assert [m.topic for m in late_a.messages("plant/after")] == ["plant/after"]
    assert not [m.topic for m in late_a.got if m.topic.startswith("vavodedo")]
    late_a.close()

    # A connect notice: the same 3.1.1 client id connecting at A cuts it off at B. Before A's
    # twin connects, B's notice of its own twin must have been handled at A (or it would cut
    # A's twin off): a message twin_b sends after its connect comes over the same link, after
    # the notice.
    sync_a = Client(a.ports.mqtt, "sync-a", 4, "dev", "devpw")
    sync_a.subscribe("sync/#")
    twin_b = Client(b.ports.mqtt, "twin", 4, "dev", "devpw")
    twin_b.publish("sync/twin", "after the connect notice")
    assert sync_a.messages("sync/twin"), a.log()[-3000:]
    twin_a = Client(a.ports.mqtt, "twin", 4, "dev", "devpw")
    assert twin_b.gone.wait(15), b.log()[-3000:]
    assert b.wait_for_log("Disconnected Client:twin from this broker.", 5)
    assert not twin_a.gone.is_set()

    # A dies (no goodbye): B sets it down with its clients and stops its links.
    assert db.wait_rows("SELECT client_id, connect_status FROM customer_x_clients WHERE client_id = 'dev-a'",
                        [("dev-a", "2")]) == [("dev-a", "2")]
    for c in (dev_a, pub5, twin_a, twin_b, sync_a):
        c.c.loop_stop()
    a.proc.kill()
    a.proc.wait(10)
    assert b.wait_for_log(f"IBC: links to {a.addr} stopped", 60), b.log()[-4000:]
    assert db.rows(f"SELECT status FROM brokers WHERE broker_ip = '{a.addr}'") == [("0",)]
    assert db.rows(f"SELECT status FROM brokers WHERE broker_ip = '{b.addr}'") == [("1",)]
    assert db.rows("SELECT connect_status FROM customer_x_clients WHERE client_id = 'dev-a'") == [("0",)]
    sub_b.close()


BURST = 3000


def test_a_burst_that_the_peer_cannot_take_at_once_reaches_it_whole(
        tree, installed_tree, tmp_path, start_broker):
    """Forwards that pile up while the peer does not read (here: it is stopped for a moment)
    wait in the link, many more than its client library buffers by default (100 messages),
    and reach the peer's subscriber once it reads again, each once. The peers may stay silent
    for a minute (MONITOR_INTERVAL), so the pause does not set B down."""
    import signal
    from engine_util import RawClient, publish_packet
    db = Database("POSTGRES", tree)
    a_ports = loopback_node(tree, auth="disabled", monitor_interval=60)
    tree_b = second_tree(installed_tree, tmp_path)
    b_ports = loopback_node(tree_b, auth="disabled", db_conf=tree / "conf" / "datastore.conf",
                            monitor_interval=60)
    a = started(start_broker, tree)
    b = started(start_broker, tree_b)
    try:
        for broker, own, peer in [(a, a_ports, b_ports), (b, b_ports, a_ports)]:
            for v in (4, 5):
                lid = link_id(v, f"127.0.0.1:{own.mqtt}", f"127.0.0.1:{peer.mqtt}")
                assert broker.wait_for_log(f"IBC: {lid} Connected", 40), broker.log()[-4000:]
        subs = []
        for ports, cid in [(b_ports, "sub-b"), (a_ports, "sub-a")]:
            subs.append(Client(ports.mqtt, cid, 4))
            subs[-1].subscribe("burst/#")
        sub_b, sub_a = subs
        filler = "x" * 4096  # 12 MB in all: more than the sockets between A and B hold
        burst = RawClient(a_ports.mqtt)
        assert burst.connect("burst-a") == b"\x00\x00"
        os.kill(b.pid, signal.SIGSTOP)
        try:
            burst.send(b"".join(publish_packet("burst/1", f"{i}:{filler}") for i in range(BURST)))
            # A has handled all of them (its own subscriber has them): every forward is queued.
            assert len(sub_a.messages("burst/1", BURST, timeout=60)) == BURST, a.log()[-3000:]
        finally:
            os.kill(b.pid, signal.SIGCONT)
        got = sub_b.messages("burst/1", BURST, timeout=60)
        seqs = sorted(int(m.payload.split(b":")[0]) for m in got)
        assert seqs == list(range(BURST)), (len(got), a.log()[-3000:])
        assert "failed sending PUBLISH" not in a.log()
        burst.close()
        for c in subs:
            c.close()
    finally:
        a.stop()
        b.stop()
        db.drop()


def test_tls_links_check_the_peer_certificate_and_links_need_no_device_authentication(
        tree, installed_tree, tmp_path, start_broker):
    """With TLS on the links verify the peer's certificate and host name against CA_CERTIFICATE:
    A trusts the CA that signed B's certificate and links up; B trusts another CA only and is
    refused. Device authentication is disabled on both: the links come up all the same."""
    from engine_util import make_test_pki
    pki, other = tmp_path / "pki", tmp_path / "other"
    pki.mkdir()
    other.mkdir()
    make_test_pki(pki)
    make_test_pki(other)
    db = Database("POSTGRES", tree)
    tree_b = second_tree(installed_tree, tmp_path)
    brokers = []
    try:
        for t, ca in [(tree, pki), (tree_b, other)]:
            loopback_node(t, "disabled", None if t is tree else tree / "conf" / "datastore.conf")
            set_conf(t, "mqtt.conf", "ENCRYPTION", "TLS_ENCRYPTION", "true")
            (t / "Certificate" / "server").mkdir(parents=True, exist_ok=True)
            (t / "Certificate" / "root").mkdir(parents=True, exist_ok=True)
            shutil.copy(pki / "server.crt", t / "Certificate" / "server" / "server.crt")
            shutil.copy(pki / "server.key", t / "Certificate" / "server" / "server.key")
            shutil.copy(ca / "ca.crt", t / "Certificate" / "root" / "root.crt")
            tls_port = get_conf(t, "mqtt.conf", "TLS", "TLS_PORT")
            set_conf(t, "mqtt.conf", "CLUSTERING_SETUP", "BROKER_NODE_IP", f"127.0.0.1:{tls_port}")
            b = started(start_broker, t)
            b.addr = f"127.0.0.1:{tls_port}"
            brokers.append(b)
        a, b = brokers
        for v in (4, 5):
            assert a.wait_for_log(f"IBC: {link_id(v, a.addr, b.addr)} Connected", 40), a.log()[-4000:]
        assert b.wait_for_log(f"IBC: Failed to connect IBC Client(MQTT4) to {a.addr}", 40), b.log()[-4000:]
        assert f"IBC: {link_id(4, b.addr, a.addr)} Connected" not in b.log()
        assert f"IBC: {link_id(5, b.addr, a.addr)} Connected" not in b.log()
    finally:
        for broker in brokers:
            broker.stop()
        db.drop()


def test_with_authentication_disabled_only_the_inter_broker_account_makes_a_link(
        tree, installed_tree, tmp_path, start_broker):
    """A runs with device authentication disabled and topic access rules on, B with default
    authentication. At A the engine checks the inter-broker account all the same: its user name
    with a wrong password is refused, a link's client id without it is refused, and the account
    with a client id that is not a link of a peer to A gains nothing: its notices (an access
    rule, a credential, a server disconnect) are neither acted on nor passed on."""
    db = Database("POSTGRES", tree)
    set_conf(tree, "datastore.conf", "CONFIG", "SECURE_MQTT_PASSWORD", "true")
    set_conf(tree, "mqtt.conf", "ACL", "TOPIC_ACL", "true")
    a_ports = loopback_node(tree, "disabled")
    tree_b = second_tree(installed_tree, tmp_path)
    b_ports = loopback_node(tree_b, "default", tree / "conf" / "datastore.conf")
    a = started(start_broker, tree)
    b = started(start_broker, tree_b)
    a_addr, b_addr = f"127.0.0.1:{a_ports.mqtt}", f"127.0.0.1:{b_ports.mqtt}"
    clients = []

    def client(port, *args):
        c = Client(port, *args)
        clients.append(c)
        return c

    try:
        # The real links log in with the account in both directions.
        for broker, own, peer in [(a, a_addr, b_addr), (b, b_addr, a_addr)]:
            for v in (4, 5):
                assert broker.wait_for_log(f"IBC: {link_id(v, own, peer)} Connected", 40), broker.log()[-4000:]

        b_link_to_a = link_id(4, b_addr, a_addr)
        refused = [  # (port, client id, version, user, password, return code)
            (a_ports.mqtt, b_link_to_a, 4, IBC_USER, "wrong", 4),
            (a_ports.mqtt, link_id(5, b_addr, a_addr), 5, IBC_USER, "", 0x86),
            (a_ports.mqtt, b_link_to_a, 4, None, None, 2),
            (a_ports.mqtt, link_id(5, b_addr, a_addr), 5, "dev", "devpw", 0x85),
            (a_ports.mqtt, "vavodedo-probe", 4, None, None, 2),
            (a_ports.mqtt, "device-1", 4, IBC_USER, IBC_PASSWORD, 2),
            (b_ports.mqtt, link_id(4, a_addr, b_addr), 4, IBC_USER, "wrong", 4),
        ]
        for port, cid, version, user, password, rc in refused:
            c = client(port, cid, version, user, password)
            assert c.rc == rc, (port, cid, user, password, c.rc)
        # Disabled means disabled for devices.
        assert client(a_ports.mqtt, "device-2", 4).ok()

        # The account with a client id of the link form that names no peer of A.
        victim = client(a_ports.mqtt, "victim5", 5)
        assert victim.ok()
        probe = client(a_ports.mqtt, link_id(4, "127.0.0.9:9", "127.0.0.8:8"), 4, IBC_USER, IBC_PASSWORD)
        assert probe.ok()
        probe.publish("vavodedo/acl", json.dumps({
            "isClientid": 1, "acl_type": "accomplice", "action": "update", "publish_access": 1,
            "publish_topics": "#", "subscribe_access": 1, "subscribe_topics": "#"}))
        probe.publish("vavodedo/credential", json.dumps(
            {"username": "evil", "password": salted("x"), "clients": ["*"], "addordel": 1}))
        probe.publish("vavodedo/server_disconnect_mqtt5_client", json.dumps(
            {"username": "", "clientid": "victim5", "reason_code": 0}))
        # The account's own access rule (loaded with it) lets it hear itself: once its message
        # is back, the notices before it on the same connection have been handled.
        assert probe.subscribe("probe/#") == [1]
        probe.publish("probe/done", "x")
        assert probe.messages("probe/done"), a.log()[-3000:]

        accomplice = client(a_ports.mqtt, "accomplice", 4)
        assert accomplice.subscribe("#") == [0x80], a.log()[-3000:]
        assert not victim.gone.is_set()
        assert "Disconnecting from UI Clientid:victim5" not in a.log()
        assert not can_login(b_ports.mqtt, "evil-1", "evil", "x")
        assert f"Sent to Broker:{b_addr} Topic:vavodedo/credential" not in a.log()
        # The refused attempts with the real links' ids did not take the real links over.
        for broker, own, peer in [(a, a_addr, b_addr), (b, b_addr, a_addr)]:
            for v in (4, 5):
                assert f"IBC: {link_id(v, own, peer)} Disconnected" not in broker.log()
    finally:
        for c in clients:
            c.close()
        a.stop()
        b.stop()
        db.drop()

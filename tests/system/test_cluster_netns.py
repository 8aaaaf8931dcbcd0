"""Three installed brokers, each in a network namespace of its own, form a cluster on a shared
database (PostgreSQL, then MariaDB): every broker listens on the same MQTT port at its own
address (BROKER_NODE_IP without a port), as the nodes of a real cluster do.

The test lays a bridge in the root namespace and one namespace per broker, joined to the bridge
by a veth pair, with addresses 10.x.y.11, .12, .13 (the bridge itself is 10.x.y.1); the test
process reaches every broker over the bridge. The database servers listen on the root
namespace's loopback, which the brokers cannot reach: PostgreSQL is reached through its Unix
socket (a file, the same in every namespace), MariaDB through a forwarder (socat) that listens
on the bridge address and relays to loopback. Everything is removed at the end, also after a
failure.

Covered here, beyond the loopback pair of test_cluster_links.py: all three pairs link up; a
client PUBLISH at A reaches B's and C's subscribers exactly once (no peer passes it on); a
credential added at A through the REST API is usable at B and C and reaches C once, from A; the
same 3.1.1 client id connecting at A cuts off the one at B, while the same MQTT 5 client id
connecting at A leaves the one at C alone; a broker killed is set down with its clients and its
links are stopped, and when it comes back the links come back; with MariaDB, the database out
of reach a moment (its forwarder stopped) leaves every link standing. With two brokers: an
extension's scheduled job that runs past MONITOR_INTERVAL does not get its broker set down; a
rule that fires at A sends its reply to B's subscribers once; a broker set down while alive
marks its connected clients connected again at its next heartbeat."""

import json
import os
import random
import shutil
import socket
import subprocess
import time

import pytest

from broker_util import started
from cluster_util import Client, can_login, cluster_node, link_id
from console_util import Console
from conftest import PORT_KEYS, set_conf
from persistence_util import Database

# The same ports in every namespace.
NODE_PORTS = {"TCP_PORT": 1883, "WS_PORT": 8083, "TLS_PORT": 8883, "WSS_PORT": 8884,
              "UI_HTTP_PORT": 8080, "UI_WEBSOCKET_PORT": 8081}
MQTT = NODE_PORTS["TCP_PORT"]


class NamespacesUnavailable(Exception):
    pass


class Namespaces:
    """A bridge in the root namespace and `count` network namespaces on it (veth pairs)."""

    def __init__(self, count):
        tag = str(os.getpid())
        self.bridge = f"lmb{tag}"
        self.names = [f"lumora{tag}n{i}" for i in range(count)]
        self.veths = [f"lmv{tag}{i}" for i in range(count)]
        used = subprocess.run(["ip", "-4", "-o", "addr"], capture_output=True, text=True).stdout
        while True:
            net = f"10.{random.randint(100, 249)}.{random.randint(0, 255)}"
            if f" {net}." not in used:
                break
        self.gateway = f"{net}.1"
        self.addrs = [f"{net}.{11 + i}" for i in range(count)]

    @staticmethod
    def _ip(*args, check=True):
        r = subprocess.run(["ip", *args], capture_output=True, text=True, timeout=30)
        if check and r.returncode != 0:
            raise NamespacesUnavailable(f"ip {' '.join(args)}: {r.stderr.strip()}")

    def create(self):
        self.cleanup()  # what a dead earlier process with this pid may have left
        self._ip("link", "add", self.bridge, "type", "bridge")
        self._ip("addr", "add", f"{self.gateway}/24", "dev", self.bridge)
        self._ip("link", "set", self.bridge, "up")
        for name, veth, addr in zip(self.names, self.veths, self.addrs):
            self._ip("netns", "add", name)
            self._ip("-n", name, "link", "set", "lo", "up")
            self._ip("link", "add", veth, "type", "veth", "peer", "name", "eth0", "netns", name)
            self._ip("link", "set", veth, "master", self.bridge, "up")
            self._ip("-n", name, "addr", "add", f"{addr}/24", "dev", "eth0")
            self._ip("-n", name, "link", "set", "eth0", "up")

    def cleanup(self):
        # A namespace's veth end goes with it; the root end with its peer.
        for name in self.names:
            self._ip("netns", "del", name, check=False)
        for veth in self.veths:
            self._ip("link", "del", veth, check=False)
        self._ip("link", "del", self.bridge, check=False)

    def wrap(self, i):
        return ["ip", "netns", "exec", self.names[i]]


@pytest.fixture
def namespaces():
    if os.geteuid() != 0:
        pytest.skip("network namespaces need root")
    if shutil.which("ip") is None:
        pytest.skip("no ip command (iproute2): network namespaces cannot be made")
    ns = Namespaces(3)
    try:
        ns.create()
    except NamespacesUnavailable as e:
        ns.cleanup()
        pytest.skip(f"network namespaces cannot be made here: {e}")
    try:
        yield ns
    finally:
        ns.cleanup()


def wait_port(host, port, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection((host, port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.1)
    return False


class Forwarder:
    """socat in the root namespace: listens on host:port and relays to 127.0.0.1:port."""

    def __init__(self, host, port):
        self.host, self.port = host, port
        socat = shutil.which("socat")
        assert socat, "socat is missing (scripts/packages.txt installs it)"
        # Its own session: the children it forks per connection are ended with it.
        self.proc = subprocess.Popen(
            [socat, f"TCP-LISTEN:{port},bind={host},reuseaddr,fork", f"TCP:127.0.0.1:{port}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
        if not wait_port(host, port):
            self.stop()
            raise AssertionError(f"socat does not listen on {host}:{port}: "
                                 + self.proc.stderr.read().decode(errors="replace"))

    def stop(self):
        try:
            os.killpg(self.proc.pid, 15)
        except ProcessLookupError:
            pass
        self.proc.wait(10)


def reach_database(db, ns, trees):
    """Points every tree at the database as the namespaces can reach it; returns the forwarder
    started for it, if any."""
    e = os.environ
    if db.kind == "POSTGRES":
        sock_dir = os.path.join(e.get("LUMORA_SVC_DIR", ""), "pg")
        if os.path.exists(os.path.join(sock_dir, f".s.PGSQL.{e['LUMORA_TEST_PG_PORT']}")):
            for t in trees:
                set_conf(t, "datastore.conf", "POSTGRES", "PSQLHOST", sock_dir)
            return None
        forwarder = Forwarder(ns.gateway, int(e["LUMORA_TEST_PG_PORT"]))
        for t in trees:
            set_conf(t, "datastore.conf", "POSTGRES", "PSQLHOST", ns.gateway)
        return forwarder
    forwarder = Forwarder(ns.gateway, int(e["LUMORA_TEST_MY_PORT"]))
    for t in trees:
        set_conf(t, "datastore.conf", "MYSQL", "DBHOST", ns.gateway)
    return forwarder


def count(broker, text):
    return broker.log().count(text)


def wait_count(broker, text, n, timeout=60):
    deadline = time.monotonic() + timeout
    while count(broker, text) < n:
        if time.monotonic() > deadline:
            return False
        time.sleep(0.2)
    return True


def add_credential_by_rest(addr, username, password, clients):
    rest = Console(NODE_PORTS["UI_HTTP_PORT"], host=addr)
    token = rest.rest_login()
    a = rest.request("POST", "/lumora/api/v1/mqtt-credentials",
                     body=json.dumps({"mqtt_username": username, "mqtt_password": password,
                                      "clients": clients}),
                     headers={"Authorization": f"Bearer {token}", "Content-Type": "application/json"},
                     origin=False)
    assert a.status == 200, (a.status, a.text)


def node_trees(ns, backend, tree, installed_tree, tmp_path, count, auth, monitor_interval):
    """`count` installed trees (the first is `tree`) set up as cluster nodes at the namespaces'
    addresses on one shared database; returns (database, trees, forwarder or None)."""
    db = Database(backend, tree)
    set_conf(tree, "datastore.conf", "CONFIG", "SECURE_MQTT_PASSWORD", "true")
    trees = [tree]
    for i in range(1, count):
        copy = tmp_path / f"tree_{i}"
        shutil.copytree(installed_tree, copy, symlinks=True)
        trees.append(copy)
    for t in trees:
        for file, section, key in PORT_KEYS:
            set_conf(t, file, section, key, str(NODE_PORTS[key]))
    forwarder = reach_database(db, ns, [tree])
    for t, addr in zip(trees, ns.addrs):
        cluster_node(t, addr, auth, None if t is tree else tree / "conf" / "datastore.conf",
                     monitor_interval)
    return db, trees, forwarder


def node_starter(start_broker, ns, trees):
    """start(i): the broker of trees[i] started in namespace i, its address in `addr`."""
    def start(i):
        broker = started(start_broker, trees[i], wrap=ns.wrap(i))
        broker.addr = ns.addrs[i]
        return broker
    return start


def node_client(ns, clients):
    """client(i, client id, ...): a Client of the broker in namespace i, kept in `clients`."""
    def client(i, *args, **options):
        c = Client(MQTT, *args, host=ns.addrs[i], **options)
        clients.append(c)
        return c
    return client


def shut_down(clients, nodes, forwarder, db):
    for cl in clients:
        try:
            cl.close()
        except Exception:
            pass
    for broker in nodes:
        broker.stop()
    if forwarder:
        forwarder.stop()
    db.drop()


@pytest.mark.parametrize("backend", ["POSTGRES", "MYSQL"])
def test_three_brokers_in_namespaces(namespaces, backend, tree, installed_tree, tmp_path, start_broker):
    ns = namespaces
    # A staleness limit well above the heartbeat period: a short database outage below must not
    # set the brokers down.
    db, trees, forwarder = node_trees(ns, backend, tree, installed_tree, tmp_path, 3, "default", 8)
    nodes, clients = [], []
    client, start = node_client(ns, clients), node_starter(start_broker, ns, trees)

    try:
        nodes.extend(start(i) for i in range(3))
        a, b, c = nodes

        # Every broker links up with both peers, both link kinds.
        for broker in nodes:
            for peer in nodes:
                for v in (4, 5) if peer is not broker else ():
                    assert broker.wait_for_log(f"IBC: {link_id(v, broker.addr, peer.addr)} Connected", 60), \
                        broker.log()[-4000:]

        # A credential added at A through the REST API is usable at B and C.
        add_credential_by_rest(a.addr, "dev", "devpw", "*")
        deadline = time.monotonic() + 20
        for broker in (b, c):
            while not can_login(MQTT, "dev-probe", "dev", "devpw", host=broker.addr):
                assert time.monotonic() < deadline, broker.log()[-3000:]
                time.sleep(0.2)

        # A client PUBLISH at A reaches the subscribers at B and C exactly once.
        from paho.mqtt.packettypes import PacketTypes
        from paho.mqtt.properties import Properties
        subs = [client(0, "sub-a", 4, "dev", "devpw"), client(1, "sub-b", 5, "dev", "devpw"),
                client(2, "sub-c", 4, "dev", "devpw")]
        for s in subs:
            assert s.subscribe("plant/#") == [1]
        client(0, "pub4-a", 4, "dev", "devpw").publish("plant/v4", "four")
        props = Properties(PacketTypes.PUBLISH)
        props.UserProperty = [("site", "a")]
        client(0, "pub5-a", 5, "dev", "devpw").publish("plant/v5", "five", props)
        for s in subs:
            assert [m.payload for m in s.messages("plant/v4")] == [b"four"], s.c._client_id
            assert [m.payload for m in s.messages("plant/v5")] == [b"five"], s.c._client_id
        # B and C pass nothing on: a message each of them sends after it got A's goes out
        # over the same links as a passed-on copy would, and comes after it.
        client(1, "mark-b", 4, "dev", "devpw").publish("plant/mark-b", "b")
        client(2, "mark-c", 4, "dev", "devpw").publish("plant/mark-c", "c")
        for s in subs:
            assert s.messages("plant/mark-b") and s.messages("plant/mark-c"), s.c._client_id
            assert len(s.messages("plant/v4", timeout=0)) == 1 and len(s.messages("plant/v5", timeout=0)) == 1
        assert list(subs[1].messages("plant/v5")[0].properties.UserProperty) == [("site", "a")]
        for broker in (b, c):
            assert "Topic:plant/v4" not in "".join(
                line for line in broker.log().splitlines() if "Sent to Broker:" in line)

        # The credential went from A to B and to C, and from nowhere else.
        for peer in (b, c):
            assert count(a, f"IBC: MQTT4 Client Sent to Broker:{peer.addr} Topic:vavodedo/credential") == 1
        for broker in (b, c):
            assert "Topic:vavodedo/credential" not in "".join(
                line for line in broker.log().splitlines() if "Sent to Broker:" in line)
            assert count(broker, "Credential added for Username:dev clientid pattern:*") == 1, \
                broker.log()[-3000:]

        # Takeover: the same 3.1.1 client id connecting at A cuts off the one at B. B's connect
        # notice of its own twin must have reached A first (or it would cut A's twin off): a
        # message the twin sends after its connect comes over the same link, after the notice.
        twin_b = client(1, "twin", 4, "dev", "devpw")
        twin_b.publish("plant/twin-b", "after the connect notice")
        assert subs[0].messages("plant/twin-b"), a.log()[-3000:]
        twin_a = client(0, "twin", 4, "dev", "devpw")
        assert twin_b.gone.wait(15), b.log()[-3000:]
        assert b.wait_for_log("Disconnected Client:twin from this broker.", 10)
        # The same MQTT 5 client id connecting at A leaves the one at C connected: a message
        # the new one sends after its connect (same link as its notice) reaches the old one.
        twin5_c = client(2, "twin5", 5, "dev", "devpw")
        assert twin5_c.subscribe("plant/#") == [1]
        twin5_c.publish("plant/twin5-c", "c")
        assert subs[0].messages("plant/twin5-c"), a.log()[-3000:]
        twin5_a = client(0, "twin5", 5, "dev", "devpw")
        twin5_a.publish("plant/twin5-a", "after the connect notice")
        assert twin5_c.messages("plant/twin5-a"), c.log()[-3000:]
        assert not twin5_c.gone.is_set() and not twin_a.gone.is_set()
        assert "Disconnected Client:twin5" not in c.log()

        if forwarder:
            # The database out of reach a moment (its forwarder gone): a failed heartbeat says
            # nothing about the peers, so every link stays; once the database is back, every
            # broker beats again and the links still carry messages.
            marks = [len(broker.log()) for broker in nodes]
            forwarder.stop()
            for broker, mark in zip(nodes, marks):
                deadline = time.monotonic() + 30
                while "IBC: heartbeat failed; links kept as they are" not in broker.log()[mark:]:
                    assert time.monotonic() < deadline, broker.log()[mark:][-3000:]
                    time.sleep(0.1)
            back = int(time.time() * 1000)
            forwarder = Forwarder(forwarder.host, forwarder.port)
            assert db.wait_rows(f"SELECT count(*) FROM brokers WHERE status = 1 AND last_active_time > {back}",
                                [("3",)], timeout=30) == [("3",)]
            for broker, mark in zip(nodes, marks):
                assert "IBC: links to" not in broker.log()[mark:], broker.log()[mark:][-3000:]
            client(0, "pub-outage", 4, "dev", "devpw").publish("plant/after-outage", "x")
            for s in subs:
                assert [m.payload for m in s.messages("plant/after-outage")] == [b"x"], s.c._client_id

        # C dies (no goodbye): A and B set it down with its clients and stop its links.
        assert db.wait_rows("SELECT client_id, connect_status FROM customer_x_clients WHERE client_id = 'sub-c'",
                            [("sub-c", "2")]) == [("sub-c", "2")]
        for cl in clients:
            if cl.c._host == c.addr:
                cl.c.loop_stop()
        c.proc.kill()
        c.proc.wait(10)
        for broker in (a, b):
            assert broker.wait_for_log(f"IBC: links to {c.addr} stopped", 60), broker.log()[-4000:]
        assert db.rows(f"SELECT status FROM brokers WHERE broker_ip = '{c.addr}'") == [("0",)]
        assert db.wait_rows("SELECT connect_status FROM customer_x_clients WHERE client_id = 'sub-c'",
                            [("0",)]) == [("0",)]
        assert db.rows("SELECT count(*) FROM brokers WHERE status = 1") == [("2",)]

        # C comes back: the links come back in both directions, and carry messages again.
        nodes[2] = c = start(2)
        for broker, peer in [(a, c), (b, c), (c, a), (c, b)]:
            for v in (4, 5):
                text = f"IBC: {link_id(v, broker.addr, peer.addr)} Connected"
                assert wait_count(broker, text, 2), broker.log()[-4000:]
        back_c = client(2, "back-c", 4, "dev", "devpw")
        assert back_c.subscribe("plant/#") == [1]
        client(0, "pub-again", 4, "dev", "devpw").publish("plant/again", "again")
        assert [m.payload for m in back_c.messages("plant/again")] == [b"again"], c.log()[-3000:]
    finally:
        shut_down(clients, nodes, forwarder, db)


# The staleness limit of the test below, and a scheduled job that runs well past it.
SHORT_MONITOR_INTERVAL = 3
SLOW_JOB_SECONDS = 2 * SHORT_MONITOR_INTERVAL + 1


@pytest.mark.parametrize("backend", ["POSTGRES", "MYSQL"])
def test_slow_scheduled_job_rule_reply_and_a_node_set_down(
        namespaces, backend, tree, installed_tree, tmp_path, start_broker):
    """A custom_scheduler job that runs longer than MONITOR_INTERVAL does not hold A's heartbeat
    up; a rule that fires at A sends its reply to B's subscribers once; a node that was set down
    while it was alive restores its connected clients' rows."""
    ns = namespaces
    db, trees, forwarder = node_trees(ns, backend, tree, installed_tree, tmp_path, 2, "disabled",
                                      SHORT_MONITOR_INTERVAL)
    marks = tmp_path / "slow_job.txt"
    (tree / "extensions" / "custom_scheduler.py").write_text(f"""
import time
import lumora

def slow():
    with open({str(marks)!r}, "a") as f:
        f.write("start\\n")
    time.sleep({SLOW_JOB_SECONDS})
    with open({str(marks)!r}, "a") as f:
        f.write("end\\n")

def custom_schedules():
    return True, [{{'time': lumora.every(1).seconds, 'job': slow}}]
""")
    nodes, clients = [], []
    client, start = node_client(ns, clients), node_starter(start_broker, ns, trees)

    try:
        # B first: it lays out the shared schema, the rule goes in, and A loads it at its start.
        nodes.append(start(1))
        db.execute("INSERT INTO rule_table (rcondition, action, rule_type) VALUES ("
                   "'{\"publishedtopic\": \"sensor/t\", \"publishedmsg\": \"on\"}', "
                   "'{\"forwardingtopic\": \"reply/t\", \"forwardingmsg\": \"ack\"}', 3)")
        nodes.insert(0, start(0))
        a, b = nodes
        for broker, peer in [(a, b), (b, a)]:
            for v in (4, 5):
                assert broker.wait_for_log(f"IBC: {link_id(v, broker.addr, peer.addr)} Connected", 60), \
                    broker.log()[-4000:]
        assert a.wait_for_log("Added Custom Schedule Job: ", 30)
        subs = [client(0, "sub-a", 4), client(1, "sub-b", 4), client(1, "sub5-b", 5)]
        for s in subs:
            assert s.subscribe("reply/#") == [1]

        # A rule's reply at A reaches every subscriber once, whichever version triggered it;
        # a mark sent after it over the same links comes after any second copy.
        for i, version in enumerate((4, 5)):
            client(0, f"sensor{version}", version).publish("sensor/t", "on")
            client(0, f"mark{version}", version).publish(f"reply/mark{version}", "m")
            for s in subs:
                assert s.messages(f"reply/mark{version}"), (s.c._client_id, a.log()[-3000:])
                assert [m.payload for m in s.messages("reply/t", i + 1, timeout=0)] == [b"ack"] * (i + 1), \
                    (s.c._client_id, version, a.log()[-3000:])
        assert count(a, "RULE HIT: Publishing to Topic:reply/t Message:ack") == 2
        assert "RULE HIT" not in b.log()

        # The slow job runs twice (A's scheduler held well past the limit each time) and A is
        # never set down: its row, its client's row and B's links to it stay.
        assert db.wait_rows("SELECT connect_status FROM customer_x_clients WHERE client_id = 'sub-a'",
                            [("2",)]) == [("2",)]
        deadline = time.monotonic() + 120
        while not marks.exists() or marks.read_text().split().count("end") < 2:
            assert time.monotonic() < deadline, a.log()[-3000:]
            time.sleep(0.5)
        assert f"IBC: links to {a.addr} stopped" not in b.log(), b.log()[-4000:]
        assert db.rows(f"SELECT status FROM brokers WHERE broker_ip = '{a.addr}'") == [("1",)]
        assert db.rows("SELECT connect_status FROM customer_x_clients WHERE client_id = 'sub-a'") == [("2",)]
        assert "set down by a peer" not in a.log()

        # Set down while alive (as a peer does when the node's beat is late): at its next beat
        # A marks its connected client connected again; a client that is gone stays so.
        client(0, "left-a", 4).close()
        assert db.wait_rows("SELECT connect_status FROM customer_x_clients WHERE client_id = 'left-a'",
                            [("0",)]) == [("0",)]
        # In the order that lets no beat of A come between a down row and its clients' rows.
        db.execute(f"UPDATE customer_x_clients SET connect_status = 0 WHERE broker_ip = '{a.addr}'")
        db.execute(f"UPDATE brokers SET status = 0 WHERE broker_ip = '{a.addr}'")
        assert a.wait_for_log("IBC: this broker was set down by a peer; connected clients restored: ", 30)
        assert db.wait_rows("SELECT client_id, connect_status FROM customer_x_clients WHERE client_id "
                            "IN ('sub-a', 'left-a')", [("sub-a", "2"), ("left-a", "0")]) == \
            [("left-a", "0"), ("sub-a", "2")]
    finally:
        shut_down(clients, nodes, forwarder, db)


def cut_links(ns, i, peer_addr):
    """Ends the TCP connections of node i's links to the peer at once, as a network fault
    would (ss -K): the links reconnect by themselves."""
    r = subprocess.run([*ns.wrap(i), "ss", "-K", "dst", peer_addr, "dport", "=", str(MQTT)],
                       capture_output=True, text=True, timeout=20)
    assert r.returncode == 0, r.stderr


def session_expiry_props():
    return bytes([0x11]) + (3600).to_bytes(4, "big")


@pytest.mark.parametrize("backend", ["POSTGRES", "MYSQL"])
def test_qos_forwards_reach_offline_sessions_once_and_moved_clients_get_their_message(
        namespaces, backend, tree, installed_tree, tmp_path, start_broker):
    """QoS 1 and 2 messages published at A reach an offline persistent session at B once when
    it comes back, also while A's links to B are cut and reconnect mid-stream, and a connected
    subscriber at B at their own QoS. A client that got a QoS 1 message at B and left without
    acknowledging it gets it at once when it connects at A (MQTT 3.1.1 and MQTT 5)."""
    from engine_util import RawClient, ack_packet, parse_publish, publish_packet
    ns = namespaces
    db, trees, forwarder = node_trees(ns, backend, tree, installed_tree, tmp_path, 2, "disabled", 8)
    nodes, clients, raws = [], [], []
    client, start = node_client(ns, clients), node_starter(start_broker, ns, trees)

    def raw(i, clientid, version):
        r = RawClient(MQTT, host=ns.addrs[i], source=ns.gateway, timeout=10)
        raws.append(r)
        props = {"props": session_expiry_props()} if version == 5 else {}
        assert r.connect(clientid, version=version, clean=False, **props)[1] == 0
        return r

    try:
        nodes.extend(start(i) for i in range(2))
        a, b = nodes
        for broker, peer in [(a, b), (b, a)]:
            for v in (4, 5):
                assert broker.wait_for_log(f"IBC: {link_id(v, broker.addr, peer.addr)} Connected", 60), \
                    broker.log()[-4000:]
            assert broker.wait_for_log(f"IBC: {peer.addr} takes enveloped forwards", 30), \
                broker.log()[-4000:]

        keep = client(1, "keep-b", 4, clean=False)
        assert keep.subscribe("keep/#", 2) == [2]
        keep.close()
        assert db.wait_rows("SELECT connect_status FROM customer_x_clients WHERE client_id = 'keep-b'",
                            [("0",)]) == [("0",)]
        live = client(1, "live-b", 5)
        assert live.subscribe("keep/#", 2) == [2]

        # 60 messages at QoS 1 and 2; A's links to B are cut twice while they go.
        pub = client(0, "pub-a", 4)
        expected = []
        for i in range(60):
            qos = 1 + i % 2
            pub.publish(f"keep/q{qos}", str(i), qos=qos)
            expected.append((f"keep/q{qos}", str(i).encode(), qos))
            if i in (20, 40):
                cut_links(ns, 0, b.addr)
        pub.publish("keep/mark", "end", qos=1)
        expected.append(("keep/mark", b"end", 1))

        def got(c, mark):
            """What c got on keep/#, once every expected message is there and a later mark from
            B itself (after any second copy) has come."""
            deadline = time.monotonic() + 60
            while len({(m.topic, m.payload) for m in c.got}) < len(expected):
                assert time.monotonic() < deadline, (a.log()[-3000:], b.log()[-3000:])
                time.sleep(0.2)
            client(1, f"mark-{mark}", 4).publish(f"mark/{mark}", "m")
            assert c.messages(f"mark/{mark}")
            return sorted((m.topic, m.payload, m.qos) for m in c.got if m.topic.startswith("keep/"))

        live.subscribe("mark/#")
        assert got(live, "live") == sorted(expected)
        assert wait_count(a, f"IBC: {link_id(4, a.addr, b.addr)} Connected", 2), a.log()[-4000:]

        # The persistent session comes back: every message once, at its QoS.
        keep = client(1, "keep-b", 4, clean=False)
        assert keep.subscribe("mark/#") == [1]
        assert got(keep, "keep") == sorted(expected), b.log()[-4000:]

        # A client leaves B with a QoS 1 message unacknowledged and connects at A.
        for version in (4, 5):
            cid, topic = f"mover{version}", f"move/v{version}"
            at_b = raw(1, cid, version)
            at_b.subscribe(1, [("move/#", 1)], version=version)
            pub.publish(topic, "in flight", qos=1)
            first = parse_publish(*at_b.expect(3, timeout=20), version=version)
            assert (first["topic"], first["payload"], first["qos"]) == (topic, b"in flight", 1)
            in_flight = ("SELECT s.status, s.send_or_recv FROM sent_messages s JOIN customer_x_clients c "
                         f"ON c.client_no = s.client_no WHERE c.client_id = '{cid}'")
            assert db.wait_rows(in_flight, [("1", "0")]) == [("1", "0")]
            at_b.close()
            assert db.wait_rows(f"SELECT count(*) FROM customer_x_clients WHERE client_id = '{cid}' "
                                "AND connect_status <> 2", [("1",)]) == [("1",)]
            at_a = raw(0, cid, version)
            again = parse_publish(*at_a.expect(3, timeout=30), version=version)
            assert (again["topic"], again["payload"], again["dup"]) == (topic, b"in flight", True), a.log()[-3000:]
            at_a.send(ack_packet(4, again["pid"]))
            assert db.wait_rows(in_flight, [("2", "0")], timeout=30) == [("2", "0")]
    finally:
        for r in raws:
            r.close()
        shut_down(clients, nodes, forwarder, db)

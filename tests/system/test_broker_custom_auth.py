"""Custom device authentication end to end: an extension file accepts one client and refuses
another; a client whose decision fails is refused at once; connects that went away are not
decided, a backlog beyond the bound of held connects is refused as "Server busy", and one
address beyond its own share is refused without keeping the others waiting."""

import resource
import socket
import struct
import time

import pytest

from broker_util import prepare, pub, started
from console_data_util import wait_until
from conftest import set_conf

# Every decision takes about 20 ms, as a real one that asks a directory service would. A client
# id beginning with "filler" holds the decision thread until the test creates the gate file.
AUTH_FILE = '''
import os
import time

GATE = @GATE@

def custom_authenticate(username, password, clientid, ipaddress):
    if clientid.startswith("filler"):
        deadline = time.time() + 120
        while not os.path.exists(GATE) and time.time() < deadline:
            time.sleep(0.02)
        return False
    time.sleep(0.02)
    if clientid == "boom":
        raise RuntimeError("no verdict for this one")
    if clientid == "texty":
        return "yes"
    if clientid == "neighbour":
        return ipaddress == "127.0.0.2"
    return clientid == "good" and username == "alice" and password == "wonder" and ipaddress == "127.0.0.1"
'''

# The engine's hold time-out of a connect that gets no verdict.
HOLD_SECONDS = 30
# The most connects held for a verdict at once, in all and from one client address.
HELD_BOUND = 1000
HELD_PER_ADDRESS = 64
DECISION_SECONDS = 0.02


def start_custom(tree, start_broker, clustering=False):
    # The bound test keeps more than HELD_BOUND connections open, in this process and in the
    # broker it starts (which inherits the limit).
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 4096 if hard == resource.RLIM_INFINITY else min(hard, 4096)
    if soft != resource.RLIM_INFINITY and soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    gate = tree / "gate"
    (tree / "extensions" / "test_auth.py").write_text(AUTH_FILE.replace("@GATE@", repr(str(gate))))
    set_conf(tree, "mqtt.conf", "DEVICE_AUTHENTICATION", "AUTHENTICATION", "custom")
    set_conf(tree, "mqtt.conf", "DEVICE_AUTHENTICATION", "CUSTOM_AUTHENTICATION_FILEPATH",
             "./../extensions/test_auth.py")
    if clustering:
        set_conf(tree, "mqtt.conf", "CLUSTERING_SETUP", "CLUSTERING", "true")
    ports = prepare(tree)
    b = started(start_broker, tree)
    b.ports = ports
    b.gate = gate
    return b


@pytest.fixture
def broker(tree, start_broker):
    b = start_custom(tree, start_broker)
    yield b
    b.gate.touch()


# ---- raw MQTT ------------------------------------------------------------------------------

def _text(s):
    b = s.encode()
    return struct.pack("!H", len(b)) + b


def _remaining_length(n):
    out = b""
    while True:
        byte, n = n % 128, n // 128
        out += bytes([byte | (0x80 if n else 0)])
        if not n:
            return out


def connect_packet(clientid, version=4, username=None, password=None):
    flags = 0x02 | (0x80 if username is not None else 0) | (0x40 if password is not None else 0)
    body = _text("MQTT") + bytes([version, flags]) + struct.pack("!H", 60)
    if version == 5:
        body += b"\x00"  # no properties
    body += _text(clientid)
    if username is not None:
        body += _text(username)
    if password is not None:
        body += _text(password)
    return b"\x10" + _remaining_length(len(body)) + body


def open_connect(ports, clientid, source="127.0.0.1", **kw):
    s = socket.create_connection(("127.0.0.1", ports.mqtt), timeout=10, source_address=(source, 0))
    s.sendall(connect_packet(clientid, **kw))
    return s


def spread_source(i):
    """A client address for the i-th of many connects, none with more than the bound per address."""
    n = i // (HELD_PER_ADDRESS // 2)
    return f"127.0.{1 + n // 250}.{1 + n % 250}"


def read_connack(s, timeout):
    """The CONNACK's return code / reason code, or None when none came within `timeout`."""
    s.settimeout(timeout)
    data = b""
    try:
        while len(data) < 4:
            chunk = s.recv(4 - len(data))
            if not chunk:
                return None
            data += chunk
    except socket.timeout:
        return None
    assert data[0] == 0x20, data
    return data[3]


# ---- decisions -----------------------------------------------------------------------------

def test_extension_accepts_one_client_and_refuses_the_others(broker):
    assert "Custom Authentication Enabled" in broker.stdout()
    alice = ["-u", "alice", "-P", "wonder"]
    assert pub(broker.ports, "t", "m", "-i", "good", *alice).returncode == 0
    assert broker.wait_for_log("Custom Authentication for clientid:good version:4 Success")
    assert pub(broker.ports, "t", "m", "-i", "good", "-V", "5", *alice).returncode == 0
    assert broker.wait_for_log("Custom Authentication for clientid:good version:5 Success")

    refused = pub(broker.ports, "t", "m", "-i", "bad", *alice)
    assert refused.returncode != 0
    assert "not authori" in refused.stderr.lower()
    assert broker.wait_for_log("Custom Authentication for clientid:bad version:4 Failed")
    assert pub(broker.ports, "t", "m", "-i", "bad", "-V", "5", *alice).returncode != 0
    assert broker.wait_for_log("Custom Authentication for clientid:bad version:5 Failed")
    # A true-looking text is no True.
    assert pub(broker.ports, "t", "m", "-i", "texty", *alice).returncode != 0
    # A client with a will is decided like the others (logged as version 4 also for MQTT 5).
    will = ["--will-topic", "w/t", "--will-payload", "bye"]
    assert pub(broker.ports, "t", "m", "-i", "good", "-V", "5", *will, *alice).returncode == 0
    wait_until(lambda: broker.log().count("Custom Authentication for clientid:good version:4 Success") == 2)


@pytest.mark.parametrize("version, refused_code", [(4, 5), (5, 0x87)])
def test_a_failed_decision_is_refused_at_once(broker, version, refused_code):
    started_at = time.monotonic()
    s = open_connect(broker.ports, "boom", version=version)
    code = read_connack(s, timeout=HOLD_SECONDS + 30)
    elapsed = time.monotonic() - started_at
    s.close()
    assert code == refused_code
    # Well before the hold time-out, which is what a decision that never comes gets.
    assert elapsed < HOLD_SECONDS / 2, elapsed
    assert broker.wait_for_log("no verdict for this one"), broker.log()[-3000:]
    assert broker.wait_for_log(f"Custom Authentication for clientid:boom version:{version} Failed")
    # The thread goes on with the next request.
    assert pub(broker.ports, "t", "m", "-i", "good", "-u", "alice", "-P", "wonder").returncode == 0


def test_connects_that_went_away_do_not_keep_a_later_login_waiting(broker):
    # Deciding every one of them would take this long: beyond the hold time-out, so a login
    # queued behind them all would be refused by it.
    burst = 2000
    backlog = burst * DECISION_SECONDS
    assert backlog > HOLD_SECONDS
    for i in range(burst):
        s = open_connect(broker.ports, f"gone{i}", username="alice", password="wonder")
        s.close()
    started_at = time.monotonic()
    s = open_connect(broker.ports, "good", username="alice", password="wonder")
    code = read_connack(s, timeout=HOLD_SECONDS + 30)
    elapsed = time.monotonic() - started_at
    s.close()
    assert code == 0, code
    # The login waits for at most the decisions of connects still open when the thread reached
    # them: a small part of the backlog.
    assert elapsed < backlog / 3, elapsed


def test_connects_beyond_the_bound_are_refused_as_server_busy(broker):
    # The first filler decided stalls the decision thread, so the other fillers stay held; some
    # more than the bound, so that the bound is reached even while the engine has not read
    # every CONNECT yet. They come from many addresses, none beyond its own bound.
    held = []
    try:
        held += [open_connect(broker.ports, f"filler{i}", source=spread_source(i))
                 for i in range(HELD_BOUND + HELD_BOUND // 4)]
        answers = {}
        for version in [5, 4]:
            for attempt in range(10):
                probe = open_connect(broker.ports, f"probe{version}_{attempt}", version=version,
                                     source=f"127.0.3.{version * 10 + attempt}")
                held.append(probe)
                code = read_connack(probe, timeout=3)
                if code is not None:
                    answers[version] = code
                    break
        # Refused at once (a held connect would be answered only after the hold time-out).
        assert answers == {5: 0x89, 4: 3}, answers
        assert broker.wait_for_log("(0x89) too many connects waiting for custom authentication")
        # Nothing is lost once the thread goes on: the held fillers get their verdicts.
        broker.gate.touch()
        assert broker.wait_for_log("Custom Authentication for clientid:filler", timeout=HOLD_SECONDS)
    finally:
        for s in held:
            s.close()


def test_one_address_cannot_keep_the_others_waiting(broker):
    # 127.0.0.1 keeps more connects pending than the engine holds in all. Held without a bound
    # per address, a login from elsewhere would wait behind every one of their decisions
    # (HELD_BOUND * DECISION_SECONDS) or be refused as "Server busy".
    burst = HELD_BOUND + HELD_BOUND // 5
    pending = [open_connect(broker.ports, f"pending{i}", version=5 if i % 2 else 4)
               for i in range(burst)]
    try:
        started_at = time.monotonic()
        s = open_connect(broker.ports, "neighbour", source="127.0.0.2", version=5)
        code = read_connack(s, timeout=HOLD_SECONDS + 30)
        elapsed = time.monotonic() - started_at
        s.close()
        assert code == 0, code
        assert elapsed < HELD_BOUND * DECISION_SECONDS / 4, elapsed
        # Every pending connect gets its answer: a verdict for the few held, at once for the
        # excess ("connection rate exceeded"; MQTT 3.1.1 has only "server unavailable").
        answers = [(i % 2, read_connack(c, timeout=HOLD_SECONDS + 30)) for i, c in enumerate(pending)]
        assert set(answers) <= {(1, 0x87), (1, 0x9F), (0, 5), (0, 3)}, set(answers)
        excess = sum(1 for a in answers if a in {(1, 0x9F), (0, 3)})
        assert excess >= burst // 2, excess
        assert broker.wait_for_log("(0x9f) too many connects from 127.0.0.1 waiting for custom "
                                   "authentication")
        assert "127.0.0.2 waiting" not in broker.log()
    finally:
        for c in pending:
            c.close()


def test_in_cluster_mode_a_peer_link_is_decided_by_the_inter_broker_account(tree, start_broker):
    broker = start_custom(tree, start_broker, clustering=True)
    link = "vavodedo4_127.0.0.2_127.0.0.1"  # peer 127.0.0.2's link to this broker (127.0.0.1)
    cases = [  # (client id, user name, password, return code)
        # The link's own login: accepted without the extension.
        (link, "lumora_ibc", "lumora_ibc_password", 0),
        # A link id is no way around the password, nor the account a device login: the engine
        # refuses both before any decision.
        (link, "lumora_ibc", "guessed", 4),
        ("dev", "lumora_ibc", "lumora_ibc_password", 2),
        (link, "alice", "wonder", 2),
        # A device is the extension's to decide.
        ("dev", "alice", "wonder", 5),
    ]
    for clientid, username, password, expected in cases:
        started_at = time.monotonic()
        s = open_connect(broker.ports, clientid, username=username, password=password)
        code = read_connack(s, timeout=HOLD_SECONDS + 30)
        elapsed = time.monotonic() - started_at
        s.close()
        assert code == expected, (clientid, password, code)
        assert elapsed < HOLD_SECONDS / 2, (clientid, elapsed)
    log = broker.log()
    assert f"Custom Authentication for clientid:{link}" not in log
    assert broker.wait_for_log("Custom Authentication for clientid:dev version:4 Failed")
    # Asked once: for alice, not for the account.
    assert broker.log().count("Custom Authentication for clientid:dev version:") == 1

"""No memory by claim: a packet header that announces a huge remaining length
makes the engine reserve nothing beyond the bytes that really arrive; before
CONNECT is accepted a connection may announce only a CONNECT's size. Over TCP
and over WebSocket."""
import base64
import os
import socket
import struct
import time

import pytest

from engine_util import EngineHost, RawClient

CLAIM_CONNECT = bytes.fromhex("10faffff7f")  # CONNECT announcing 256 MB
CLAIM_PUBLISH = bytes.fromhex("30faffff7f")  # PUBLISH announcing 256 MB
MB = 1024 * 1024


def rss(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def ws_connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(("GET /mqtt HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n"
               "Sec-WebSocket-Protocol: mqtt\r\n\r\n" % key).encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        assert chunk, "closed during the handshake"
        data += chunk
    assert data.startswith(b"HTTP/1.1 101"), data
    return s


def ws_frame(payload):
    """A masked binary frame from the client."""
    mask = os.urandom(4)
    n = len(payload)
    head = b"\x82" + (bytes([0x80 | n]) if n < 126 else b"\xfe" + struct.pack("!H", n))
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def closed_by_peer(s, timeout=5.0):
    s.settimeout(timeout)
    try:
        while True:
            chunk = s.recv(4096)
            if not chunk:
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


@pytest.fixture
def host():
    h = EngineHost(ws=0)
    yield h
    h.close()


@pytest.mark.parametrize("transport", ["tcp", "ws"])
def test_connect_claiming_256_mb_is_refused_without_memory(host, transport):
    before = rss(host.proc.pid)
    socks = []
    for _ in range(4):
        if transport == "tcp":
            s = socket.create_connection(("127.0.0.1", host.port), timeout=5)
            s.sendall(CLAIM_CONNECT)
        else:
            s = ws_connect(host.ws_port)
            s.sendall(ws_frame(CLAIM_CONNECT))
        socks.append(s)
    for s in socks:
        assert closed_by_peer(s)  # far more than a CONNECT may announce
        s.close()
    host.wait_count("demo_error", 4)
    assert rss(host.proc.pid) - before < 50 * MB


def test_publish_claim_grows_memory_only_with_real_bytes(host):
    # After CONNECT the settings' maximum packet size (here 256 MB) holds: a PUBLISH that
    # announces 256 MB stays open, waiting for its bytes, without reserving them.
    before = rss(host.proc.pid)
    clients = []
    for i in range(4):
        c = RawClient(host.port)
        assert c.connect("claim-%d" % i, keepalive=0)[1] == 0
        c.send(CLAIM_PUBLISH + b"\x00\x03a/b" + b"x" * 1000)
        clients.append(c)
    time.sleep(0.5)
    grown = rss(host.proc.pid) - before
    assert grown < 50 * MB, grown
    for c in clients:
        assert not c.closed(timeout=0.2)
        c.close()

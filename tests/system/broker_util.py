"""Helpers of the broker-object system tests (on top of conftest's tree and Broker fixtures):
real MQTT clients (mosquitto_pub / mosquitto_sub) and a browser-like live-feed client."""

import os
import socket
import subprocess
import time

from conftest import set_conf, tree_ports


class Ports:
    """The ports written into a tree by conftest, by use."""

    def __init__(self, tree):
        p = tree_ports(tree)
        self.mqtt, self.ws = p["TCP_PORT"], p["WS_PORT"]
        self.ui, self.feed = p["UI_HTTP_PORT"], p["UI_WEBSOCKET_PORT"]


def prepare(tree):
    """Debug log lines (the tests read SUBSCRIBE and SENT lines) and a log file in the tree."""
    set_conf(tree, "application.conf", "LOGGING", "LOG_LEVEL", "DEBUG")
    return Ports(tree)


def started(start_broker, tree, wait_for="TCP Port - ", timeout=30, wrap=()):
    broker = start_broker(tree, wrap=wrap)
    assert broker.wait_for_stdout(wait_for, timeout), broker.stdout() + broker.stderr() + broker.log()[-3000:]
    return broker


def pub(ports, topic, message, *args, timeout=15):
    """mosquitto_pub; returns the completed process."""
    cmd = ["mosquitto_pub", "-h", "127.0.0.1", "-p", str(ports.mqtt), "-t", topic, "-m", message, *args]
    return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)


def sub(ports, topic, *args):
    """mosquitto_sub started in the background; read its output with communicate()."""
    cmd = ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(ports.mqtt), "-t", topic, *args]
    return subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def wait_subscribed(broker, clientid, timeout=10):
    assert broker.wait_for_log(f"SUBSCRIBE: Clientid:{clientid} subscribed", timeout), broker.log()[-3000:]


def feed_connect(ports, timeout=10):
    """Opens the live feed as a browser would (plain WebSocket handshake); returns the socket."""
    import base64
    s = socket.create_connection(("127.0.0.1", ports.feed), timeout=timeout)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{ports.feed}\r\nUpgrade: websocket\r\n"
               f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
               f"Origin: http://127.0.0.1:{ports.ui}\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1)
        if not chunk:
            raise AssertionError(f"live feed closed during the handshake: {head!r}")
        head += chunk
    assert b" 101 " in head.split(b"\r\n")[0], head
    return s


def feed_messages(s, until, timeout=10):
    """Reads text frames from the live feed until one contains `until`; returns them all."""
    texts, end = [], time.time() + timeout
    buf = b""
    s.settimeout(0.5)
    while time.time() < end:
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            continue
        if not chunk:
            break
        buf += chunk
        while len(buf) >= 2:
            n, off = buf[1] & 0x7F, 2
            if n == 126:
                if len(buf) < 4:
                    break
                n, off = int.from_bytes(buf[2:4], "big"), 4
            elif n == 127:
                if len(buf) < 10:
                    break
                n, off = int.from_bytes(buf[2:10], "big"), 10
            if len(buf) < off + n:
                break
            opcode, payload, buf = buf[0] & 0x0F, buf[off:off + n], buf[off + n:]
            if opcode == 1:
                texts.append(payload.decode(errors="replace"))
                if until in texts[-1]:
                    return texts
    raise AssertionError(f"no live-feed message with {until!r}; got {texts}")

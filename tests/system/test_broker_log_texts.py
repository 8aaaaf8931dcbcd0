"""What clients send cannot forge log lines or make the log binary (their texts are written with
control characters escaped), every ERROR line of the management log carries [file:function:line]
(also one written by an extension), and the live-feed handshake answer names no server library."""

import re
import socket
import struct

from broker_util import feed_connect, prepare, started
from engine_util import mstr as utf8, varint
from conftest import log_path, set_conf

FORGED = "[2026-12-15 00:00:00,000:ERROR] forged"
LINE_START = re.compile(r"^(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}:(DEBUG|INFO|ERROR)\] |(WARNING|CRITICAL): )")




def raw_client(port, client_id, username=None):
    """An MQTT 3.1.1 client from raw packets (a client id of any bytes Paho would not send)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    flags = 0x02 | (0x80 if username is not None else 0)
    body = utf8(b"MQTT") + bytes([4, flags]) + struct.pack(">H", 60) + utf8(client_id)
    if username is not None:
        body += utf8(username)
    s.sendall(bytes([0x10]) + varint(len(body)) + body)
    assert s.recv(4)[:2] == b"\x20\x02"
    return s


def publish0(s, topic, payload):
    body = utf8(topic) + payload
    s.sendall(bytes([0x30]) + varint(len(body)) + body)


STORE = '''
import lumora

def report():
    lumora.log("store says no", "ERROR")

report()

def on_message_received_hook(record):
    pass

def on_message_sent_hook(record):
    pass
'''


def test_client_texts_are_escaped_and_error_lines_carry_their_place(tree, start_broker):
    (tree / "extensions" / "custom_store.py").write_text(STORE)
    set_conf(tree, "datastore.conf", "CUSTOM_HOOKS", "DATA_INTEGRATION", "true")
    ports = prepare(tree)
    broker = started(start_broker, tree)

    client_id = ("evil\n" + FORGED).encode()
    s = raw_client(ports.mqtt, client_id, username=b"user\r\x1b[2Jname")
    # Control characters in a payload that is text (one with a NUL byte goes as its bytes literal).
    payload = b"a\x01b\x07c\x1b[31md\r\ne\x7f\xc2\x85f\tg"
    publish0(s, b"logs/\x01topic", payload)
    assert broker.wait_for_log("PUBLISH: RCVD from Client:evil\\n[2026-12-15", 10), broker.log()[-2000:]
    s.close()
    assert broker.wait_for_log("Client:evil\\n", 10)

    raw = log_path(tree).read_bytes()
    text = raw.decode("utf-8")  # the log is UTF-8 text throughout
    assert not re.search(rb"[\x00-\x08\x0b-\x1f\x7f]", raw), "control bytes in the log"
    assert "\u0085" not in text
    for line in text.splitlines():
        assert LINE_START.match(line), f"a line that the logger did not start: {line!r}"
        assert not line.startswith(FORGED)
    line = next(l for l in text.splitlines() if "PUBLISH: RCVD from Client:evil" in l)
    assert ("Client:evil\\n[2026-12-15 00:00:00,000:ERROR] forged Topic:logs/\\x01topic "
            "Message:a\\x01b\\x07c\\x1b[31md\\r\\ne\\x7f\\x85f\tg QoS:0") in line

    # ERROR lines of the management log: [file:function:line] before the text, also for an
    # extension's line (its own file, function and line).
    assert re.search(r":ERROR\] \[custom_store\.py:report:5\] store says no$", text, re.M), text[-3000:]
    errors = [l for l in text.splitlines() if re.match(r"\[[^\]]*:ERROR\] ", l)]
    assert errors
    for l in errors:
        assert re.match(r"\[[^\]]*:ERROR\] \[[^\]:]+:[^\]:]+:\d+\] ", l), l


def test_live_feed_handshake_names_no_library_version(tree, start_broker):
    ports = prepare(tree)
    set_conf(tree, "application.conf", "UI", "WEB_AUTHENTICATION", "disabled")
    started(start_broker, tree)
    import base64
    import os
    s = socket.create_connection(("127.0.0.1", ports.feed), timeout=10)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{ports.feed}\r\nUpgrade: websocket\r\n"
               f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1)
        assert chunk, head
        head += chunk
    import hashlib
    accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
    # Exactly the status line and the three header lines of RFC 6455: no Server header.
    assert head == (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n"), head
    s.close()
    feed_connect(ports).close()  # and the feed still works

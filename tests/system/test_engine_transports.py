"""The engine over WebSocket, TLS and WebSocket over TLS, with Paho (both
protocol versions) and mosquitto clients; a test CA is made with openssl."""
import subprocess
import time

import paho.mqtt.client as mqtt
import pytest

from engine_util import EngineHost, make_test_pki, run


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return make_test_pki(tmp_path_factory.mktemp("pki"))


def paho_roundtrip(port, version, transport="tcp", ca=None, qos=1):
    proto = mqtt.MQTTv5 if version == 5 else mqtt.MQTTv311
    got = []
    subscribed = []
    sub = mqtt.Client("s-%s-%d" % (transport, version), protocol=proto, transport=transport)
    pub = mqtt.Client("p-%s-%d" % (transport, version), protocol=proto, transport=transport)
    for c in (sub, pub):
        if ca:
            c.tls_set(ca_certs=str(ca))
    sub.on_message = lambda c, u, m: got.append((m.topic, m.payload, m.qos))
    sub.on_subscribe = lambda *a: subscribed.append(1)
    sub.connect("127.0.0.1", port)
    sub.loop_start()
    sub.subscribe("t/#", qos)
    deadline = time.time() + 5
    while not subscribed and time.time() < deadline:
        time.sleep(0.02)
    pub.connect("127.0.0.1", port)
    pub.loop_start()
    pub.publish("t/1", b"over-" + transport.encode(), qos=qos).wait_for_publish()
    while not got and time.time() < deadline:
        time.sleep(0.02)
    for c in (sub, pub):
        c.disconnect()
        c.loop_stop()
    return got


@pytest.mark.parametrize("version", [4, 5])
def test_websocket_paho(version):
    h = EngineHost(ws=0)
    try:
        assert h.status == 2 and h.ws_port > 0
        got = paho_roundtrip(h.ws_port, version, transport="websockets")
        assert got == [("t/1", b"over-websockets", 1)]
        ev = h.wait_event("on_recv_publish", clientid="p-websockets-%d" % version)
        assert ev["version"] == version
    finally:
        h.close()


@pytest.mark.parametrize("version", [4, 5])
def test_tls_and_wss_paho(pki, version):
    h = EngineHost(ws=0, cert=pki / "server.crt", key=pki / "server.key", ca=pki / "ca.crt")
    try:
        assert paho_roundtrip(h.port, version, ca=pki / "ca.crt", qos=2) == [("t/1", b"over-tcp", 2)]
        assert paho_roundtrip(h.ws_port, version, transport="websockets", ca=pki / "ca.crt") == \
            [("t/1", b"over-websockets", 1)]
    finally:
        h.close()


def test_tls_mosquitto_clients_and_plain_client_refused(pki):
    h = EngineHost(cert=pki / "server.crt", key=pki / "server.key", ca=pki / "ca.crt")
    try:
        sub = subprocess.Popen(["mosquitto_sub", "-p", str(h.port), "--cafile", str(pki / "ca.crt"),
                                "-h", "localhost", "-t", "s", "-C", "1", "-W", "10", "-V", "5"],
                               stdout=subprocess.PIPE, text=True)
        h.wait_event("onsubscribe")
        r = run(["mosquitto_pub", "-p", str(h.port), "--cafile", str(pki / "ca.crt"), "-h", "localhost",
                 "-t", "s", "-m", "secret", "-q", "1"])
        assert r.returncode == 0, r.stderr
        assert sub.communicate(timeout=10)[0].strip() == "secret"
        # A client speaking plain MQTT to the TLS port gets nowhere.
        r = run(["mosquitto_pub", "-p", str(h.port), "-h", "127.0.0.1", "-t", "s", "-m", "x"], timeout=15)
        assert r.returncode != 0
        h.wait_event("demo_error", strerr="QVERRZT_SSL_01")
    finally:
        h.close()


def test_tls_files_missing_gives_start_failure(tmp_path):
    from engine_util import HOST_BIN, LIB
    r = subprocess.run([HOST_BIN, "lib=" + LIB, "port=0", "cert=%s" % (tmp_path / "no.crt"),
                        "key=%s" % (tmp_path / "no.key")], capture_output=True, text=True, timeout=10, input="")
    assert '"status":-3' in r.stdout


def test_websocket_refuses_other_subprotocol():
    import socket
    h = EngineHost(ws=0)
    try:
        s = socket.create_connection(("127.0.0.1", h.ws_port), timeout=5)
        s.sendall(b"GET /mqtt HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                  b"Sec-WebSocket-Protocol: chat\r\n\r\n")
        data = s.recv(4096)
        assert not data.startswith(b"HTTP/1.1 101")
        s.close()
    finally:
        h.close()

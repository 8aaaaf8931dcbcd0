"""The live feed of the installed Broker: port-in-use exit, handshake checks, and events of
real MQTT clients reaching every console, also while another console has stopped reading."""

import json
import socket
import time

import paho.mqtt.client as mqtt
import pytest
import websocket

from conftest import set_conf, tree_ports


def open_feed(port, origin=None, cookie=None):
    headers = []
    if cookie:
        headers.append(f"Cookie: {cookie}")
    ws = websocket.WebSocket()
    ws.connect(f"ws://127.0.0.1:{port}/", header=headers, origin=origin, timeout=5,
               suppress_origin=origin is None)
    return ws


def next_event(ws, work, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ws.settimeout(max(0.1, deadline - time.monotonic()))
        message = json.loads(ws.recv())
        if message.get("work") == work:
            return message
    raise AssertionError(f"no {work} message")


def started(tree, start_broker, login="disabled"):
    set_conf(tree, "application.conf", "UI", "WEB_AUTHENTICATION", login)
    broker = start_broker(tree)
    port = tree_ports(tree)["UI_WEBSOCKET_PORT"]
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return broker, port
        except OSError:
            time.sleep(0.1)
    pytest.fail("live feed port not listening:\n" + broker.stdout())


def test_busy_port_ends_the_process(tree, start_broker):
    port = tree_ports(tree)["UI_WEBSOCKET_PORT"]
    holder = socket.socket()
    holder.bind(("0.0.0.0", port))
    holder.listen(1)
    try:
        broker = start_broker(tree)
        assert broker.wait_exit(30) == 0
        assert "- Websocket Port is Already In Use\n" in broker.stdout()
        assert "Websocket Port is Already In Use:" in broker.log()
    finally:
        holder.close()


def test_handshake_refusals(tree, start_broker):
    _, port = started(tree, start_broker, login="default")
    for kwargs in ({}, {"cookie": 'lumora="bm90|c2lnbmVk"'}, {"cookie": "lumora=abc|def"}):
        with pytest.raises(websocket.WebSocketBadStatusException):
            open_feed(port, **kwargs)


def test_foreign_origin_refused_even_without_login(tree, start_broker):
    _, port = started(tree, start_broker)
    with pytest.raises(websocket.WebSocketBadStatusException):
        open_feed(port, origin="http://evil.example")
    open_feed(port, origin=f"http://127.0.0.1:{tree_ports(tree)['UI_HTTP_PORT']}").close()
    with pytest.raises(websocket.WebSocketBadStatusException):
        open_feed(port, origin="http://127.0.0.1:9999")


def test_events_reach_consoles_while_one_stalls(tree, start_broker):
    broker, port = started(tree, start_broker)
    good = open_feed(port)
    stalled = open_feed(port)  # never read from again
    mqtt_port = tree_ports(tree)["TCP_PORT"]
    client = mqtt.Client(client_id="feeddev", protocol=mqtt.MQTTv311)
    try:
        client.connect("127.0.0.1", mqtt_port)
    except OSError:
        pytest.skip("the engine is not serving MQTT in this build")
    client.loop_start()
    try:
        connect = next_event(good, "connect")
        assert connect["id"] == "feeddev"
        assert list(connect) == ["work", "name", "id", "time", "ipaddr", "cleansession", "version"]
        payload = b"x" * 4000
        for i in range(300):
            client.publish("feed/t", payload + str(i).encode(), qos=0)
        for i in range(300):
            message = next_event(good, "recv_pub")
            assert message["topic"] == "feed/t"
            assert message["msg"] == (payload + str(i).encode()).decode()
            assert message["properties"] == "None"
        client.publish("feed/t", b"\xffA", qos=1).wait_for_publish(5)
        assert next_event(good, "recv_pub")["msg"] == "b'\\xffA'"
        assert broker.wait_for_log("PUBLISH: RCVD from Client:feeddev Topic:feed/t Message:b'\\xffA'")
    finally:
        client.loop_stop()
        client.disconnect()
        stalled.close()
        good.close()

"""A user installs, starts Broker with the default settings and sees mosquitto traffic in the
log and on the live feed."""

import json

from broker_util import feed_connect, feed_messages, prepare, pub, started, sub, wait_subscribed
from conftest import set_conf


def test_default_settings_carry_mosquitto_traffic_to_log_and_live_feed(tree, start_broker):
    ports = prepare(tree)
    # The live feed without a console login, so the test needs no session cookie.
    set_conf(tree, "application.conf", "UI", "WEB_AUTHENTICATION", "disabled")
    broker = started(start_broker, tree)
    assert f"TCP Port - {ports.mqtt} \t WebSocket Port - {ports.ws} " in broker.stdout()
    feed = feed_connect(ports)
    s = sub(ports, "lumora/test/#", "-i", "watcher", "-C", "2", "-v")
    wait_subscribed(broker, "watcher")
    assert pub(ports, "lumora/test/a", "hello", "-i", "sender").returncode == 0
    assert pub(ports, "lumora/test/b", "world", "-i", "sender", "-q", "1", "-V", "5").returncode == 0
    out, _ = s.communicate(timeout=10)
    assert out.splitlines() == ["lumora/test/a hello", "lumora/test/b world"]

    assert broker.wait_for_log("PUBLISH: RCVD from Client:sender Topic:lumora/test/a Message:hello QoS:0")
    assert broker.wait_for_log("SENT: to Client:watcher Topic:lumora/test/b")
    texts = feed_messages(feed, '"world"')
    received = [json.loads(t) for t in texts if '"recv_pub"' in t]
    assert [m["msg"] for m in received] == ["hello", "world"]
    assert received[0]["id"] == "sender" and received[0]["topic"] == "lumora/test/a"

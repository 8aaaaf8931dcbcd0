"""What the installed Broker logs, shows on the live feed and stores for real MQTT 3.1.1 and 5
clients where the engine's view and the stored view could drift apart: refused subscription
filters, MQTT 5 clean-start disconnects, and retained wills that the engine publishes late
(MQTT 5 will delay) or never."""

import json
import time

import pytest
import websocket
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.reasoncodes import ReasonCodes

from broker_util import prepare, started
from conftest import set_conf
from persistence_util import (Database, Paho, check, client_rows_sql, retained_sql, sub_log_sql,
                              subscriptions_sql)


@pytest.fixture
def stack(tree, start_broker):
    """(database, ports, start) for a Broker on SQLite with the live feed open to any console;
    `start()` starts it (a test may change settings first) and returns (broker, feed)."""
    ports = prepare(tree)
    db = Database("SQLITE", tree)
    set_conf(tree, "application.conf", "UI", "WEB_AUTHENTICATION", "disabled")
    feeds = []

    def start():
        broker = started(start_broker, tree)
        deadline = time.monotonic() + 20
        while True:
            try:
                ws = websocket.create_connection(f"ws://127.0.0.1:{ports.feed}/", timeout=5,
                                                 suppress_origin=True)
                break
            except OSError:
                assert time.monotonic() < deadline, "live feed not listening"
                time.sleep(0.1)
        feeds.append(ws)
        return broker, ws

    yield db, ports, start
    for ws in feeds:
        ws.close()


def feed_until(ws, predicate, timeout=15):
    """Live-feed messages (decoded) up to and including the first that `predicate` accepts."""
    got, deadline = [], time.monotonic() + timeout
    while time.monotonic() < deadline:
        ws.settimeout(max(0.1, deadline - time.monotonic()))
        try:
            got.append(json.loads(ws.recv()))
        except websocket.WebSocketTimeoutException:
            break
        if predicate(got[-1]):
            return got
    raise AssertionError(f"no such live-feed message; got {got}")


# A refused filter is no subscription: one SUBSCRIBE with a granted and a refused filter (the
# broker offers no wildcard subscriptions), for each protocol: the SUBACK code of the refusal.
REFUSED_CASES = [("ref4", 4, 0x80), ("ref5", 5, 0xA2)]


def test_refused_filters_are_not_reported_as_subscriptions(stack):
    db, ports, start = stack
    set_conf(db.tree, "mqtt.conf", "MQTT5", "WILDCARD_SUBSCRIPTION_AVAILABLE", "0")
    broker, ws = start()
    for cid, version, refusal in REFUSED_CASES:
        c = Paho(ports.mqtt, cid, version).connect()
        mid = c.subscribe([(f"ok/{cid}", 1), ("other/#", 1)])
        assert c.suback[mid] == [1, refusal], cid  # the SUBACK still carries the refusal
        # Something after the SUBSCRIBE that the feed shows, so that all of it has been seen.
        c.publish(f"ok/{cid}", "after", 0)
        msgs = feed_until(ws, lambda m: m.get("work") == "recv_pub" and m.get("id") == cid)
        subs = [(m["topic_name"], m["qos"]) for m in msgs if m.get("work") == "onsubscribe" and m["id"] == cid]
        assert subs == [(f"ok/{cid}", 1)], msgs
        check(db, subscriptions_sql(cid), [(f"ok/{cid}", 1)])
        check(db, sub_log_sql(cid), [(mid, f"ok/{cid}", 1, 1, 2)])
        c.disconnect()
    log = broker.log()
    for cid, _, refusal in REFUSED_CASES:
        assert f"SUBSCRIBE: Clientid:{cid} subscribed to Topic:ok/{cid}, QoS:1" in log
        assert f"SUBSCRIBE: Clientid:{cid} subscribed to Topic:other/#" not in log
        # The engine's own line says why the filter was refused.
        assert f"SUBSCRIBE refused for {cid} Topic:other/# ({refusal:#04x})" in log, log[-3000:]
    assert "QoS:128" not in log and "entry refused" not in log, log[-3000:]


# MQTT 5 clients with clean start end like every other client: a log line and a `disconnect`
# message. (client id, how it ends, the log line, the disconnect mode on the feed)
CLEAN_START_CASES = [
    ("cs5_drop", "drop", "DISCONNECT: Client:cs5_drop Version:5 disconnected with Properties:", 1),
    ("cs5_disc", "disconnect", "DISCONNECT: Broker sent DISCONNECT to Client:cs5_disc Version:5", 0),
    ("cs4_disc", "disconnect", "DISCONNECT: Client:cs4_disc Version:4 disconnected", 0),
]


def test_clean_start_disconnects_are_logged_and_shown(stack):
    db, ports, start = stack
    broker, ws = start()
    for cid, ending, line, mode in CLEAN_START_CASES:
        c = Paho(ports.mqtt, cid, 4 if cid.startswith("cs4") else 5, clean=True).connect()
        feed_until(ws, lambda m: m.get("work") == "connect" and m.get("id") == cid)
        c.drop() if ending == "drop" else c.disconnect()
        msgs = feed_until(ws, lambda m: m.get("work") == "disconnect" and m.get("id") == cid)
        gone = msgs[-1]
        assert (gone["mode"], gone["cleansession"]) == (mode, 1), gone
        assert broker.wait_for_log(line, 10), broker.log()[-3000:]
        check(db, f"SELECT connect_status FROM customer_x_clients WHERE client_id = '{cid}'", [(mode,)])


def test_retained_will_is_stored_when_the_engine_publishes_it(stack):
    db, ports, start = stack
    broker, ws = start()
    # A subscriber sees what the engine really publishes.
    watcher = Paho(ports.mqtt, "watcher", 5).connect()
    watcher.subscribe("will/#", 1)

    def will_client(cid, delay, expiry):
        return Paho(ports.mqtt, cid, 5, clean=False, expiry=expiry, will=(f"will/{cid}", f"gone {cid}", 1, True),
                    will_delay=delay).connect()

    back = will_client("wd_back", 5, 300)      # comes back within its will delay
    late = will_client("wd_late", 8, 300)      # stays away longer than its will delay
    ended = will_client("wd_ended", 60, 2)     # its session ends before the will delay
    asked = will_client("wd_asked", None, 300)  # DISCONNECT with reason 0x04: publish the will
    for cid in ("wd_back", "wd_late", "wd_ended", "wd_asked"):
        check(db, client_rows_sql("will_details", "w.will_retain", cid, alias="w"), [(1,)])
    back.drop()
    back_at = time.monotonic()
    late.drop()
    ended.drop()
    asked.c.disconnect(reasoncode=ReasonCodes(PacketTypes.DISCONNECT, identifier=4))
    asked.c.loop_stop()
    again = will_client("wd_back", 5, 300)
    assert time.monotonic() - back_at < 5, "the machine took longer than the will delay to get here"

    for cid in ("wd_late", "wd_ended", "wd_asked"):
        check(db, retained_sql(f"will/{cid}"), [(f"gone {cid}",)], timeout=30)
    # wd_back's will would have gone out before wd_late's (a shorter delay, dropped first),
    # and the writer files in order: it was never published, so it is not retained.
    assert db.rows(retained_sql("will/wd_back")) == []
    watcher.wait(lambda: len(watcher.messages) >= 3)
    assert sorted(watcher.messages) == [(f"will/{c}", f"gone {c}", 1) for c in ("wd_asked", "wd_ended", "wd_late")]
    again.disconnect()

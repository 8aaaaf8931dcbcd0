"""$SYS topics, the MQTT 5 server properties and the contract's commands from another
thread while clients are active."""
import threading
import time

from engine_contract_util import Client, clients, host_factory  # noqa: F401

SYS_TOPICS = [
    "$SYS/broker/clients/connected", "$SYS/broker/clients/disconnected", "$SYS/broker/clients/total",
    "$SYS/broker/clients/maximum", "$SYS/broker/messages/received", "$SYS/broker/messages/sent",
    "$SYS/broker/messages/publish/received", "$SYS/broker/messages/publish/sent",
    "$SYS/broker/messages/retained/count", "$SYS/broker/subscriptions/count", "$SYS/broker/time",
    "$SYS/broker/uptime", "$SYS/broker/version", "$SYS/broker/messages/publish/dropped",
]


def first(messages):
    out = {}
    for m in messages:
        out.setdefault(m.topic, m)
    return out


def test_sys_topics_retained_with_figures_and_version(host_factory, clients):
    h = host_factory(systopic=1, systimer=1)
    pub = clients(h.port, "sys-pub")
    for i in range(3):
        pub.publish("data/t", str(i))
    sub = clients(h.port, "sys-sub")
    sub.subscribe("data/#")
    time.sleep(2.5)  # at least one publication (every second) after the clients came
    late = clients(h.port, "sys-late")
    late.subscribe("$SYS/#")
    got = first(late.received(3.0))
    assert sorted(got) == sorted(SYS_TOPICS)
    assert all(m.retain for m in got.values())  # the first of each comes from the retained store
    figures = {t: got[t].payload.decode() for t in SYS_TOPICS}
    for t in SYS_TOPICS:
        assert figures[t].isdigit() or t == "$SYS/broker/version", (t, figures[t])
    assert int(figures["$SYS/broker/clients/connected"]) >= 2
    assert int(figures["$SYS/broker/messages/publish/received"]) >= 3
    assert int(figures["$SYS/broker/subscriptions/count"]) >= 1
    assert abs(int(figures["$SYS/broker/time"]) - time.time()) < 10
    assert "Lumora" in figures["$SYS/broker/version"]
    # A plain "#" subscription does not see $SYS topics.
    assert [m.topic for m in sub.received(0.3) if m.topic.startswith("$")] == []
    # Published again every systimer seconds.
    assert any(m.topic == "$SYS/broker/uptime" for m in late.received(2.5))


def test_no_sys_topics_when_off(host_factory, clients):
    h = host_factory(systopic=0)
    c = clients(h.port, "nosys")
    c.subscribe("$SYS/#")
    assert c.received(1.5) == []


def test_server_properties(host_factory, clients):
    h = host_factory(session_expiry=120, receive_max=20, max_qos=1, max_packet=4096, alias_max=5,
                     server_keep_alive=20, retain=0, wildcard=1, subid=0, shared=1)
    p = h.command("properties")
    assert (p["session_expiry_interval"], p["receive_maximum"], p["maximum_qos"], p["maximum_packet_size"],
            p["topic_alias_maximum"], p["server_keep_alive"], p["retain_available"]) == (120, 20, 1, 4096, 5, 20, 0)
    c = Client(h.port, "props", version=5, connect=False)
    seen = {}
    c.c.on_connect = lambda cl, u, f, rc, props: seen.update(vars(props)) or c.connack.put(rc.value)
    assert c.connect() == 0
    c.close()
    assert seen.get("ReceiveMaximum") == 20
    assert seen.get("MaximumQoS") == 1
    assert seen.get("MaximumPacketSize") == 4096
    assert seen.get("TopicAliasMaximum") == 5
    assert seen.get("ServerKeepAlive") == 20  # the client's 30 lowered to the maximum
    assert seen.get("RetainAvailable") == 0
    assert seen.get("SubscriptionIdentifierAvailable") == 0


def test_commands_from_another_thread_while_clients_publish(host_factory, clients):
    h = host_factory(auth=1, acl=1, publish_interval=1, publish_limit=1000000)
    h.add_credential("load", "pw", "load-*")
    assert h.update_acl(False, "load", 1, "load/#", 1, "load/#") == 1
    workers = [clients(h.port, "load-%d" % i, "load", "pw", version=5) for i in range(4)]
    assert all(w.rc == 0 for w in workers)
    results = []
    lock = threading.Lock()
    stop = threading.Event()

    def publish_loop(w):
        n = 0
        while not stop.is_set() and n < 200:
            rc = w.publish("load/%s" % w.c._client_id.decode(), str(n))
            with lock:
                results.append(rc)
            n += 1

    threads = [threading.Thread(target=publish_loop, args=(w,)) for w in workers]
    for t in threads:
        t.start()
    for i in range(100):  # every contract command, from the host's command thread
        h.add_credential("other-%d" % (i % 5), "pw", "x-%d" % i)
        if i % 7 == 0:
            h.add_credential("other-%d" % (i % 5), "", "*", addordel=0)
        h.update_acl(True, "cid-%d" % (i % 3), i % 2, "a/#", 1, "#")
        if i % 4 == 0:
            h.delete_acl(True, "cid-%d" % (i % 3))
        h.command("update_customer_limits", "lumrc", 3600, 10 ** 9, i % 2)
        h.command("reset_publish_count")
        h.command("ruvoauth", 999999 + i, 0, 0, 0, "nobody")  # no such held connect: ignored
        h.command("properties")
    stop.set()
    for t in threads:
        t.join(timeout=30)
    assert results and all(rc == 0 for rc in results)
    # Still serving: a fresh client connects and publishes.
    assert clients(h.port, "load-late", "load", "pw", version=5).publish("load/x", "y") == 0


def test_out_of_range_server_properties_are_normalised(host_factory):
    h = host_factory(receive_max=0, max_qos=9, max_packet=0, alias_max=-3, server_keep_alive=70000)
    p = h.command("properties")
    assert (p["receive_maximum"], p["maximum_qos"], p["maximum_packet_size"], p["topic_alias_maximum"],
            p["server_keep_alive"]) == (65535, 2, 268435460, 0, 65535)

"""Topic access rules and publish limits of the engine through real MQTT clients."""
import pytest

from engine_contract_util import clients, host_factory  # noqa: F401

NOT_AUTHORIZED = 0x87
QUOTA_EXCEEDED = 0x97


def recv_topics(h, cid):
    return [e["topic"] for e in h.events("on_recv_publish", clientid=cid)]


@pytest.mark.parametrize("version", [4, 5])
def test_publish_rules_by_client_id_and_user_name(host_factory, clients, version):
    h = host_factory(auth=1, acl=1)
    h.add_credential("team", "pw", "*")
    assert h.update_acl(False, "team", 1, "team/#", 1, "#") == 1
    assert h.update_acl(True, "special", 0, "team/secret/#", 1, "#") == 1
    watcher = clients(h.port, "watcher", "team", "pw")
    watcher.subscribe("team/#")
    member = clients(h.port, "member", "team", "pw", version=version)
    special = clients(h.port, "special", "team", "pw", version=version)
    refused = NOT_AUTHORIZED if version == 5 else 0  # MQTT 3.1.1 has no refusal in PUBACK
    cases = [
        (member, "team/a", 0),
        (member, "other/a", refused),
        (special, "other/a", 0),            # the client-id rule (deny list) wins over the user's
        (special, "team/secret/x", refused),
    ]
    for client, topic, rc in cases:
        assert client.publish(topic, "m") == rc, topic
    got = sorted(m.topic for m in watcher.received(3.0))
    assert got == ["team/a"]
    assert recv_topics(h, "member") == ["team/a"]  # a refused PUBLISH is never reported as received
    assert recv_topics(h, "special") == ["other/a"]
    assert len(h.wait_count("demo_error", 1, strerr="QVERRZT_NO_PUBLISH_RIGHT", clientid="member")) == 1
    assert len(h.wait_count("demo_error", 1, strerr="QVERRZT_NO_PUBLISH_RIGHT", clientid="special")) == 1


def test_clients_without_rule_are_refused_and_rules_change_live(host_factory, clients):
    h = host_factory(auth=0, acl=1)
    c = clients(h.port, "nobody", version=5)
    assert c.publish("a/b", "x") == NOT_AUTHORIZED
    assert c.subscribe("a/#") == [NOT_AUTHORIZED]
    # A rule given while the client is connected applies to its next packet.
    assert h.update_acl(True, "nobody", 1, "a/#", 1, "a/#") == 1
    assert c.publish("a/b", "x") == 0
    assert c.subscribe("a/#") == [1]
    assert h.delete_acl(True, "nobody") == 1
    assert c.publish("a/b", "x") == NOT_AUTHORIZED
    # Malformed rule texts are not applied.
    assert h.update_acl(True, "nobody", 1, "a/#/b", 1, "#") == 0
    assert h.update_acl(True, "nobody", 2, "#", 1, "#") == 0
    assert c.publish("a/b", "x") == NOT_AUTHORIZED


def test_console_sends_are_exempt_only_through_their_own_entry_point(host_factory, clients):
    h = host_factory(auth=0, acl=1)
    assert h.update_acl(True, "listener", 1, "#", 1, "#") == 1
    listener = clients(h.port, "listener", version=5)
    listener.subscribe("cmd/#")
    # The console's client id has no rule: in distributed_publish (the rule replies' path) it is
    # refused like any device, through console_publish it is the operator's and goes out.
    assert h.command("distributed_publish", "sendall_api", "cmd/a", "rule", 0, 0)["value"] == 0
    assert h.command("console_publish", "sendall_api", "cmd/b", "operator", 1, 0)["value"] == 1
    # A device connecting with the console's client id gains nothing.
    device = clients(h.port, "sendall_api", version=5)
    assert device.publish("cmd/c", "device") == NOT_AUTHORIZED
    # The exemption is from the access rules only: an invalid topic is still refused.
    assert h.command("console_publish", "sendall_api", "cmd/+", "x", 0, 0)["value"] == 0
    assert [(m.topic, m.payload) for m in listener.received(3.0)] == [("cmd/b", b"operator")]
    errs = h.wait_count("demo_error", 2, strerr="QVERRZT_NO_PUBLISH_RIGHT", clientid="sendall_api")
    assert len(errs) == 2


@pytest.mark.parametrize("version,refusal", [(4, 0x80), (5, NOT_AUTHORIZED)])
def test_subscribe_rules(host_factory, clients, version, refusal):
    h = host_factory(auth=0, acl=1)
    assert h.update_acl(True, "reader", 1, "#", 1, "data/#,cmd/+") == 1
    assert h.update_acl(True, "other", 1, "#", 0, "private/#") == 1
    reader = clients(h.port, "reader", version=version)
    other = clients(h.port, "other", version=version)
    cases = [
        (reader, "data/x/y", 1),
        (reader, "cmd/go", 1),
        (reader, "#", refusal),          # wider than any allowed filter
        (reader, "cmd/#", refusal),
        (other, "public/x", 1),
        (other, "private/x", refusal),
        (other, "+/x", refusal),         # could receive private/x
        (other, "$share/g/private/x", refusal),
    ]
    for client, flt, granted in cases:
        assert client.subscribe(flt) == [granted], flt
    errs = h.wait_count("demo_error", 5, strerr="QVERRZT_NO_SUBSCRIBE_RIGHT")
    assert sorted({e["clientid"] for e in errs}) == ["other", "reader"]
    assert len(errs) == 5
    # The refused filter delivers nothing.
    sender = clients(h.port, "sender", version=version)
    assert h.update_acl(True, "sender", 1, "#", 1, "#") == 1
    sender.publish("private/x", "p")
    sender.publish("data/x/y", "d")
    assert [m.topic for m in other.received(1.0)] == []
    assert [m.topic for m in reader.received(3.0)] == ["data/x/y"]


def test_publish_count_limit_and_reset(host_factory, clients):
    h = host_factory(publish_interval=1, publish_limit=3)
    c = clients(h.port, "counted", version=5)
    d = clients(h.port, "fresh", version=5)
    assert [c.publish("t", str(i)) for i in range(4)] == [0, 0, 0, QUOTA_EXCEEDED]
    assert d.publish("t", "x") == 0  # each device has its own count
    assert len(h.wait_count("demo_error", 1, strerr="QVERRZT_PUBLISH_LIMIT_EXCEEDED", clientid="counted")) == 1
    assert len(recv_topics(h, "counted")) == 3
    # The count outlives a reconnect.
    c.close()
    c = clients(h.port, "counted", version=5)
    assert c.publish("t", "again") == QUOTA_EXCEEDED
    h.command("reset_publish_count")
    assert c.publish("t", "after reset") == 0


def test_data_rate_limit(host_factory, clients):
    h = host_factory()
    h.command("update_customer_limits", "lumra", 3600, 100, 0)
    a = clients(h.port, "rate-a", version=5)
    b = clients(h.port, "rate-b", version=5)
    assert a.publish("t", b"x" * 60) == 0
    assert b.publish("t", b"y" * 41) == QUOTA_EXCEEDED  # the customer's budget is shared
    assert b.publish("t", b"y" * 40) == 0
    assert a.publish("t", b"z") == QUOTA_EXCEEDED
    h.wait_count("demo_error", 1, strerr="QVERRZT_PUBLISH_LIMIT_EXCEEDED", clientid="rate-b")
    h.command("update_customer_limits", "lumra", 0, 0, 1)
    assert a.publish("t", b"z" * 1000) == 0


def test_data_rate_limit_from_start(host_factory, clients):
    h = host_factory(data_interval=3600, data_limit=10)
    c = clients(h.port, "start-limit", version=5)
    assert c.publish("t", b"1234567890") == 0
    assert c.publish("t", b"1") == QUOTA_EXCEEDED


def test_the_inter_broker_links_are_not_held_to_the_limits(host_factory, clients):
    """A peer's link carries the messages of the peer's clients, counted there: neither the
    publish count nor the data rate of this broker holds it back. Its access rule still does."""
    h = host_factory(publish_interval=1, publish_limit=2, data_interval=3600, data_limit=10,
                     acl=1, ibc_user="ibc", ibc_password="ibc-pw", ibc_prefix="vavodedo")
    link_id = "vavodedo5_10.0.0.2_10.0.0.1"
    assert h.update_acl(True, link_id, 1, "#", 1, "#") == 1
    assert h.update_acl(True, "device", 1, "#", 1, "#") == 1
    link = clients(h.port, link_id, "ibc", "ibc-pw", version=5)
    device = clients(h.port, "device", version=5)
    assert link.rc == 0 and device.rc == 0
    assert [link.publish("t", b"x" * 8) for _ in range(4)] == [0, 0, 0, 0]
    assert device.publish("t", b"y" * 10) == 0
    assert device.publish("t", b"y") == QUOTA_EXCEEDED
    # The rule of the link's client id stays in force.
    assert h.delete_acl(True, link_id) == 1
    assert link.publish("t", b"x") == 0x87

"""Device authentication of the engine through real MQTT clients: disabled, credentials
(clear and salted passwords, client-id patterns) and custom verdicts."""
import hashlib
import os
import time

import pytest

from engine_contract_util import Client, clients, host_factory  # noqa: F401

BAD_USER_OR_PASSWORD = {4: 4, 5: 0x86}
ID_REJECTED = {4: 2, 5: 0x85}
NOT_AUTHORIZED = {4: 5, 5: 0x87}


def salted(password, salt=None):
    salt = salt or os.urandom(16)
    return salt.hex() + ":" + hashlib.sha256(salt + password.encode()).hexdigest()


def test_disabled_mode_accepts_every_client(host_factory, clients):
    h = host_factory(auth=0)
    assert clients(h.port, "anon-1").rc == 0
    assert clients(h.port, "anon-2", "who", "ever", version=5).rc == 0


@pytest.mark.parametrize("version", [4, 5])
def test_credentials_with_clear_passwords(host_factory, clients, version):
    h = host_factory(auth=1)
    h.add_credential("alice", "pw-a", "sensor-*")
    h.add_credential("alice", "pw-a", "gw.")
    h.add_credential("bob", "pw-b", "*")
    cases = [
        ("sensor-1", "alice", "pw-a", 0, None),
        ("gw7", "alice", "pw-a", 0, None),
        ("gw77", "alice", "pw-a", ID_REJECTED[version], "QVERRZT_AUTH_04"),
        ("sensor-2", "alice", "pw-b", BAD_USER_OR_PASSWORD[version], "QVERRZT_AUTH_02"),
        ("sensor-3", "carol", "pw-a", BAD_USER_OR_PASSWORD[version], "QVERRZT_AUTH_02"),
        ("sensor-4", None, None, BAD_USER_OR_PASSWORD[version], "QVERRZT_AUTH_02"),
        ("SENSOR-5", "alice", "pw-a", ID_REJECTED[version], "QVERRZT_AUTH_04"),
        ("anything/at all", "bob", "pw-b", 0, None),
        # Inter-broker links use ids far longer than 23 characters.
        ("vavodedo4_127.0.0.1_127.0.0.2_and_more", "bob", "pw-b", 0, None),
    ]
    for cid, user, pw, rc, code in cases:
        c = clients(h.port, cid, user, pw, version=version)
        assert c.rc == rc, (cid, user, pw)
        if code:
            h.wait_event("demo_error", strerr=code, clientid=cid)
        else:
            h.wait_event("onconnect", clientid=cid)
    # A removal drops every entry of that user name.
    h.add_credential("alice", "", "*", addordel=0)
    assert clients(h.port, "sensor-9", "alice", "pw-a", version=version).rc == BAD_USER_OR_PASSWORD[version]
    assert clients(h.port, "other", "bob", "pw-b", version=version).rc == 0


def test_credentials_with_salted_passwords(host_factory, clients):
    h = host_factory(auth=1, hashed=1)
    stored = salted("s3cret-\u00e4")
    h.add_credential("hash", stored, "*")
    h.add_credential("plain", "kept-in-clear", "*")  # not in the salted form: compared as it stands
    assert clients(h.port, "h1", "hash", "s3cret-\u00e4").rc == 0
    assert clients(h.port, "h2", "hash", "s3cret-a").rc == 4
    assert clients(h.port, "h3", "hash", stored).rc == 4  # the stored form itself is no password
    assert clients(h.port, "h4", "plain", "kept-in-clear").rc == 0
    assert clients(h.port, "h5", "plain", "kept-in-clea").rc == 4
    # The connect callback never gets the stored form.
    e = h.wait_event("onconnect", clientid="h1")
    assert stored not in e["password"]


def test_salted_form_is_clear_text_when_hashing_is_off(host_factory, clients):
    h = host_factory(auth=1, hashed=0)
    stored = salted("pw")
    h.add_credential("u", stored, "*")
    assert clients(h.port, "c1", "u", "pw").rc == 4
    assert clients(h.port, "c2", "u", stored).rc == 0


def answer(h, event, accept):
    """Sends the verdict for one custom_onconnect* event as the management server does."""
    will = event["event"] == "custom_onconnect_will"
    if accept:
        failed, status = 0, (1 if will else 0)
    else:
        failed, status = 1, (2 if will or event["Type"] != 5 else 0)
    h.command("ruvoauth", int(event["clientfd"]), int(event["fd_iset"]), failed, status, event["clientid"])


@pytest.mark.parametrize("version", [4, 5])
def test_custom_authentication_round_trip(host_factory, clients, version):
    h = host_factory(auth=2)
    held = {}
    for cid in ("yes", "no"):
        c = Client(h.port, cid, "u-" + cid, "p-" + cid, version=version, connect=False)
        c.c.connect("127.0.0.1", h.port)
        c.c.loop_start()
        held[cid] = c
        e = h.wait_event("custom_onconnect", clientid=cid)
        assert e["username"] == "u-" + cid and e["password"] == "p-" + cid and e["version"] == version
        # No CONNACK while the verdict is out, and no ordinary connect report.
        time.sleep(0.3)
        assert c.connack.empty()
        assert not h.events("onconnect", clientid=cid)
    try:
        answer(h, h.wait_event("custom_onconnect", clientid="yes"), True)
        answer(h, h.wait_event("custom_onconnect", clientid="no"), False)
        assert held["yes"].connack.get(timeout=5) == 0
        assert held["no"].connack.get(timeout=5) == NOT_AUTHORIZED[version]
        # The accepted client is then reported like any other connect.
        h.wait_event("onconnect", clientid="yes")
        h.wait_event("demo_error", strerr="QVERRZT_AUTH_02", clientid="no")
        assert not h.events("onconnect", clientid="no")
        # A second verdict for the same connection changes nothing.
        answer(h, h.events("custom_onconnect", clientid="yes")[0], False)
        assert held["yes"].publish("t/x", "still here") == 0
    finally:
        for c in held.values():
            c.close()


def test_custom_authentication_with_will(host_factory):
    h = host_factory(auth=2)
    c = Client(h.port, "willing", "u", "p", will=("wills/w", "gone", 1, False), connect=False)
    c.c.connect("127.0.0.1", h.port)
    c.c.loop_start()
    try:
        e = h.wait_event("custom_onconnect_will")
        assert e["willtopic"] == "wills/w" and e["willmessage"] == "gone" and e["willqos"] == 1
        answer(h, e, True)
        assert c.connack.get(timeout=5) == 0
        h.wait_event("onconnect_will", clientid="willing")
    finally:
        c.close()


def test_custom_authentication_without_verdict_times_out(host_factory):
    h = host_factory(auth=2)
    c = Client(h.port, "silent", "u", "p", connect=False)
    c.c.connect("127.0.0.1", h.port)
    c.c.loop_start()
    try:
        h.wait_event("custom_onconnect", clientid="silent")
        assert c.connack.get(timeout=40) == 5
        h.wait_event("demo_error", clientid="silent")
        assert not h.events("onconnect")
    finally:
        c.close()


IBC_USER, IBC_PASSWORD = "lumora_ibc", "ibc-secret-\u00e9"


@pytest.mark.parametrize("mode", [0, 1, 2])
@pytest.mark.parametrize("version", [4, 5])
def test_inter_broker_account_is_checked_in_every_mode(host_factory, clients, mode, version):
    """The account of the peer links goes with the links' client ids, in every mode: its user
    name with another password is refused, and so are the account with another client id and a
    link's id without the account. What passes goes on to the mode's own check."""
    h = host_factory(auth=mode, ibc_user=IBC_USER, ibc_password=IBC_PASSWORD, ibc_prefix="vavodedo")
    if mode == 1:
        h.add_credential(IBC_USER, IBC_PASSWORD, "vavodedo*")
        h.add_credential("dev", "devpw", "*")
    passes = "held" if mode == 2 else 0
    bad, id_rejected = BAD_USER_OR_PASSWORD[version], ID_REJECTED[version]
    cases = [
        ("vavodedo4_10.0.0.1_10.0.0.2", IBC_USER, IBC_PASSWORD, passes, None),
        ("vavodedo5_10.0.0.1_10.0.0.2", IBC_USER, "wrong", bad, "QVERRZT_AUTH_02"),
        ("vavodedo4_10.0.0.1_10.0.0.3", IBC_USER, "", bad, "QVERRZT_AUTH_02"),
        ("vavodedo4_10.0.0.1_10.0.0.4", IBC_USER, None, bad, "QVERRZT_AUTH_02"),
        ("vavodedo4_10.0.0.1_10.0.0.5", None, None, id_rejected, "QVERRZT_AUTH_04"),
        ("vavodedo_anything", "dev", "devpw", id_rejected, "QVERRZT_AUTH_04"),
        ("device-1", IBC_USER, IBC_PASSWORD, id_rejected, "QVERRZT_AUTH_04"),
        ("device-2", "dev", "devpw", passes, None),
        # Names are compared as they stand.
        ("device-3", IBC_USER.upper(), "x", passes if mode != 1 else bad, None if mode != 1 else "QVERRZT_AUTH_02"),
    ]
    for cid, user, pw, expected, code in cases:
        c = clients(h.port, cid, user, pw, version=version, connect=False)
        c.c.connect("127.0.0.1", h.port)
        c.c.loop_start()
        if expected == "held":
            answer(h, h.wait_event("custom_onconnect", clientid=cid), True)
            assert c.connack.get(timeout=5) == 0, cid
            continue
        assert c.connack.get(timeout=5) == expected, (cid, user, pw)
        if code:
            h.wait_event("demo_error", strerr=code, clientid=cid)
            # Refused before the mode's check: custom authentication never hears of it.
            assert not h.events("custom_onconnect", clientid=cid)
        else:
            h.wait_event("onconnect", clientid=cid)
    # The password is in no log line or error report of the engine.
    reports = h.events("log") + h.events("demo_error")
    assert reports and not [e for e in reports if IBC_PASSWORD in str(e)]


def test_without_an_account_no_user_name_or_client_id_is_treated_apart(host_factory, clients):
    h = host_factory(auth=0)
    for cid, user, pw in [("vavodedo4_10.0.0.1_10.0.0.2", None, None),
                          ("vavodedo5_10.0.0.1_10.0.0.2", IBC_USER, "anything"), ("plain", IBC_USER, "")]:
        assert clients(h.port, cid, user, pw).rc == 0, cid

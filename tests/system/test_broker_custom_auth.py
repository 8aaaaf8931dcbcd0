"""Custom device authentication end to end: an extension file accepts one client and refuses
another; a client whose decision fails is refused by the engine's hold time-out."""

import time

import pytest

from broker_util import prepare, pub, started
from conftest import set_conf

AUTH_FILE = '''
def custom_authenticate(username, password, clientid, ipaddress):
    if clientid == "boom":
        raise RuntimeError("no verdict for this one")
    if clientid == "texty":
        return "yes"
    return clientid == "good" and username == "alice" and password == "wonder" and ipaddress == "127.0.0.1"
'''


@pytest.fixture
def broker(tree, start_broker):
    (tree / "extensions" / "test_auth.py").write_text(AUTH_FILE)
    set_conf(tree, "mqtt.conf", "DEVICE_AUTHENTICATION", "AUTHENTICATION", "custom")
    set_conf(tree, "mqtt.conf", "DEVICE_AUTHENTICATION", "CUSTOM_AUTHENTICATION_FILEPATH",
             "./../extensions/test_auth.py")
    ports = prepare(tree)
    b = started(start_broker, tree)
    b.ports = ports
    return b


def test_extension_accepts_one_client_and_refuses_the_others(broker):
    assert "Custom Authentication Enabled" in broker.stdout()
    alice = ["-u", "alice", "-P", "wonder"]
    assert pub(broker.ports, "t", "m", "-i", "good", *alice).returncode == 0
    assert broker.wait_for_log("Custom Authentication for clientid:good version:4 Success")
    assert pub(broker.ports, "t", "m", "-i", "good", "-V", "5", *alice).returncode == 0
    assert broker.wait_for_log("Custom Authentication for clientid:good version:5 Success")

    refused = pub(broker.ports, "t", "m", "-i", "bad", *alice)
    assert refused.returncode != 0
    assert "not authori" in refused.stderr.lower()
    assert broker.wait_for_log("Custom Authentication for clientid:bad version:4 Failed")
    assert pub(broker.ports, "t", "m", "-i", "bad", "-V", "5", *alice).returncode != 0
    assert broker.wait_for_log("Custom Authentication for clientid:bad version:5 Failed")
    # A true-looking text is no True.
    assert pub(broker.ports, "t", "m", "-i", "texty", *alice).returncode != 0
    # A client with a will is decided like the others (logged as version 4 also for MQTT 5).
    will = ["--will-topic", "w/t", "--will-payload", "bye"]
    assert pub(broker.ports, "t", "m", "-i", "good", "-V", "5", *will, *alice).returncode == 0
    assert broker.log().count("Custom Authentication for clientid:good version:4 Success") == 2


def test_a_failed_decision_is_refused_by_the_hold_time_out(broker):
    started = time.time()
    refused = pub(broker.ports, "t", "m", "-i", "boom", timeout=90)
    assert refused.returncode != 0
    assert time.time() - started < 60
    assert "no verdict for this one" in broker.log()
    # The thread goes on with the next request.
    assert pub(broker.ports, "t", "m", "-i", "good", "-u", "alice", "-P", "wonder").returncode == 0

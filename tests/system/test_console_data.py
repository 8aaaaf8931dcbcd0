"""The console's data routes through the installed Broker: real HTTP with a logged-in console,
real MQTT clients (Paho), the real database (SQLite and PostgreSQL)."""

import json
import os
import subprocess
import threading

import pytest

from console_data_util import P, console_broker, wait_until
from persistence_util import Paho


def devices(console, **args):
    return console.json("GET", P + "device/list/", **args)


@pytest.fixture(params=["SQLITE", "POSTGRES"])
def backend(request):
    return request.param


def test_devices_pages_and_commands(start_broker, tree, backend):
    broker, ports, db, console = console_broker(start_broker, tree, backend)
    try:
        # 23 devices that came and went, one after the other (each gone before the next comes:
        # the list is in the order of the broker's times), and one subscriber that stays.
        for i in range(23):
            Paho(ports.mqtt, f"gone-{i:02d}").connect().disconnect()
            assert broker.wait_for_log(f"DISCONNECT: Client:gone-{i:02d} Version:", 10), broker.log()[-3000:]
        sub = Paho(ports.mqtt, "dev-sub").connect()
        sub.subscribe([("cmd/#", 2), ("cmd/light", 1)])
        wait_until(lambda: devices(console)["page"] == 3 and
                   len(console.json("GET", P + "device/subscribe_topic/", device_id="dev-sub")
                       ["active_subscription"]) == 2)

        # Page 3 is offset 20: the 4 oldest of 24 devices, newest first.
        page3 = devices(console, page="3")
        assert [d["client_id"] for d in page3["devices"]] == ["gone-03", "gone-02", "gone-01", "gone-00"]
        assert devices(console, page="1")["devices"][0]["client_id"] == "dev-sub"
        assert devices(console, status="act")["page"] == 1
        for bad in ["abc", "1.5"]:
            assert console.get(P + "device/list/", page=bad)[:3:2] == (200, "")

        # The command to one device goes out with the QoS of the first matching subscription.
        answer = console.json("POST", P + "device/send_command/", device_id="dev-sub", topic="cmd/light",
                              message="on")
        assert answer == {"status": "Success"}
        sub.wait(lambda: ("cmd/light", "on", 2) in sub.messages)
        answer = console.json("POST", P + "device/send_command/", device_id="dev-sub", topic="other",
                              message="x")
        assert answer == {"status": "Failed", "status-reason": "No matching subscription"}

        # The command to a topic needs retain; with "0" every subscriber gets it.
        status, _, body = console.post(P + "topic/send_command/", device="console", topic="cmd/all",
                                       message="no-retain", QoS="1")
        assert (status, body) == (200, "")
        answer = console.json("POST", P + "topic/send_command/", device="console", topic="cmd/all",
                              message="hello", QoS="1", retain="0")
        assert answer == {"status": "Message is sent to subscribers of topic 'cmd/all'"}
        sub.wait(lambda: ("cmd/all", "hello", 1) in sub.messages)
        assert not any(m[1] == "no-retain" for m in sub.messages)

        # Details, messages of the device, properties, error log, dashboards, broker properties.
        details = console.json("GET", P + "device/details/", client_id="dev-sub")
        assert details["status"] == "Success" and details["device_details"]["device"] == "dev-sub"
        assert console.json("GET", P + "device/details/") == {"status": "Failed",
                                                               "status-reason": "Invalid parameter"}
        sent = wait_until(lambda: console.json("GET", P + "device/subscried_messages/", device_id="dev-sub")
                          if console.json("GET", P + "device/subscried_messages/", device_id="dev-sub")
                          ["sent_messages"] else None)
        assert sent["status"] == "Success"
        assert console.json("GET", P + "errorlog/", page="1")["status"] == "Success"
        d30 = console.json("GET", P + "new_mqttdashboard/")
        assert d30["status"] == "Success" and d30["connected_device_count"] >= 1
        metric = console.json("GET", P + "metric_dashboard/")
        assert list(metric) == ["status", "connected_device_count", "disconnected_device_count",
                                "total_msg", "topic_all", "active_sub", "received_since_start",
                                "sent_since_start"]
        assert metric["sent_since_start"] >= 2  # the two commands delivered above
        assert console.json("GET", P + "widget/data_export/", device="dev-sub", topic="cmd/light",
                            key="message-string", gt="2026-1-1") == {"status": "Failed", "reason": "Invalid data"}
        props = console.json("GET", P + "broker_properties/")
        assert props["status"] == "Success" and "maximum_qos" in props

        # Disconnect from the console ends the client's connection (Paho then reconnects).
        dropped = threading.Event()
        sub.c.on_disconnect = lambda *a: dropped.set()
        assert console.json("POST", P + "send_disconnect/", device_id="dev-sub") == {"status": "Success"}
        assert dropped.wait(20)
        assert broker.wait_for_log("Disconnecting from UI Clientid:dev-sub"), broker.log()[-3000:]
    finally:
        db.drop()


def test_clean_message_queue_acts_on_an_offline_persistent_session(start_broker, tree):
    broker, ports, db, console = console_broker(start_broker, tree, "SQLITE")
    kept = Paho(ports.mqtt, "kept", clean=False).connect()
    kept.subscribe("q/t", 1)
    kept.disconnect()
    live = Paho(ports.mqtt, "live", clean=False).connect()
    live.subscribe("q/t", 1)
    publisher = Paho(ports.mqtt, "pub").connect()
    publisher.publish("q/t", "m1", 1)
    live.wait(lambda: live.messages)
    pending = ("SELECT m.status FROM sent_messages m JOIN customer_x_clients c ON c.client_no = m.client_no "
               "WHERE c.client_id = '{}'")
    wait_until(lambda: db.rows(pending.format("kept")) == [("0",)])
    # The live client's delivery is acknowledged (status 2) before the queues are cleaned, so
    # what follows compares a settled row.
    wait_until(lambda: db.rows(pending.format("live")) == [("2",)])
    live_before = db.rows(pending.format("live"))

    for client_id in ["kept", "live", "nobody"]:
        status, ctype, body = console.post(P + "clean_message_queue/", id=client_id)
        assert (status, body) == (200, client_id)
    assert console.post(P + "clean_message_queue/")[::2] == (200, "")
    assert db.rows(pending.format("kept")) == [("9",)]
    assert db.rows(pending.format("live")) == live_before


def test_broker_conf_shows_the_start_time_ca_file(start_broker, tree):
    ca = tree / "Certificate" / "root" / "root.crt"
    ca.write_text("-----BEGIN CERTIFICATE-----\nTESTCA\n-----END CERTIFICATE-----\n")
    broker, ports, db, console = console_broker(start_broker, tree, "SQLITE")
    row = "TLS.CA_CERTIFICATE"
    answer = console.json("GET", "/brokerConf", conf=row)
    assert answer == {"data": {row: ca.read_text()}, "status": "Success"}
    # The row can be edited, but the answer keeps showing the start-time file.
    assert console.json("POST", "/brokerConf", conf_key=row,
                        conf_value="./../conf/application.conf") == {"status": "Success"}
    answer = console.json("GET", "/brokerConf")
    assert answer["data"][row] == ca.read_text()
    assert "WEB_PASSWORD" not in json.dumps(answer)
    assert answer["data"]["MQTT.CLIENTID_PREFIX"] is not None


def _switch(console, value):
    return console.json("POST", "/setBrokerTLS", tls=value)


def _crlf(tree, lines_of_encryption):
    """mqtt.conf with CRLF line ends and the given lines as its [ENCRYPTION] section."""
    conf = tree / "conf" / "mqtt.conf"
    out, skip = [], False
    for line in conf.read_text().splitlines():
        if line.strip() == "[ENCRYPTION]":
            out.append(line)
            out.extend(lines_of_encryption)
            skip = True
            continue
        if skip and line.strip().startswith("["):
            skip = False
        if not skip:
            out.append(line)
    conf.write_bytes(("\r\n".join(out) + "\r\n").encode())
    return conf


def test_tls_switch_edits_only_the_encryption_line_and_ends_the_process(start_broker, tree):
    for name in ["server/server.crt", "server/server.key", "root/root.crt"]:
        (tree / "Certificate" / name).write_text("x\n")
    conf = _crlf(tree, ["# switched by the console", "tls_encryption: false"])
    with conf.open("a", newline="") as f:
        f.write("[EXTRA]\r\nTLS_ENCRYPTION = false\r\n")
    before = conf.read_bytes()
    os.chmod(conf, 0o640)
    broker, ports, db, console = console_broker(start_broker, tree, "SQLITE")
    answer = _switch(console, "TRUE")
    assert answer == {"status": "Success", "reason": "TLS switched on; the broker is stopping"}
    assert broker.wait_exit(20) == 0
    after = conf.read_bytes()
    assert after == before.replace(b"tls_encryption: false\r\n", b"tls_encryption: TRUE\r\n")
    assert oct(os.stat(conf).st_mode & 0o777) == "0o640"
    assert "Updated TLS configuration. Shutting down server. Please restart" in broker.log()


def test_tls_switch_refusals_keep_the_process(start_broker, tree):
    conf = _crlf(tree, ["TLS_ENCRYPTION = false"])
    broker, ports, db, console = console_broker(start_broker, tree, "SQLITE")
    # Switching on without readable certificate files would fail the next start.
    answer = _switch(console, "true")
    assert (answer["status"], answer["reason"]) == ("Failed", "Internal Error")
    assert "SERVER_CERTIFICATE" in answer["detail"]
    for name in ["server/server.crt", "server/server.key", "root/root.crt"]:
        (tree / "Certificate" / name).write_text("x\n")
    # A file that cannot be replaced (immutable: the tests run as root) answers the failure.
    if subprocess.run(["chattr", "+i", str(conf)], capture_output=True).returncode == 0:
        try:
            before = conf.read_bytes()
            assert _switch(console, "true") == {"status": "Failed", "reason": "Internal Error"}
            assert conf.read_bytes() == before
        finally:
            subprocess.run(["chattr", "-i", str(conf)], check=True)
        assert console.json("GET", "/brokerConf", conf="ENCRYPTION.TLS_ENCRYPTION")["data"] == {
            "ENCRYPTION.TLS_ENCRYPTION": "false"}
    # The key gone from the file: nothing to switch.
    conf.write_bytes(conf.read_bytes().replace(b"TLS_ENCRYPTION = false", b"# no key"))
    answer = _switch(console, "true")
    assert answer["detail"] == "mqtt.conf has no TLS_ENCRYPTION key in its [ENCRYPTION] section"
    assert broker.proc.poll() is None
    assert console.get("/getUser")[0] == 200

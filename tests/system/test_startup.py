"""Start-up and shutdown of the installed Broker: status lines, log file, pid file, exit
status, the interrupt handler, bad settings and an unusable log path."""

import re
import socket
import subprocess
import time

import pytest

from broker_util import Ports
from conftest import log_path, remove_conf, set_conf

PREFIX = r"\[LUMORA\]\d\d:\d\d:\d{4} \d\d:\d\d:\d\d - "
VERSION = "Quarnvale Lumora 5.0 - build 0821-024"
LOG_INFO = r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}:INFO\] "


def signal_mask(pid, field):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1], 16)
    return 0


def wait_until_interrupt_handled(broker, timeout=20):
    """True once the process catches SIGINT (the handler is installed at the last step)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and broker.proc.poll() is None:
        if signal_mask(broker.pid, "SigCgt") & (1 << (2 - 1)):
            return True
        time.sleep(0.05)
    return False


def test_start_and_interrupt(tree, start_broker):
    broker = start_broker(tree)
    assert broker.wait_for_stdout(VERSION), broker.stdout() + broker.stderr()
    assert wait_until_interrupt_handled(broker), broker.stdout() + broker.stderr()
    # SIGPIPE is ignored from the start.
    assert signal_mask(broker.pid, "SigIgn") & (1 << (13 - 1))

    pid_file = tree / "bin" / "Broker.pid"
    assert pid_file.read_bytes() == str(broker.pid).encode()

    out = broker.stdout()
    lines = out.splitlines()
    assert re.fullmatch(PREFIX + "Authentication Disabled", lines[0]), out
    assert re.fullmatch(PREFIX + re.escape(VERSION), lines[1]), out
    assert "Persistence Disabled" not in out

    log = broker.log()
    assert re.search("^" + LOG_INFO + "Authentication Disabled$", log, re.M), log
    assert re.search("^" + LOG_INFO + re.escape(VERSION) + "$", log, re.M), log
    assert log_path(tree) == (tree / "broker.log").resolve()

    broker.interrupt()
    assert broker.wait_exit() == 0
    out = broker.stdout()
    tail = out.splitlines()[-3:]
    assert tail[0] == "", out
    assert re.fullmatch(PREFIX + r"Shutting Down Server\.\.\.", tail[1]), out
    assert re.fullmatch(PREFIX + r"Bye\.\.", tail[2]), out
    log = broker.log()
    assert re.search("^" + LOG_INFO + r"Shutting Down Server\.\.\.$", log, re.M), log
    assert "Bye.." not in log
    assert pid_file.exists()  # the pid file stays after exit
    assert broker.stderr() == ""


def test_second_start_replaces_pid_file(tree, start_broker):
    first = start_broker(tree)
    assert wait_until_interrupt_handled(first)
    first.stop()
    second = start_broker(tree)
    assert wait_until_interrupt_handled(second)
    assert (tree / "bin" / "Broker.pid").read_bytes() == str(second.pid).encode()


def test_status_lines_of_optional_features(tree, start_broker):
    set_conf(tree, "datastore.conf", "RELATIONAL_PERSISTENCE", "RELATIONAL_PERSISTENCE_ENABLED", "false")
    set_conf(tree, "datastore.conf", "PAYLOAD_TO_DB", "PAYLOAD_TO_DB", "no")
    set_conf(tree, "datastore.conf", "CUSTOM_HOOKS", "DATA_INTEGRATION", "true")
    broker = start_broker(tree)
    assert wait_until_interrupt_handled(broker), broker.stdout()
    out = broker.stdout()
    for text in ["Authentication Disabled", "Persistence Disabled", VERSION,
                 "Data Integration Hook Enabled", "Payload Storage Disabled"]:
        assert re.search("^" + PREFIX + re.escape(text) + "$", out, re.M), (text, out)
        assert re.search("^" + LOG_INFO + re.escape(text) + "$", broker.log(), re.M), text
    assert out.index("Persistence Disabled") < out.index(VERSION)
    assert out.index("Data Integration Hook Enabled") < out.index("Payload Storage Disabled")


BAD_SETTINGS = {
    "missing_key": lambda t: remove_conf(t, "mqtt.conf", "MQTT5", "MAXIMUM_QOS"),
    "missing_section": lambda t: remove_conf(t, "datastore.conf", "MSSQL"),
    "malformed_boolean": lambda t: set_conf(t, "mqtt.conf", "ACL", "TOPIC_ACL", "maybe"),
    "malformed_number": lambda t: set_conf(t, "application.conf", "UI", "UI_HTTP_PORT", "80a"),
    "unparsable_file": lambda t: (t / "conf" / "datastore.conf").write_text("not an ini file\n"),
    "duplicate_section": lambda t: (t / "conf" / "mqtt.conf").write_text(
        (t / "conf" / "mqtt.conf").read_text() + "\n[ACL]\nTOPIC_ACL = true\n"),
    "binary_garbage": lambda t: (t / "conf" / "mqtt.conf").write_bytes(bytes(range(256)) * 4),
    "missing_file": lambda t: (t / "conf" / "mqtt.conf").unlink(),
    "listen_address_not_an_address": lambda t: set_conf(t, "mqtt.conf", "NON_TLS", "LISTEN_ADDRESS",
                                                        "broker.example"),
    "cluster_listen_address_without_node_address": lambda t: (
        set_conf(t, "mqtt.conf", "CLUSTERING_SETUP", "CLUSTERING", "true"),
        set_conf(t, "mqtt.conf", "CLUSTERING_SETUP", "BROKER_NODE_IP", "127.0.0.1"),
        set_conf(t, "mqtt.conf", "NON_TLS", "LISTEN_ADDRESS", "127.0.0.2")),
}


@pytest.mark.parametrize("breakage", sorted(BAD_SETTINGS))
def test_bad_settings_end_with_the_failure_lines_and_status_0(tree, start_broker, breakage):
    BAD_SETTINGS[breakage](tree)
    broker = start_broker(tree)
    assert broker.wait_exit() == 0, broker.stdout() + broker.stderr()
    out = broker.stdout()
    assert out.splitlines()[-1] == "Error reading from conf. Please refer log.", out
    assert VERSION not in out
    log = broker.log()
    errors = re.findall(r"^\[[^\]]*:ERROR\] \[settings\.cpp:[^\]]*\] (.*)$", log, re.M)
    assert errors, log  # the failure's own text, with the code location
    assert re.search(r"^\[[^\]]*:ERROR\] \[startup\.cpp:[^\]]*\] Error reading from conf$", log, re.M), log
    assert not (tree / "bin" / "Broker.pid").exists()
    assert broker.stderr() == ""


def test_listen_address_binds_the_mqtt_listeners_there_only(tree, start_broker):
    ports = Ports(tree)
    set_conf(tree, "mqtt.conf", "NON_TLS", "LISTEN_ADDRESS", "127.0.0.2")
    broker = start_broker(tree)
    assert broker.wait_for_stdout("TCP Port - ", 30), broker.stdout() + broker.log()[-3000:]
    for port in [ports.mqtt, ports.ws]:
        socket.create_connection(("127.0.0.2", port), timeout=5).close()
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=5)
    ok = subprocess.run(["mosquitto_pub", "-h", "127.0.0.2", "-p", str(ports.mqtt), "-t", "t",
                         "-m", "m"], capture_output=True, text=True, timeout=15)
    assert ok.returncode == 0, ok.stderr


def test_in_cluster_mode_a_listen_address_without_the_node_address_is_refused(tree, start_broker):
    BAD_SETTINGS["cluster_listen_address_without_node_address"](tree)
    broker = start_broker(tree)
    assert broker.wait_exit() == 0
    line = ("LISTEN_ADDRESS 127.0.0.2 (section NON_TLS) does not include BROKER_NODE_IP 127.0.0.1: "
            "in cluster mode the peers connect to BROKER_NODE_IP")
    assert line in broker.stdout() and line in broker.log(), broker.stdout()


@pytest.mark.parametrize("path", [".", "../no/such/folder/broker.log"])
def test_unopenable_log_path_fails_clearly(tree, start_broker, path):
    set_conf(tree, "application.conf", "LOGGING", "LOG_FILE_PATH", path)
    broker = start_broker(tree)
    status = broker.wait_exit()
    assert status not in (None, 0)
    assert path in broker.stderr() and "log file" in broker.stderr(), broker.stderr()
    assert VERSION not in broker.stdout()


def test_logging_failure_line_is_printed_per_logger(tree, start_broker):
    set_conf(tree, "application.conf", "LOGGING", "BACKUP_FILE_COUNT", "ten")
    broker = start_broker(tree)
    assert wait_until_interrupt_handled(broker)
    lines = [l for l in broker.stdout().splitlines() if l.startswith("QuarnvaleLogger:")]
    assert len(lines) == 2, broker.stdout()
    assert "QuarnvaleLogger:" not in broker.log()

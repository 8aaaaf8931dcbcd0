"""Helpers for the engine contract tests: the engine test host and small Paho wrappers.

The host (engine_host, built next to libmqttbroker.so) prints every callback as a JSON line
and runs tab-separated commands from stdin on its own main thread, so every command here
comes from a thread other than the engine's I/O threads.
"""
import json
import os
import queue
import subprocess
import threading
import time

import paho.mqtt.client as mqtt
import pytest

BUILD_DIR = os.environ.get("LUMORA_BUILD_DIR", "")


def _paths():
    host = os.environ.get("LUMORA_ENGINE_HOST") or os.path.join(BUILD_DIR, "engine", "engine_host")
    lib = os.path.join(BUILD_DIR, "engine", "libmqttbroker.so")
    return host, lib


class Host:
    def __init__(self, **options):
        host, lib = _paths()
        if not BUILD_DIR or not os.path.exists(host) or not os.path.exists(lib):
            pytest.skip("engine_host or libmqttbroker.so not built in LUMORA_BUILD_DIR")
        args = [host, "lib=" + lib, "log_level=10"] + [f"{k}={v}" for k, v in options.items()]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, bufsize=1)
        self.events = []
        self.cond = threading.Condition()
        self.results = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        started = self.wait_for(lambda e: e["event"] == "started", timeout=10)
        assert started["status"] > 0, started
        self.port = int(started["tcp_port"])
        # An older host without the contract commands answers -1 to them.
        if self.command("reset_publish_count") == -1:
            self.close()
            pytest.skip("engine_host lacks the contract commands and options")

    def _read(self):
        for line in self.proc.stdout:
            try:
                event = json.loads(line)
            except ValueError:
                continue
            if event.get("event") == "result":
                self.results.put(event)
            with self.cond:
                self.events.append(event)
                self.cond.notify_all()

    def command(self, *fields, full=False):
        self.proc.stdin.write("\t".join(str(f) for f in fields) + "\n")
        self.proc.stdin.flush()
        result = self.results.get(timeout=10)
        assert result["command"] == fields[0], result
        return result if full else result.get("value")

    def wait_for(self, predicate, timeout=5.0):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for e in self.events:
                    if predicate(e):
                        return e
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("event not seen; last events: %s" % self.events[-5:])
                self.cond.wait(left)

    def find(self, predicate):
        with self.cond:
            return [e for e in self.events if predicate(e)]

    def errors(self, code, clientid=None, at_least=0, timeout=5.0):
        """The demo_error events of `code`; waits up to `timeout` until `at_least` of them arrived
        (the host prints callbacks on its own thread, so they may trail the client's answer)."""
        match = lambda e: (e["event"] == "demo_error" and e["strerr"] == code
                           and (clientid is None or e["clientid"] == clientid))
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                found = [e for e in self.events if match(e)]
                left = deadline - time.monotonic()
                if len(found) >= at_least or left <= 0:
                    return found
                self.cond.wait(left)

    # Entry points.
    def add_credential(self, user, password, pattern="*", addordel=1):
        self.command("add_dbcredential", user, password, pattern, addordel)

    def update_acl(self, is_client, name, pub_access, pub_topics, sub_access, sub_topics):
        return self.command("update_acl", 1, 1 if is_client else 0, name, pub_access, pub_topics,
                            sub_access, sub_topics)

    def delete_acl(self, is_client, name):
        return self.command("update_acl", 0, 1 if is_client else 0, name, 0, "", 0, "")

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("stop\n")
                self.proc.stdin.flush()
                self.proc.wait(timeout=10)
            except Exception:
                self.proc.kill()
                self.proc.wait()


class Client:
    """A Paho client that records its CONNACK, SUBACK, PUBACK and messages."""

    def __init__(self, port, client_id, username=None, password=None, version=4, will=None,
                 connect=True, timeout=5.0):
        self.v5 = version == 5
        self.c = mqtt.Client(client_id=client_id, protocol=mqtt.MQTTv5 if self.v5 else mqtt.MQTTv311)
        if username is not None:
            self.c.username_pw_set(username, password)
        if will:
            self.c.will_set(*will)
        self.connack = queue.Queue()
        self.messages = queue.Queue()
        self.subacks = queue.Queue()
        self.pubacks = {}
        self.puback_cond = threading.Condition()
        self.c.on_connect = self._on_connect
        self.c.on_message = lambda c, u, m: self.messages.put(m)
        self.c.on_subscribe = self._on_subscribe
        self.c.on_publish = self._on_publish
        if self.v5:
            # Paho 1.6 hides the PUBACK reason code; read it off the raw packet.
            orig = self.c._handle_pubackcomp

            def handle(cmd, _orig=orig):
                packet = self.c._in_packet["packet"]
                mid = (packet[0] << 8) | packet[1]
                rc = packet[2] if len(packet) > 2 else 0
                with self.puback_cond:
                    self.pubacks[mid] = rc
                    self.puback_cond.notify_all()
                return _orig(cmd)

            self.c._handle_pubackcomp = handle
        self.port = port
        if connect:
            self.rc = self.connect(timeout)

    def _on_connect(self, client, userdata, flags, rc, properties=None):
        code = rc.value if hasattr(rc, "value") else rc
        if code != 0:
            client.disconnect()  # no automatic retries after a refusal
        self.connack.put(code)

    def _on_subscribe(self, client, userdata, mid, granted, properties=None):
        self.subacks.put([g.value if hasattr(g, "value") else g for g in granted])

    def _on_publish(self, client, userdata, mid):
        if not self.v5:
            with self.puback_cond:
                self.pubacks[mid] = 0
                self.puback_cond.notify_all()

    def connect(self, timeout=5.0):
        self.c.connect("127.0.0.1", self.port, keepalive=30)
        self.c.loop_start()
        try:
            return self.connack.get(timeout=timeout)
        except queue.Empty:
            return None

    def subscribe(self, topic, qos=1):
        self.c.subscribe(topic, qos)
        return self.subacks.get(timeout=5)

    def publish(self, topic, payload, qos=1, retain=False):
        """Publishes and waits for the PUBACK; returns its reason code (0 for MQTT 3.1.1)."""
        info = self.c.publish(topic, payload, qos=qos, retain=retain)
        if qos == 0:
            return None
        deadline = time.monotonic() + 5
        with self.puback_cond:
            while info.mid not in self.pubacks:
                left = deadline - time.monotonic()
                assert left > 0, "no PUBACK for %s" % topic
                self.puback_cond.wait(left)
            return self.pubacks[info.mid]

    def received(self, timeout=1.0):
        out = []
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return out
            try:
                out.append(self.messages.get(timeout=left))
            except queue.Empty:
                return out

    def close(self):
        try:
            self.c.disconnect()
        finally:
            self.c.loop_stop()


@pytest.fixture
def host_factory():
    hosts = []

    def make(**options):
        h = Host(**options)
        hosts.append(h)
        return h

    yield make
    for h in hosts:
        h.close()


@pytest.fixture
def clients():
    made = []

    def make(*args, **kwargs):
        c = Client(*args, **kwargs)
        made.append(c)
        return c

    yield make
    for c in made:
        try:
            c.close()
        except Exception:
            pass

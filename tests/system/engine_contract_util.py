"""Helpers for the engine contract tests: the engine host with the entry points the
management server calls, and small Paho wrappers."""
import os
import queue
import threading
import time

import paho.mqtt.client as mqtt
import pytest

from engine_util import HOST_BIN, LIB, EngineHost


class Host(EngineHost):
    """The engine host of a contract test: skipped when it is not built, started for sure."""

    def __init__(self, **options):
        if not os.path.exists(HOST_BIN) or not os.path.exists(LIB):
            pytest.skip("engine_host or libmqttbroker.so not built in LUMORA_BUILD_DIR")
        super().__init__(**options)
        assert self.status > 0, self.status

    def add_credential(self, user, password, pattern="*", addordel=1):
        self.command("add_dbcredential", user, password, pattern, addordel)

    def update_acl(self, is_client, name, pub_access, pub_topics, sub_access, sub_topics):
        return self.command("update_acl", 1, 1 if is_client else 0, name, pub_access, pub_topics,
                            sub_access, sub_topics)["value"]

    def delete_acl(self, is_client, name):
        return self.command("update_acl", 0, 1 if is_client else 0, name, 0, "", 0, "")["value"]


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

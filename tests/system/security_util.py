"""Helpers of the credential, access-rule, rule and REST system tests: a Broker with default
device authentication and topic access rules on, its console logged in, a REST token, and real
MQTT clients that show what the engine lets in and through."""

import json
import threading
import time
import urllib.parse

import paho.mqtt.client as mqtt

from broker_util import Ports, prepare, started
from conftest import set_conf
from console_data_util import P, Console as ConsoleClient, wait_until
from console_util import Console as RestConsole
from persistence_util import Database

IBC_USER = "lumora_ibc"
R = "/lumora/api/v1/"


class Rest:
    """REST calls with a bearer token; answers (HTTP status, JSON object)."""

    def __init__(self, port, token):
        self.c = RestConsole(port)
        self.token = token

    def call(self, method, route, params=None, json_body=None, form=None, token=True):
        path = R + route
        headers = {}
        if token:
            headers["Authorization"] = f"Bearer {self.token}"
        body = None
        if params:
            path += "?" + urllib.parse.urlencode(params)
        if json_body is not None:
            body = json.dumps(json_body)
            headers["Content-Type"] = "application/json"
        elif form is not None:
            body = urllib.parse.urlencode(form)
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        a = self.c.request(method, path, body=body, headers=headers, origin=False)
        return a.status, json.loads(a.body)


def secured_broker(start_broker, tree, backend="SQLITE", topic_acl=True, hashed=True):
    """A Broker with default device authentication (and topic access rules when `topic_acl`);
    returns (broker, ports, db, console, rest)."""
    ports = prepare(tree)
    db = Database(backend, tree)
    set_conf(tree, "mqtt.conf", "DEVICE_AUTHENTICATION", "AUTHENTICATION", "default")
    set_conf(tree, "mqtt.conf", "ACL", "TOPIC_ACL", "true" if topic_acl else "false")
    set_conf(tree, "datastore.conf", "CONFIG", "SECURE_MQTT_PASSWORD", "true" if hashed else "false")
    broker = started(start_broker, tree)
    console = ConsoleClient(ports.ui)
    wait_until(lambda: _answers(console), timeout=20)
    console.login()
    rest = Rest(ports.ui, RestConsole(ports.ui).rest_login())
    return broker, ports, db, console, rest


def _answers(console):
    try:
        return console.get("/login")[0] == 200
    except OSError:
        return False


class Client:
    """A Paho MQTT 3.1.1 client with a user name; records messages and SUBACK codes."""

    def __init__(self, port, client_id, user=None, password=None):
        self.c = mqtt.Client(client_id=client_id, protocol=mqtt.MQTTv311)
        if user is not None:
            self.c.username_pw_set(user, password)
        self.port = port
        self.rc = None
        self.messages, self.suback = [], {}
        self._cv = threading.Condition()
        self.c.on_connect = self._on_connect
        self.c.on_message = self._on_message
        self.c.on_subscribe = self._on_subscribe
        self.c.on_publish = lambda *a: None

    def _on_connect(self, c, u, flags, rc):
        with self._cv:
            self.rc = rc
            self._cv.notify_all()

    def _on_message(self, c, u, msg):
        with self._cv:
            self.messages.append((msg.topic, msg.payload.decode(errors="replace"), msg.qos))
            self._cv.notify_all()

    def _on_subscribe(self, c, u, mid, granted):
        with self._cv:
            self.suback[mid] = list(granted)
            self._cv.notify_all()

    def connect(self, timeout=10):
        """The CONNACK return code (0 accepted); the loop is stopped when refused."""
        self.c.connect("127.0.0.1", self.port, keepalive=60)
        self.c.loop_start()
        with self._cv:
            got = self._cv.wait_for(lambda: self.rc is not None, timeout)
        if not got or self.rc != 0:
            self.c.loop_stop()
        assert got, "no CONNACK"
        return self.rc

    def subscribe(self, topic, qos=0, timeout=10):
        """The SUBACK's granted QoS (128 refused)."""
        rc, mid = self.c.subscribe(topic, qos)
        assert rc == 0
        with self._cv:
            assert self._cv.wait_for(lambda: mid in self.suback, timeout)
        return self.suback[mid][0]

    def wait(self, predicate, timeout=10):
        with self._cv:
            assert self._cv.wait_for(lambda: predicate(self.messages), timeout), self.messages

    def publish(self, topic, payload, qos=0):
        info = self.c.publish(topic, payload, qos)
        if qos:
            info.wait_for_publish(10)

    def close(self):
        self.c.disconnect()
        self.c.loop_stop()


def can_connect(ports, client_id, user, password):
    """Whether the broker accepts a connect with these credentials (CONNACK 0)."""
    c = Client(ports.mqtt, client_id, user, password)
    try:
        rc = c.connect()
    except (ConnectionError, OSError):
        return False
    if rc == 0:
        c.close()
    return rc == 0


def open_client(ports, client_id, user, password):
    c = Client(ports.mqtt, client_id, user, password)
    assert c.connect() == 0, f"{client_id} refused"
    return c

"""Helpers of the cluster system tests: the settings of a cluster node, a Paho client that keeps
what it receives and tells when it was cut off, and the inter-broker names."""

import hashlib
import os
import threading
import time

from broker_util import prepare
from conftest import set_conf

IBC_USER, IBC_PASSWORD = "lumora_ibc", "lumora_ibc_password"


def salted(password):
    salt = os.urandom(16)
    return salt.hex() + ":" + hashlib.sha256(salt + password.encode()).hexdigest()


def link_id(version, sender, receiver):
    return f"vavodedo{version}_{sender}_{receiver}"


def cluster_node(tree, node_ip, auth="default", db_conf=None, monitor_interval=4):
    """Cluster mode with a short heartbeat period (1 s) and staleness limit (seconds)."""
    ports = prepare(tree)
    set_conf(tree, "mqtt.conf", "CLUSTERING_SETUP", "CLUSTERING", "true")
    set_conf(tree, "mqtt.conf", "CLUSTERING_SETUP", "BROKER_NODE_IP", node_ip)
    set_conf(tree, "mqtt.conf", "CLUSTERING_SETUP", "MONITOR_INTERVAL", str(monitor_interval))
    set_conf(tree, "mqtt.conf", "CLUSTERING_SETUP", "HEARTBEAT_INTERVAL", "1")
    set_conf(tree, "mqtt.conf", "DEVICE_AUTHENTICATION", "AUTHENTICATION", auth)
    if db_conf is not None:
        (tree / "conf" / "datastore.conf").write_text(db_conf.read_text())
    return ports


class Client:
    """A paho-mqtt client that keeps what it receives. A client that is cut off stays away
    (a reconnect would cut the other side off in turn)."""

    def __init__(self, port, client_id, version=4, user=None, password=None, host="127.0.0.1",
                 clean=True):
        """clean=False: a persistent session (MQTT 5: clean start 0, kept for an hour)."""
        import paho.mqtt.client as mqtt
        self.mqtt = mqtt
        if version == 5:
            self.c = mqtt.Client(client_id=client_id, protocol=mqtt.MQTTv5)
        else:
            self.c = mqtt.Client(client_id=client_id, protocol=mqtt.MQTTv311, clean_session=clean)
        if user is not None:
            self.c.username_pw_set(user, password)
        self.version = version
        self.got, self.cond = [], threading.Condition()
        self.connected, self.subscribed = threading.Event(), threading.Event()
        self.gone = threading.Event()
        self.rc = None
        self.granted = None

        def on_connect(client, userdata, flags, rc, properties=None):
            self.rc = getattr(rc, "value", rc)
            self.connected.set()

        def on_message(client, userdata, msg):
            with self.cond:
                self.got.append(msg)
                self.cond.notify_all()

        def on_subscribe(client, userdata, mid, granted, properties=None):
            self.granted = [getattr(g, "value", g) for g in granted]
            self.subscribed.set()

        def on_disconnect(client, *args):
            self.gone.set()
            client.disconnect()

        self.c.on_connect = on_connect
        self.c.on_message = on_message
        self.c.on_subscribe = on_subscribe
        self.c.on_disconnect = on_disconnect
        if version == 5 and not clean:
            from paho.mqtt.packettypes import PacketTypes
            from paho.mqtt.properties import Properties
            props = Properties(PacketTypes.CONNECT)
            props.SessionExpiryInterval = 3600
            self.c.connect(host, port, keepalive=60, clean_start=False, properties=props)
        else:
            self.c.connect(host, port, keepalive=60)
        self.c.loop_start()
        assert self.connected.wait(10), client_id

    def ok(self):
        return self.rc == 0

    def subscribe(self, topic, qos=1):
        self.subscribed.clear()
        self.c.subscribe(topic, qos=qos)
        assert self.subscribed.wait(10)
        return self.granted

    def publish(self, topic, payload, properties=None, qos=1):
        self.c.publish(topic, payload, qos=qos, properties=properties).wait_for_publish(10)

    def messages(self, topic, count=1, timeout=20):
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                got = [m for m in self.got if m.topic == topic]
                if len(got) >= count or time.monotonic() > end:
                    return got
                self.cond.wait(0.2)

    def close(self):
        self.c.disconnect()
        self.c.loop_stop()


def can_login(port, client_id, user, password, version=4, host="127.0.0.1"):
    c = Client(port, client_id, version, user, password, host)
    ok = c.ok()
    c.close()
    return ok

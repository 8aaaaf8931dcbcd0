"""Traffic of real MQTT clients (mosquitto_pub/mosquitto_sub and Paho, MQTT 3.1.1 and 5) through
the installed Broker is stored row by row with the right exchange state codes, on SQLite,
PostgreSQL and MariaDB: client connect states, wills, subscriptions and their log, received and
sent messages of every QoS with all their acknowledgements, retained messages, and a send to an
offline persistent-session subscriber kept as a failed send."""

import os
import signal
import subprocess

import pytest

from broker_util import prepare, pub, started
from persistence_util import (BACKENDS, Database, Paho, check, client_rows_sql, message_rows_sql, retained_sql,
                              sub_log_sql, subscriptions_sql)


@pytest.fixture(params=BACKENDS)
def stack(request, tree, start_broker):
    """(database, ports, broker) of a Broker started on the back end of the parameter."""
    ports = prepare(tree)
    db = Database(request.param, tree)
    try:
        broker = started(start_broker, tree)
        yield db, ports, broker
        broker.stop()
    finally:
        db.drop()


def client_sql(client_id):
    return ("SELECT device_name, customer_id, clean_session, version, connect_status FROM customer_x_clients "
            f"WHERE client_id = '{client_id}'")


def will_sql(client_id):
    return ("SELECT t.topic_name, w.will_msg, w.will_QoS, w.will_retain FROM will_details w "
            "JOIN customer_x_clients c ON c.client_no = w.client_no "
            f"JOIN topic_details t ON t.topic_id = w.will_topic_id WHERE c.client_id = '{client_id}'")


# client id, MQTT version, clean session / clean start, will (topic, message, QoS, retain),
# how the connection ends, connect state afterwards, will kept afterwards.
CONNECT_CASES = [
    ("p4_keep", 4, False, ("will/p4_keep", "gone p4_keep", 1, False), "disconnect", 0, True),
    ("p4_clean", 4, True, ("will/p4_clean", "gone p4_clean", 0, True), "disconnect", 0, False),
    ("p5_disc", 5, False, ("will/p5_disc", "gone p5_disc", 2, False), "disconnect", 0, False),
    ("p4_drop", 4, False, ("will/p4_drop", "gone p4_drop", 1, False), "drop", 1, True),
    ("p5_drop", 5, True, None, "drop", 1, False),
    ("m5_kill", 5, True, ("will/m5_kill", "gone m5_kill", 0, False), "kill", 1, False),
    ("m4_kill", 4, False, ("will/m4_kill", "gone m4_kill", 2, True), "kill", 1, True),
]


def mosquitto_sub_client(ports, cid, version, clean, will):
    args = ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(ports.mqtt), "-t", f"idle/{cid}", "-i", cid,
            "-V", "mqttv5" if version == 5 else "mqttv311", "-k", "60"]
    if not clean:
        args += ["-c"] + (["-x", "3600"] if version == 5 else [])
    if will:
        topic, msg, qos, retain = will
        args += ["--will-topic", topic, "--will-payload", msg, "--will-qos", str(qos)]
        args += ["--will-retain"] if retain else []
    return subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def test_connect_states_and_wills(stack):
    db, ports, broker = stack
    clients = {}
    for cid, version, clean, will, ending, _, _ in CONNECT_CASES:
        if ending == "kill":
            clients[cid] = mosquitto_sub_client(ports, cid, version, clean, will)
        else:
            clients[cid] = Paho(ports.mqtt, cid, version, clean, will).connect()

    for cid, version, clean, will, *_ in CONNECT_CASES:
        check(db, client_sql(cid), [(cid, 1, int(clean), version, 2)])
        check(db, will_sql(cid), [(will[0], will[1], will[2], int(will[3]))] if will else [])

    for cid, _, _, _, ending, _, _ in CONNECT_CASES:
        c = clients[cid]
        if ending == "kill":
            os.kill(c.pid, signal.SIGKILL)
            c.wait(timeout=10)
        elif ending == "drop":
            c.drop()
        else:
            c.disconnect()

    for cid, version, clean, will, ending, status, will_kept in CONNECT_CASES:
        check(db, client_sql(cid), [(cid, 1, int(clean), version, status)])
    # Every disconnect is filed by now: what is kept has stayed.
    for cid, version, clean, will, ending, status, will_kept in CONNECT_CASES:
        check(db, will_sql(cid), [(will[0], will[1], will[2], int(will[3]))] if will_kept else [])
        if will and will[3]:
            # A retained will becomes its topic's retained message when the broker publishes it,
            # that is when the connection was lost, and never after a clean DISCONNECT.
            check(db, retained_sql(will[0]), [(will[1],)] if ending != "disconnect" else [])


@pytest.mark.parametrize("version,clean", [(4, False), (4, True), (5, False), (5, True)])
def test_subscribe_and_unsubscribe(stack, version, clean):
    db, ports, broker = stack
    cid = f"subber{version}{int(clean)}"
    c = Paho(ports.mqtt, cid, version, clean=clean).connect()
    filters = [(f"s{version}/a/#", 0), (f"s{version}/b/+", 1), (f"s{version}/c", 2)]
    mids = {f: c.subscribe(f, q) for f, q in filters}
    check(db, subscriptions_sql(cid), filters)
    gone = f"s{version}/b/+"
    unsub_mid = c.unsubscribe(gone)
    # Every SUBACK and UNSUBACK went out: all log rows acknowledged (2); the unsubscribe's row
    # is an unsubscribe (0) and its subscription is gone.
    log = [(mids[f], f, q, 1, 2) for f, q in filters] + [(unsub_mid, gone, 0, 0, 2)]
    check(db, sub_log_sql(cid), log)
    check(db, subscriptions_sql(cid), [(f, q) for f, q in filters if f != gone])
    c.disconnect()
    check(db, client_sql(cid), [(cid, 1, int(clean), version, 0)])
    if clean:
        # The session ends with the connection: no subscriptions, log rows set aside (9).
        check(db, subscriptions_sql(cid), [])
        check(db, sub_log_sql(cid), [row[:4] + (9,) for row in log])
    else:
        # A persistent session keeps its subscriptions and log over a clean DISCONNECT.
        check(db, subscriptions_sql(cid), [(f, q) for f, q in filters if f != gone])
        check(db, sub_log_sql(cid), log)


# Codes (confirmation_type, status, send_or_recv) of a completed exchange, by QoS.
RECEIVED_DONE = {0: (5, 2, 0), 1: (1, 2, 1), 2: (4, 2, 1)}
SENT_DONE = {0: (5, 2, 1), 1: (1, 2, 0), 2: (4, 2, 0)}


@pytest.mark.parametrize("version", [4, 5])
def test_publish_exchanges_of_every_qos(stack, version):
    db, ports, broker = stack
    proto = "mqttv5" if version == 5 else "mqttv311"
    sub_id = f"rcv{version}"
    subscriber = Paho(ports.mqtt, sub_id, version).connect()
    subscriber.subscribe(f"x{version}/#", 2)
    cases = [(qos, f"x{version}/q{qos}", f"payload q{qos} v{version}") for qos in (0, 1, 2)]
    for qos, topic, msg in cases:
        r = pub(ports, topic, msg, "-i", f"snd{qos}v{version}", "-q", str(qos), "-V", proto)
        assert r.returncode == 0, r.stderr
    subscriber.wait(lambda: len(subscriber.messages) == 3)
    assert sorted(subscriber.messages) == sorted((t, m, q) for q, t, m in cases)

    for qos, topic, msg in cases:
        check(db, message_rows_sql("received_messages", f"snd{qos}v{version}"),
              [(topic, msg, qos, 0, *RECEIVED_DONE[qos])])
    check(db, message_rows_sql("sent_messages", sub_id),
          [(topic, msg, qos, 0, *SENT_DONE[qos]) for qos, topic, msg in cases])

    # Paho as the publisher, which waits for the broker's last acknowledgement.
    paho_cases = [(qos, f"x{version}/paho{qos}", f"from paho q{qos}") for qos in (1, 2)]
    for qos, topic, msg in paho_cases:
        publisher = Paho(ports.mqtt, f"paho_snd{qos}", version).connect()
        publisher.publish(topic, msg, qos)
        publisher.disconnect()
    for qos, topic, msg in paho_cases:
        check(db, message_rows_sql("received_messages", f"paho_snd{qos}"),
              [(topic, msg, qos, 0, *RECEIVED_DONE[qos])])
    subscriber.wait(lambda: len(subscriber.messages) == 5)
    check(db, message_rows_sql("sent_messages", sub_id),
          [(topic, msg, qos, 0, *SENT_DONE[qos]) for qos, topic, msg in cases + paho_cases])
    subscriber.disconnect()


@pytest.mark.parametrize("version", [4, 5])
def test_retained_messages(stack, version):
    db, ports, broker = stack
    proto = "mqttv5" if version == 5 else "mqttv311"
    kept, emptied = f"r{version}/kept", f"r{version}/emptied"
    retain = ["-r", "-q", "1", "-i", "retainer", "-V", proto]
    for topic, msg in [(kept, "first"), (emptied, "soon gone")]:
        assert pub(ports, topic, msg, *retain).returncode == 0
    check(db, retained_sql(kept), [("first",)])
    # Once the topic has its row, the next retained PUBLISH replaces it.
    assert pub(ports, kept, "second", *retain).returncode == 0
    r = subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(ports.mqtt), "-t", emptied, "-n", "-r",
                        "-q", "1", "-i", "retainer", "-V", proto], capture_output=True, text=True, timeout=15)
    assert r.returncode == 0, r.stderr
    check(db, retained_sql(kept), [("second",)])
    check(db, retained_sql(emptied), [("",)])  # an empty retained PUBLISH leaves the empty text
    check(db, message_rows_sql("received_messages", "retainer"),
          [(kept, "first", 1, 1, *RECEIVED_DONE[1]), (kept, "second", 1, 1, *RECEIVED_DONE[1]),
           (emptied, "soon gone", 1, 1, *RECEIVED_DONE[1]), (emptied, "", 1, 1, *RECEIVED_DONE[1])])


@pytest.mark.parametrize("version", [4, 5])
def test_send_to_offline_persistent_subscriber_is_a_failed_send(stack, version):
    db, ports, broker = stack
    cid = f"away{version}"
    topic = f"off{version}/t"
    c = Paho(ports.mqtt, cid, version, clean=False).connect()
    c.subscribe(topic, 1)
    c.disconnect()
    check(db, client_sql(cid), [(cid, 1, 0, version, 0)])
    assert pub(ports, topic, "while away", "-q", "1", "-i", f"pubaway{version}").returncode == 0
    check(db, message_rows_sql("received_messages", f"pubaway{version}"),
          [(topic, "while away", 1, 0, *RECEIVED_DONE[1])])
    # The PUBLISH did not go out: the PUBACK step, failed, the broker to send it (1, 0, 1).
    check(db, message_rows_sql("sent_messages", cid), [(topic, "while away", 1, 0, 1, 0, 1)])

#!/usr/bin/env python3
"""What a hard kill loses: the installed Broker on SQLite under a steady QoS 1 load from one
Paho publisher, ended with SIGKILL; counts the messages whose PUBACK the publisher got but
that are not in `received_messages`.

    bench/persistence/hard_kill_loss.py [--build build] [--rate 500] [--seconds 10] [--runs 3]
                                        [--subscribers 0]

`--subscribers N` keeps N Paho QoS 1 subscribers of the load's topic online (clean sessions,
reading and acknowledging): each message is then also delivered N times, and each delivery
and its acknowledgement are events the writer stores too. The line of each run then also
counts the deliveries a subscriber acknowledged whose `sent_messages` row is missing.

The broker sends the PUBACK once the engine has the message; the event writer stores it with
its next batch, so what was acknowledged but not yet written when the process dies is lost.
Each run installs a fresh tree in a temporary folder, starts Broker on loopback ports, and
prints one line; the last line is the summary."""

import argparse
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import paho.mqtt.client as mqtt

# The system tests' settings editor and port picker.
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "system"))
from conftest import free_port, set_conf  # noqa: E402


def one_run(build, rate, seconds, subscribers):
    root = Path(tempfile.mkdtemp(prefix="lumora-kill-"))
    try:
        subprocess.run(["cmake", "--install", str(build), "--prefix", str(root)], check=True,
                       stdout=subprocess.DEVNULL)
        port = free_port()
        for name, section, key, value in [
            ("mqtt.conf", "NON_TLS", "TCP_PORT", port), ("mqtt.conf", "NON_TLS", "WS_PORT", free_port()),
            ("application.conf", "UI", "UI_HTTP_PORT", free_port()),
            ("application.conf", "UI", "UI_WEBSOCKET_PORT", free_port()),
            ("datastore.conf", "CONFIG", "DB_SERVER", "SQLITE"),
            ("datastore.conf", "RELATIONAL_PERSISTENCE", "RELATIONAL_PERSISTENCE_ENABLED", "true"),
            ("datastore.conf", "PAYLOAD_TO_DB", "PAYLOAD_TO_DB", "true"),
        ]:
            set_conf(root, name, section, key, value)
        out = open(root / "stdout.txt", "wb")
        broker = subprocess.Popen(["./Broker"], cwd=root / "bin", stdout=out, stderr=subprocess.STDOUT,
                                  stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while b"TCP Port - " not in (root / "stdout.txt").read_bytes():
            if time.monotonic() > deadline or broker.poll() is not None:
                raise SystemExit("Broker did not start:\n" + (root / "stdout.txt").read_text())
            time.sleep(0.05)

        # Packet ids of the PUBACKs seen (the network thread's), sequence number of each id
        # (this thread's); ids are not reused within one run (fewer than 65535 messages).
        acked_mids, lock, seq_of_mid = set(), threading.Lock(), {}
        # Per subscriber: the sequence numbers it got (Paho acknowledges a QoS 1 message once
        # on_message returns).
        subs, got = [], []
        for i in range(subscribers):
            seen, ready = set(), threading.Event()
            s = mqtt.Client(client_id=f"kill-sub{i}", protocol=mqtt.MQTTv311)
            s.on_message = lambda c, u, m, seen=seen: seen.add(int(m.payload.split()[1]))
            s.on_subscribe = lambda *a, ready=ready: ready.set()
            s.connect("127.0.0.1", port, keepalive=60)
            s.loop_start()
            s.subscribe("load/kill", 1)
            if not ready.wait(10):
                raise SystemExit("subscriber not subscribed")
            subs.append(s)
            got.append(seen)
        c = mqtt.Client(client_id="kill-load", protocol=mqtt.MQTTv311)
        c.max_inflight_messages_set(100)
        c.max_queued_messages_set(0)

        def on_publish(client, userdata, mid):
            with lock:
                acked_mids.add(mid)

        c.on_publish = on_publish
        c.connect("127.0.0.1", port, keepalive=60)
        c.loop_start()
        time.sleep(0.5)
        start, n = time.monotonic(), 0
        while time.monotonic() - start < seconds:
            due = int((time.monotonic() - start) * rate)
            while n < due:
                seq_of_mid[c.publish("load/kill", f"seq {n}", qos=1).mid] = n
                n += 1
            time.sleep(0.001)
        os.kill(broker.pid, signal.SIGKILL)
        broker.wait()
        killed_at = time.monotonic()
        c.loop_stop()
        for s in subs:
            s.loop_stop()
        with lock:
            got_ack = {seq_of_mid[m] for m in acked_mids if m in seq_of_mid}
        con = sqlite3.connect(root / "data" / "lumora.db")
        stored = {int(m.split()[1]) for (m,) in con.execute(
            "SELECT message FROM received_messages m JOIN customer_x_clients c ON c.client_no = m.client_no "
            "WHERE c.client_id = 'kill-load'")}
        sent_lost = 0
        for i, seen in enumerate(got):
            delivered = {int(m.split()[1]) for (m,) in con.execute(
                "SELECT message FROM sent_messages m JOIN customer_x_clients c ON c.client_no = m.client_no "
                "WHERE c.client_id = ?", (f"kill-sub{i}",))}
            sent_lost += len(set(seen) - delivered)
        con.close()
        lost = sorted(got_ack - stored)
        span = (max(lost) - min(lost) + 1) / rate if lost else 0.0
        return {"sent": n, "acked": len(got_ack), "stored": len(stored & got_ack), "lost": len(lost),
                "span_s": span, "time": killed_at - start, "sent_lost": sent_lost,
                "delivered": sum(len(seen) for seen in got)}
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build")
    ap.add_argument("--rate", type=int, default=500, help="QoS 1 messages per second")
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--subscribers", type=int, default=0, help="QoS 1 subscribers online")
    a = ap.parse_args()
    if a.rate * a.seconds >= 65000:
        raise SystemExit("rate x seconds must stay below 65000 (one packet id per message)")
    results = []
    for i in range(a.runs):
        r = one_run(Path(a.build).resolve(), a.rate, a.seconds, a.subscribers)
        results.append(r)
        deliveries = (f"; delivered {r['delivered']}, acknowledged by a subscriber but no sent row "
                      f"{r['sent_lost']}" if a.subscribers else "")
        print(f"run {i + 1}: sent {r['sent']}, acknowledged {r['acked']}, stored {r['stored']}, "
              f"acknowledged but lost {r['lost']} (the last {r['span_s']:.3f} s of the load){deliveries}",
              flush=True)
    worst = max(results, key=lambda r: r["lost"])
    mean = sum(r["lost"] for r in results) / len(results)
    print(f"rate {a.rate}/s, {a.subscribers} subscribers, {a.runs} runs: acknowledged but lost at SIGKILL: "
          f"mean {mean:.1f}, "
          f"worst {worst['lost']} messages ({worst['span_s']:.3f} s of load)")


if __name__ == "__main__":
    sys.exit(main())

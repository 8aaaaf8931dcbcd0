#!/usr/bin/python3
"""Memory after slow subscribers leave: N subscribers subscribe and then read nothing (a small
receive buffer, so the kernel holds little), one publisher sends until every subscriber's queue
in the broker is full (or holds what was published), then the subscribers close. Prints, per
broker and row, the resident memory (VmRSS) idle, with the queues full, and after the close:
how long the broker took to come back within 50 MB of its idle figure and where it stood 30 s
after the close.

Brokers: the installed Broker (an install tree of the build, persistence off, shipped settings
but for the ports, as run_bench.py --installed runs it) and Debian's mosquitto beside it (no
bound on its queues, as in run_bench.py).

    /usr/bin/python3 bench/engine/slow_subscriber_memory.py --build BUILD_DIR [--tree TREE]
        [--subscribers 10] [--per-subscriber-mb 40] [--only KEYS] [--json FILE]

Rows (--only, comma separated): q0-512 (QoS 0, 512-byte payloads, copied into each queue),
q0-4k (QoS 0, 4 KiB payloads, shared by the queues), q1-512 (QoS 1, 512 bytes). Loopback only.
"""
import argparse
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import run_bench  # noqa: E402  (its brokers; it puts tests/system on the path)
from engine_util import RawClient, publish_packet  # noqa: E402

MB = 1024 * 1024
BACK_WITHIN_MB = 50  # "back": within this of the idle figure
AFTER_S = 30         # the figure that counts: this long after the close

ROWS = [
    ("q0-512", "QoS 0, 512 B payloads", 0, 512),
    ("q0-4k", "QoS 0, 4 KiB payloads", 0, 4096),
    ("q1-512", "QoS 1, 512 B payloads", 1, 512),
]


def rss_mb(pid):
    return run_bench.status_kb(pid, "VmRSS") / 1024


def mqtt_client(port, clientid, rcvbuf=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(30)
    s.connect(("127.0.0.1", port))
    c = RawClient(port, sock=s)
    if c.connect(clientid, keepalive=0)[1] != 0:
        raise RuntimeError("CONNECT of %s refused" % clientid)
    s.settimeout(120)  # a broker may hold a publisher back a while (its writes wait)
    return c


def stalled_subscriber(port, i, qos):
    c = mqtt_client(port, "stalled-%d" % i, rcvbuf=4096)
    c.subscribe(1, [("slow/#", qos)])
    return c


def publish(port, qos, payload, count):
    """Sends `count` messages in batches; at QoS 1 keeps at most a window of them unacknowledged
    (PUBACKs read on a thread of its own). Returns the seconds it took."""
    c = mqtt_client(port, "filler")
    acked = [0]
    cond = threading.Condition()

    def read_acks():
        while True:
            try:
                p = c.read_packet(timeout=120)
            except OSError:
                return
            if p is None:
                return
            if p[0] >> 4 == 4:
                with cond:
                    acked[0] += 1
                    cond.notify_all()

    reader = threading.Thread(target=read_acks, daemon=True)
    if qos:
        reader.start()
    body = b"x" * payload
    batch, window, sent = 200, 2000, 0
    t0 = time.monotonic()
    while sent < count:
        n = min(batch, count - sent)
        if qos:
            with cond:
                if not cond.wait_for(lambda: sent - acked[0] <= window - n, timeout=120):
                    raise RuntimeError("the broker stopped acknowledging (%d of %d)" % (acked[0], sent))
        c.send(b"".join(publish_packet("slow/t", body, qos=qos, pid=(sent + k) % 65535 + 1)
                        for k in range(n)))
        sent += n
    if qos:
        with cond:
            cond.wait_for(lambda: acked[0] == sent, timeout=120)
    took = time.monotonic() - t0
    c.send(b"\xe0\x00")
    c.close()
    return took


def settle(pid, seconds=20, step=0.5):
    """RSS once it has stopped growing for a few steps (the broker has queued what it got)."""
    end = time.monotonic() + seconds
    last, still = rss_mb(pid), 0
    while time.monotonic() < end and still < 6:
        time.sleep(step)
        now = rss_mb(pid)
        still = still + 1 if abs(now - last) < 1 else 0
        last = now
    return last


def run_row(broker, qos, payload, subscribers, per_sub_mb):
    time.sleep(1)
    idle = rss_mb(broker.pid)
    subs = [stalled_subscriber(broker.port, i, qos) for i in range(subscribers)]
    count = per_sub_mb * MB // payload
    took = publish(broker.port, qos, payload, count)
    held = settle(broker.pid)
    peak = run_bench.status_kb(broker.pid, "VmHWM") / 1024
    t_close = time.monotonic()
    for s in subs:
        s.close()
    back_s, trace = None, []
    while time.monotonic() - t_close < AFTER_S:
        time.sleep(0.5)
        now = rss_mb(broker.pid)
        trace.append((round(time.monotonic() - t_close, 1), round(now, 1)))
        if back_s is None and now <= idle + BACK_WITHIN_MB:
            back_s = time.monotonic() - t_close
    after = rss_mb(broker.pid)
    return dict(idle_mb=idle, held_mb=held, peak_mb=peak, after_mb=after, back_s=back_s,
                published=count, publish_s=took, met=after <= idle + BACK_WITHIN_MB, trace=trace)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True)
    ap.add_argument("--tree", default=None, help="an install tree of the build (default: cmake --install)")
    ap.add_argument("--subscribers", type=int, default=10)
    ap.add_argument("--per-subscriber-mb", type=int, default=40,
                    help="payload bytes published, in MB (each subscriber is sent all of it)")
    ap.add_argument("--only", default="")
    ap.add_argument("--json", default=None)
    a = ap.parse_args()
    rows = [r for r in ROWS if not a.only or r[0] in a.only.split(",")]
    results = []
    with tempfile.TemporaryDirectory(prefix="lumora-slowmem-") as tmp:
        tree = a.tree
        if not tree:
            tree = os.path.join(tmp, "installed")
            subprocess.run(["cmake", "--install", a.build, "--prefix", tree], check=True,
                           stdout=subprocess.DEVNULL)
        for key, title, qos, payload in rows:
            for broker in (run_bench.InstalledBroker(tree, tmp, sqlite=False), run_bench.Mosquitto(tmp)):
                broker.start()
                try:
                    r = run_row(broker, qos, payload, a.subscribers, a.per_subscriber_mb)
                except Exception as e:  # noqa: BLE001 - a failed row is reported, the rest goes on
                    r = dict(error=str(e))
                finally:
                    broker.stop()
                r.update(key=key, title=title, broker=broker.name)
                results.append(r)
                print("  %s %s: %s" % (key, broker.name, json.dumps({k: v for k, v in r.items() if k != "trace"})),
                      file=sys.stderr, flush=True)
    print("| row | broker | idle MB | queues full MB | peak MB | back within %d MB after | %d s after MB | met |"
          % (BACK_WITHIN_MB, AFTER_S))
    print("|---|---|---|---|---|---|---|---|")
    for r in results:
        if "error" in r:
            print("| %s | %s | error: %s |||||" % (r["title"], r["broker"], r["error"][:100]))
            continue
        back = "%.1f s" % r["back_s"] if r["back_s"] is not None else "not in %d s" % AFTER_S
        print("| %s | %s | %.0f | %.0f | %.0f | %s | %.0f | %s |" % (
            r["title"], r["broker"], r["idle_mb"], r["held_mb"], r["peak_mb"], back, r["after_mb"],
            ("yes" if r["met"] else "**no**") if r["broker"] == "Broker" else "(its figure)"))
    print("\n%d subscribers, %d MB published to each; load average %.1f %.1f %.1f" % (
        (a.subscribers, a.per_subscriber_mb) + os.getloadavg()))
    path = a.json or os.path.join(a.build, "bench", "engine", "slow_subscriber_memory.json")
    with open(path, "w") as f:
        json.dump(dict(date=time.strftime("%Y-%m-%d %H:%M:%S"), load=os.getloadavg(), rows=results), f, indent=1)
    print("results: " + path)
    return 0


if __name__ == "__main__":
    sys.exit(main())

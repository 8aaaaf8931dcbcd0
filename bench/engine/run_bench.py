#!/usr/bin/python3
"""Engine benchmark: runs the load generator against our engine (engine_host,
callbacks silent) and Debian's mosquitto in the same run, both on loopback,
and prints one table with the ratios (ours / mosquitto).

    /usr/bin/python3 bench/engine/run_bench.py --build BUILD_DIR [--idle 50000] [--quick]
"""
import argparse
import json
import os
import socket
import subprocess
import sys
import tempfile
import time


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def start_engine(build):
    p = subprocess.Popen([os.path.join(build, "engine", "engine_host"),
                          "lib=" + os.path.join(build, "engine", "libmqttbroker.so"),
                          "port=0", "quiet=1", "log_level=50"],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    started = json.loads(p.stdout.readline())
    return p, started["tcp_port"]


def start_mosquitto(tmp):
    port = free_port()
    conf = os.path.join(tmp, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n"
                "max_queued_messages 100000\n" % port)
    def more_files():
        import resource
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (200000, 200000))
        except (ValueError, OSError):
            pass
    p = subprocess.Popen(["/usr/sbin/mosquitto", "-c", conf], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, preexec_fn=more_files)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            break
        except OSError:
            time.sleep(0.05)
    return p, port


def loadgen(build, port, **args):
    cmd = [os.path.join(build, "bench_engine" if os.path.isdir(os.path.join(build, "bench_engine"))
                        else "bench/engine", "engine_loadgen"), "port=%d" % port]
    cmd += ["%s=%s" % kv for kv in args.items()]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=300)
    return json.loads(r.stdout.strip().splitlines()[-1])


def idle_memory(build, broker_pid, port, n):
    before = rss_kb(broker_pid)
    cmd = [os.path.join(build, "bench_engine" if os.path.isdir(os.path.join(build, "bench_engine"))
                        else "bench/engine", "engine_loadgen"),
           "port=%d" % port, "mode=idle", "connections=%d" % n]
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    res = json.loads(p.stdout.readline())
    time.sleep(1.0)
    after = rss_kb(broker_pid)
    p.stdin.write("\n")
    p.stdin.flush()
    p.wait(timeout=120)
    res["kb_per_conn"] = (after - before) / max(1, res["connected"])
    return res


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--idle", type=int, default=10000)
    ap.add_argument("--quick", action="store_true")
    a = ap.parse_args()
    scale = 0.2 if a.quick else 1.0
    scenarios = [
        ("fan-in QoS 0 (8 pubs)", dict(mode="fanin", qos=0, publishers=8, count=int(20000 * scale))),
        ("fan-in QoS 1 (8 pubs)", dict(mode="fanin", qos=1, publishers=8, count=int(10000 * scale))),
        ("fan-in QoS 2 (4 pubs)", dict(mode="fanin", qos=2, publishers=4, count=int(5000 * scale))),
        ("fan-out QoS 0 (8 subs)", dict(mode="fanout", qos=0, subscribers=8, count=int(20000 * scale))),
        ("fan-out QoS 1 (8 subs)", dict(mode="fanout", qos=1, subscribers=8, count=int(10000 * scale))),
    ]
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        eng, eport = start_engine(a.build)
        mos, mport = start_mosquitto(tmp)
        try:
            # Memory first, while both brokers are fresh.
            idle = (idle_memory(a.build, eng.pid, eport, a.idle), idle_memory(a.build, mos.pid, mport, a.idle))
            for name, args in scenarios:
                ours = loadgen(a.build, eport, **args)
                theirs = loadgen(a.build, mport, **args)
                rows.append((name, ours, theirs))
            cr = (loadgen(a.build, eport, mode="connrate", connections=int(5000 * scale)),
                  loadgen(a.build, mport, mode="connrate", connections=int(5000 * scale)))
        finally:
            for p in (eng, mos):
                p.terminate()
                p.wait(timeout=10)
    print("%-26s %12s %12s %7s %9s %9s %9s %9s %6s %6s" % (
        "scenario", "ours msg/s", "mosq msg/s", "ratio", "p50 ours", "p50 mosq", "p99 ours", "p99 mosq",
        "lost", "lostM"))
    for name, o, t in rows:
        print("%-26s %12.0f %12.0f %7.2f %9.3f %9.3f %9.3f %9.3f %6d %6d" % (
            name, o["msgs_per_s"], t["msgs_per_s"], o["msgs_per_s"] / max(1, t["msgs_per_s"]),
            o["p50_ms"], t["p50_ms"], o["p99_ms"], t["p99_ms"], o["lost"], t["lost"]))
    print("%-26s %12.0f %12.0f %7.2f" % ("connections/s", cr[0]["conn_per_s"], cr[1]["conn_per_s"],
                                         cr[0]["conn_per_s"] / max(1, cr[1]["conn_per_s"])))
    print("%-26s %12.2f %12.2f %7.2f   (%d of %d held by us, %d by mosquitto)" % (
        "KB per idle connection", idle[0]["kb_per_conn"], idle[1]["kb_per_conn"],
        idle[0]["kb_per_conn"] / max(0.01, idle[1]["kb_per_conn"]), idle[0]["connected"], a.idle,
        idle[1]["connected"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())

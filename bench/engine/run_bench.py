#!/usr/bin/python3
"""Engine benchmark: runs the load generator against our engine and Debian's
mosquitto in the same run, both on loopback, and prints one table with the
ratios (ours / mosquitto). The engine runs in engine_bench_host, whose
callbacks only count (--json-host: in engine_host quiet=1, which formats
every callback as a JSON line and then drops it).

Every scenario runs twice per broker: saturated (as fast as the flow control
of the load generator allows), then at a fixed offered rate, half of
mosquitto's saturated rate, for the latency at the same load. The fixed-rate
runs alternate between the brokers `--repeat` times; the table shows their
medians.

    /usr/bin/python3 bench/engine/run_bench.py --build BUILD_DIR [--idle 50000] [--quick]
        [--repeat 3] [--rate-share 0.5] [--json-host]
"""
import argparse
import json
import os
import statistics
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


def start_engine(build, json_host):
    lib = "lib=" + os.path.join(build, "engine", "libmqttbroker.so")
    if json_host:
        cmd = [os.path.join(build, "engine", "engine_host"), lib, "port=0", "quiet=1", "log_level=50"]
    else:
        cmd = [os.path.join(build, "bench", "engine", "engine_bench_host"), lib, "port=0"]
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    started = json.loads(p.stdout.readline())
    return p, started["tcp_port"]


def start_mosquitto(tmp):
    port = free_port()
    conf = os.path.join(tmp, "mosquitto.conf")
    with open(conf, "w") as f:
        # No Nagle delay, as on the engine's sockets; queue deep enough not to
        # drop in the saturated runs. Everything else is mosquitto's default
        # (max_inflight_messages 20: its Receive Maximum).
        f.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n"
                "max_queued_messages 100000\nset_tcp_nodelay true\n" % port)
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


def loadgen_path(build):
    return os.path.join(build, "bench", "engine", "engine_loadgen")


def loadgen(build, port, **args):
    cmd = [loadgen_path(build), "port=%d" % port]
    cmd += ["%s=%s" % kv for kv in args.items()]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=300)
    if r.returncode != 0 or not r.stdout.strip():
        raise RuntimeError("%s failed: %s" % (" ".join(cmd), r.stderr.strip()))
    return json.loads(r.stdout.strip().splitlines()[-1])


def paced(build, ports, args, repeat):
    """Fixed-rate runs, alternating between the brokers; the median of each
    figure per broker."""
    runs = [[], []]
    for _ in range(repeat):
        for i, port in enumerate(ports):
            runs[i].append(loadgen(build, port, **args))
    out = []
    for rs in runs:
        m = dict(rs[0])
        for k in ("msgs_per_s", "p50_ms", "p90_ms", "p99_ms", "p999_ms", "p99_sched_ms", "behind_ms",
                  "conn_per_s"):
            if k in m:
                m[k] = statistics.median(r[k] for r in rs)
        for k in ("lost", "refused"):
            if k in m:
                m[k] = sum(r[k] for r in rs)
        out.append(m)
    return out


def idle_memory(build, broker_pid, port, n):
    before = rss_kb(broker_pid)
    cmd = [loadgen_path(build), "port=%d" % port, "mode=idle", "connections=%d" % n]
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
    ap.add_argument("--repeat", type=int, default=3, help="fixed-rate and connection-rate runs per broker")
    ap.add_argument("--rate-share", type=float, default=0.5,
                    help="fixed offered rate, as a share of mosquitto's saturated rate")
    ap.add_argument("--json-host", action="store_true", help="run the engine in engine_host quiet=1")
    a = ap.parse_args()
    scale = 0.2 if a.quick else 1.0
    paced_seconds = 1.5 if a.quick else 4.0
    scenarios = [
        ("fan-in QoS 0 (8 pubs)", dict(mode="fanin", qos=0, publishers=8, count=int(20000 * scale))),
        ("fan-in QoS 1 (8 pubs)", dict(mode="fanin", qos=1, publishers=8, count=int(10000 * scale))),
        ("fan-in QoS 2 (4 pubs)", dict(mode="fanin", qos=2, publishers=4, count=int(5000 * scale))),
        ("fan-out QoS 0 (8 subs)", dict(mode="fanout", qos=0, subscribers=8, count=int(20000 * scale))),
        ("fan-out QoS 1 (8 subs)", dict(mode="fanout", qos=1, subscribers=8, count=int(10000 * scale))),
    ]
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        eng, eport = start_engine(a.build, a.json_host)
        mos, mport = start_mosquitto(tmp)
        try:
            # Memory first, while both brokers are fresh.
            idle = (idle_memory(a.build, eng.pid, eport, a.idle), idle_memory(a.build, mos.pid, mport, a.idle))
            for name, args in scenarios:
                ours = loadgen(a.build, eport, **args)
                theirs = loadgen(a.build, mport, **args)
                # The same offered rate for both: a share of what mosquitto
                # delivered, counted in messages published.
                receivers = args.get("subscribers", 1)
                publishers = args.get("publishers", 1)
                rate = max(100, int(a.rate_share * theirs["msgs_per_s"] / receivers))
                pargs = dict(args, rate=rate, count=max(100, int(rate * paced_seconds / publishers)))
                rows.append((name, ours, theirs, rate, paced(a.build, (eport, mport), pargs, a.repeat)))
            cr = paced(a.build, (eport, mport), dict(mode="connrate", connections=int(5000 * scale)), a.repeat)
        finally:
            for p in (eng, mos):
                p.terminate()
                p.wait(timeout=10)
    print("Saturated (msg/s delivered; lost = not delivered, refused = failure acknowledgement)")
    print("%-26s %12s %12s %7s %13s %13s" % ("scenario", "ours msg/s", "mosq msg/s", "ratio", "lost o/m",
                                             "refused o/m"))
    for name, o, t, _, _ in rows:
        print("%-26s %12.0f %12.0f %7.2f %13s %13s" % (
            name, o["msgs_per_s"], t["msgs_per_s"], o["msgs_per_s"] / max(1, t["msgs_per_s"]),
            "%d / %d" % (o["lost"], t["lost"]), "%d / %d" % (o["refused"], t["refused"])))
    print()
    print("Fixed offered rate, %.0f%% of mosquitto's saturated rate (latency in ms, median of %d runs each)" % (
        a.rate_share * 100, a.repeat))
    print("%-26s %10s %9s %9s %9s %9s %9s %9s %11s" % (
        "scenario", "offered/s", "p50 ours", "p50 mosq", "p99 ours", "p99 mosq", "p999 o", "p999 m", "lost o/m"))
    for name, _, _, rate, (po, pm) in rows:
        print("%-26s %10d %9.3f %9.3f %9.3f %9.3f %9.3f %9.3f %11s" % (
            name, rate, po["p50_ms"], pm["p50_ms"], po["p99_ms"], pm["p99_ms"], po["p999_ms"], pm["p999_ms"],
            "%d / %d" % (po["lost"], pm["lost"])))
    print()
    print("%-26s %12.0f %12.0f %7.2f   (median of %d runs each)" % (
        "connections/s", cr[0]["conn_per_s"], cr[1]["conn_per_s"],
        cr[0]["conn_per_s"] / max(1, cr[1]["conn_per_s"]), a.repeat))
    print("%-26s %12.2f %12.2f %7.2f   (%d of %d held by us, %d by mosquitto)" % (
        "KB per idle connection", idle[0]["kb_per_conn"], idle[1]["kb_per_conn"],
        idle[0]["kb_per_conn"] / max(0.01, idle[1]["kb_per_conn"]), idle[0]["connected"], a.idle,
        idle[1]["connected"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())

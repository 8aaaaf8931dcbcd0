#!/usr/bin/python3
"""Engine benchmark: runs the load generator (engine_loadgen) against our broker and Debian's
mosquitto in the same run, both on loopback, and prints one table: per row our figure,
mosquitto's, the ratio, the messages lost and duplicated on each side, the row's target and
whether it was met. The same figures go into a JSON file.

Brokers:
- the engine in engine_bench_host (callbacks that only count; --json-host: engine_host
  quiet=1) against mosquitto with `persistence false`, for the flow, latency, idle and
  connection rows;
- the installed Broker (an install tree of the build, laid out and edited as the system tests
  do) with relational persistence on SQLite, against mosquitto with `persistence true`, for the
  persistence row;
- the installed Broker with relational persistence off, against mosquitto, for the offline
  queue rows.

    /usr/bin/python3 bench/engine/run_bench.py --build BUILD_DIR [--quick] [--only KEYS]
        [--repeat 3] [--idle 10000] [--json FILE] [--tree INSTALL_TREE] [--json-host]
        [--installed]

--installed runs the engine rows on the installed Broker as well (the product's figure).

--only takes row keys or groups, comma separated (see --list).
"""
import argparse
import json
import os
import shutil
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
# The installed tree is laid out and its settings edited with the system tests' helpers.
sys.path.insert(0, os.path.join(SOURCE, "tests", "system"))
try:
    from conftest import PORT_KEYS, free_port, get_conf, set_conf  # noqa: E402
except ImportError as e:  # conftest needs pytest: the system's python3 has it
    sys.exit("run_bench.py needs the system tests' python (/usr/bin/python3 with pytest): %s" % e)


def status_kb(pid, key):
    """A figure of /proc/<pid>/status in KB (VmRSS: now, VmHWM: the peak so far)."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def wait_port(port, proc, timeout=20):
    end = time.monotonic() + timeout
    while time.monotonic() < end and proc.poll() is None:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def stop_process(p, sig=signal.SIGTERM, timeout=20):
    if p.poll() is None:
        p.send_signal(sig)
        try:
            p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait(timeout=10)


def raise_file_limit():
    import resource
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (200000, 200000))
    except (ValueError, OSError):
        pass


# ---- brokers -------------------------------------------------------------------------------

class Engine:
    """The engine alone, in engine_bench_host (or engine_host quiet=1)."""
    name = "engine"

    def __init__(self, build, json_host):
        lib = "lib=" + os.path.join(build, "engine", "libmqttbroker.so")
        if json_host:
            self.cmd = [os.path.join(build, "engine", "engine_host"), lib, "port=0", "quiet=1", "log_level=50"]
        else:
            self.cmd = [os.path.join(build, "bench", "engine", "engine_bench_host"), lib, "port=0"]

    def start(self):
        self.p = subprocess.Popen(self.cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = json.loads(self.p.stdout.readline())["tcp_port"]
        self.pid = self.p.pid
        return self

    def stop(self):
        if self.p.poll() is None:
            self.p.stdin.close()
            try:
                self.p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                stop_process(self.p)

    def alive(self):
        return self.p.poll() is None


class Mosquitto:
    """Debian's mosquitto 2: no Nagle delay (as on the engine's sockets), no bound on its queues
    (with `max_queued_messages 100000` its subscribers stopped getting messages in the 4 x 4 row
    at 50,000 per publisher, their queues a few thousand long); the rest is its default (max_inflight_messages 20, its
    Receive Maximum). `persistence` writes its own store into the run's folder."""
    name = "mosquitto"

    def __init__(self, tmp, persistence=False):
        self.tmp, self.persistence = tmp, persistence

    def start(self):
        self.port = free_port()
        folder = tempfile.mkdtemp(prefix="mosquitto-", dir=self.tmp)
        conf = os.path.join(folder, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write("listener %d 127.0.0.1\nallow_anonymous true\nmax_queued_messages 0\n"
                    "set_tcp_nodelay true\n" % self.port)
            if self.persistence:
                f.write("persistence true\npersistence_location %s/\n" % folder)
            else:
                f.write("persistence false\n")
        self.p = subprocess.Popen(["/usr/sbin/mosquitto", "-c", conf], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, preexec_fn=raise_file_limit)
        self.pid = self.p.pid
        if not wait_port(self.port, self.p):
            raise RuntimeError("mosquitto did not start")
        return self

    def stop(self):
        stop_process(self.p)

    def alive(self):
        return self.p.poll() is None


class InstalledBroker:
    """bin/Broker of a private copy of an install tree, with free loopback ports and relational
    persistence on SQLite (a fresh database) or off; everything else as installed."""
    name = "Broker"

    def __init__(self, tree, tmp, sqlite):
        self.tree_src, self.tmp, self.sqlite = tree, tmp, sqlite

    def start(self):
        self.tree = tempfile.mkdtemp(prefix="tree-", dir=self.tmp)
        shutil.rmtree(self.tree)
        shutil.copytree(self.tree_src, self.tree, symlinks=True)
        for conf, section, key in PORT_KEYS:
            set_conf(self.tree, conf, section, key, str(free_port()))
        self.port = int(get_conf(self.tree, "mqtt.conf", "NON_TLS", "TCP_PORT"))
        on = "true" if self.sqlite else "false"
        set_conf(self.tree, "datastore.conf", "RELATIONAL_PERSISTENCE", "RELATIONAL_PERSISTENCE_ENABLED", on)
        if self.sqlite:
            set_conf(self.tree, "datastore.conf", "CONFIG", "DB_SERVER", "SQLITE")
            set_conf(self.tree, "datastore.conf", "PAYLOAD_TO_DB", "PAYLOAD_TO_DB", "true")
            set_conf(self.tree, "datastore.conf", "SQLITE", "SQLITE_DB", "bench.db")
        self.db = os.path.join(self.tree, "data", "bench.db")
        self.out = open(os.path.join(self.tree, "stdout.txt"), "wb")
        self.p = subprocess.Popen(["./Broker"], cwd=os.path.join(self.tree, "bin"), stdout=self.out,
                                  stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, preexec_fn=raise_file_limit)
        self.pid = self.p.pid
        end = time.monotonic() + 60
        while time.monotonic() < end and self.p.poll() is None:
            with open(os.path.join(self.tree, "stdout.txt"), errors="replace") as f:
                if "TCP Port - " in f.read():
                    break
            time.sleep(0.1)
        if not wait_port(self.port, self.p, 10):
            raise RuntimeError("the installed Broker did not start: " + self.output()[-2000:])
        return self

    def output(self):
        with open(os.path.join(self.tree, "stdout.txt"), errors="replace") as f:
            return f.read()

    def count(self, table, where=""):
        if not os.path.exists(self.db):
            return 0
        con = sqlite3.connect("file:%s?mode=ro" % self.db, uri=True, timeout=30)
        try:
            return con.execute("SELECT COUNT(*) FROM %s %s" % (table, where)).fetchone()[0]
        except sqlite3.OperationalError:
            return 0
        finally:
            con.close()

    def stop(self):
        stop_process(self.p, signal.SIGINT, timeout=60)
        self.out.close()

    def alive(self):
        return self.p.poll() is None


# ---- load ----------------------------------------------------------------------------------

def loadgen(build, port, **args):
    cmd = [os.path.join(build, "bench", "engine", "engine_loadgen"), "port=%d" % port]
    cmd += ["%s=%s" % kv for kv in args.items()]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=900)
    if r.returncode != 0 or not r.stdout.strip():
        raise RuntimeError("%s failed (%d): %s" % (" ".join(cmd), r.returncode, r.stderr.strip()))
    return json.loads(r.stdout.strip().splitlines()[-1])


def idle_memory(build, pid, port, n):
    before = status_kb(pid, "VmRSS")
    cmd = [os.path.join(build, "bench", "engine", "engine_loadgen"), "port=%d" % port, "mode=idle",
           "connections=%d" % n]
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    res = json.loads(p.stdout.readline())
    time.sleep(1.0)
    after = status_kb(pid, "VmRSS")
    p.stdin.write("\n")
    p.stdin.flush()
    p.wait(timeout=120)
    res["kb_per_conn"] = (after - before) / max(1, res["connected"])
    res["lost"] = n - res["connected"]  # connections refused or never answered
    return res


def medians(runs):
    m = dict(runs[0])
    for k, v in m.items():
        if isinstance(v, (int, float)) and not isinstance(v, bool):
            if k in ("lost", "duplicates", "out_of_order", "refused", "expected", "delivered", "foreign"):
                m[k] = sum(r[k] for r in runs)
            else:
                m[k] = statistics.median(r[k] for r in runs)
    m["runs"] = runs
    return m


# ---- rows ----------------------------------------------------------------------------------

def rows_of(quick, idle):
    """(key, group, title, kind, loadgen arguments, target). Counts are per publisher."""
    q = 0.1 if quick else 1.0

    def n(full, least=100):
        return max(least, int(full * q))

    lat_s = 1 if quick else 4
    flow = dict(mode="flow", window=1000, inflight=20)
    rows = [
        ("32x1", "fanin", "32 x 1 QoS 1, MQTT 3.1.1, window 100, 20 in flight", "flow",
         dict(flow, publishers=32, subscribers=1, qos=1, version=4, window=100, count=n(3000)), "rate>=1"),
        ("4x4", "fanin", "4 x 4 QoS 1, window 1,000", "flow",
         dict(flow, publishers=4, subscribers=4, qos=1, count=n(20000)), "rate>=1"),
        ("64k", "payload", "64 KiB payloads 1 x 1 QoS 1", "flow",
         dict(flow, publishers=1, subscribers=1, qos=1, payload=65536, count=n(3000)), "rate>=1"),
    ]
    for subs in (1, 8):
        for qos in (0, 1, 2):
            rows.append(("lat-1x%d-q%d" % (subs, qos), "latency",
                         "latency 1,000 msg/s 1 x %d QoS %d" % (subs, qos), "latency",
                         dict(flow, publishers=1, subscribers=subs, qos=qos, rate=1000, count=1000 * lat_s),
                         "p99<="))
    rows += [
        ("idle", "idle", "idle connections (%d held)" % idle, "idle", dict(connections=idle), "kb<=1"),
        ("connrate", "idle", "connection rate", "connrate", dict(mode="connrate", connections=n(5000, 500)),
         "rate>=1"),
        ("sat-in-q0", "saturated", "fan-in 8 x 1 QoS 0", "flow",
         dict(flow, publishers=8, subscribers=1, qos=0, count=n(20000)), "rate>=2"),
        ("sat-in-q1", "saturated", "fan-in 8 x 1 QoS 1", "flow",
         dict(flow, publishers=8, subscribers=1, qos=1, count=n(10000)), "rate>=2"),
        ("sat-in-q2", "saturated", "fan-in 4 x 1 QoS 2", "flow",
         dict(flow, publishers=4, subscribers=1, qos=2, count=n(5000)), "rate>=2"),
        ("sat-out-q0", "saturated", "fan-out 1 x 8 QoS 0", "flow",
         dict(flow, publishers=1, subscribers=8, qos=0, count=n(20000)), "rate>=2"),
        ("sat-out-q1", "saturated", "fan-out 1 x 8 QoS 1", "flow",
         dict(flow, publishers=1, subscribers=8, qos=1, count=n(10000)), "rate>=2"),
        ("persist", "persistence", "persistence on (SQLite), 4 x 4 QoS 1, window 1,000", "persist",
         dict(flow, publishers=4, subscribers=4, qos=1, count=n(50000)), "persist"),
        ("offline-311", "offline", "offline queue, MQTT 3.1.1 QoS 1", "offline",
         dict(mode="offline", qos=1, version=4, count=n(10000)), "offline"),
        ("offline-5", "offline", "offline queue, MQTT 5 QoS 1", "offline",
         dict(mode="offline", qos=1, version=5, count=n(10000)), "offline"),
    ]
    return rows


def figure(kind, res):
    """(the row's main figure, its unit) of one broker's result."""
    if kind == "latency":
        return res["p99_ms"], "p99 ms"
    if kind == "idle":
        return res["kb_per_conn"], "KB/conn"
    if kind == "connrate":
        return res["conn_per_s"], "conn/s"
    return res["msgs_per_s"], "msg/s"


def judge(target, kind, ours, theirs):
    """(target text, met) for one row."""
    lost_ok = ours.get("lost", 0) == 0 and ours.get("duplicates", 0) == 0 and ours.get("out_of_order", 0) == 0
    o, _ = figure(kind, ours)
    t, _ = figure(kind, theirs) if theirs else (None, None)
    if target.startswith("rate>="):
        k = float(target[6:])
        return ("0 lost, >= %gx mosq" % k, lost_ok and t is not None and o >= k * t)
    if target == "p99<=":
        return ("0 lost, p99 <= mosq", lost_ok and t is not None and o <= t)
    if target == "kb<=1":
        return ("<= 1 KB/conn, all held", o <= 1.0 and ours.get("lost", 0) == 0)
    if target == "persist":
        stored = ours.get("stored_received") == ours.get("published") and \
            ours.get("stored_sent") == ours.get("expected")
        return ("0 lost, peak < 300 MB, all stored", lost_ok and ours.get("peak_rss_mb", 1e9) < 300 and stored)
    if target == "offline":
        return ("all, in order, >= 2x mosq", lost_ok and t is not None and o >= 2 * t)
    return (target, False)


def notes(kind, res):
    if not res:
        return ""
    if "error" in res:
        return "error: " + res["error"][:120]
    out = []
    if kind == "latency":
        out.append("p50 %.3f p99.9 %.3f ms" % (res["p50_ms"], res["p999_ms"]))
    elif kind in ("flow", "persist"):
        out.append("p50 %.1f ms" % res["p50_ms"])
        if res.get("stalled_windows"):
            out.append("stalled windows %d" % res["stalled_windows"])
    if kind == "persist":
        out.append("peak RSS %.0f MB, at end %.0f MB" % (res["peak_rss_mb"], res["end_rss_mb"]))
        if "stored_received" in res:
            out.append("stored %d/%d received, %d/%d sent (%d status 2) %.0f s after the run" % (
                res["stored_received"], res["published"], res["stored_sent"], res["expected"],
                res["stored_sent_complete"], res["stored_after_s"]))
    if kind == "offline":
        out.append("fill %.0f msg/s, session present %s" % (res["fill_msgs_per_s"], res["session_present"]))
    if kind == "idle":
        out.append("%d held" % res["connected"])
    if res.get("out_of_order"):
        out.append("%d out of order" % res["out_of_order"])
    if res.get("refused"):
        out.append("%d refused" % res["refused"])
    if res.get("closed"):
        out.append("%d subscribers closed by the broker" % res["closed"])
    return ", ".join(out)


def run_persist(build, broker, args, drain_timeout):
    """The row with persistence on: the flow, the broker's peak RSS, and (for the installed
    Broker) the rows its event writer stored, counted once it has caught up."""
    start_rss = status_kb(broker.pid, "VmRSS")
    res = loadgen(build, broker.port, **args)
    res["start_rss_mb"] = start_rss / 1024
    if isinstance(broker, InstalledBroker):
        # The writer files in batches every few seconds and updates the acknowledged rows after
        # inserting them: wait until nothing has changed for a while.
        t0 = changed = time.monotonic()
        last = None
        while time.monotonic() - t0 < drain_timeout and broker.alive():
            got = (broker.count("received_messages"), broker.count("sent_messages"),
                   broker.count("sent_messages", "WHERE status = 2"))
            if got != last:
                last, changed = got, time.monotonic()
            elif time.monotonic() - changed > 10:
                break
            time.sleep(1.0)
        # Status 2: the exchange ran to its end (the subscriber's PUBACK came).
        res["stored_received"], res["stored_sent"], res["stored_sent_complete"] = last or (0, 0, 0)
        res["stored_after_s"] = changed - t0
    res["peak_rss_mb"] = status_kb(broker.pid, "VmHWM") / 1024
    res["end_rss_mb"] = status_kb(broker.pid, "VmRSS") / 1024
    return res


def run_pair(a, build, brokers, key, kind, args):
    """Runs one row on (ours, mosquitto); returns their results (a dict with "error" when a run
    failed: the row is reported, the benchmark goes on)."""
    out = []
    for b in brokers:
        try:
            if not b.alive():
                b.start()  # the last row took it down: reported there, restarted for this one
            if kind == "idle":
                r = idle_memory(build, b.pid, b.port, args["connections"])
            elif kind == "persist":
                r = run_persist(build, b, args, a.drain_timeout)
            else:
                r = loadgen(build, b.port, **args)
            if not b.alive():
                r["error"] = "%s exited during the row" % b.name
        except Exception as e:  # noqa: BLE001 - a failed row is a result too
            r = {"error": str(e)}
        out.append(r)
    return out


def run_rows(a, rows, tmp):
    build = a.build
    results = {}
    by_broker = {
        "engine": [r for r in rows if r[3] in ("flow", "latency", "idle", "connrate")],
        "persist": [r for r in rows if r[3] == "persist"],
        "offline": [r for r in rows if r[3] == "offline"],
    }
    tree = None
    if by_broker["persist"] or by_broker["offline"] or (a.installed and by_broker["engine"]):
        tree = a.tree
        if not tree:
            tree = os.path.join(tmp, "installed")
            subprocess.run(["cmake", "--install", build, "--prefix", tree], check=True, stdout=subprocess.DEVNULL)
    for group, selected in by_broker.items():
        if not selected:
            continue
        if group == "engine" and a.installed:
            pair = [InstalledBroker(tree, tmp, sqlite=False), Mosquitto(tmp)]
        elif group == "engine":
            pair = [Engine(build, a.json_host), Mosquitto(tmp)]
        elif group == "persist":
            pair = [InstalledBroker(tree, tmp, sqlite=True), Mosquitto(tmp, persistence=True)]
        else:
            pair = [InstalledBroker(tree, tmp, sqlite=False), Mosquitto(tmp)]
        try:
            for b in pair:
                b.start()
            # Idle memory first, while both brokers are fresh.
            for key, _, title, kind, args, _ in sorted(selected, key=lambda r: r[3] != "idle"):
                t0 = time.monotonic()
                if kind in ("latency", "connrate"):
                    runs = [[], []]
                    for _ in range(a.repeat):  # alternating, so both see the same machine
                        for i, r in enumerate(run_pair(a, build, pair, key, kind, args)):
                            runs[i].append(r)
                    res = [next((r for r in rs if "error" in r), None) or medians(rs) for rs in runs]
                else:
                    res = run_pair(a, build, pair, key, kind, args)
                results[key] = res
                print("  %-12s %5.1f s  %s" % (key, time.monotonic() - t0,
                                               " | ".join(notes(kind, r) or "ok" for r in res)),
                      file=sys.stderr, flush=True)
                if kind == "persist":
                    # A fresh broker for whatever comes next: this one holds the writer's backlog.
                    for b in pair:
                        b.stop()
                        b.start()
        finally:
            for b in pair:
                try:
                    b.stop()
                except Exception:  # noqa: BLE001
                    pass
    return results


def fmt(v, unit):
    if v is None:
        return "-"
    if unit in ("msg/s", "conn/s"):
        return "{:,.0f}".format(v)
    if unit == "p99 ms":
        return "%.3f" % v
    return "%.2f" % v


def counts(r, k):
    if not r or "error" in r:
        return "-"
    return "{:,}".format(int(r.get(k, 0)))


def table(rows, results):
    lines = []
    head = ("row", "figure", "ours", "mosquitto", "ratio", "lost o / m", "dup o / m", "target", "met", "notes (ours | mosquitto)")
    lines.append("| " + " | ".join(head) + " |")
    lines.append("|" + "---|" * len(head))
    summary = []
    for key, _, title, kind, _, target in rows:
        if key not in results:
            continue
        o, m = results[key]
        ok_o, ok_m = "error" not in o, "error" not in m
        fo, unit = figure(kind, o) if ok_o else (None, figure(kind, m)[1] if ok_m else "")
        fm = figure(kind, m)[0] if ok_m else None
        ratio = "%.2f" % (fo / fm) if fo is not None and fm else "-"
        ttext, met = judge(target, kind, o, m if ok_m else None) if ok_o else (target, False)
        lost = "%s / %s" % (counts(o, "lost"), counts(m, "lost"))
        dup = "%s / %s" % (counts(o, "duplicates"), counts(m, "duplicates"))
        n = notes(kind, o) + " | " + notes(kind, m)
        lines.append("| " + " | ".join((title, unit, fmt(fo, unit), fmt(fm, unit), ratio, lost, dup, ttext,
                                         "yes" if met else "**no**", n)) + " |")
        summary.append(dict(key=key, title=title, figure=unit, ours=fo, mosquitto=fm, target=ttext, met=met,
                            ours_result=o, mosquitto_result=m))
    return "\n".join(lines), summary


def select_rows(ap, a, rows):
    """The rows that --only names by key or group (all of them without it); None once --list
    has printed them."""
    if a.list:
        for key, group, title, *_ in rows:
            print("%-14s %-12s %s" % (key, group, title))
        return None
    if a.only:
        want = set(a.only.split(","))
        rows = [r for r in rows if r[0] in want or r[1] in want]
        if not rows:
            ap.error("no row matches --only %s (see --list)" % a.only)
    return rows


def arguments(doc, groups="groups"):
    """The command line of a benchmark of rows: the options every one of them has."""
    ap = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True, help="the build directory")
    ap.add_argument("--quick", action="store_true", help="every row small (a smoke run)")
    ap.add_argument("--only", default="", help="row keys or %s, comma separated" % groups)
    ap.add_argument("--list", action="store_true", help="list the rows and exit")
    return ap


def main():
    ap = arguments(__doc__)
    ap.add_argument("--idle", type=int, default=None, help="idle connections held (default 10000, quick 1000)")
    ap.add_argument("--repeat", type=int, default=None,
                    help="latency and connection-rate runs per broker, alternating (default 3, quick 1)")
    ap.add_argument("--drain-timeout", type=float, default=600,
                    help="seconds to wait for the event writer to store the persistence row")
    ap.add_argument("--json", default=None, help="results file (default BUILD/bench/engine/bench_results.json)")
    ap.add_argument("--tree", default=None, help="an install tree of the build (default: cmake --install)")
    ap.add_argument("--json-host", action="store_true", help="run the engine in engine_host quiet=1")
    ap.add_argument("--installed", action="store_true",
                    help="run the flow, latency, idle and connection rows on the installed Broker "
                         "(persistence off, shipped settings but the ports) instead of engine_bench_host")
    a = ap.parse_args()
    a.build = os.path.abspath(a.build)
    if a.idle is None:
        a.idle = 1000 if a.quick else 10000
    if a.repeat is None:
        a.repeat = 1 if a.quick else 3
    rows = select_rows(ap, a, rows_of(a.quick, a.idle))
    if rows is None:
        return 0
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="lumora-bench-") as tmp:
        results = run_rows(a, rows, tmp)
    text, summary = table(rows, results)
    took = time.monotonic() - started
    print(text)
    print("\n%d rows, %d met their target; %.0f s (%s)" % (
        len(summary), sum(1 for s in summary if s["met"]), took, "quick" if a.quick else "full"))
    path = a.json or os.path.join(a.build, "bench", "engine", "bench_results.json")
    with open(path, "w") as f:
        json.dump(dict(date=time.strftime("%Y-%m-%d %H:%M:%S"), quick=a.quick, seconds=took,
                       load=os.getloadavg(), rows=summary), f, indent=1)
    print("results: " + path)
    return 0


if __name__ == "__main__":
    sys.exit(main())

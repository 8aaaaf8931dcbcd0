#!/usr/bin/python3
"""Cluster forwarding benchmark: publishers at broker A, subscribers at broker B, for two of our
installed Brokers linked as a cluster on one PostgreSQL database and for two of Debian's
mosquitto 2 joined by a mosquitto bridge, driven by the engine benchmark's load generator
(engine_loadgen) in the same run. Prints two tables: the forward rates (ours, mosquitto, the
ratio, lost and duplicated on each side) and the latency the hop adds (p50 / p99 of publisher at
A to subscriber at B beside publisher and subscriber both at A, in the same loadgen run).

    /usr/bin/python3 bench/cluster/run_bench.py --build BUILD_DIR [--quick] [--only KEYS]
        [--list] [--repeat 3] [--json FILE] [--tree INSTALL_TREE] [--drain-timeout 120]
        [--quiet-ms 30000] [--keep-logs DIR] [--scale N]

It needs the test servers' PostgreSQL: `scripts/services.sh start` and `. <svc dir>/env` in the
same shell (LUMORA_TEST_PG_HOST ...); each run makes a database of its own and drops it.
"""
import importlib.util
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))


def _engine_bench():
    """The engine benchmark's helpers (loadgen, process handling, medians, formatting)."""
    spec = importlib.util.spec_from_file_location("engine_bench", os.path.join(SOURCE, "bench", "engine", "run_bench.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


eb = _engine_bench()  # puts tests/system on the path too
from conftest import PORT_KEYS, free_port, get_conf, log_path, set_conf  # noqa: E402
from persistence_util import Database  # noqa: E402


def link_id(version, own, peer):
    return "vavodedo%d_%s_%s" % (version, own, peer)


def wait_forwarding(pub_port, sub_port, timeout=60):
    """True once a message published at pub_port reaches a subscriber at sub_port (probe
    messages every 0.5 s, so a path that comes up late is seen as soon as it is up)."""
    import paho.mqtt.client as mqtt
    topic = "probe/%d/%d" % (os.getpid(), time.monotonic_ns())
    got = threading.Event()
    sub = mqtt.Client("probe-sub-%d" % os.getpid())
    sub.on_message = lambda c, u, m: got.set()
    sub.connect("127.0.0.1", sub_port)
    sub.loop_start()
    sub.subscribe(topic, 0)
    pub = mqtt.Client("probe-pub-%d" % os.getpid())
    pub.connect("127.0.0.1", pub_port)
    pub.loop_start()
    try:
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            pub.publish(topic, b"probe", 0)
            if got.wait(0.5):
                return True
        return False
    finally:
        for c in (pub, sub):
            c.disconnect()
            c.loop_stop()


class Process:
    """A broker process with its output in a file."""

    def __init__(self, cmd, cwd, out_path):
        self.out_path = out_path
        self.out = open(out_path, "wb")
        self.p = subprocess.Popen(cmd, cwd=cwd, stdout=self.out, stderr=subprocess.STDOUT,
                                  stdin=subprocess.DEVNULL, preexec_fn=eb.raise_file_limit)
        self.pid = self.p.pid

    def output(self):
        with open(self.out_path, errors="replace") as f:
            return f.read()

    def alive(self):
        return self.p.poll() is None

    def stop(self, sig=signal.SIGTERM, timeout=20):
        eb.stop_process(self.p, sig, timeout)
        self.out.close()


# ---- the pairs -----------------------------------------------------------------------------

class LumoraCluster:
    """Two installed Brokers (private copies of one install tree) in cluster mode on one fresh
    PostgreSQL database: BROKER_NODE_IP 127.0.0.1:<own MQTT port>, a heartbeat every second
    (the links come up within seconds), MONITOR_INTERVAL and everything else as installed
    (relational persistence with payloads, device authentication disabled, log level INFO)."""
    name = "ours"

    def __init__(self, tree_src, tmp, heartbeat, log_level=None):
        self.tree_src, self.tmp, self.heartbeat, self.log_level = tree_src, tmp, heartbeat, log_level
        self.db = None

    def _tree(self, name):
        tree = os.path.join(self.tmp, name)
        shutil.rmtree(tree, ignore_errors=True)
        shutil.copytree(self.tree_src, tree, symlinks=True)
        for conf, section, key in PORT_KEYS:
            set_conf(tree, conf, section, key, str(free_port()))
        return tree

    def start(self, version=None):
        if getattr(self, "nodes", None) and all(n.alive() for n in self.nodes):
            return self  # one cluster serves every row
        from pathlib import Path
        self.trees = [self._tree("cluster-a"), self._tree("cluster-b")]
        if self.db is None:
            self.db = Database("POSTGRES", Path(self.trees[0]))
        else:  # restarted after a failure: the same database
            self.db.tree = Path(self.trees[0])
            set_conf(self.trees[0], "datastore.conf", "CONFIG", "DB_SERVER", "POSTGRES")
        for tree in self.trees[1:]:
            shutil.copy(os.path.join(self.trees[0], "conf", "datastore.conf"), os.path.join(tree, "conf"))
        self.ports, self.addrs = [], []
        for tree in self.trees:
            port = int(get_conf(tree, "mqtt.conf", "NON_TLS", "TCP_PORT"))
            self.ports.append(port)
            self.addrs.append("127.0.0.1:%d" % port)
            set_conf(tree, "mqtt.conf", "CLUSTERING_SETUP", "CLUSTERING", "true")
            set_conf(tree, "mqtt.conf", "CLUSTERING_SETUP", "BROKER_NODE_IP", self.addrs[-1])
            set_conf(tree, "mqtt.conf", "CLUSTERING_SETUP", "HEARTBEAT_INTERVAL", str(self.heartbeat))
            if self.log_level:
                set_conf(tree, "application.conf", "LOGGING", "LOG_LEVEL", self.log_level)
            # Three INFO lines per forward fill the installed 10 x 3 MB within a row: keep the
            # whole run's lines (one file, rotated at 1 GB) so that the counts below see them.
            set_conf(tree, "application.conf", "LOGGING", "ROLLOVER_SIZE", "1024")
            set_conf(tree, "application.conf", "LOGGING", "BACKUP_FILE_COUNT", "1")
        self.nodes = []
        for tree in self.trees:
            self.nodes.append(Process(["./Broker"], os.path.join(tree, "bin"), os.path.join(tree, "stdout.txt")))
            end = time.monotonic() + 60
            while time.monotonic() < end and self.nodes[-1].alive() and "TCP Port - " not in self.nodes[-1].output():
                time.sleep(0.1)
            if not eb.wait_port(self.ports[len(self.nodes) - 1], self.nodes[-1].p, 10):
                raise RuntimeError("Broker did not start: " + self.nodes[-1].output()[-2000:])
        # Both pairs of links up ("IBC: <link id> Connected" at each node), then a message
        # through A -> B.
        want = [(i, link_id(v, self.addrs[i], self.addrs[1 - i])) for i in (0, 1) for v in (4, 5)]
        if self.log_level and self.log_level.upper() not in ("DEBUG", "INFO"):
            want = []  # no INFO lines: the probes below tell
        end = time.monotonic() + 120
        while want and time.monotonic() < end:
            logs = [self.log(0), self.log(1)]
            want = [(i, lid) for i, lid in want if "IBC: %s Connected" % lid not in logs[i]]
            if want:
                time.sleep(0.2)
        if want:
            raise RuntimeError("links not up: %s" % [lid for _, lid in want])
        if not wait_forwarding(self.ports[0], self.ports[1], 120) or \
                not wait_forwarding(self.ports[1], self.ports[0], 120):
            raise RuntimeError("links up but nothing forwarded between A and B")
        self.pid_a, self.pid_b = self.nodes[0].pid, self.nodes[1].pid
        return self

    def log(self, i):
        """Node i's log, its rotated files first."""
        path = str(log_path(self.trees[i]))
        text = []
        for n in range(10, 0, -1):
            if os.path.exists("%s.%d" % (path, n)):
                with open("%s.%d" % (path, n), errors="replace") as f:
                    text.append(f.read())
        if os.path.exists(path):
            with open(path, errors="replace") as f:
                text.append(f.read())
        return "".join(text)

    def log_counts(self):
        """Lines that tell of forwards that failed or of overload, per node."""
        keys = {"failed forwards": "Client failed sending PUBLISH", "not keeping up": "is not keeping up",
                "event queue paused": "reading from publishing clients paused", "errors": " ERROR "}
        out, samples = {}, {}
        for i, node in enumerate("AB"):
            log = self.log(i)
            for k, text in keys.items():
                n = log.count(text)
                if n:
                    out["%s at %s" % (k, node)] = n
                    at = log.find(text)
                    samples["%s at %s" % (k, node)] = log[log.rfind("\n", 0, at) + 1:log.find("\n", at)][:300]
        return out, samples

    def stored(self):
        """(received_messages, sent_messages) rows in the shared database."""
        def one(sql):
            rows = self.db.rows(sql)
            return int(rows[0][0]) if rows else 0
        return one("SELECT COUNT(*) FROM received_messages"), one("SELECT COUNT(*) FROM sent_messages")

    def cpu_seconds(self):
        """CPU time both nodes have used so far."""
        total = 0.0
        for n in self.nodes:
            try:
                with open("/proc/%d/stat" % n.pid) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                total += (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
            except (OSError, IndexError, ValueError):
                pass
        return total

    def settle(self, timeout, quiet=3.0):
        """Waits until the event writers have stored everything: no change in the stored rows
        and both nodes idle (under 5 % of a core: the writers also update rows when the
        acknowledgements come, which changes no count) for `quiet` s. Returns the counts and
        the seconds it took."""
        t0 = changed = time.monotonic()
        last, cpu = None, self.cpu_seconds()
        while time.monotonic() - t0 < timeout and self.alive():
            time.sleep(0.5)
            got, now = self.stored(), self.cpu_seconds()
            busy = now - cpu > 0.025
            cpu = now
            if got != last or busy:
                last, changed = got, time.monotonic()
            elif time.monotonic() - changed >= quiet:
                break
        return last or (0, 0), changed - t0

    def alive(self):
        return all(n.alive() for n in self.nodes)

    def stop(self):
        for n in getattr(self, "nodes", []):
            n.stop(signal.SIGINT, timeout=60)
        self.nodes = []

    def drop(self):
        if self.db is not None:
            self.db.drop()


class MosquittoBridge:
    """Two of Debian's mosquitto 2 as in the engine benchmark (no Nagle delay, no bound on the
    queues, persistence off); A has a bridge to B (`connection`, `address 127.0.0.1:<B>`,
    `topic # out 2`: each message at the QoS it was published with, as on our links),
    speaking the row's MQTT version
    (`bridge_protocol_version`)."""
    name = "mosquitto"

    def __init__(self, tmp):
        self.tmp = tmp
        self.nodes, self.version = [], None

    def _conf(self, folder, port, bridge_to=None, version=4):
        conf = os.path.join(folder, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write("listener %d 127.0.0.1\nallow_anonymous true\nmax_queued_messages 0\n"
                    "set_tcp_nodelay true\npersistence false\n" % port)
            if bridge_to:
                f.write("\nconnection bench-bridge\naddress 127.0.0.1:%d\ntopic # out 2\n"
                        "bridge_protocol_version %s\ncleansession true\n"
                        % (bridge_to, "mqttv50" if version == 5 else "mqttv311"))
        return conf

    def start(self, version=4):
        if self.nodes and self.alive() and self.version == version:
            return self
        self.stop()
        self.version = version
        folder = tempfile.mkdtemp(prefix="mosquitto-bridge-", dir=self.tmp)
        self.ports = [free_port(), free_port()]
        b = self._conf(tempfile.mkdtemp(dir=folder), self.ports[1])
        a = self._conf(tempfile.mkdtemp(dir=folder), self.ports[0], bridge_to=self.ports[1], version=version)
        for conf, port in ((b, self.ports[1]), (a, self.ports[0])):
            self.nodes.append(Process(["/usr/sbin/mosquitto", "-c", conf], folder, conf + ".out"))
            if not eb.wait_port(port, self.nodes[-1].p):
                raise RuntimeError("mosquitto did not start: " + self.nodes[-1].output()[-2000:])
        self.nodes.reverse()  # [A, B]
        if not wait_forwarding(self.ports[0], self.ports[1]):
            raise RuntimeError("mosquitto bridge: nothing forwarded A -> B")
        self.pid_a, self.pid_b = self.nodes[0].pid, self.nodes[1].pid
        return self

    def alive(self):
        return all(n.alive() for n in self.nodes)

    def log_counts(self):
        return {}, {}

    def stop(self):
        for n in self.nodes:
            n.stop()
        self.nodes = []


# ---- rows ----------------------------------------------------------------------------------

# How long the flow rows' subscribers wait for more once the publishers are done. B's event
# queue, at its bound, stops reading the link until its writers have stored what it holds; the
# messages behind it then come seconds late, and a subscriber that left before would count them
# as lost although the rate (to the last new delivery) already charges the wait.
FLOW_QUIET_MS = 30000


def rows_of(quick, quiet_ms=FLOW_QUIET_MS, scale=1.0):
    """(key, group, title, kind, loadgen arguments). Counts are per publisher, times `scale` in
    the flow rows; `at` says where the subscribers are: "B", or "AB" (one at each: the latency
    rows)."""
    q = (0.1 if quick else 1.0) * scale
    lat_s = 1 if quick else 4
    flow = dict(mode="flow", window=1000, inflight=20)
    rows = []
    flow_quiet = dict(flow, quiet_ms=quiet_ms)
    for version, vname in ((4, "MQTT 3.1.1"), (5, "MQTT 5")):
        for qos, count in ((0, 20000), (1, 10000)):
            rows.append(("fwd-q%d-%s" % (qos, "311" if version == 4 else "5"), "forward",
                         "4 at A -> 1 at B, QoS %d, %s, window 1,000" % (qos, vname), "flow",
                         dict(flow_quiet, publishers=4, subscribers=1, qos=qos, version=version,
                              count=max(100, int(count * q)), at="B")))
        rows.append(("fwd4x4-q1-%s" % ("311" if version == 4 else "5"), "forward",
                     "4 at A -> 4 at B, QoS 1, %s, window 1,000" % vname, "flow",
                     dict(flow_quiet, publishers=4, subscribers=4, qos=1, version=version,
                          count=max(100, int(5000 * q)), at="B")))
    for version in (4, 5):
        for qos in (0, 1):
            rows.append(("lat-q%d-%s" % (qos, "311" if version == 4 else "5"), "latency",
                         "latency 1,000 msg/s, QoS %d, %s" % (qos, "MQTT 3.1.1" if version == 4 else "MQTT 5"),
                         "latency", dict(flow, publishers=1, subscribers=2, qos=qos, version=version, rate=1000,
                                         count=1000 * lat_s, at="AB")))
    return rows


def run_one(build, pair, args):
    args = dict(args)
    at = args.pop("at")
    args["sub_port"] = ",".join(str(pair.ports[0] if c == "A" else pair.ports[1]) for c in at)
    rss0 = (eb.status_kb(pair.pid_a, "VmRSS"), eb.status_kb(pair.pid_b, "VmRSS"))
    res = eb.loadgen(build, pair.ports[0], **args)
    res["rss_mb"] = [eb.status_kb(p, "VmRSS") / 1024 for p in (pair.pid_a, pair.pid_b)]
    res["start_rss_mb"] = [r / 1024 for r in rss0]
    for entry in res.get("by_port", []):  # the latency rows: the local and the remote figures
        side = "local" if entry["port"] == pair.ports[0] else "remote"
        for k in ("p50_ms", "p99_ms", "p999_ms", "lost", "duplicates", "out_of_order"):
            res["%s_%s" % (side, k)] = entry[k]
    if "local_p50_ms" in res and "remote_p50_ms" in res:
        res["hop_p50_ms"] = res["remote_p50_ms"] - res["local_p50_ms"]
        res["hop_p99_ms"] = res["remote_p99_ms"] - res["local_p99_ms"]
    return res


def combined(runs):
    """One result of a row's runs: the medians of the figures, the sums of the counts."""
    if len(runs) == 1:
        return runs[0]
    m = eb.medians(runs)
    for side in ("local", "remote"):
        for k in ("lost", "duplicates", "out_of_order"):
            key = "%s_%s" % (side, k)
            if key in m:
                m[key] = sum(r[key] for r in runs)
    return m


def run_rows(a, rows, tmp):
    build = a.build
    tree = a.tree
    if not tree:
        tree = os.path.join(tmp, "installed")
        subprocess.run(["cmake", "--install", build, "--prefix", tree], check=True, stdout=subprocess.DEVNULL)
    ours, theirs = LumoraCluster(tree, tmp, a.heartbeat, a.log_level), MosquittoBridge(tmp)
    results, extra = {}, {}
    try:
        t0 = time.monotonic()
        ours.start()
        print("  cluster up in %.1f s (links and a forward A -> B)" % (time.monotonic() - t0), file=sys.stderr)
        # Rows by MQTT version, so that the mosquitto bridge restarts once for MQTT 5.
        for key, _, title, kind, args in sorted(rows, key=lambda r: r[4]["version"]):
            t0 = time.monotonic()
            runs = [[], []]
            for _ in range(a.repeat if kind == "latency" else 1):
                for i, pair in enumerate((ours, theirs)):
                    try:
                        pair.start(args["version"])
                        if pair is ours:
                            ours.settle(a.drain_timeout)  # nothing of the last row left to store
                            logged = ours.log_counts()[0]
                        r = run_one(build, pair, args)
                        if pair is ours:  # the row's own failed forwards and warnings
                            now = ours.log_counts()[0]
                            r["log"] = {k: n - logged.get(k, 0) for k, n in now.items() if n > logged.get(k, 0)}
                        if not pair.alive():
                            r["error"] = "a broker of %s exited during the row" % pair.name
                    except Exception as e:  # noqa: BLE001 - a failed row is a result too
                        r = {"error": str(e)}
                    runs[i].append(r)
            res = [next((r for r in rs if "error" in r), None) or combined(rs) for rs in runs]
            results[key] = res
            print("  %-14s %5.1f s  %s" % (key, time.monotonic() - t0, " | ".join(
                r.get("error", "") or "%s msg/s lost %s dup %s" % (r["msgs_per_s"], r["lost"], r["duplicates"])
                for r in res)), file=sys.stderr, flush=True)
        if ours.alive():
            (received, sent), took = ours.settle(a.drain_timeout, quiet=10.0)
            extra["stored"] = dict(received=received, sent=sent, after_s=took)
        extra["log_counts"], extra["log_samples"] = ours.log_counts()
        if a.keep_logs:
            os.makedirs(a.keep_logs, exist_ok=True)
            for i, node in enumerate("AB"):
                with open(os.path.join(a.keep_logs, "node-%s.log" % node), "w") as f:
                    f.write(ours.log(i))
        extra["peak_rss_mb"] = dict(
            ours=[eb.status_kb(n.pid, "VmHWM") / 1024 for n in ours.nodes],
            mosquitto=[eb.status_kb(n.pid, "VmHWM") / 1024 for n in theirs.nodes])
    finally:
        for pair in (ours, theirs):
            try:
                pair.stop()
            except Exception:  # noqa: BLE001
                pass
        ours.drop()
    return results, extra


# ---- tables --------------------------------------------------------------------------------

def flow_notes(r):
    """The engine benchmark's notes of a flow row, its worst latency, both nodes' RSS after it
    and the log lines of failures and overload during it."""
    text = eb.notes("flow", r)
    if r and "error" not in r:
        text += ", max %.0f ms, RSS A/B %.0f/%.0f MB" % (r["max_ms"], r["rss_mb"][0], r["rss_mb"][1])
        for k, n in r.get("log", {}).items():
            text += ", %s: %d" % (k, n)
    return text


def flow_table(rows, results):
    head = ("row", "ours msg/s", "mosquitto msg/s", "ratio", "lost o / m", "dup o / m", "notes (ours | mosquitto)")
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    summary = []
    for key, _, title, kind, _ in rows:
        if kind != "flow" or key not in results:
            continue
        o, m = results[key]
        fo = o.get("msgs_per_s") if "error" not in o else None
        fm = m.get("msgs_per_s") if "error" not in m else None
        ratio = "%.2f" % (fo / fm) if fo is not None and fm else "-"
        lines.append("| " + " | ".join((
            title, eb.fmt(fo, "msg/s"), eb.fmt(fm, "msg/s"), ratio,
            "%s / %s" % (eb.counts(o, "lost"), eb.counts(m, "lost")),
            "%s / %s" % (eb.counts(o, "duplicates"), eb.counts(m, "duplicates")),
            flow_notes(o) + " | " + flow_notes(m))) + " |")
        summary.append(dict(key=key, title=title, ours=fo, mosquitto=fm, ours_result=o, mosquitto_result=m))
    return "\n".join(lines), summary


def latency_table(rows, results):
    head = ("row", "broker", "A -> A p50 / p99 ms", "A -> B p50 / p99 ms", "hop adds p50 / p99 ms",
            "lost A / B", "dup A / B")
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    summary = []
    for key, _, title, kind, _ in rows:
        if kind != "latency" or key not in results:
            continue
        for name, r in zip(("ours", "mosquitto"), results[key]):
            if "error" in r or "hop_p50_ms" not in r:
                lines.append("| %s | %s | error: %s | | | | |" % (title, name, r.get("error", "no figures")[:120]))
                continue
            lines.append("| " + " | ".join((
                title, name, "%.3f / %.3f" % (r["local_p50_ms"], r["local_p99_ms"]),
                "%.3f / %.3f" % (r["remote_p50_ms"], r["remote_p99_ms"]),
                "%+.3f / %+.3f" % (r["hop_p50_ms"], r["hop_p99_ms"]),
                "%d / %d" % (r["local_lost"], r["remote_lost"]),
                "%d / %d" % (r["local_duplicates"], r["remote_duplicates"]))) + " |")
        summary.append(dict(key=key, title=title, ours_result=results[key][0], mosquitto_result=results[key][1]))
    return "\n".join(lines), summary


def machine_state():
    load = os.getloadavg()
    with open("/proc/meminfo") as f:
        mem = {line.split(":")[0]: int(line.split()[1]) for line in f}
    return dict(cores=os.cpu_count(), load=[round(x, 2) for x in load],
                mem_available_gb=round(mem.get("MemAvailable", 0) / 1048576, 1))


def main():
    ap = eb.arguments(__doc__, "groups (forward, latency)")
    ap.add_argument("--repeat", type=int, default=None,
                    help="latency runs per pair, alternating between the pairs (default 3, quick 1)")
    ap.add_argument("--log-level", default=None,
                    help="LOG_LEVEL of our nodes (default: as installed, INFO: three lines per forward)")
    ap.add_argument("--heartbeat", type=int, default=1, help="HEARTBEAT_INTERVAL of our nodes (s)")
    ap.add_argument("--drain-timeout", type=float, default=120,
                    help="seconds to wait for the event writers between rows and at the end")
    ap.add_argument("--quiet-ms", type=int, default=FLOW_QUIET_MS,
                    help="the flow rows' subscribers leave when the publishers are done and nothing new "
                         "came for this long (loadgen's quiet_ms; default %d, both pairs)" % FLOW_QUIET_MS)
    ap.add_argument("--scale", type=float, default=1.0,
                    help="the flow rows' message counts times this (a long overload: 5)")
    ap.add_argument("--keep-logs", default=None, help="a folder to copy our nodes' logs into at the end")
    ap.add_argument("--json", default=None, help="results file (default BUILD/bench/cluster_results.json)")
    ap.add_argument("--tree", default=None, help="an install tree of the build (default: cmake --install)")
    a = ap.parse_args()
    a.build = os.path.abspath(a.build)
    if a.repeat is None:
        a.repeat = 1 if a.quick else 3
    rows = eb.select_rows(ap, a, rows_of(a.quick, a.quiet_ms, a.scale))
    if rows is None:
        return 0
    if not os.environ.get("LUMORA_TEST_PG_HOST"):
        sys.exit("no PostgreSQL: run scripts/services.sh start and source its env first")
    before = machine_state()
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="lumora-cluster-bench-") as tmp:
        results, extra = run_rows(a, rows, tmp)
    took = time.monotonic() - started
    after = machine_state()
    flow, flow_sum = flow_table(rows, results)
    lat, lat_sum = latency_table(rows, results)
    print(flow)
    print()
    print(lat)
    print()
    if "stored" in extra:
        print("stored (shared PostgreSQL): %(received)d received_messages rows, %(sent)d sent_messages rows, "
              "%(after_s).0f s after the last row" % extra["stored"])
    if extra.get("log_counts"):
        print("log lines: " + ", ".join("%s %d" % kv for kv in extra["log_counts"].items()))
    if extra.get("peak_rss_mb"):
        print("peak RSS A/B: ours %s MB, mosquitto %s MB" % tuple(
            "/".join("%.0f" % x for x in extra["peak_rss_mb"][k]) for k in ("ours", "mosquitto")))
    print("machine: %d cores, load %s at the start, %s at the end, %.1f GB available; %.0f s (%s)" % (
        before["cores"], before["load"], after["load"], before["mem_available_gb"], took,
        "quick" if a.quick else "full"))
    path = a.json or os.path.join(a.build, "bench", "cluster_results.json")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        json.dump(dict(date=time.strftime("%Y-%m-%d %H:%M:%S"), quick=a.quick, seconds=took, machine_before=before,
                       machine_after=after, rows=flow_sum + lat_sum, **extra), f, indent=1)
    print("results: " + path)
    return 0


if __name__ == "__main__":
    sys.exit(main())

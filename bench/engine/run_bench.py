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
  persistence rows (at full speed, with one live-feed client reading, at light load);
- the installed Broker with relational persistence off, against mosquitto, for the offline
  queue rows.

    /usr/bin/python3 bench/engine/run_bench.py --build BUILD_DIR [--quick] [--only KEYS]
        [--repeat 3] [--idle 10000] [--json FILE] [--tree INSTALL_TREE] [--json-host]
        [--installed] [--log-level ERROR[,INFO]]

--installed runs the engine rows on the installed Broker (persistence off: the product's
figure) and keeps the engine alone as a second column, so the management side's cost shows
per row. --log-level sets the installed Broker's LOG_LEVEL, one table per level given (the
light-load row always runs at the shipped level, INFO, and only in the first table).

--only takes row keys or groups, comma separated (see --list).
"""
import argparse
import json
import os
import shutil
import select
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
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


def stat_cpu(path):
    """User and system CPU seconds of a /proc stat file (a process's or one thread's)."""
    with open(path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """The CPU time a process has used so far (user and system, all threads), in seconds."""
    try:
        return stat_cpu("/proc/%d/stat" % pid)
    except (OSError, IndexError, ValueError):
        return 0.0


def thread_cpu(pid):
    """The CPU time (seconds) each thread of a process has used so far, by thread id."""
    out = {}
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return out
    for t in tasks:
        try:
            out[t] = stat_cpu("/proc/%d/task/%s/stat" % (pid, t))
        except (OSError, IndexError, ValueError):
            pass
    return out


def working_threads(before, after):
    """How many threads did the work between two thread_cpu readings: those that used at least
    a fifth of the busiest one's CPU time (a run served by one I/O thread counts 1)."""
    used = [after[t] - before.get(t, 0.0) for t in after]
    top = max(used, default=0.0)
    return sum(1 for u in used if top > 0 and u >= top / 5)


KERNEL_PLACED = "processors as the kernel places them"


class Placement:
    """Where the brokers and the load generator run. The processors of a virtual machine need
    not run at one speed: while its host is busy, some of them run a fixed loop at half the
    others' speed, and which ones changes by the minute. A broker whose busy thread lands on
    such a processor runs at that speed for the whole row, so two brokers measured minutes
    apart were compared on different machines. Before each round (one run of every broker of
    a row) the processors are timed (engine_loadgen mode=cpus); every broker of the round runs
    on the fastest `n`, the load generator and every other process of the benchmark on the
    rest. n = 0: no placement (the kernel's)."""

    def __init__(self, build, n):
        self.cmd = [os.path.join(build, "bench", "engine", "engine_loadgen"), "mode=cpus"]
        self.all = os.sched_getaffinity(0)
        self.n = n if n and len(self.all) >= n + 2 else 0
        self.brokers, self.rounds = self.all, []

    def choose(self):
        """Times the processors and takes the fastest for the brokers of the next round."""
        if not self.n:
            return
        os.sched_setaffinity(0, self.all)  # every processor timed, the last round's brokers' too
        r = subprocess.run(self.cmd, capture_output=True, text=True, timeout=60)
        ms = json.loads(r.stdout.strip().splitlines()[-1])["ms"] if r.returncode == 0 else []
        timed = sorted((t, c) for c, t in enumerate(ms) if t is not None and c in self.all)
        if len(timed) < self.n + 1:
            raise RuntimeError("engine_loadgen mode=cpus failed: %s" % r.stderr.strip())
        self.brokers = {c for _, c in timed[:self.n]}
        self.rounds.append(dict(brokers=sorted(self.brokers), ms=ms))
        os.sched_setaffinity(0, self.all - self.brokers)  # the load generator, feeds, the rest

    def pin(self, pid):
        """Moves every thread of a broker onto this round's processors (its later threads
        inherit them)."""
        if not self.n:
            return
        try:
            tasks = os.listdir("/proc/%d/task" % pid)
        except OSError:
            return
        for t in tasks:
            try:
                os.sched_setaffinity(int(t), self.brokers)
            except OSError:
                pass  # the thread has ended

    def release(self):
        os.sched_setaffinity(0, self.all)

    def summary(self, since=0):
        """The rounds from `since` on, for the table's heading."""
        rounds = self.rounds[since:]
        if not rounds:
            return KERNEL_PLACED
        timed = [[t for t in r["ms"] if t is not None] for r in rounds]
        spread = sorted(max(ms) / min(ms) for ms in timed)
        slow = sorted(sum(1 for t in ms if t > 1.5 * min(ms)) for ms in timed)
        return ("brokers on the %d fastest of %d processors, timed before each of %d rounds (the slowest "
                "took %.1fx the fastest's time in the median round; processors over 1.5x: %d to %d, median %d)"
                % (self.n, len(self.all), len(rounds), statistics.median(spread), slow[0], slow[-1],
                   statistics.median(slow)))


# ---- brokers -------------------------------------------------------------------------------

class Engine:
    """The engine alone, in engine_bench_host (or engine_host quiet=1). `persistence` 0: the
    engine keeps offline sessions' messages itself, as the product does with relational
    persistence off."""
    name = "engine"

    def __init__(self, build, json_host, persistence=None):
        lib = "lib=" + os.path.join(build, "engine", "libmqttbroker.so")
        if json_host:
            self.cmd = [os.path.join(build, "engine", "engine_host"), lib, "port=0", "quiet=1", "log_level=50"]
        else:
            self.cmd = [os.path.join(build, "bench", "engine", "engine_bench_host"), lib, "port=0"]
            if persistence is not None:
                self.cmd.append("persistence=%d" % persistence)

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
        self.folder = tempfile.mkdtemp(prefix="mosquitto-", dir=self.tmp)
        conf = os.path.join(self.folder, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write("listener %d 127.0.0.1\nallow_anonymous true\nmax_queued_messages 0\n"
                    "set_tcp_nodelay true\n" % self.port)
            if self.persistence:
                f.write("persistence true\npersistence_location %s/\n" % self.folder)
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
        shutil.rmtree(self.folder, ignore_errors=True)

    def alive(self):
        return self.p.poll() is None


class InstalledBroker:
    """bin/Broker of a private copy of an install tree, with free loopback ports and relational
    persistence on SQLite (a fresh database) or off, at LOG_LEVEL `level` (None: as installed);
    everything else as installed. The copy goes when the broker stops."""
    name = "Broker"

    def __init__(self, tree, tmp, sqlite, level=None):
        self.tree_src, self.tmp, self.sqlite, self.level = tree, tmp, sqlite, level

    def start(self):
        self.tree = tempfile.mkdtemp(prefix="tree-", dir=self.tmp)
        shutil.rmtree(self.tree)
        shutil.copytree(self.tree_src, self.tree, symlinks=True)
        for conf, section, key in PORT_KEYS:
            set_conf(self.tree, conf, section, key, str(free_port()))
        self.port = int(get_conf(self.tree, "mqtt.conf", "NON_TLS", "TCP_PORT"))
        self.http_port = int(get_conf(self.tree, "application.conf", "UI", "UI_HTTP_PORT"))
        self.feed_port = int(get_conf(self.tree, "application.conf", "UI", "UI_WEBSOCKET_PORT"))
        if self.level:
            set_conf(self.tree, "application.conf", "LOGGING", "LOG_LEVEL", self.level)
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
        shutil.rmtree(self.tree, ignore_errors=True)

    def alive(self):
        return self.p.poll() is None


class FeedReader:
    """One console on an installed Broker's live feed: it logs in through the console's login
    form with the shipped account, opens the feed with that session's cookie and reads every
    frame (engine_loadgen mode=feed) until stopped."""

    def __init__(self, build, broker):
        self.build, self.broker = build, broker

    def start(self, timeout=30):
        from console_util import Console  # the system tests' HTTP client of the console
        if not wait_port(self.broker.http_port, self.broker.p, timeout):
            raise RuntimeError("the console did not answer")
        cookie = Console(self.broker.http_port).login()
        cmd = [os.path.join(self.build, "bench", "engine", "engine_loadgen"), "mode=feed",
               "port=%d" % self.broker.feed_port, "cookie=" + cookie]
        self.p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
        self.text = b""
        if not self.wait_line(b'"open"', time.monotonic() + timeout):
            raise RuntimeError("the live feed did not answer its handshake")
        # On the broadcast list once a first message came (the session check runs after the
        # handshake): connect MQTT clients until one shows.
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            loadgen(self.build, self.broker.port, mode="connrate", connections=1)
            if self.wait_line(b'"first"', time.monotonic() + 0.5):
                return self
        raise RuntimeError("the live feed sent no message")

    def read_until(self, done, end):
        """Reads the reader's output until done(text) holds; False at `end` or its exit."""
        while not done(self.text):
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.p.stdout], [], [], left)[0]:
                return False
            chunk = os.read(self.p.stdout.fileno(), 65536)
            if not chunk:
                return False
            self.text += chunk
        return True

    def wait_line(self, word, end):
        return self.read_until(lambda text: word in text, end)

    def counts(self, timeout=30):
        """The reader's counts so far: frames, bytes, the recv_pub and send messages among them,
        whether the broker closed the feed."""
        lines = self.text.count(b"\n")
        self.p.stdin.write(b"\n")
        self.p.stdin.flush()
        if not self.read_until(lambda text: text.count(b"\n") > lines, time.monotonic() + timeout):
            raise RuntimeError("the live-feed reader does not answer")
        return json.loads(self.text.decode().strip().splitlines()[-1])

    def drain(self, published, delivered, quiet=3.0):
        """The counts once every recv_pub and send message came, the broker closed the feed, or
        nothing more came for `quiet` seconds (the frames are written behind the deliveries)."""
        last, changed = None, time.monotonic()
        while True:
            c = self.counts()
            if c["closed"] or (c["recv_pub"] >= published and c["send"] >= delivered):
                return c
            if c["frames"] != last:
                last, changed = c["frames"], time.monotonic()
            elif time.monotonic() - changed > quiet:
                return c
            time.sleep(0.2)

    def stop(self):
        self.p.stdin.close()
        self.p.wait(timeout=30)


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


# The figures of a run that add up over runs (the rest of a row's figures are medians).
SUMMED = ("lost", "duplicates", "out_of_order", "refused", "expected", "delivered", "foreign")


def medians(runs):
    m = dict(runs[0])
    for k, v in m.items():
        if isinstance(v, (int, float)) and not isinstance(v, bool):
            if k in SUMMED:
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
         dict(flow, publishers=32, subscribers=1, qos=1, version=4, window=100, count=n(3000)), "rate>=2"),
        ("4x4", "fanin", "4 x 4 QoS 1, window 1,000", "flow",
         dict(flow, publishers=4, subscribers=4, qos=1, count=n(20000)), "rate>=2"),
    ]
    # Counts per publisher, 1 x 1 and 4 x 4: about a second a run at the fastest broker (shorter
    # runs are decided by their first tenth of a second: connections, slow start, placement),
    # a few seconds at the slowest.
    for kib, one, four in ((1, 60000, 20000), (4, 40000, 10000), (16, 25000, 5000), (64, 15000, 1000)):
        target = "rate>=2" if kib == 1 else "rate>=1"
        rows.append(("%dk" % kib, "payload", "%d KiB payloads 1 x 1 QoS 1" % kib, "flow",
                     dict(flow, publishers=1, subscribers=1, qos=1, payload=kib * 1024, count=n(one)), target))
        rows.append(("%dk-4x4" % kib, "payload", "%d KiB payloads 4 x 4 QoS 1, window 1,000" % kib, "flow",
                     dict(flow, publishers=4, subscribers=4, qos=1, payload=kib * 1024, count=n(four)), target))
    for subs in (1, 8):
        for qos in (0, 1, 2):
            rows.append(("lat-1x%d-q%d" % (subs, qos), "latency",
                         "latency 1,000 msg/s 1 x %d QoS %d" % (subs, qos), "latency",
                         dict(flow, publishers=1, subscribers=subs, qos=qos, rate=1000, count=1000 * lat_s),
                         "p99<=1.1"))
    persist = dict(flow, publishers=4, subscribers=4, qos=1, count=n(20000))
    rows += [
        ("idle", "idle", "idle connections (%d held)" % idle, "idle", dict(connections=idle), "kb<=1"),
        ("connrate", "idle", "connection rate", "connrate", dict(mode="connrate", connections=n(5000, 500)),
         "rate>=1"),
        ("sat-in-q0", "saturated", "fan-in 8 x 1 QoS 0", "flow",
         dict(flow, publishers=8, subscribers=1, qos=0, count=n(60000)), "rate>=2"),
        ("sat-in-q1", "saturated", "fan-in 8 x 1 QoS 1", "flow",
         dict(flow, publishers=8, subscribers=1, qos=1, count=n(30000)), "rate>=2"),
        ("sat-in-q2", "saturated", "fan-in 4 x 1 QoS 2", "flow",
         dict(flow, publishers=4, subscribers=1, qos=2, count=n(15000)), "rate>=2"),
        ("sat-out-q0", "saturated", "fan-out 1 x 8 QoS 0", "flow",
         dict(flow, publishers=1, subscribers=8, qos=0, count=n(100000)), "rate>=2"),
        ("sat-out-q1", "saturated", "fan-out 1 x 8 QoS 1", "flow",
         dict(flow, publishers=1, subscribers=8, qos=1, count=n(30000)), "rate>=2"),
        ("persist", "persistence", "persistence on (SQLite), 4 x 4 QoS 1, window 1,000", "persist",
         persist, "persist"),
        ("persist-feed", "persistence", "persistence on (SQLite), 4 x 4 QoS 1, window 1,000, one live-feed client reading", "feed",
         persist, "feed>=0.8"),
        ("light", "persistence",
         "light load: persistence on (SQLite), 4 x 4 QoS 1 at 500 msg/s (2,000 deliveries/s), LOG_LEVEL INFO",
         "light", dict(flow, publishers=4, subscribers=4, qos=1, rate=500, count=n(2500, 250)), "cpu<=2.5"),
        ("offline-311", "offline", "offline queue, MQTT 3.1.1 QoS 1", "offline",
         dict(mode="offline", qos=1, version=4, count=n(50000)), "offline>=2"),
        ("offline-5", "offline", "offline queue, MQTT 5 QoS 1", "offline",
         dict(mode="offline", qos=1, version=5, count=n(50000)), "offline>=2"),
    ]
    return rows


# The row kinds that run on the installed Broker with relational persistence on.
PERSISTENT = ("persist", "feed", "light")


def figure(kind, res):
    """(the row's main figure, its unit) of one broker's result."""
    if kind == "latency":
        return res["p99_ms"], "p99 ms"
    if kind == "idle":
        return res["kb_per_conn"], "KB/conn"
    if kind == "connrate":
        return res["conn_per_s"], "conn/s"
    if kind == "light":
        return res["cpu_cores"] * 100, "CPU %"
    return res["msgs_per_s"], "msg/s"


# Targets with a factor: the text of each (the factor goes in for %g).
FACTOR_TARGETS = {
    "rate>=": "0 lost, >= %gx mosq",
    "p99<=": "0 lost, p99 <= %gx mosq",
    "cpu<=": "0 lost, all stored, CPU <= %gx mosq",
    "offline>=": "all, in order, >= %gx mosq",
    "feed>=": "0 lost, all stored, >= %gx the row without the feed",
}


def judge(target, kind, ours, theirs, engine=None, without_feed=None):
    """(target text, failed parts) for one row: failed is empty when the row met its target.
    `engine`: the engine alone in the same row (its figure within 15% of ours is a target of
    every row with persistence off); `without_feed`: our result of the row without the live
    feed (the feed row's target is a share of it)."""
    failed = []
    if ours.get("lost", 0) or ours.get("duplicates", 0) or ours.get("out_of_order", 0):
        failed.append("lost")
    o, _ = figure(kind, ours)
    lower_is_better = kind in ("latency", "idle", "light")

    def worse(than, k):
        return than is None or (o > k * than if lower_is_better else o < k * than)

    name = next((n for n in FACTOR_TARGETS if target.startswith(n)), None)
    if kind in PERSISTENT and not ours.get("all_stored"):
        failed.append("stored")
    if name == "feed>=":
        k = float(target[len(name):])
        text = FACTOR_TARGETS[name] % k
        base = figure("persist", without_feed)[0] if without_feed and "error" not in without_feed else None
        if worse(base, k):
            failed.append("feed")
        runs = ours.get("runs", [ours])
        if any(r["feed"]["closed"] for r in runs):
            failed.append("console dropped")
        elif any(r["feed"]["recv_pub"] < r["published"] or r["feed"]["send"] < r["expected"] for r in runs):
            failed.append("feed short")
    elif name:
        k = float(target[len(name):])
        text = FACTOR_TARGETS[name] % k
        if worse(figure(kind, theirs)[0] if theirs else None, k):
            failed.append("mosq")
    elif target == "kb<=1":
        text = "<= 1 KB/conn, all held"
        if o > 1.0:
            failed.append("KB/conn")
    elif target == "persist":
        text = "0 lost, peak < 300 MB, all stored"
        if ours.get("peak_rss_mb", 1e9) >= 300:
            failed.append("peak RSS")
    else:
        text = target
        failed.append("target")
    if engine is not None and kind not in PERSISTENT:
        text += ", within 15% of engine"
        if worse(figure(kind, engine)[0] if "error" not in engine else None, 0.85 if not lower_is_better else 1.15):
            failed.append("engine")
    return text, failed


def notes(kind, res):
    if not res:
        return ""
    if "error" in res:
        return "error: " + res["error"][:120]
    out = []
    if kind == "latency":
        out.append("p50 %.3f p99.9 %.3f ms" % (res["p50_ms"], res["p999_ms"]))
    elif kind in ("flow",) + PERSISTENT:
        out.append("p50 %.1f ms" % res["p50_ms"])
        if res.get("stalled_windows"):
            out.append("stalled windows %d" % res["stalled_windows"])
    if kind == "flow" and all("threads" in r for r in res.get("runs", [res])):
        # Which runs one thread served and which were spread (see the README, "what decides a row").
        out.append("threads %s" % "/".join(str(r["threads"]) for r in res.get("runs", [res])))
    if kind == "light":
        out.append("%.0f deliveries/s" % res["msgs_per_s"])
    if kind in PERSISTENT:
        out.append("peak RSS %.0f MB, at end %.0f MB" % (res["peak_rss_mb"], res["end_rss_mb"]))
        if "stored_received" in res:
            runs = res.get("runs", [res])
            whole = sum(1 for r in runs if r.get("all_stored"))
            out.append("every message stored in %d of %d runs (%.0f s after the run at most)" % (
                whole, len(runs), max(r["stored_after_s"] for r in runs)))
            for r in runs:
                if not r.get("all_stored"):
                    out.append("stored %d/%d received, %d/%d sent (%d status 2)" % (
                        r["stored_received"], r["published"], r["stored_sent"], r["expected"],
                        r["stored_sent_complete"]))
                    break
    if kind == "feed":
        runs = res.get("runs", [res])
        dropped = [r for r in runs if r["feed"]["closed"]]
        whole = [r for r in runs if r["feed"]["recv_pub"] >= r["published"] and r["feed"]["send"] >= r["expected"]]
        out.append("the console got every message in %d of %d runs" % (len(whole), len(runs)))
        if dropped:
            out.append("dropped by the broker in %d (after %s of %s recv_pub)" % (
                len(dropped), ", ".join("{:,}".format(r["feed"]["recv_pub"]) for r in dropped),
                "{:,}".format(dropped[0]["published"])))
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


def run_persist(build, broker, kind, args, drain_timeout):
    """A row with persistence on: the flow (with one live-feed client reading for the feed row),
    the broker's CPU time and peak RSS, and (for the installed Broker) the rows its event writer
    stored, counted once it has caught up."""
    feed = FeedReader(build, broker).start() if kind == "feed" else None
    start_rss = status_kb(broker.pid, "VmRSS")
    cpu0, t0 = cpu_seconds(broker.pid), time.monotonic()
    res = loadgen(build, broker.port, **args)
    res["cpu_cores"] = (cpu_seconds(broker.pid) - cpu0) / max(1e-6, time.monotonic() - t0)
    res["start_rss_mb"] = start_rss / 1024
    if isinstance(broker, InstalledBroker):
        # The writer files in batches every few seconds and updates the acknowledged rows after
        # inserting them: wait until every row is there, or nothing has changed for a while.
        want = (res["published"], res["expected"], res["expected"])
        t0 = changed = time.monotonic()
        last = None
        while time.monotonic() - t0 < drain_timeout and broker.alive():
            got = (broker.count("received_messages"), broker.count("sent_messages"),
                   broker.count("sent_messages", "WHERE status = 2"))
            if got != last:
                last, changed = got, time.monotonic()
            if got == want or time.monotonic() - changed > 10:
                break
            time.sleep(0.5)
        # Status 2: the exchange ran to its end (the subscriber's PUBACK came).
        res["stored_received"], res["stored_sent"], res["stored_sent_complete"] = last or (0, 0, 0)
        res["stored_after_s"] = changed - t0
        res["all_stored"] = (last == want)
    if feed:
        try:
            res["feed"] = feed.drain(res["published"], res["expected"])
        finally:
            feed.stop()
    res["peak_rss_mb"] = status_kb(broker.pid, "VmHWM") / 1024
    res["end_rss_mb"] = status_kb(broker.pid, "VmRSS") / 1024
    return res


def run_one(a, b, kind, args):
    """One broker's run of one row (a dict with "error" when it failed: the row is reported,
    the benchmark goes on), on the processors of the round (a.placement)."""
    try:
        if not b.alive():
            b.start()  # the last row took it down: reported there, restarted for this one
        a.placement.pin(b.pid)
        if kind == "idle":
            r = idle_memory(a.build, b.pid, b.port, args["connections"])
        elif kind in PERSISTENT:
            r = run_persist(a.build, b, kind, args, a.drain_timeout)
        else:
            before = thread_cpu(b.pid)
            r = loadgen(a.build, b.port, **args)
            r["threads"] = working_threads(before, thread_cpu(b.pid))
        if a.placement.n:
            r["cpus"] = sorted(a.placement.brokers)
        if not b.alive():
            r["error"] = "%s exited during the row" % b.name
    except Exception as e:  # noqa: BLE001 - a failed row is a result too
        r = {"error": str(e)}
    return r


LATENCY_SLICES = 8


def run_sliced(a, pair, kind, args):
    """One run of a latency row for every broker of `pair`, in slices taking turns: each broker's
    run is LATENCY_SLICES runs of a 1/LATENCY_SLICES share of the messages, one broker after the
    other, judged on all their deliveries together (p50, p99, p99.9 of them all). A pause of
    the machine lasting seconds then falls into every broker's run alike, not into one
    broker's whole run; rates and totals are as one run of the whole count."""
    slices = LATENCY_SLICES if args["count"] >= 500 * LATENCY_SLICES else 1
    part = dict(args, count=args["count"] // slices, samples=1)
    parts = {role: [] for role in pair}
    for _ in range(slices):
        for role, b in pair.items():
            if not parts[role] or "error" not in parts[role][-1]:
                parts[role].append(run_one(a, b, kind, part))
    return {role: pooled(rs) for role, rs in parts.items()}


def pooled(slices):
    """The slices of one run as one result (the first failed slice, if any)."""
    failed = next((r for r in slices if "error" in r), None)
    if failed:
        return failed
    lat = sorted(v for r in slices for v in r.pop("latencies_us", []))
    out = dict(slices[0])
    for k in SUMMED + ("closed", "published", "stalled_windows", "seconds", "publish_seconds"):
        if k in out:
            out[k] = sum(r.get(k, 0) for r in slices)
    out["msgs_per_s"] = out["delivered"] / max(1e-6, out["seconds"])
    out["behind_ms"] = max(r.get("behind_ms", 0) for r in slices)
    if lat:
        def pct(p):
            return lat[min(len(lat) - 1, int(p * len(lat)))] / 1000.0
        out.update(p50_ms=pct(0.5), p90_ms=pct(0.9), p99_ms=pct(0.99), p999_ms=pct(0.999), max_ms=lat[-1] / 1000.0)
    out["slices_p99_ms"] = [r.get("p99_ms") for r in slices]
    return out


def combine(kind, runs):
    """One broker's runs of a row as one result: the medians (lost, duplicated and the like
    summed), or the first failed run."""
    failed = next((r for r in runs if "error" in r), None)
    if failed:
        return failed
    if len(runs) == 1:
        return dict(runs[0], runs=runs)
    m = medians(runs)
    if kind in PERSISTENT:
        m["peak_rss_mb"] = max(r["peak_rss_mb"] for r in runs)
        m["all_stored"] = all(r.get("all_stored") for r in runs)
    return m


def run_rows(a, rows, tmp, tree, level, peers=None):
    """Runs the rows; returns {key: {"ours": result, "mosquitto": ..., "engine": ...}} ("engine"
    only with --installed, for the rows with persistence off). `peers`: results of an earlier
    table whose engine and mosquitto figures are taken instead of running them again."""
    results = {}

    def record(key, title, kind, runs):
        res = {role: combine(kind, rs) for role, rs in runs.items() if rs}
        if peers and key in peers:
            for role in ("engine", "mosquitto"):
                if role in peers[key]:
                    res[role] = peers[key][role]
        results[key] = res
        print("  %-12s %s" % (key, " | ".join("%s: %s" % (role, notes(kind, r) or "ok") for role, r in res.items())),
              file=sys.stderr, flush=True)

    live = [r for r in rows if r[3] in ("flow", "latency", "idle", "connrate", "offline")]
    persistent = [r for r in rows if r[3] in PERSISTENT]
    # Persistence off: the brokers run through all rows of a group (idle memory first, while
    # they are fresh); every row runs `repeat` times per broker, alternating between them.
    for group in ("engine", "offline"):
        selected = [r for r in live if (r[3] == "offline") == (group == "offline")]
        if not selected:
            continue
        pair = {}
        if a.installed or group == "offline":
            pair["ours"] = InstalledBroker(tree, tmp, sqlite=False, level=level)
        if not peers and (a.installed or group == "engine"):
            # Persistence off, as the installed Broker runs: nothing resends what the
            # engine reports unsent, so a callback host with it on would lose it.
            engine = Engine(a.build, a.json_host, persistence=0)
            pair["engine" if "ours" in pair else "ours"] = engine
        if not peers:
            pair["mosquitto"] = Mosquitto(tmp)
        try:
            for b in pair.values():
                b.start()
            for key, _, title, kind, args, _ in sorted(selected, key=lambda r: r[3] != "idle"):
                t0 = time.monotonic()
                runs = {role: [] for role in pair}
                for _ in range(1 if kind == "idle" else a.repeat):
                    a.placement.choose()
                    if kind == "latency":
                        for role, r in run_sliced(a, pair, kind, args).items():
                            runs[role].append(r)
                        continue
                    for role, b in pair.items():
                        runs[role].append(run_one(a, b, kind, args))
                record(key, title, kind, runs)
                print("  %-12s %5.1f s" % (key, time.monotonic() - t0), file=sys.stderr, flush=True)
        finally:
            for b in pair.values():
                try:
                    b.stop()
                except Exception:  # noqa: BLE001
                    pass
    # Persistence on: a fresh broker and database for every run (the last run's writer backlog
    # stays behind with it); the rows take turns, so that the row with the live feed and the
    # one without see the same machine.
    if persistent:
        runs = {r[0]: {"ours": [], "mosquitto": []} for r in persistent}
        for _ in range(a.repeat):
            for key, _, title, kind, args, _ in persistent:
                a.placement.choose()
                brokers = {"ours": InstalledBroker(tree, tmp, sqlite=True, level="INFO" if kind == "light" else level)}
                if not peers and kind != "feed":  # mosquitto has no live feed: its row is "persist"
                    brokers["mosquitto"] = Mosquitto(tmp, persistence=True)
                for role, b in brokers.items():
                    try:
                        b.start()
                        runs[key][role].append(run_one(a, b, kind, args))
                    except Exception as e:  # noqa: BLE001
                        runs[key][role].append({"error": str(e)})
                    finally:
                        try:
                            b.stop()
                        except Exception:  # noqa: BLE001
                            pass
        for key, _, title, kind, _, _ in persistent:
            record(key, title, kind, runs[key])
    return results


def fmt(v, unit):
    if v is None:
        return "-"
    if unit in ("msg/s", "conn/s"):
        return "{:,.0f}".format(v)
    if unit == "p99 ms":
        return "%.3f" % v
    if unit == "CPU %":
        return "%.1f" % v
    return "%.2f" % v


def counts(r, k):
    if not r or "error" in r:
        return "-"
    return "{:,}".format(int(r.get(k, 0)))


def table(rows, results):
    """The markdown table of the results and their summary (one entry per row). The engine
    columns are there when some row ran the engine beside our broker."""
    with_engine = any("engine" in results.get(r[0], {}) for r in rows)
    head = ["row", "figure", "ours"] + (["engine alone"] if with_engine else []) + ["mosquitto", "ours / mosq"]
    head += (["ours / engine"] if with_engine else []) + [
        "lost o / %sm" % ("e / " if with_engine else ""), "dup o / %sm" % ("e / " if with_engine else ""),
        "target", "met", "notes (ours | mosquitto)"]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    summary = []
    for key, _, title, kind, _, target in rows:
        if key not in results:
            continue
        res = results[key]
        o, m, e = res.get("ours"), res.get("mosquitto"), res.get("engine")
        ok = {role: r is not None and "error" not in r for role, r in (("o", o), ("m", m), ("e", e))}
        unit = next((figure(kind, r)[1] for r in (o, m, e) if r is not None and "error" not in r), "")
        fo, fm, fe = (figure(kind, r)[0] if ok[x] else None for r, x in ((o, "o"), (m, "m"), (e, "e")))

        def ratio(a, b):
            return "%.2f" % (a / b) if a is not None and b else "-"

        if ok["o"]:
            without_feed = results.get("persist", {}).get("ours") if kind == "feed" else None
            ttext, failed = judge(target, kind, o, m if ok["m"] else None, e, without_feed)
        else:
            ttext, failed = target, ["error"]
        if kind == "feed" and ok["o"] and without_feed and "error" not in without_feed:
            ttext += " (%.2f)" % (fo / figure("persist", without_feed)[0])
        roles = (o, e, m) if with_engine else (o, m)
        cells = [title, unit, fmt(fo, unit)] + ([fmt(fe, unit)] if with_engine else []) + [fmt(fm, unit), ratio(fo, fm)]
        cells += ([ratio(fo, fe)] if with_engine else []) + [
            " / ".join(counts(r, "lost") for r in roles), " / ".join(counts(r, "duplicates") for r in roles),
            ttext, "yes" if not failed else "**no** (%s)" % ", ".join(failed),
            notes(kind, o) + " | " + notes(kind, m)]
        lines.append("| " + " | ".join(cells) + " |")
        summary.append(dict(key=key, title=title, figure=unit, ours=fo, engine=fe, mosquitto=fm, target=ttext,
                            met=not failed, failed=failed, ours_result=o, engine_result=e, mosquitto_result=m))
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


def write_results(a, tables, seconds):
    """Writes the results file (every table so far); returns its path."""
    path = a.json or os.path.join(a.build, "bench", "engine", "bench_results.json")
    with open(path, "w") as f:
        json.dump(dict(date=time.strftime("%Y-%m-%d %H:%M:%S"), quick=a.quick, seconds=seconds,
                       load=os.getloadavg(), rows=tables[0]["rows"],
                       tables=[{k: v for k, v in t.items() if k != "text"} for t in tables]), f, indent=1)
    return path


class LoadSampler:
    """The machine's 1-minute load average every few seconds while a table runs (the machine
    may be shared: the figures are read against it)."""

    def __init__(self, every=5.0):
        self.every, self.samples, self.done = every, [], threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while True:
            self.samples.append(os.getloadavg()[0])
            if self.done.wait(self.every):
                return

    def stop(self):
        self.done.set()
        self.thread.join()
        s = sorted(self.samples)
        return dict(min=s[0], median=statistics.median(s), max=s[-1], samples=len(s))


def main():
    ap = arguments(__doc__)
    ap.add_argument("--idle", type=int, default=None, help="idle connections held (default 10000, quick 1000)")
    ap.add_argument("--repeat", type=int, default=None,
                    help="runs per row and broker, alternating; the table shows the medians (default 3, quick 1)")
    ap.add_argument("--drain-timeout", type=float, default=600,
                    help="seconds to wait for the event writer to store a persistence row")
    ap.add_argument("--json", default=None, help="results file (default BUILD/bench/engine/bench_results.json)")
    ap.add_argument("--tree", default=None, help="an install tree of the build (default: cmake --install)")
    ap.add_argument("--json-host", action="store_true", help="run the engine in engine_host quiet=1")
    ap.add_argument("--installed", action="store_true",
                    help="run the flow, latency, idle, connection and offline rows on the installed Broker "
                         "(persistence off, shipped settings but the ports), the engine alone beside it")
    ap.add_argument("--log-level", default="",
                    help="the installed Broker's LOG_LEVEL, one table per level, comma separated "
                         "(default: as installed); later tables take the engine's and mosquitto's "
                         "figures of the first")
    ap.add_argument("--place", type=int, default=2,
                    help="processors for the brokers, the fastest of each round (see Placement); "
                         "0: as the kernel places them")
    ap.add_argument("--from-json", default=None, help="print the tables of an earlier run's results file")
    a = ap.parse_args()
    a.build = os.path.abspath(a.build)
    if a.idle is None:
        a.idle = 1000 if a.quick else 10000
    if a.repeat is None:
        a.repeat = 1 if a.quick else 3
    rows = select_rows(ap, a, rows_of(a.quick, a.idle))
    if rows is None:
        return 0
    if a.from_json:
        # The tables of an earlier run, from its results file.
        with open(a.from_json) as f:
            for t in json.load(f)["tables"]:
                results = {r["key"]: {role: r[role + "_result"] for role in ("ours", "engine", "mosquitto")
                                      if r.get(role + "_result")} for r in t["rows"]}
                print("LOG_LEVEL %s, from %s, load average %.1f to %.1f (median %.1f); %s\n" % (
                    t["level"], t["started"], t["load"]["min"], t["load"]["max"], t["load"]["median"],
                    t.get("placement", KERNEL_PLACED)))
                print(table([r for r in rows if r[0] in results], results)[0] + "\n")
        return 0
    a.placement = Placement(a.build, a.place)
    levels = [v.strip().upper() for v in a.log_level.split(",") if v.strip()] or [None]
    started = time.monotonic()
    tables = []
    with tempfile.TemporaryDirectory(prefix="lumora-bench-") as tmp:
        tree = a.tree
        if not tree:
            tree = os.path.join(tmp, "installed")
            subprocess.run(["cmake", "--install", a.build, "--prefix", tree], check=True, stdout=subprocess.DEVNULL)
        peers = None
        for level in levels:
            selected = rows
            if peers is not None:
                # The light-load row runs at the shipped level in the first table only; the engine
                # rows without --installed do not run the installed Broker at all.
                selected = [r for r in rows if r[3] != "light" and (a.installed or r[3] in PERSISTENT + ("offline",))]
            t0, load, rounds = time.monotonic(), LoadSampler(), len(a.placement.rounds)
            print("LOG_LEVEL %s" % (level or "as installed"), file=sys.stderr, flush=True)
            try:
                results = run_rows(a, selected, tmp, tree, level, peers)
            finally:
                a.placement.release()
            text, summary = table(selected, results)
            tables.append(dict(level=level, seconds=time.monotonic() - t0, load=load.stop(), text=text,
                               rows=summary, placement=a.placement.summary(rounds),
                               rounds=a.placement.rounds[rounds:], started=time.strftime("%Y-%m-%d %H:%M", time.localtime(
                                   time.time() - (time.monotonic() - t0)))))
            peers = peers or results
            write_results(a, tables, time.monotonic() - started)  # after every table: a long run can be read early
    took = time.monotonic() - started
    for t in tables:
        print("\nLOG_LEVEL %s, from %s: %d rows, %d met their target; %.0f s, load average %.1f to %.1f "
              "(median %.1f); %s\n" % (t["level"] or "as installed", t["started"], len(t["rows"]),
                                       sum(1 for s in t["rows"] if s["met"]), t["seconds"], t["load"]["min"],
                                       t["load"]["max"], t["load"]["median"], t["placement"]))
        print(t["text"])
    print("\n%.0f s (%s)" % (took, "quick" if a.quick else "full"))
    path = write_results(a, tables, took)
    print("results: " + path)
    return 0


if __name__ == "__main__":
    sys.exit(main())

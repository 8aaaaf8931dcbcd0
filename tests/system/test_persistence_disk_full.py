"""A full disk under load through the installed Broker with persistence on. While the database
cannot write (its file system filled up by a filler file), the event writer keeps each batch and
tries it again, the event queue's bound holds the publishers back, and the failure is logged once
a minute rather than at every attempt; once the filler is removed, every message the broker
acknowledged is stored exactly once, and so is every delivery to a QoS 1 subscriber with its
acknowledgement.

SQLite's database file lives on a small tmpfs; PostgreSQL and MariaDB are private server
instances the test starts on free loopback ports, with the test database on a small tmpfs (a
tablespace; the database's folder). Mounting and running the servers as their users needs root:
skipped otherwise."""

import collections
import errno
import os
import shutil
import subprocess
import tempfile
import threading
import time
from contextlib import ExitStack, contextmanager
from pathlib import Path

import pytest

from broker_util import Ports, started
from conftest import free_port, set_conf
from persistence_util import Database, Publisher, reading_subscriber, stored_tags

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="mounts a tmpfs and runs servers as their users: needs root")

KEPT_LINE = "nothing written, kept for the next flush"
PAUSE_LINE = "reading from publishing clients paused"
TIMEOUT = 300
# 9,000 messages, twice 36 MB of records with the deliveries: well past the event queue's 32 MB
# bound even when a back end takes a few MB more in the space the filler could not fill.
PUBLISHERS, COUNT, SIZE = 3, 3000, 4096
TMPFS_MB = 256
PGBIN = "/usr/lib/postgresql/15/bin"


@contextmanager
def tmpfs(path, owner=None):
    path.mkdir(parents=True, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={TMPFS_MB}m,mode=0755", "tmpfs", str(path)],
                   check=True)
    try:
        if owner:
            shutil.chown(path, owner, owner)
        yield path
    finally:
        subprocess.run(["umount", "-l", str(path)], check=False)


def fill(folder):
    """Writes a filler file into `folder` until its file system has no room left."""
    filler = folder / "filler"
    with open(filler, "wb", buffering=0) as f:
        for size in (1 << 20, 1 << 12, 1 << 9):
            chunk = b"\0" * size
            try:
                while True:
                    f.write(chunk)
            except OSError as e:
                if e.errno != errno.ENOSPC:
                    raise
    return filler


def run(*cmd, **kwargs):
    return subprocess.run(list(cmd), check=True, capture_output=True, text=True, timeout=120, **kwargs)


class PrivatePostgres:
    """A PostgreSQL server of this test (superuser postgres/postgres) with the tablespace
    `small` in `space`."""

    def __init__(self, base, space):
        self.dir, self.port = base / "pg", free_port()
        run("install", "-d", "-o", "postgres", "-g", "postgres", "-m", "700", str(self.dir))
        pw = base / "pg.pw"
        pw.write_text("postgres\n")
        shutil.chown(pw, "postgres")
        run("runuser", "-u", "postgres", "--", f"{PGBIN}/initdb", "-D", str(self.dir), "-U", "postgres",
            f"--pwfile={pw}", "--auth=scram-sha-256", "-E", "UTF8", "--locale=C.UTF-8")
        run("runuser", "-u", "postgres", "--", f"{PGBIN}/pg_ctl", "-D", str(self.dir), "-l",
            str(self.dir / "server.log"), "-w", "-t", "60", "-o",
            f"-c listen_addresses=127.0.0.1 -p {self.port} -c unix_socket_directories={self.dir} -c fsync=off",
            "start")
        self.env = {"LUMORA_TEST_PG_HOST": "127.0.0.1", "LUMORA_TEST_PG_PORT": str(self.port),
                    "LUMORA_TEST_PG_SUPERUSER": "postgres", "LUMORA_TEST_PG_SUPERPASSWORD": "postgres"}
        self.psql(f"CREATE TABLESPACE small LOCATION '{space}'")

    def psql(self, sql):
        run("psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1", "-p", str(self.port), "-U",
            "postgres", "-d", "postgres", "-c", sql, env=dict(os.environ, PGPASSWORD="postgres"))

    def create_database(self, name):
        self.psql(f"CREATE DATABASE {name} TABLESPACE small")

    def stop(self):
        subprocess.run(["runuser", "-u", "postgres", "--", f"{PGBIN}/pg_ctl", "-D", str(self.dir), "-m",
                        "immediate", "-w", "stop"], capture_output=True, timeout=120)


class PrivateMariadb:
    """A MariaDB server of this test (app/app on loopback, all rights)."""

    def __init__(self, base):
        self.data, self.port, self.sock = base / "my" / "data", free_port(), base / "my" / "mysqld.sock"
        tmp = base / "my" / "tmp"
        run("install", "-d", "-o", "mysql", "-g", "mysql", str(base / "my"), str(self.data), str(tmp))
        run("mariadb-install-db", "--no-defaults", f"--datadir={self.data}", f"--tmpdir={tmp}", "--user=mysql",
            "--skip-test-db", "--auth-root-authentication-method=socket")
        self.proc = subprocess.Popen(
            ["mariadbd", "--no-defaults", f"--datadir={self.data}", f"--tmpdir={tmp}", "--user=mysql",
             "--bind-address=127.0.0.1", f"--port={self.port}", f"--socket={self.sock}",
             f"--log-error={base / 'my.log'}", "--skip-name-resolve", "--innodb-flush-log-at-trx-commit=2"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while subprocess.run(["mariadb-admin", "--no-defaults", "-S", str(self.sock), "-uroot", "ping"],
                             capture_output=True).returncode != 0:
            assert time.monotonic() < deadline and self.proc.poll() is None, "MariaDB did not start"
            time.sleep(0.1)
        self.sql("CREATE USER 'app'@'127.0.0.1' IDENTIFIED BY 'app'; GRANT ALL ON *.* TO 'app'@'127.0.0.1';")
        self.env = {"LUMORA_TEST_MY_HOST": "127.0.0.1", "LUMORA_TEST_MY_PORT": str(self.port),
                    "LUMORA_TEST_MY_USER": "app", "LUMORA_TEST_MY_PASSWORD": "app"}

    def sql(self, text):
        run("mariadb", "--no-defaults", "-S", str(self.sock), "-uroot", "-e", text)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(30)


@pytest.fixture(params=["SQLITE", "POSTGRES", "MYSQL"])
def stack(request, tree, start_broker, monkeypatch):
    """(database, ports, broker, the tmpfs folder that holds the database)."""
    set_conf(tree, "application.conf", "LOGGING", "LOG_LEVEL", "WARNING")
    kind = request.param
    with ExitStack() as later:
        base = Path(tempfile.mkdtemp(prefix="lumora-full-"))
        later.callback(shutil.rmtree, base, ignore_errors=True)
        os.chmod(base, 0o755)  # the servers run as their own users
        if kind == "SQLITE":
            space = later.enter_context(tmpfs(tree / "disk"))
            db = Database(kind, tree)
            set_conf(tree, "datastore.conf", "SQLITE", "SQLITE_DB", "../disk/lumora.db")
            db.path = space / "lumora.db"
        elif kind == "POSTGRES":
            space = later.enter_context(tmpfs(base / "space", owner="postgres"))
            server = PrivatePostgres(base, space)
            later.callback(server.stop)
            for k, v in server.env.items():
                monkeypatch.setenv(k, v)
            db = Database(kind, tree)
            server.create_database(db.name)
        else:
            server = PrivateMariadb(base)
            later.callback(server.stop)
            for k, v in server.env.items():
                monkeypatch.setenv(k, v)
            db = Database(kind, tree)
            server.sql(f"CREATE DATABASE {db.name} CHARACTER SET utf8mb4")
            # The database's folder becomes the tmpfs, with the folder's own file.
            folder = server.data / db.name
            opt = (folder / "db.opt").read_bytes()
            space = later.enter_context(tmpfs(folder, owner="mysql"))
            (space / "db.opt").write_bytes(opt)
            shutil.chown(space / "db.opt", "mysql", "mysql")
        broker = started(start_broker, tree, timeout=60)
        later.callback(broker.stop)
        yield db, Ports(tree), broker, space


def test_full_disk_keeps_every_acknowledged_message_until_space_is_back(stack):
    db, ports, broker, space = stack
    sub, got = reading_subscriber(ports.mqtt, "full-sub", "load/#")
    # The subscriber's client row and subscription are stored before the disk fills.
    deadline = time.monotonic() + 30
    while not db.rows("SELECT client_id FROM customer_x_clients WHERE client_id = 'full-sub'"):
        assert time.monotonic() < deadline, "the subscriber was not stored"
        time.sleep(0.2)

    filler = fill(space)
    pubs = [Publisher(ports.mqtt, "full%d" % i, SIZE, incompressible=True) for i in range(PUBLISHERS)]
    threads = [threading.Thread(target=p.run, args=(COUNT,), daemon=True) for p in pubs]
    try:
        full_since = time.monotonic()
        for t in threads:
            t.start()
        assert broker.wait_for_log(KEPT_LINE, TIMEOUT), broker.log()[-3000:]
        # Held back at the event queue's bound, not acknowledged and dropped.
        assert broker.wait_for_log(PAUSE_LINE, TIMEOUT), broker.log()[-3000:]
        assert sum(len(p.acked_mids) for p in pubs) < PUBLISHERS * COUNT
        filler.unlink()
        full_for = time.monotonic() - full_since

        for p in pubs:
            p.wait_acked(COUNT, TIMEOUT)
        for t in threads:
            t.join(TIMEOUT)
        want = sorted(p.tag(i) for p in pubs for i in range(COUNT))
        # Each exactly once: a kept batch is written once, never again after a retry.
        deadline = time.monotonic() + TIMEOUT
        while len(stored_tags(db, "received_messages")) < len(want) and time.monotonic() < deadline:
            time.sleep(0.5)
        assert sorted(stored_tags(db, "received_messages")) == want
        complete = ("SELECT substr(m.message, 1, 16), m.status FROM sent_messages m JOIN customer_x_clients c "
                    "ON c.client_no = m.client_no WHERE c.client_id = 'full-sub'")
        deadline = time.monotonic() + TIMEOUT
        while True:
            rows = db.rows(complete)
            if (len(rows) >= len(want) and all(r[1] == "2" for r in rows)) or time.monotonic() > deadline:
                break
            time.sleep(0.5)
        assert sorted(r[0].split(":")[0] for r in rows) == want
        assert collections.Counter(r[1] for r in rows) == {"2": len(want)}
        deadline = time.monotonic() + TIMEOUT
        while len(got) < len(want):
            assert time.monotonic() < deadline, "subscriber got %d of %d" % (len(got), len(want))
            time.sleep(0.1)

        log = broker.log()
        kept = [line for line in log.splitlines() if KEPT_LINE in line]
        # Once a minute while it lasts (one more for a minute begun at each end), not per attempt.
        assert 1 <= len(kept) <= 2 + full_for / 60, kept
        assert " - dropped" not in log, [line for line in log.splitlines() if " - dropped" in line][:5]
    finally:
        for p in pubs:
            p.close()
        sub.loop_stop()

"""The installed Broker with persistence on (SQLite) under more load than its event writer
stores: the engine holds the publishers back instead of queueing without bound, subscribers,
pings and new connections go on meanwhile, and every message it took in ends up in the
database; at the interrupt signal it takes in nothing new and stores everything it
acknowledged before the process ends.

The writer is made slower than the load without depending on the machine's speed: the test
holds the SQLite database's write lock, so the writer stores nothing (it retries) until the
test lets go."""
import sqlite3
import subprocess
import threading
import time

import pytest

from broker_util import Ports, started
from conftest import set_conf
from persistence_util import Database, Publisher, reading_subscriber, stored_tags, wait_count

PAUSE_LINE = "reading from publishing clients paused"
TIMEOUT = 300  # generous: CI has two slow cores


@pytest.fixture
def stack(tree, start_broker):
    """(database, ports, broker): SQLite, payload storage on, WARNING log level (payload-sized
    INFO lines would rotate the log away)."""
    set_conf(tree, "application.conf", "LOGGING", "LOG_LEVEL", "WARNING")
    db = Database("SQLITE", tree)
    broker = started(start_broker, tree)
    yield db, Ports(tree), broker
    broker.stop()


def test_overload_holds_publishers_back_and_stores_everything(stack):
    db, ports, broker = stack
    # A reading subscriber: every delivery is a `sent` record as large as the message.
    sub, got = reading_subscriber(ports.mqtt, "over-sub", "load/#")
    # Past the event writer's backlog bound (32 MB): 4 x 300 messages of 32 KB, each also
    # delivered once, about 80 MB of records.
    count, size = 300, 32 * 1024
    pubs = [Publisher(ports.mqtt, "over%d" % i, size) for i in range(4)]
    deadline = time.monotonic() + 30
    while not db.path.exists():
        assert time.monotonic() < deadline, "no database file"
        time.sleep(0.1)
    lock = sqlite3.connect(str(db.path), timeout=30, isolation_level=None)
    try:
        lock.execute("BEGIN IMMEDIATE")  # the writer can store nothing until the COMMIT
        threads = [threading.Thread(target=p.run, args=(count,), daemon=True) for p in pubs]
        for t in threads:
            t.start()
        assert broker.wait_for_log(PAUSE_LINE, TIMEOUT), broker.log()[-3000:]

        # Held back: the publishers are no longer acknowledged ...
        before = sum(len(p.acked_mids) for p in pubs)
        assert before < len(pubs) * count
        # ... while subscribers, pings and new connections are served.
        r = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(ports.mqtt), "-t", "load/#",
                            "-k", "5", "-W", "12", "-C", "1"], capture_output=True, text=True, timeout=60)
        assert r.returncode in (0, 27), r.stderr  # connected and subscribed (27: time-out)
        assert "Connection error" not in r.stderr
        lock.execute("COMMIT")
        lock.close()
        lock = None

        for p in pubs:
            p.wait_acked(count, TIMEOUT)
        for t in threads:
            t.join(TIMEOUT)

        want = sorted(p.tag(i) for p in pubs for i in range(count))
        received = wait_count(db, "received_messages", len(want), TIMEOUT)
        assert sorted(received) == want
        sent = wait_count(db, "sent_messages", len(want), TIMEOUT, client_id="over-sub")
        assert sorted(sent) == want
        deadline = time.monotonic() + TIMEOUT
        while len(got) < len(want):
            assert time.monotonic() < deadline, "subscriber got %d of %d" % (len(got), len(want))
            time.sleep(0.1)
        assert sorted(g.decode().split(":")[0] for g in got) == want
    finally:
        if lock is not None:
            lock.execute("ROLLBACK")
            lock.close()
        for p in pubs:
            p.close()
        sub.loop_stop()


def test_interrupt_under_load_stores_every_acknowledged_message(stack):
    db, ports, broker = stack
    pubs = [Publisher(ports.mqtt, "int%d" % i, 8 * 1024) for i in range(3)]
    threads = [threading.Thread(target=p.run, args=(60000,), daemon=True) for p in pubs]
    try:
        for t in threads:
            t.start()
        # Mid-stream: a few thousand acknowledged, the writer busy.
        deadline = time.monotonic() + TIMEOUT
        while sum(len(p.acked_mids) for p in pubs) < 3000:
            assert time.monotonic() < deadline, "load did not start"
            time.sleep(0.05)
        broker.interrupt()
        assert broker.wait_exit(60) == 0
        out = broker.stdout()
        assert "Shutting Down Server..." in out and "Bye.." in out, out
        assert "did not store every event" not in broker.log()
    finally:
        for p in pubs:
            p.close()
    acked = sorted(t for p in pubs for t in p.acked())
    assert len(acked) >= 3000
    stored = set(stored_tags(db, "received_messages"))
    missing = [t for t in acked if t not in stored]
    assert missing == [], "%d of %d acknowledged messages not stored, e.g. %s" % (
        len(missing), len(acked), missing[:5])

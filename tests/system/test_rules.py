"""The rule engine through the installed Broker with real clients: rules stored in rule_table
fire on a publish (condition replies before static ones, a bad row skipped), a timer rule
reaches its connected target at its subscription's QoS, and custom_scheduler jobs run
repeatedly while an unusable item is skipped."""

import json
import sqlite3
import time

from broker_util import prepare, pub, started, sub, wait_subscribed
from conftest import set_conf


def store_rules(tree, rows):
    con = sqlite3.connect(tree / "data" / "lumora.db")
    for condition, action, rule_type in rows:
        con.execute("INSERT INTO rule_table (rcondition, action, rule_type) VALUES (?, ?, ?)",
                    (condition if isinstance(condition, str) else json.dumps(condition),
                     action if isinstance(action, str) else json.dumps(action), rule_type))
    con.commit()
    con.close()


def test_stored_rules_fire_on_a_publish(tree, start_broker):
    ports = prepare(tree)
    started(start_broker, tree).stop()  # the schema
    store_rules(tree, [
        ({"publisher": "dev1", "publishedtopic": "sensor/t"},
         {"forwardingtopic": "out/static", "forwardingmsg": "static-reply"}, 1),
        ("{broken", "{}", 3),
        ({"publishedtopic": "sensor/t", "publishedmsg": "20"},
         {"forwardingtopic": "out/cond", "forwardingmsg": "too-hot"}, 6),
        ({"publishedtopic": "sensor/t", "publishedmsg": "0"},
         {"forwardingtopic": "out/fwd", "forwardingmsg": ""}, 74),
    ])
    broker = started(start_broker, tree)
    assert broker.wait_for_log("Rule 2 skipped")
    s = sub(ports, "out/#", "-i", "watcher", "-v", "-C", "3", "-W", "20")
    wait_subscribed(broker, "watcher")
    assert pub(ports, "sensor/t", "25", "-i", "dev1").returncode == 0
    out, _ = s.communicate(timeout=30)
    assert out.splitlines() == ["out/cond too-hot", "out/fwd 25", "out/static static-reply"], out
    assert broker.wait_for_log("RULE HIT: Publishing to Topic:out/cond Message:too-hot")
    assert broker.wait_for_log("RULE HIT: Publishing to Topic:out/static Message:static-reply")

    # Another client on the same topic meets only the every-client rules.
    s = sub(ports, "out/#", "-i", "watcher2", "-v", "-C", "1", "-W", "20")
    wait_subscribed(broker, "watcher2")
    assert pub(ports, "sensor/t", "5", "-i", "dev2").returncode == 0
    out, _ = s.communicate(timeout=30)
    assert out.splitlines() == ["out/fwd 5"], out


def test_timer_rule_reaches_its_connected_target(tree, start_broker):
    ports = prepare(tree)
    started(start_broker, tree).stop()
    # The next whole minute at least 25 seconds ahead (start-up, connect and the stored
    # subscription all come before it).
    due = time.time() + 25
    due = due - due % 60 + 60
    at = time.localtime(due)
    store_rules(tree, [({"publisher": "lamp-1", "topic": "lamp/set", "msg": "switch-on",
                         "hour": f"{at.tm_hour:02d}", "minute": f"{at.tm_min:02d}",
                         "start_date": "*", "end_date": "*", "day_of_week": "*"},
                        {"username": "timer"}, 50)])
    broker = started(start_broker, tree)
    s = sub(ports, "lamp/set", "-i", "lamp-1", "-q", "1", "-F", "%q %t %p", "-C", "1",
            "-W", str(int(due - time.time()) + 60))
    wait_subscribed(broker, "lamp-1")
    out, _ = s.communicate(timeout=int(due - time.time()) + 90)
    assert out.splitlines() == ["1 lamp/set switch-on"], out + broker.log()[-3000:]


def test_custom_scheduler_jobs_run_repeatedly(tree, start_broker):
    prepare(tree)
    marks = tree / "marks.txt"
    (tree / "extensions" / "custom_scheduler.py").write_text(f'''
import lumora

def mark():
    with open({str(marks)!r}, "a") as f:
        f.write("x\\n")

def custom_schedules():
    return True, [{{'job': mark}}, {{'time': lumora.every(1).seconds, 'job': mark}}]
''')
    broker = started(start_broker, tree)
    assert broker.wait_for_log("Custom Schedule Job skipped: job 0 needs both 'time' and 'job'")
    assert broker.wait_for_log("Added Custom Schedule Job: ")
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and (not marks.exists() or len(marks.read_text().split()) < 3):
        time.sleep(0.2)
    assert marks.exists() and len(marks.read_text().split()) >= 3


def test_persistence_off_opens_no_database_and_runs_no_rule(tree, start_broker):
    ports = prepare(tree)
    started(start_broker, tree).stop()  # a database with a rule, from a start with persistence
    store_rules(tree, [({"publishedtopic": "sensor/t", "publishedmsg": "on"},
                        {"forwardingtopic": "out/cond", "forwardingmsg": "hit"}, 3)])
    set_conf(tree, "datastore.conf", "RELATIONAL_PERSISTENCE", "RELATIONAL_PERSISTENCE_ENABLED", "false")
    before = sorted(p.name for p in (tree / "data").iterdir())
    broker = started(start_broker, tree)
    s = sub(ports, "out/#", "-i", "watcher", "-v", "-W", "3")
    wait_subscribed(broker, "watcher")
    assert pub(ports, "sensor/t", "on", "-i", "dev1").returncode == 0
    out, _ = s.communicate(timeout=20)
    assert out == ""
    assert "RULE HIT" not in broker.log()
    assert sorted(p.name for p in (tree / "data").iterdir()) == before

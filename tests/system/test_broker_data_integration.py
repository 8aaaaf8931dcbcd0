"""The data-integration hook gets every received and every delivered message, in order, with
its local date and time, and one failing record does not stop the next."""

import json
import re
import time

from broker_util import prepare, pub, started, sub, wait_subscribed
from conftest import set_conf

STORE = '''
import json, os
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hook_records.jsonl")

def _write(kind, record):
    with open(OUT, "a") as f:
        f.write(json.dumps({"kind": kind, **record}) + "\\n")

def on_message_received_hook(record):
    if record["message"] == "fail":
        raise ValueError("this record fails")
    _write("recv", record)

def on_message_sent_hook(record):
    _write("sent", record)
'''


def test_hook_records_arrive_in_order(tree, start_broker):
    root = tree
    (root / "extensions" / "custom_store.py").write_text(STORE)
    set_conf(root, "datastore.conf", "CUSTOM_HOOKS", "DATA_INTEGRATION", "true")
    ports = prepare(tree)
    broker = started(start_broker, tree)
    assert "Data Integration Hook Enabled" in broker.stdout()
    s = sub(ports, "hook/#", "-i", "hooksub", "-C", "6", "-q", "1")
    wait_subscribed(broker, "hooksub")
    messages = ["m1", "m2", "fail", "m3", "m4", "m5"]
    for m in messages:
        assert pub(ports, "hook/t", m, "-i", "hookpub", "-q", "1").returncode == 0
    s.communicate(timeout=15)
    out = root / "extensions" / "hook_records.jsonl"
    end = time.time() + 10
    while time.time() < end:
        records = [json.loads(l) for l in out.read_text().splitlines()] if out.exists() else []
        if len([r for r in records if r["kind"] == "sent"]) == 6:
            break
        time.sleep(0.2)
    recv = [r for r in records if r["kind"] == "recv"]
    sent = [r for r in records if r["kind"] == "sent"]
    assert [r["message"] for r in recv] == ["m1", "m2", "m3", "m4", "m5"]
    assert [r["message"] for r in sent] == messages
    assert all(r["sender"] == "hookpub" and r["topic"] == "hook/t" for r in recv)
    assert all(r["sender"] == "hooksub" and r["qos"] == 1 for r in sent)
    for r in records:
        assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{6})?", r["datetime"]), r
    assert broker.wait_for_log("this record fails"), broker.log()[-3000:]

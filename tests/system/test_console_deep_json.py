"""JSON nested far deeper than any real request (60,000 levels, about 120 KB) sent to the
console's and the REST API's routes of the installed Broker, and stored straight into the rows
the console reads back (a widget's data, a rule's condition): every route answers as it does for
a text that is no JSON, a stored row reads as bad data, and the Broker keeps running and
serving MQTT, the console and REST logins. A 4 MiB body at the REST login is refused at once."""

import json
import sqlite3

from console_data_util import P, console_broker, wait_until
from console_util import Console as RawConsole
from persistence_util import Paho
from security_util import R, Rest

LEVELS = 60000
DEEP = {"array": "[" * LEVELS + "]" * LEVELS,
        "object": '{"a":' * LEVELS + "1" + "}" * LEVELS}
TOO_DEEP = "JSON text nested deeper than"

CUSTOM_UI = '''
def echo(data):
    return {"got": data}

def custom_urls():
    return {"urls": [{"/custom/echo": echo}], "URL_REDIRECT": "/"}
'''


def test_deep_json_is_refused_everywhere_and_the_broker_keeps_serving(start_broker, tree):
    (tree / "extensions" / "custom_ui_server.py").write_text(CUSTOM_UI)
    broker, ports, db, console = console_broker(start_broker, tree, "SQLITE")
    raw = RawConsole(ports.ui)
    token = raw.rest_login()
    rest = Rest(ports.ui, token)
    subscriber = Paho(ports.mqtt, "deep-sub").connect()
    subscriber.subscribe("deep/#", 1)
    publisher = Paho(ports.mqtt, "deep-pub").connect()
    rounds = []

    def serving(step):
        assert broker.proc.poll() is None, (step, broker.stderr()[-2000:])
        assert console.get("/login")[0] == 200, step
        assert raw.rest_login(), step
        rounds.append(step)
        publisher.publish(f"deep/{len(rounds)}", step, 1)
        subscriber.wait(lambda: (f"deep/{len(rounds)}", step, 1) in subscriber.messages)

    def rest_text(route, text):
        a = raw.request("POST", R + route, body=text, origin=False, headers={
            "Content-Type": "application/json", "Authorization": f"Bearer {token}"})
        return a.status, a.json()

    def custom_post(text):
        a = raw.request("POST", "/custom/echo", body=text, cookie=console.cookie,
                        headers={"Content-Type": "application/json"})
        return a.status, a.json()

    dashboard = console.json("POST", P + "dashboard/", name="deep", desc="d")["id"]
    widget = dict(id=str(dashboard), name="w", device="dev", topic="t", key="message-string",
                  type="text")
    stored_widget = console.json("POST", P + "widget/", data='{"color": "red"}', **widget)
    assert stored_widget["status"] == "Success"
    edit = dict(widget, widget_id=str(stored_widget["id"]))
    del edit["id"]
    valid_action = json.dumps({"forwardingtopic": "deep/rule", "forwardingmsg": "fired"})

    # Each route: what it answers to a text that is no JSON, its failure answer; then the same
    # with the deep texts in its place.
    rest_failed = lambda a: a[0] >= 400 and a[1]["status"] == "error"
    console_failed = lambda a: a["status"] == "Failed"
    widget_failed = lambda a: a[0] == 500 or json.loads(a[2])["status"] == "Failed"
    cases = [
        ("REST send-command", lambda t: rest_text("send-command", t), "not json", rest_failed),
        ("REST login", lambda t: rest_text("login", t), "not json", rest_failed),
        ("custom route", custom_post, "not json", lambda a: a == (200, {"got": {}})),
        ("rule condition", lambda t: console.json(
            "POST", P + "ruleengine/", condition=t, action=valid_action, rule_type="3"), "not json",
         console_failed),
        ("rule action", lambda t: console.json(
            "POST", P + "ruleengine/", condition=json.dumps({"publishedtopic": "deep/in",
                                                             "publishedmsg": "on"}),
            action=t, rule_type="3"), "not json", console_failed),
        ("widget create", lambda t: console.post(P + "widget/", data=t, **widget), "not json",
         widget_failed),
        ("widget edit", lambda t: console.post(P + "widget/edit/", data=t, **edit), "not json",
         widget_failed),
    ]
    for name, send, no_json, failure in cases:
        refused = send(no_json)
        assert failure(refused), (name, refused)
        for kind, text in DEEP.items():
            assert send(text) == refused, (name, kind)
        serving(name)

    # A login body just below the console's 4 MiB bound (valid credentials after the padding)
    # is refused as too large for a login, without being read; the right login keeps working.
    tail = '", "username": "admin", "password": "admin"}'
    big = '{"pad": "' + "x" * ((4 << 20) - 100) + tail
    a = raw.request("POST", R + "login", body=big, origin=False,
                    headers={"Content-Type": "application/json"}, timeout=30)
    assert (a.status, a.json()) == (500, {"status": "error", "message": "Failed"})
    serving("big login")

    # Rows stored deep (by an earlier version, or straight into the database) read as bad data.
    con = sqlite3.connect(db.path, timeout=10)
    con.execute('UPDATE widget SET "data" = ? WHERE id = ?', (DEEP["object"], stored_widget["id"]))
    con.execute("INSERT INTO rule_table (rcondition, action, rule_type) VALUES (?, ?, ?)",
                (DEEP["array"], valid_action, "3"))
    con.commit()
    con.close()
    for route, args in [("widget/", {"id": str(dashboard)}), ("single/widget/", {"id": str(stored_widget["id"])}),
                        ("widget/edit/", {"widget_id": str(stored_widget["id"])}), ("ruleengine/", {"page": "1"})]:
        status, ctype, body = console.request("POST" if route == "single/widget/" else "GET", P + route, args)
        assert status == 200 and json.loads(body)["status"] in ("Success", "Failed"), (route, status, body[:200])
        assert "a" * 1000 not in body.replace('{"a":', "a")  # the deep value is not answered
        serving(route)
    assert broker.wait_for_log(TOO_DEEP), broker.log()[-3000:]
    # A rule created now reloads the rules, the deep row among them: it is skipped, the new
    # rule fires.
    created = console.json("POST", P + "ruleengine/", condition=json.dumps(
        {"publishedtopic": "deep/in", "publishedmsg": "on"}), action=valid_action, rule_type="3")
    assert created["status"] == "Success", created
    publisher.publish("deep/in", "on", 1)
    subscriber.wait(lambda: ("deep/rule", "fired", 1) in subscriber.messages)
    wait_until(lambda: "skipped" in broker.log())
    serving("rules reloaded")
    publisher.disconnect()
    subscriber.disconnect()

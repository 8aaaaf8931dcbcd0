"""The REST API's reads and commands, and the console's rule routes, through the installed Broker
with real MQTT clients (Paho) and the real database (SQLite and PostgreSQL): the case table of
the REST routes, and rules created in the console firing on the wire."""

import json
import threading

import pytest

from console_data_util import P, console_broker, wait_until
from console_util import Console as RestConsole
from persistence_util import Paho
from security_util import Rest


@pytest.fixture(params=["SQLITE", "POSTGRES"])
def backend(request):
    return request.param


def test_rest_reads_and_commands(start_broker, tree, backend):
    broker, ports, db, console = console_broker(start_broker, tree, backend)
    rest = Rest(ports.ui, RestConsole(ports.ui).rest_login())
    try:
        s1 = Paho(ports.mqtt, "s1").connect()
        s1.subscribe("a/#", 1)
        s1.subscribe("a/b", 2)
        willing = Paho(ports.mqtt, "w1", will=("will/w1", "gone", 1, False)).connect()
        Paho(ports.mqtt, "left").connect().disconnect()
        wait_until(lambda: rest.call("GET", "clients/subscriptions", {"clientid": "s1"})[1]
                   .get("data", {}).get("clients", {}).get("s1", {}).get("subscriptions", []) and
                   "left" in rest.call("GET", "clients", {"status": "inactive"})[1].get("data", {})
                   .get("inactive", []))

        # Clients and counts; the status word in any case; an unknown word fails.
        status, answer = rest.call("GET", "clients", {"status": "ACTIVE"})
        assert status == 200 and answer["message"] == "Client Ids" and list(answer["data"]) == ["active"]
        assert {"s1", "w1"} <= set(answer["data"]["active"]) and "left" not in answer["data"]["active"]
        assert rest.call("GET", "clients", {"status": "online"}) == (500, {"status": "error", "message": "Failed"})
        status, answer = rest.call("GET", "clients/count")
        counts = answer["data"]
        assert status == 200 and answer["message"] == "Number of Clients"
        assert list(counts) == ["active", "inactive", "all"] and counts["all"] == counts["active"] + counts["inactive"]
        assert counts["active"] >= 2 and counts["inactive"] >= 1

        # One client's details.
        status, answer = rest.call("GET", "clients/info", {"clientid": "s1"})
        assert (status, answer["message"], answer["data"]["clientid"], answer["data"]["status"]) == (
            200, "Detailed information of client s1", "s1", "active")
        assert rest.call("GET", "clients/info", {"clientid": "never"}) == (200, {
            "status": "success", "data": {}, "message": "No information is available for this client never"})
        assert rest.call("GET", "clients/info") == (400, {
            "status": "error", "message": "Missing required parameter: clientid"})

        # Wills and subscriptions.
        status, answer = rest.call("GET", "clients/last-will")
        assert answer["message"] == "Last Will of Client(s)"
        assert answer["data"]["w1"]["last_will"]["topic"] == "will/w1"
        assert rest.call("GET", "clients/last-will", {"clientid": "s1"})[1]["message"] == "No Last Will is Available"
        status, answer = rest.call("GET", "clients/subscriptions", {"clientid": "s1"})
        assert answer["message"] == "Subscriptions of Client(s)"
        assert [(x["filter"], x["qos"]) for x in answer["data"]["clients"]["s1"]["subscriptions"]] == [
            ("a/#", 1), ("a/b", 2)]
        assert rest.call("GET", "clients/subscriptions", {"clientid": "never"})[1] == {
            "status": "success", "data": {"clients": {}}, "message": "No Subscription is Available"}

        # The subscribers of a topic: a/# then a/b lists s1 once, with its a/b subscription.
        status, answer = rest.call("GET", "topics/subscriptions", {"topic": "a/b"})
        assert (status, answer["message"]) == (200, "Subscriptions of Clients to Topic: a/b")
        assert answer["data"]["clients"] == {"s1": {"filter": "a/b", "qos": 2}}
        assert rest.call("GET", "topics/subscriptions", {"topic": "z"})[1]["message"] == (
            "No Client has matching Subscriptions to Topic: z")
        assert rest.call("GET", "topics/subscriptions")[0] == 400

        # A command to one client: QoS the smaller of the asked and the first matching
        # subscription's (a/#, QoS 1).
        status, answer = rest.call("POST", "send-command", json_body={
            "clientid": "s1", "topic": "a/b", "message": "hi", "qos": 2})
        assert (status, answer) == (200, {"status": "success", "message": "Command sent to the Client:s1"})
        s1.wait(lambda: ("a/b", "hi", 1) in s1.messages)
        assert rest.call("POST", "send-command", form={"clientid": "s1", "topic": "x/y", "message": "m"}) == (
            200, {"status": "success", "message": "This client does not have matching subscription to this topic"})
        assert rest.call("POST", "send-command", json_body={"clientid": "s1", "topic": "a/b"}) == (
            400, {"status": "error", "message": "Missing required parameter: clientid / topic"})
        assert rest.call("POST", "send-command", json_body={
            "clientid": "s1", "topic": "a/b", "message": "m", "qos": "x"})[0] == 500
        # Parameters of a POST come from its body only.
        assert rest.call("POST", "send-command", params={"clientid": "s1", "topic": "a/b", "message": "q"},
                         json_body={})[0] == 400

        # Recent events and commands.
        pub = Paho(ports.mqtt, "p1").connect()
        newest = lambda: [e["event"] for e in rest.call("GET", "recent-events", {"topic": "ev/t"})[1]["data"]["events"]]
        for i in range(3):  # each one filed before the next is sent: their times differ
            pub.publish("ev/t", f"e{i}", 1)
            wait_until(lambda: newest() == [f"e{i}"])
        events = rest.call("GET", "recent-events", {"topic": "ev/t", "limit": "2"})[1]
        assert events["message"] == "Event(s) received from Client(s)"
        assert [e["event"] for e in events["data"]["events"]] == ["e2", "e1"]
        assert len(rest.call("GET", "recent-events", {"topic": "ev/t", "limit": "many"})[1]["data"]["events"]) == 1
        assert rest.call("GET", "recent-events", {"clientid": "never"})[1]["message"] == (
            "No event was received from Client(s)")
        commands = wait_until(lambda: (lambda a: a if a["data"]["commands"] else None)(
            rest.call("GET", "recent-commands", {"clientid": "s1", "limit": "5"})[1]))
        assert commands["message"] == "Command(s) sent to Client(s)"
        assert "hi" in [c["event"] for c in commands["data"]["commands"]]

        # Disconnect.
        dropped = threading.Event()
        s1.c.on_disconnect = lambda *a: dropped.set()
        assert rest.call("POST", "clients/disconnect", json_body={"clientid": "s1"}) == (
            200, {"status": "success", "message": "Disconnected the Client: s1"})
        assert dropped.wait(20)
        assert rest.call("POST", "clients/disconnect", json_body={"clientid": "nobody"}) == (
            400, {"status": "error", "message": "Failed"})
        assert rest.call("POST", "clients/disconnect", json_body={}) == (
            400, {"status": "error", "message": "Missing required parameter: clientid"})
        status, answer = rest.call("POST", "clients/disconnect", form=None, json_body=None)
        assert status == 400
        a = rest.c.request("POST", "/lumora/api/v1/clients/disconnect", body="{not json",
                           headers={"Authorization": f"Bearer {rest.token}", "Content-Type": "application/json"},
                           origin=False)
        assert (a.status, json.loads(a.body)) == (500, {"status": "error", "message": "Failed"})
        assert rest.call("GET", "clients", token=False)[0] == 401
        log = broker.log()
        assert "GET:/lumora/api/v1/clients" in log and "POST:/lumora/api/v1/send-command" in log
        willing.disconnect()
        pub.disconnect()
    finally:
        db.drop()


def rule(console, condition, action, rule_type):
    return console.json("POST", P + "ruleengine/", condition=json.dumps(condition),
                        action=json.dumps(action), rule_type=str(rule_type))


def test_console_rules_fire_on_the_wire_and_bad_rules_are_refused(start_broker, tree):
    broker, ports, db, console = console_broker(start_broker, tree, "SQLITE")
    try:
        watcher = Paho(ports.mqtt, "watcher").connect()
        watcher.subscribe("reply/#", 1)
        sensor = Paho(ports.mqtt, "sensor").connect()

        created = rule(console, {"publishedtopic": "sensor/t", "publishedmsg": "on"},
                       {"forwardingtopic": "reply/t", "forwardingmsg": "ack"}, 3)
        assert created["status"] == "Success"
        [entry] = created["rules"]
        assert (json.loads(entry["condition"]), entry["ruleType"]) == (
            {"publishedtopic": "sensor/t", "publishedmsg": "on"}, "3")
        sensor.publish("sensor/t", "on", 1)
        watcher.wait(lambda: ("reply/t", "ack", 1) in watcher.messages)

        # Rules the load could not use are refused and nothing is stored.
        invalid = {"status": "Failed", "reason": "invalid parameters"}
        for condition, action, rule_type in [
                ("not json", json.dumps({"forwardingtopic": "r", "forwardingmsg": "m"}), "3"),
                (json.dumps({"publishedtopic": "t"}), json.dumps({"forwardingtopic": "r", "forwardingmsg": "m"}), "3"),
                (json.dumps({"publishedtopic": "t", "publishedmsg": "high"}),
                 json.dumps({"forwardingtopic": "r", "forwardingmsg": "m"}), "5"),
                (json.dumps({"publisher": "x", "publishedtopic": "t"}), json.dumps({"forwardingtopic": "r"}), "2"),
                (json.dumps([1]), json.dumps({}), "1"),
                (json.dumps({"publishedtopic": "t", "publishedmsg": "1"}),
                 json.dumps({"forwardingtopic": "r", "forwardingmsg": "m"}), "three"),
                ("", "{}", "3")]:
            assert console.json("POST", P + "ruleengine/", condition=condition, action=action,
                                rule_type=rule_type) == invalid, (condition, action, rule_type)
        assert db.rows("SELECT COUNT(*) FROM rule_table") == [("1",)]

        # A timer rule is checked the same way: its dates and times must read.
        timer = {"publisher": "watcher", "topic": "reply/timer", "msg": "tick", "hour": "07", "minute": "30",
                 "start_date": "*", "end_date": "*", "day_of_week": "0,2,4"}
        assert rule(console, timer, {"username": ""}, 50)["status"] == "Success"
        assert rule(console, dict(timer, hour="25"), {"username": ""}, 50) == invalid

        listed = console.json("GET", P + "ruleengine/", page="1")
        assert listed["status"] == "Success" and listed["pages"] == 1 and len(listed["rules"]) == 2
        assert console.get(P + "ruleengine/", page="x")[0] == 500

        # Deleting a rule stops it at once: after the delete, only the new rule answers.
        rule_id = str(entry["id"])
        assert console.json("POST", P + "ruleengine/delete/", rule_id=rule_id) == {"status": "Success", "id": rule_id}
        assert rule(console, {"publisher": "sensor", "publishedtopic": "sensor/u"},
                    {"forwardingtopic": "reply/u", "forwardingmsg": "second"}, 1)["status"] == "Success"
        sensor.publish("sensor/t", "on", 1)
        sensor.publish("sensor/u", "x", 1)
        watcher.wait(lambda: ("reply/u", "second", 1) in watcher.messages)
        assert [m for m in watcher.messages if m[0] == "reply/t"] == [("reply/t", "ack", 1)]
        assert console.json("POST", P + "ruleengine/delete/", rule_id="abc") == {"status": "Failed"}
        watcher.disconnect()
        sensor.disconnect()
    finally:
        db.drop()

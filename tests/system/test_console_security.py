"""Credentials and topic access rules through the console and the REST API, with the effect
checked on the wire: real MQTT clients (Paho) let in, locked out, refused a publish or a
subscribe, against the installed Broker and the real database (SQLite and PostgreSQL)."""

import hashlib
import json

import pytest

from security_util import (IBC_USER, P, can_connect, open_client, secured_broker, wait_until)


@pytest.fixture(params=["SQLITE", "POSTGRES"])
def backend(request):
    return request.param


def verifies(stored, password):
    salt, digest = stored.split(":")
    return hashlib.sha256(bytes.fromhex(salt) + password.encode()).hexdigest() == digest


def credential_rows(db, user):
    return db.rows("SELECT customer_password, clients FROM authentication_details "
                   f"WHERE customer_username = '{user}'")


def ibc_state(db):
    return (db.rows("SELECT auth_id, customer_username, customer_password, clients FROM "
                    "authentication_details WHERE auth_id = 1"),
            db.rows("SELECT publish_access, publish_topics, subscribe_access, subscribe_topics "
                    "FROM topic_acl WHERE auth_id = 1"))


def test_console_credentials_let_clients_in_and_lock_them_out(start_broker, tree, backend):
    broker, ports, db, console, rest = secured_broker(start_broker, tree, backend, topic_acl=False)
    try:
        assert not can_connect(ports, "a1", "dev", "pw1")

        # Add: the pattern list is split, stripped and cleaned; the password stored salted.
        answer = console.json("POST", P + "auth/", auth_key="dev", auth_token="pw1",
                              auth_clients="a1, b2,,c3")
        assert answer == {"status": "Success", "auth_key": "dev"}
        [(stored, clients)] = credential_rows(db, "dev")
        assert clients == '["a1", "b2", "c3"]'
        assert len(stored) == 97 and verifies(stored, "pw1")
        for client_id in ["a1", "b2", "c3"]:
            assert can_connect(ports, client_id, "dev", "pw1"), client_id
        assert not can_connect(ports, "zz", "dev", "pw1")
        assert not can_connect(ports, "a1", "dev", "wrong")

        # A client id with a blank inside is none, on the console as in the REST API: a list
        # that leaves none is refused by both and stores nothing.
        refused_list = {"status": "Failed", "status-reason": "Invalid parameter"}
        for clients_text in ["bad id", " , ", ""]:
            assert console.json("POST", P + "auth/", auth_key="blank", auth_token="pw",
                                auth_clients=clients_text) == refused_list, clients_text
            status, body = rest.call("POST", "mqtt-credentials", json_body={
                "mqtt_username": "blank", "mqtt_password": "pw", "clients": clients_text})
            assert status == 400 and body["message"].startswith("clients should be specified"), clients_text
        assert credential_rows(db, "blank") == []

        # Without auth_clients the list is "*"; the new credential has an allow-all rule.
        assert console.json("POST", P + "auth/", auth_key="any", auth_token="pw2")["status"] == "Success"
        assert credential_rows(db, "any")[0][1] == '["*"]'
        assert can_connect(ports, "whatever-id", "any", "pw2")
        acl = console.json("GET", P + "topic_acl", username="any")
        assert acl["status"] == "Success" and acl["acl_enabled"] is False
        assert [(e["username"], e["publish_access"], e["publish_topics"], e["subscribe_access"],
                 e["subscribe_topics"]) for e in acl["acl"]] == [("any", "allow", "#", "allow", "#")]

        # The list never shows a password; all user names' rules are completed from it.
        listed = console.json("GET", P + "auth/")
        assert listed["status"] == "Success"
        assert {(c["username"], c["password"], c["clients"]) for c in listed["auth"]} == {
            ("dev", "*****", '["a1", "b2", "c3"]'), ("any", "*****", '["*"]')}
        every = console.json("GET", P + "topic_acl", username="*")["acl"]
        assert {(e["username"], e["password"], e["clients"]) for e in every} == {
            ("dev", "*****", "a1,b2,c3"), ("any", "*****", "*")}
        assert all("pw1" not in json.dumps(x) and stored not in json.dumps(x) for x in [listed, every])

        # Update: only the pattern list changes; the stored password stays.
        answer = console.json("POST", P + "auth/", auth_key="dev", auth_token="ignored",
                              auth_clients="zz", is_update="1")
        assert answer == {"status": "Success", "auth_key": "dev"}
        assert credential_rows(db, "dev") == [(stored, '["zz"]')]
        assert can_connect(ports, "zz", "dev", "pw1")
        assert not can_connect(ports, "a1", "dev", "pw1")

        # Delete locks the client out.
        dev_id = next(c["id"] for c in listed["auth"] if c["username"] == "dev")
        assert console.json("POST", P + "auth/delete/", auth_id=str(dev_id)) == {"status": "Success"}
        assert credential_rows(db, "dev") == []
        assert not can_connect(ports, "zz", "dev", "pw1")

        # Refusals: missing values, an unknown id.
        invalid = {"status": "Failed", "status-reason": "Invalid parameter"}
        assert console.json("POST", P + "auth/", auth_key="x") == invalid
        assert console.json("POST", P + "auth/delete/") == invalid
        assert console.json("POST", P + "auth/delete/", auth_id="99999") == {
            "status": "Failed", "status-reason": "Auth key not found"}
        assert console.json("GET", P + "auth_check/") == {"status": "Success", "authentication": True,
                                                         "acl": False}
    finally:
        db.drop()


def test_a_credential_update_never_creates_a_login(start_broker, tree):
    broker, ports, db, console, rest = secured_broker(start_broker, tree, "SQLITE", topic_acl=False)
    try:
        assert console.json("POST", P + "auth/", auth_key="dev", auth_token="pw1",
                            auth_clients="a1")["status"] == "Success"
        # An update of a user name nobody stored: the answer stays "Success" (nothing changes),
        # and the form's password admits nobody, neither that user nor with another id.
        answer = console.json("POST", P + "auth/", auth_key="ghost", auth_token="guess",
                              auth_clients="*", is_update="1")
        assert answer == {"status": "Success", "auth_key": "ghost"}
        assert credential_rows(db, "ghost") == []
        for client_id in ["g1", "a1"]:
            assert not can_connect(ports, client_id, "ghost", "guess"), client_id
        assert broker.wait_for_log("Credential update of ghost ignored: no such credential is loaded"), broker.log()[-3000:]
        # A stored user's update still reloads it, with its stored password.
        assert console.json("POST", P + "auth/", auth_key="dev", auth_token="guess",
                            auth_clients="b2", is_update="1")["status"] == "Success"
        assert can_connect(ports, "b2", "dev", "pw1")
        assert not can_connect(ports, "b2", "dev", "guess")
    finally:
        db.drop()


def test_the_inter_broker_credential_is_refused_on_every_path(start_broker, tree, backend):
    broker, ports, db, console, rest = secured_broker(start_broker, tree, backend)
    try:
        before = ibc_state(db)
        assert before[0] and before[1]
        auth_invalid = {"status": "Failed", "status-reason": "Invalid parameter"}
        acl_invalid = {"status": "Failed", "reason": "Invalid parameter"}
        assert console.json("POST", P + "auth/", auth_key=IBC_USER, auth_token="x") == auth_invalid
        assert console.json("POST", P + "auth/", auth_key=IBC_USER, auth_token="x", auth_clients="*",
                            is_update="1") == auth_invalid
        assert console.json("POST", P + "auth/delete/", auth_id="1") == auth_invalid
        assert console.json("POST", P + "topic_acl", username=IBC_USER, publish_access="deny") == acl_invalid
        assert console.json("DELETE", P + "topic_acl", username=IBC_USER) == acl_invalid
        invalid = (400, {"status": "error", "message": "Invalid parameter"})
        assert rest.call("POST", "mqtt-credentials", json_body={
            "mqtt_username": IBC_USER, "mqtt_password": "x", "clients": "*"}) == invalid
        assert rest.call("DELETE", "mqtt-credentials", params={"mqtt_username": IBC_USER}) == invalid
        assert rest.call("POST", "acl", json_body={"mqtt_username": IBC_USER,
                                                   "publish_access": "deny"}) == invalid
        assert ibc_state(db) == before
        assert broker.wait_for_log("Refused: the inter-broker credential"), broker.log()[-3000:]
    finally:
        db.drop()


def test_rest_credentials_and_access_rules_on_the_wire(start_broker, tree, backend):
    broker, ports, db, console, rest = secured_broker(start_broker, tree, backend)
    try:
        # Add through REST; the list text of the message; the client gets in.
        status, answer = rest.call("POST", "mqtt-credentials", json_body={
            "mqtt_username": "rdev", "mqtt_password": "pw", "clients": "r1, r2"})
        assert (status, answer) == (200, {
            "status": "success",
            "message": "Added MQTT Credentials - MQTT Username: rdev for Client Id List: ['r1', 'r2']"})
        assert can_connect(ports, "r1", "rdev", "pw")
        assert not can_connect(ports, "r3", "rdev", "pw")

        # Items with blanks inside are no client ids; a JSON list is read like the text form.
        status, answer = rest.call("POST", "mqtt-credentials", form={
            "mqtt_username": "rdev", "mqtt_password": "pw", "clients": "dev 1,x y"})
        assert status == 400 and answer["message"].startswith("clients should be specified")
        status, answer = rest.call("POST", "mqtt-credentials", json_body={
            "mqtt_username": "rdev", "mqtt_password": "other", "clients": ["r1", "bad id", 7, " r3 "]})
        assert (status, answer["message"]) == (
            200, "Updated Client Id List: ['r1', 'r3'] for this MQTT Credentials - MQTT Username: rdev")
        assert credential_rows(db, "rdev")[0][1] == '["r1", "r3"]'
        assert can_connect(ports, "r3", "rdev", "pw") and not can_connect(ports, "r2", "rdev", "pw")
        status, answer = rest.call("POST", "mqtt-credentials", json_body={"mqtt_username": "rdev"})
        assert (status, answer["message"]) == (
            400, "Missing required parameter: mqtt_username / mqtt_password / clients")

        # A user-name rule through REST stops a publish to a denied topic and a subscribe to a
        # denied filter; "DENY" is deny, "block" is refused and stores nothing.
        status, answer = rest.call("POST", "acl", params=None, json_body={
            "mqtt_username": "rdev", "publish_access": "DENY", "publish_topics": "secret/#, ",
            "subscribe_access": "deny", "subscribe_topics": "hidden/#"})
        assert (status, answer) == (200, {"status": "success",
                                          "message": "Updated Access Control List for MQTT Username: rdev"})
        assert broker.wait_for_log("Updated ACL for MQTT Username:rdev, PUBLISH:Deny secret/#, SUBSCRIBE:Deny hidden/#"), broker.log()[-3000:]
        for word in ["block", "allowed", ""]:
            assert rest.call("POST", "acl", json_body={"mqtt_username": "rdev", "publish_access": word}) == (
                400, {"status": "error", "message": "Invalid parameter"}), word
        assert rest.call("POST", "acl", json_body={"mqtt_username": "rdev", "subscribe_topics": "a/#/b"})[0] == 400
        assert db.rows("SELECT a.publish_access, a.publish_topics FROM topic_acl a JOIN authentication_details d "
                       "ON d.auth_id = a.auth_id WHERE d.customer_username = 'rdev'") == [("0", "secret/#")]

        sub = open_client(ports, "r1", "rdev", "pw")
        pub = open_client(ports, "r3", "rdev", "pw")
        assert sub.subscribe("hidden/x", 1) == 128
        assert sub.subscribe("#", 1) == 128
        assert sub.subscribe("secret/#", 1) == 1
        assert sub.subscribe("open/#", 1) == 1
        pub.publish("secret/a", "must-not-arrive", 0)
        pub.publish("open/a", "arrives", 1)
        sub.wait(lambda m: ("open/a", "arrives", 1) in m)
        assert not any(t == "secret/a" for t, _, _ in sub.messages)

        # A rule of the client id wins over the user name's; deleting it brings the other back.
        status, answer = rest.call("POST", "acl", form={"clientid": "r1", "subscribe_topics": "hidden/#"})
        assert (status, answer["message"]) == (200, "Updated Access Control List for Client: r1")
        assert sub.subscribe("hidden/x", 1) == 1
        status, answer = rest.call("GET", "acl")
        assert status == 200 and answer["message"] == "Topic based Access Control List"
        assert answer["data"]["acl"]["clients"]["r1"] == {
            "publish": {"access": "allow", "topics": ["#"]},
            "subscribe": {"access": "allow", "topics": ["hidden/#"]}}
        assert answer["data"]["acl"]["mqtt_username"]["rdev"] == {
            "publish": {"access": "deny", "topics": ["secret/#"]},
            "subscribe": {"access": "deny", "topics": ["hidden/#"]}}
        assert set(rest.call("GET", "acl", params={"clientid": "r1"})[1]["data"]["acl"]) == {"clients"}
        status, answer = rest.call("DELETE", "acl", params={"clientid": "r1"})
        assert (status, answer["message"]) == (
            200, "Deleted Access Control List for ClientId:r1 if the ClientId exists. MQTT Username "
                 "based ACL will be applied for this Client.")
        assert sub.subscribe("hidden/y", 1) == 128
        assert rest.call("DELETE", "acl", params={"clientid": "r1"})[0] == 200  # none left: no failure
        assert rest.call("DELETE", "acl")[0] == 400
        sub.close()
        pub.close()

        # The list shows user names and pattern texts, never a password.
        status, answer = rest.call("GET", "mqtt-credentials")
        assert status == 200 and answer["data"]["credentials"] == [
            {"mqtt_username": "rdev", "clients": '["r1", "r3"]'}]

        # Delete locks the client out; a second delete finds nothing.
        assert rest.call("DELETE", "mqtt-credentials", params={"mqtt_username": "rdev"}) == (
            200, {"status": "success", "message": "Deleted MQTT Username: rdev"})
        assert not can_connect(ports, "r1", "rdev", "pw")
        assert rest.call("DELETE", "mqtt-credentials", params={"mqtt_username": "rdev"}) == (
            200, {"status": "success", "message": "MQTT Username: rdev does not exist"})
        assert rest.call("DELETE", "mqtt-credentials")[0] == 400
        assert rest.call("GET", "mqtt-credentials", token=False)[0] == 401
    finally:
        db.drop()


def test_console_access_rules_set_read_and_delete(start_broker, tree):
    broker, ports, db, console, rest = secured_broker(start_broker, tree, "SQLITE")
    assert console.json("POST", P + "auth/", auth_key="u", auth_token="p", auth_clients="c1,c2")["status"] == "Success"
    c1 = open_client(ports, "c1", "u", "p")
    assert wait_until(lambda: "c1" in console.json("GET", P + "devices_for_acl")["reason"])

    answer = console.json("POST", P + "topic_acl", device_id="c1", publish_access="allow",
                          publish_topics=" t/1 ,, t/2", subscribe_access="deny", subscribe_topics="")
    assert answer == {"status": "Success", "reason": "Updated ACL"}
    assert broker.wait_for_log("Updated ACL for Client:c1, PUBLISH:Allow t/1,t/2, SUBSCRIBE:Deny #"), broker.log()[-3000:]
    assert c1.subscribe("t/1", 0) == 128  # deny "#": every subscribe refused
    assert "c1" not in console.json("GET", P + "devices_for_acl")["reason"]
    [entry] = console.json("GET", P + "topic_acl", device_id="c1")["acl"]
    assert (entry["device_id"], entry["publish_topics"], entry["subscribe_access"], entry["subscribe_topics"]) == (
        "c1", "t/1,t/2", "deny", "#")
    assert "acl_enabled" not in console.json("GET", P + "topic_acl", device_id="c1")

    # Refusals, and nothing stored by them.
    assert console.json("POST", P + "topic_acl", device_id="c1", username="u") == {
        "status": "Failed", "reason": "Incorrect Parameters"}
    assert console.json("POST", P + "topic_acl", device_id="c1", publish_access="block") == {
        "status": "Failed", "reason": "Invalid parameter"}
    assert console.json("POST", P + "topic_acl", device_id="nobody-ever") == {
        "status": "Failed", "reason": "Internal Error"}
    assert console.json("GET", P + "topic_acl") == {
        "status": "Failed", "reason": "Either device_id or username must be given"}
    assert console.json("GET", P + "topic_acl", device_id="c1")["acl"][0]["publish_topics"] == "t/1,t/2"

    deleted = console.json("DELETE", P + "topic_acl", device_id="c1")
    assert deleted == {"status": "Success", "acl": {"status": "success", "reason": "Deleted ACL"}}
    assert c1.subscribe("t/1", 0) == 0  # the user name's allow-all rule applies again
    assert "c1" in console.json("GET", P + "devices_for_acl")["reason"]
    c1.close()

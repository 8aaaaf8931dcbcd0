"""The console and the REST API against hostile clients, through the installed Broker: idle
sockets from one address, password guessing, request bodies smuggled behind a transfer coding,
widget data that is no JSON, huge read limits, DNS rebinding in login mode "disabled", and the
listen address."""

import json
import selectors
import socket
import threading
import time

import pytest

from broker_util import Ports, pub
from conftest import set_conf, tree_ports
from console_data_util import wait_until
from console_util import Console, console, start_console

P, R = "/zizoz/api/v1/", "/lumora/api/v1/"
SHIPPED_LOGIN_WARNING = "The console login admin still has its shipped password admin"


def closed_by_server(sockets):
    """The sockets of `sockets` whose peer has closed (readable with no data, or reset)."""
    sel = selectors.DefaultSelector()
    for s in sockets:
        sel.register(s, selectors.EVENT_READ)
    gone = []
    try:
        for key, _ in sel.select(timeout=0):
            try:
                if key.fileobj.recv(1, socket.MSG_PEEK) == b"":
                    gone.append(key.fileobj)
            except OSError:
                gone.append(key.fileobj)
    finally:
        sel.close()
    return gone


def test_idle_sockets_from_one_address_never_shut_out_another(console):
    idle = [socket.create_connection(("127.0.0.1", console.port), timeout=10) for _ in range(600)]
    try:
        # More than the whole server's bound from one address: another address is served, and
        # the sockets beyond the bound of one address are closed at once.
        assert Console(console.port, source="127.0.0.2").get("/login").status == 200
        wait_until(lambda: len(closed_by_server(idle)) >= 600 - 64)
        assert len(closed_by_server(idle)) < 600
        # The others have a short time for their first request head, then the address is
        # served again.
        wait_until(lambda: len(closed_by_server(idle)) == 600, timeout=40)
        assert console.get("/login").status == 200
    finally:
        for s in idle:
            s.close()


def read_to_end(s):
    data = b""
    try:
        while chunk := s.recv(65536):
            data += chunk
    except (ConnectionResetError, socket.timeout):
        pass
    return data


def test_transfer_codings_other_than_chunked_alone_are_refused(console):
    import http.client
    smuggled = b"GET /robots.txt HTTP/1.1\r\nHost: x\r\n\r\n"
    for coding in [b"gzip", b"xchunked", b"chunked, identity", b"identity", b"gzip, chunked",
                   b"chunked\r\nTransfer-Encoding: chunked", b"chunked\r\nContent-Length: %d" % len(smuggled)]:
        s = socket.create_connection(("127.0.0.1", console.port), timeout=10)
        s.sendall(b"POST /login HTTP/1.1\r\nHost: x\r\nOrigin: http://x\r\n"
                  b"Content-Type: application/x-www-form-urlencoded\r\n"
                  b"Transfer-Encoding: " + coding + b"\r\n\r\n" + smuggled)
        answer = read_to_end(s)
        s.close()
        assert answer.startswith(b"HTTP/1.1 400 "), (coding, answer[:200])
        assert answer.count(b"HTTP/1.1 ") == 1, (coding, answer)
    # "chunked" alone (any letter case) is read, and the connection goes on.
    c = http.client.HTTPConnection("127.0.0.1", console.port, timeout=10)
    try:
        c.putrequest("POST", "/login")
        c.putheader("Content-Type", "application/x-www-form-urlencoded")
        c.putheader("Transfer-Encoding", "Chunked")
        c.putheader("Origin", f"http://127.0.0.1:{console.port}")
        c.endheaders()
        for part in [b"username=admin&", b"password=admin"]:
            c.send(b"%x\r\n%s\r\n" % (len(part), part))
        c.send(b"0\r\n\r\n")
        r = c.getresponse()
        r.read()
        assert r.status == 302
        c.request("GET", "/robots.txt")
        assert c.getresponse().status == 200
    finally:
        c.close()


def timed(call):
    t = time.monotonic()
    answer = call()
    return answer, time.monotonic() - t


def test_password_guessing_is_slowed_per_address_and_user(console):
    log = lambda: console.broker.log()
    wrong = lambda c, user="admin": c.post("/login", {"username": user, "password": "guess"})
    # Five failures are answered as usual, then each one is held longer (1 s, 2 s, 4 s).
    for _ in range(5):
        assert "invalid" in wrong(console).text
    answer, first = timed(lambda: wrong(console))
    assert answer.status == 200 and "invalid" in answer.text and first >= 1.0
    _, second = timed(lambda: wrong(console))
    assert second >= 2.0
    # While a slowed failure waits (4 s), the right password from another address, and other
    # requests, are answered.
    held = threading.Thread(target=wrong, args=(console,))
    held.start()
    try:
        assert Console(console.port, source="127.0.0.2").login()
        assert console.get("/login").status == 200
        assert held.is_alive()
    finally:
        held.join()
    warnings = [l for l in log().splitlines() if l.startswith("WARNING:") and "127.0.0.1" in l]
    assert len(warnings) == 1 and "admin" in warnings[0], warnings
    # The right password from the slowed address comes through after its delay, and ends it.
    cookie, held_for = timed(lambda: console.login())
    assert cookie and held_for >= 4.0
    assert "invalid" in wrong(console).text

    # The REST login is slowed the same way.
    rest_wrong = lambda: console.request("POST", R + "login", body=json.dumps({"username": "ops", "password": "x"}),
                                         headers={"Content-Type": "application/json"}, origin=False)
    for _ in range(5):
        assert rest_wrong().status == 401
    answer, took = timed(rest_wrong)
    assert answer.json() == {"status": "error", "message": "Unauthorized User"} and took >= 1.0
    assert Console(console.port, source="127.0.0.2").rest_login()


@pytest.mark.parametrize("password,warned", [("admin", 1), ("s3cret-pw", 0)])
def test_the_shipped_console_login_is_warned_at_start(tree, start_broker, password, warned):
    broker, c = start_console(tree, start_broker,
                              settings=[("application.conf", "UI", "WEB_PASSWORD", password)])
    c.login("admin", password)
    assert broker.log().count(SHIPPED_LOGIN_WARNING) == warned
    if warned:
        assert f"WARNING: {SHIPPED_LOGIN_WARNING}" in broker.log()


def test_widget_data_must_be_json_and_a_stored_bad_one_spoils_nothing(console):
    cookie = console.login()
    call = lambda method, route, args: console.request(method, P + route, body=args if method == "POST" else None,
                                                      cookie=cookie)
    dash = call("POST", "dashboard/", {"name": "D", "desc": "d"}).json()["id"]
    widget = {"id": dash, "name": "ok", "device": "dev", "topic": "t", "key": "message-string", "type": "T"}
    assert call("POST", "widget/", dict(widget, data='{"color": "red"}')).json()["status"] == "Success"
    for bad in ["{not json", "red", '{"a": 1']:
        assert call("POST", "widget/", dict(widget, name="bad", data=bad)).status == 500
    good = call("GET", f"widget/?id={dash}", None).json()
    [entry] = good["init"]
    edit = dict(widget, widget_id=entry["id"])
    del edit["id"]
    assert call("POST", "widget/edit/", dict(edit, data="[1, 2")).json() == {"status": "Failed"}
    assert call("GET", f"widget/?id={dash}", None).json() == good
    # A row stored before the check, whose data is no JSON: listed with its stored text and no
    # values; the other widget is answered as before.
    console.db.execute('INSERT INTO widget (name, "type", device, topic, "data", dashboard_id, timestamp, '
               f""""key") VALUES ('old', 'T', 'dev2', 't2', 'not json', {dash}, 0, 'message-string')""")
    mixed = call("GET", f"widget/?id={dash}", None).json()
    assert mixed["status"] == "Success"
    assert mixed["widget_extra"] == {"widget_0": {"color": "red"}, "widget_1": "not json"}
    assert [w["name"] for w in mixed["init"]] == ["ok", "old"]
    assert mixed["data"] == good["data"]
    old_id = mixed["init"][1]["id"]
    assert call("GET", f"widget/edit/?widget_id={old_id}", None).json()["widget_data"]["data"] == "not json"


def test_recent_reads_answer_at_most_10000_rows(console):
    assert pub(Ports(console.broker.tree), "ev/many", "seed", "-q", "1").returncode == 0
    token = console.rest_login()
    recent = lambda route, limit: console.request(
        "GET", f"{R}{route}?topic=ev/many&limit={limit}", headers={"Authorization": f"Bearer {token}"}).json()
    wait_until(lambda: recent("recent-events", 1).get("data", {}).get("events"))
    cols = ("pkt_id, client_no, topic_id, message, QoS, retain, confirmation_type, send_or_recv, status, "
            "timestamp, properties")
    for table in ("received_messages", "sent_messages"):
        console.db.execute(f"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10050) "
                   f"INSERT INTO {table} ({cols}) SELECT {cols.replace('timestamp', 'timestamp + i')} "
                   "FROM n, (SELECT * FROM received_messages LIMIT 1)")
    for route, member in (("recent-events", "events"), ("recent-commands", "commands")):
        for limit in (10 ** 9, 10001):
            assert len(recent(route, limit)["data"][member]) == 10000, (route, limit)
        assert len(recent(route, 25)["data"][member]) == 25


def test_login_disabled_answers_only_own_host_names(tree, start_broker):
    import websocket
    broker, c = start_console(tree, start_broker, mode="disabled",
                              settings=[("application.conf", "UI", "UI_ALLOWED_HOSTS", " broker.test , Plant")])
    port, feed = c.port, tree_ports(tree)["UI_WEBSOCKET_PORT"]
    for host, served in [("127.0.0.1", True), ("localhost", True), ("LOCALHOST", True), ("broker.test", True),
                         ("plant", True), ("evil.test", False), ("broker.test.evil.test", False),
                         ("127.0.0.1.evil.test", False)]:
        h = f"{host}:{port}"
        page = c.get("/", headers={"Host": h})
        assert (page.status == 200) == served and (page.status == 403) != served, (host, page.status)
        post = c.request("POST", P + "dashboard/", body={"name": "n" + host, "desc": "d"},
                         headers={"Host": h}, origin=f"http://{h}")
        assert (post.status == 200) == served, (host, post.status)
        ws = websocket.WebSocket()
        try:
            ws.connect(f"ws://127.0.0.1:{feed}/", host=f"{host}:{feed}", origin=f"http://{h}", timeout=5)
            ws.close()
            opened = True
        except websocket.WebSocketBadStatusException:
            opened = False
        assert opened == served, host
    assert broker.wait_for_log("Host evil.test:"), broker.log()[-3000:]
    # REST paths take their user from the token alone.
    assert c.request("GET", R + "clients", headers={"Host": "evil.test"}).status == 401


def test_console_in_another_mode_takes_any_host(console):
    assert console.get("/login", headers={"Host": f"evil.test:{console.port}"}).status == 200


def test_listen_address(tree, start_broker):
    import websocket
    broker, c = start_console(tree, start_broker, host="127.0.0.3",
                              settings=[("application.conf", "UI", "UI_LISTEN_ADDRESS", "127.0.0.3")])
    feed = tree_ports(tree)["UI_WEBSOCKET_PORT"]
    assert c.get("/login").status == 200
    ws = websocket.WebSocket()
    ws.connect(f"ws://127.0.0.3:{feed}/", cookie=c.login(), origin=c.origin, timeout=5)
    ws.close()
    for p in (c.port, feed):
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", p), timeout=5).close()


def test_a_listen_address_that_is_no_ip_address_stops_the_start(tree, start_broker):
    set_conf(tree, "application.conf", "UI", "UI_LISTEN_ADDRESS", "console.local")
    broker = start_broker(tree)
    broker.wait_exit()
    assert "Error reading from conf. Please refer log." in broker.stdout()
    assert "Not an IP address: 'console.local' (key 'ui_listen_address' in section 'UI')" in broker.log()

"""The console's HTTP server through the installed Broker: route order (static, routes, 404, user
check, 405), static files, arguments, the built-in login with its cookie, logout, password change,
cross-site refusals, API tokens and the REST login, mode "disabled", custom routes and limits."""

import json
import os
import re
import socket
import time

import pytest

from conftest import set_conf, tree_ports
from console_util import (COOKIE_SECRET, Console, add_login_row, console, session_cookie, signed_value,
                          start_console)

P, R = "/zizoz/api/v1/", "/lumora/api/v1/"

# Every route of the console but the open ones, with one method it serves.
CONSOLE_ROUTES = [("GET", "/"), ("GET", "/logout"), ("GET", "/api_token"), ("POST", "/generate_api_token"),
                  ("GET", "/dashboard/w_1"), ("GET", "/graph/topic_count"), ("GET", "/getTopicList"),
                  ("GET", "/getTopicPublisher"), ("GET", "/getTopicSubscriber"),
                  ("GET", "/getTopicMessageCount"), ("POST", "/api/save/password"), ("GET", "/#"),
                  ("GET", "/brokerConf"), ("POST", "/setBrokerTLS"), ("GET", "/getUser")] + [
    (m, P + p) for m, p in [
        ("GET", "mqttdashboard/"), ("GET", "new_mqttdashboard/"), ("POST", "dashboard/"),
        ("GET", "metric_dashboard/"), ("GET", "widget/"), ("POST", "single/widget/"), ("GET", "widget/edit/"),
        ("GET", "widget/data_export/"), ("GET", "widget/device/"), ("GET", "widget/topic/"),
        ("GET", "widget/key/"), ("GET", "device/list/"), ("GET", "device/details/"),
        ("POST", "device/update_dname/"), ("GET", "device/subscribe_topic/"),
        ("GET", "device/published_messages/"), ("GET", "device/subscried_messages/"),
        ("GET", "device/properties/"), ("POST", "device/send_command/"), ("POST", "topic/send_command/"),
        ("GET", "errorlog/"), ("POST", "ruleengine/"), ("GET", "auth/"), ("GET", "auth_check/"),
        ("POST", "auth/delete/"), ("POST", "dashboard/delete/"), ("POST", "widget/delete/"),
        ("POST", "ruleengine/delete/"), ("GET", "broker_properties/"), ("POST", "clean_message_queue/"),
        ("DELETE", "topic_acl"), ("GET", "devices_for_acl"), ("POST", "send_disconnect/")]]
REST_ROUTES = [(m, R + p) for m, p in [
    ("POST", "logout"), ("GET", "mqtt-credentials"), ("DELETE", "acl"), ("GET", "clients/count"),
    ("GET", "clients"), ("GET", "clients/info"), ("GET", "clients/last-will"), ("POST", "clients/disconnect"),
    ("GET", "clients/subscriptions"), ("GET", "topics/subscriptions"), ("GET", "recent-events"),
    ("GET", "recent-commands"), ("POST", "send-command")]]
UNAUTHORIZED = {"status": "error", "message": "Unauthorized User"}


def test_without_login_console_routes_go_to_login_and_rest_routes_answer_401(console):
    for method, path in CONSOLE_ROUTES:
        a = console.request(method, path, body={} if method != "GET" else None)
        assert (a.status, a.header("Location")) == (302, "/login"), (method, path, a.status)
    for method, path in REST_ROUTES:
        a = console.request(method, path, origin=False)
        assert a.status == 401 and a.json() == UNAUTHORIZED, (method, path, a.status, a.body)
    # A console session is no bearer token, and a REST path never takes the cookie.
    cookie = console.login()
    sid = re.search(r'"([^|"]+)\|', cookie).group(1)
    import base64
    sid = base64.b64decode(sid).decode()
    a = console.get(R + "clients", headers={"Authorization": "Bearer " + sid}, cookie=cookie)
    assert a.status == 401 and a.json() == UNAUTHORIZED


def test_route_order_404_before_login_and_405_after(console):
    for path in ("/nothing", "/getUser/", P + "device/list", P + "topic_acl/", "/dashboard/", "/dashboard/a-b",
                 "/login/", R + "login/"):
        assert console.get(path).status == 404, path
    # A method the route does not offer: the user check first, then 405.
    assert console.post("/getUser").header("Location") == "/login"
    assert console.get("/generate_api_token").header("Location") == "/login"
    cookie = console.login()
    assert console.post("/getUser", cookie=cookie).status == 405
    assert console.get("/generate_api_token", cookie=cookie).status == 405
    assert console.request("DELETE", "/login").status == 405  # open route
    # A route whose handler group is not part of this build is not served.
    assert console.get("/dashboard/w_1", cookie=cookie).status in (200, 404)
    assert console.get("/#", cookie=cookie).status == 200


def test_static_files_and_traversal(console, tree):
    a = console.get("/static/css/console.css")
    assert a.status == 200 and a.header("Content-Type").startswith("text/css") and b"--primary" in a.body
    assert console.get("/static/js/shell.js").header("Content-Type").startswith("application/javascript")
    assert console.get("/favicon.ico").status == 200
    assert b"uPlot" in console.get("/static/vendor/uplot/uPlot.iife.min.js").body  # vendored by the build
    for private in ("/static/package.json", "/static/node_modules/uplot/package.json"):
        assert console.get(private).status == 404
    assert console.get("/robots.txt").text.startswith("User-agent")
    assert console.get("/static/./css//console.css").status == 200
    (tree / "ui" / "outside").symlink_to(tree / "conf")
    for path in ("/static/../conf/mqtt.conf", "/static/%2e%2e/conf/mqtt.conf", "/static/%2E%2E%2Fconf%2Fmqtt.conf",
                 "/static/css/../../conf/mqtt.conf", "/static/..%5cconf%5cmqtt.conf", "/static/outside/mqtt.conf",
                 "/static/", "/static/css", "/static/%00", "/favicon.ico/../conf/mqtt.conf"):
        a = console.get(path)
        assert a.status == 404 and b"TCP_PORT" not in a.body, (path, a.status)
    assert console.post("/static/css/console.css").status == 405


def test_default_login_cookie_and_logout(console):
    a = console.post("/login", {"username": "admin", "password": "wrong"})
    assert a.status == 200 and 'data-validity="invalid"' in a.text and not a.cookies()
    assert 'data-validity="valid"' in console.get("/login").text
    for form in ({"username": "admin"}, {"password": "admin"}, {"username": "", "password": ""}):
        assert 'data-validity="invalid"' in console.post("/login", form).text
    a = console.post("/login", {"username": "admin", "password": "admin"})
    assert (a.status, a.header("Location")) == (302, "/")
    set_cookie = [c for c in a.cookies() if c.startswith("lumora=")][0]
    assert re.match(r'lumora="[A-Za-z0-9+/=]{48}\|[A-Za-z0-9+/]{43}="; ', set_cookie), set_cookie
    for attribute in ("Path=/", "HttpOnly", "SameSite=Lax", "Max-Age=864000"):
        assert attribute in set_cookie
    cookie = session_cookie(a)
    page = console.get("/", cookie=cookie)
    ws = tree_ports(console.broker.tree)["UI_WEBSOCKET_PORT"]
    assert page.status == 200 and f'data-wsport="{ws}"' in page.text and 'data-web-auth="default"' in page.text
    assert 'data-auth-enabled="NO"' in page.text
    assert console.get("/getUser", cookie=cookie).json() == {"user": {"user": "admin", "name": "admin"},
                                                            "status": "Success"}
    out = console.get("/logout", cookie=cookie)
    assert (out.status, out.header("Location")) == (302, "/")
    assert any(c.startswith('lumora=""') and "Max-Age=0" in c for c in out.cookies())
    assert console.get("/getUser", cookie=cookie).header("Location") == "/login"


def test_arguments_last_value_wins_blanks_stripped_any_body(console):
    # Query first, then the body: the last value counts, surrounding blanks go.
    a = console.post("/login?username=nobody", "username=x&username=+admin%20&password=%09admin+",
                     headers={"Content-Type": "application/x-www-form-urlencoded"})
    assert a.status == 302
    a = console.post("/login?password=admin", "username=admin&password=wrong",
                     headers={"Content-Type": "application/x-www-form-urlencoded"})
    assert a.status == 200
    body = ("--XyZ\r\nContent-Disposition: form-data; name=\"username\"\r\n\r\n admin \r\n"
            "--XyZ\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\nadmin\r\n--XyZ--\r\n")
    a = console.post("/login", body, headers={"Content-Type": "multipart/form-data; boundary=XyZ"})
    assert a.status == 302


def test_cookie_table(console):
    import base64
    cookie = console.login()
    value = cookie[len('lumora="'):-1]
    v, s = value.split("|")
    sid = base64.b64decode(v).decode()
    flip = lambda t: t[:5] + ("A" if t[5] != "A" else "B") + t[6:]
    refused = {
        "tampered value": f'lumora="{flip(v)}|{s}"',
        "tampered signature": f'lumora="{v}|{flip(s)}"',
        "no bar": f'lumora="{v}{s}"',
        "two bars": f'lumora="{v}|{s}|{s}"',
        "signed under another name": 'lumora="%s"' % signed_value("lumora_state", sid),
        "signed with another key": 'lumora="%s"' % signed_value("lumora", sid, key="f" * 32),
        "not a session": 'lumora="%s"' % signed_value("lumora", "00000000-0000-4000-8000-000000000000"),
    }
    for case, c in refused.items():
        assert console.get("/getUser", cookie=c).header("Location") == "/login", case
    assert console.get("/getUser", cookie=f"other=1; {cookie}; x=2").status == 200
    # Unquoted: the same signed value (the console's reader takes the quotes off when present).
    assert console.get("/getUser", cookie=f"lumora={value}").status == 200
    log = console.broker.log()
    assert "Invalid cookie signature" in log and "Error decoding signed cookie: " in log


def test_cross_site_requests_are_refused(console):
    cookie = console.login()
    host = f"127.0.0.1:{console.port}"
    form = {"oldpassword": "x", "newpassword": "y"}
    for origin in ("http://evil.example", f"http://127.0.0.1:{console.port + 1}", "null", f"ftp://{host}",
                   f"http://{host}.evil.example", f"http://{host}/"):
        a = console.post("/api/save/password", form, cookie=cookie, origin=origin)
        assert a.status == 403, origin
    assert console.post("/api/save/password", form, cookie=cookie, origin=False).status == 403
    assert console.post("/login", {"username": "admin", "password": "admin"}, origin="http://evil.example").status == 403
    for ok in ({"Origin": f"https://{host}"}, {"Referer": f"http://{host}/#devices"}):
        a = console.post("/api/save/password", form, cookie=cookie, origin=False, headers=ok)
        assert a.status == 200 and a.text == "Current password is not correct", ok
    # A GET is never checked; REST paths use bearer tokens and are exempt.
    assert console.get("/getUser", cookie=cookie, headers={"Origin": "http://evil.example"}).status == 200
    assert console.rest_login()
    assert console.broker.wait_for_log("Refused POST /api/save/password"), console.broker.log()[-3000:]


@pytest.mark.parametrize("backend", ["SQLITE", "POSTGRES"])
def test_password_change_only_own_row_old_session_dead(tree, start_broker, backend):
    broker, c = start_console(tree, start_broker, backend=backend)
    add_login_row(c.db, "other", "otherpw")
    cookie, second = c.login(), c.login()
    other = c.login("other", "otherpw")
    a = c.post("/api/save/password", {"oldpassword": "wrong", "newpassword": "n3w"}, cookie=cookie)
    assert a.text == "Current password is not correct"
    assert c.post("/api/save/password", {"oldpassword": "admin"}, cookie=cookie).body == b""
    a = c.post("/api/save/password", {"oldpassword": " admin ", "newpassword": "n3w pass"}, cookie=cookie)
    assert a.status == 200 and a.text == "Password is changed"
    assert any(x.startswith('lumora=""') for x in a.cookies())
    for dead in (cookie, second):
        assert c.get("/getUser", cookie=dead).header("Location") == "/login"
    assert c.get("/getUser", cookie=other).status == 200
    assert c.post("/login", {"username": "admin", "password": "admin"}).status == 200
    assert c.post("/login", {"username": "admin", "password": "n3w pass"}).status == 302
    assert c.post("/login", {"username": "other", "password": "otherpw"}).status == 302
    assert c.rest_login("admin", "n3w pass")
    assert "n3w pass" not in broker.log() and "otherpw" not in broker.log()


def rest(console, method, path, token=None, **kw):
    headers = kw.pop("headers", {})
    if token:
        headers["Authorization"] = "Bearer " + token
    return console.request(method, path, headers=headers, origin=False, **kw)


def test_rest_login_bodies_and_token_life(console):
    login = R + "login"
    cases = [
        ("application/json", json.dumps({"username": "admin", "password": "admin"}), 200),
        ("application/json; charset=utf-8", json.dumps({"username": "admin", "password": "admin", "use_old_token": "TRUE"}), 200),
        ("application/x-www-form-urlencoded", "username=admin&password=admin", 200),
        ("multipart/form-data; boundary=b0", "--b0\r\nContent-Disposition: form-data; name=\"username\"\r\n\r\nadmin\r\n"
         "--b0\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\nadmin\r\n--b0--\r\n", 200),
        ("text/plain", json.dumps({"username": "admin", "password": "admin"}), 401),
        ("application/json", "", 401),
        ("application/json", json.dumps({"password": "admin"}), 401),
        ("application/json", json.dumps({"username": "admin", "password": ""}), 401),
        ("application/json", json.dumps({"username": "admin", "password": "wrong"}), 401),
        ("application/json", json.dumps({"username": "admin", "password": "admin", "use_old_token": True}), 500),
        ("application/json", "{not json", 500),
    ]
    for ctype, body, status in cases:
        a = rest(console, "POST", login, body=body, headers={"Content-Type": ctype})
        assert a.status == status, (ctype, body, a.status, a.body)
        j = a.json()
        if status == 200:
            assert list(j) == ["status", "data", "message"] and list(j["data"]) == ["token", "exp", "active"]
            assert j["data"]["active"] is True and abs(j["data"]["exp"] - time.time() - 90 * 86400) < 120
        elif status == 500:
            assert j == {"status": "error", "message": "Failed"}
        elif "wrong" in body:
            assert j == UNAUTHORIZED
        else:
            assert j == {"status": "error", "message": "Missing required parameter: username / password"}
    token = console.rest_login()
    assert rest(console, "GET", R + "clients", token).status != 401
    a = rest(console, "POST", R + "logout", token)
    assert a.status == 200 and a.json() == {"status": "success", "message": "Logged Out"}
    assert rest(console, "POST", R + "logout", token).json() == UNAUTHORIZED
    again = console.rest_login(use_old_token="true")
    assert again == token and rest(console, "POST", R + "logout", token).status == 200
    fresh = console.rest_login(use_old_token="false")
    assert fresh != token
    assert rest(console, "POST", R + "logout", token).status == 401
    assert rest(console, "GET", R + "clients", "x " + fresh).status == 401  # "Bearer x <token>"
    log = console.broker.log()
    assert "POST:/lumora/api/v1/login" in log and "Invalid Login with credentials:admin" in log
    assert "REST API Token is Disabled" in log
    for secret in (token, fresh, "wrong", COOKIE_SECRET):
        assert secret not in log, secret


def test_console_token_panel(console):
    cookie = console.login()
    assert console.get("/api_token", cookie=cookie).json() == {
        "status": "success", "data": {}, "message": "API Token is not available"}
    a = console.post("/api_token", cookie=cookie)
    assert a.status == 500 and a.json() == {"status": "error", "message": "Failed"}
    a = console.post("/generate_api_token", cookie=cookie)
    token = a.json()["data"]["token"]
    assert a.json()["message"] == "Use this Access Token in Authorization Header for requests to other REST APIs."
    assert console.get("/api_token", cookie=cookie).json()["data"] == {
        "token": token, "exp": a.json()["data"]["exp"], "active": True}
    assert console.post("/api_token", cookie=cookie).json()["message"] == "Disabled API Token"
    assert console.get("/api_token", cookie=cookie).json()["data"]["active"] is False
    assert rest(console, "POST", R + "logout", token).status == 401
    assert console.post("/api_token", cookie=cookie).json()["message"] == "Enabled API Token"
    newer = console.post("/generate_api_token", cookie=cookie).json()["data"]["token"]
    assert rest(console, "POST", R + "logout", token).status == 401
    assert rest(console, "POST", R + "logout", newer).status == 200


def test_mode_disabled_fixed_user_and_no_console_tokens(tree, start_broker):
    broker, c = start_console(tree, start_broker, mode="disabled")
    page = c.get("/")
    assert page.status == 200 and 'data-web-auth="disabled"' in page.text
    assert c.get("/getUser").json()["user"] == {"user": "admin", "name": "admin"}
    for method, path in (("GET", "/api_token"), ("POST", "/api_token"), ("POST", "/generate_api_token")):
        a = c.request(method, path, body={} if method == "POST" else None)
        assert a.status == 403 and a.json()["status"] == "error" and "REST login" in a.json()["message"]
    assert rest(c, "GET", R + "clients").json() == UNAUTHORIZED
    assert rest(c, "POST", R + "logout", c.rest_login()).status == 200
    # The cross-site check is the only guard here.
    assert c.post("/api/save/password", {"oldpassword": "a", "newpassword": "b"}, origin="http://evil.example").status == 403


def test_unknown_login_mode_is_default(tree, start_broker):
    broker, c = start_console(tree, start_broker, mode="ldap")
    assert c.get("/").header("Location") == "/login"
    cookie = c.login()
    assert 'data-web-auth="default"' in c.get("/", cookie=cookie).text
    assert c.post("/api/save/password", {"oldpassword": "admin", "newpassword": "b"}, cookie=cookie).text == "Password is changed"
    assert broker.log().count("WEB_AUTHENTICATION ldap is not default, keycloak or disabled") == 1


CUSTOM_UI = '''
def echo(data):
    return {"got": data}

def page(data):
    return "unauthorized.html"

def text(data):
    return "plain <b>text</b>"

def shadow(data):
    return "shadowed"

def custom_urls():
    return {"urls": [{"/custom/echo": echo}, {"/custom/page": page}, {"/custom/text": text},
                     {"/getUser": shadow}],
            "URL_REDIRECT": "/custom/echo"}
'''


def test_custom_routes_and_url_redirect(tree, start_broker):
    (tree / "extensions" / "custom_ui_server.py").write_text(CUSTOM_UI)
    broker, c = start_console(tree, start_broker)
    assert c.get("/custom/echo").header("Location") == "/login"
    a = c.post("/login", {"username": "admin", "password": "admin"})
    assert a.header("Location") == "/custom/echo"
    cookie = session_cookie(a)
    assert c.get("/custom/echo", cookie=cookie).json() == {"got": {}}
    assert c.get('/custom/echo?{"a":1}', cookie=cookie).json() == {"got": {"a": 1}}
    assert c.get("/custom/echo?x=1", cookie=cookie).body == b""  # path text keeps its query: no entry
    a = c.post("/custom/echo", json.dumps({"k": [1, 2]}), cookie=cookie, headers={"Content-Type": "application/json"})
    assert a.json() == {"got": {"k": [1, 2]}}
    assert c.post("/custom/echo", "not json", cookie=cookie).json() == {"got": {}}
    assert "You have no access" in c.get("/custom/page", cookie=cookie).text
    assert c.get("/custom/text", cookie=cookie).text == "plain <b>text</b>"
    assert c.get("/getUser", cookie=cookie).json()["status"] == "Success"
    assert c.request("PUT", "/custom/echo", cookie=cookie).status == 405


def test_slow_idle_and_oversized_requests(console):
    idle = socket.create_connection(("127.0.0.1", console.port))
    slow = socket.create_connection(("127.0.0.1", console.port))
    slow.sendall(b"GET /login HTTP/1.1\r\nHost: x\r\n")  # never finished
    try:
        t = time.monotonic()
        assert console.get("/login").status == 200
        assert time.monotonic() - t < 5
        a = console.get("/login", headers={"X-Big": "a" * 20000})
        assert a.status == 431
        # A body above the limit is refused as soon as its length is announced.
        big = socket.create_connection(("127.0.0.1", console.port), timeout=10)
        big.sendall(b"POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                    b"Content-Length: %d\r\n\r\n" % (5 * 1024 * 1024) + b"a" * 1000)
        assert big.recv(100).startswith(b"HTTP/1.1 413 ")
        big.close()
        assert console.get("/login").status == 200
        # Bytes that are no HTTP request get 400 and the connection closes.
        junk = socket.create_connection(("127.0.0.1", console.port), timeout=10)
        junk.sendall(b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 not http\r\n\r\n")
        assert junk.recv(100).startswith(b"HTTP/1.1 400 ")
        junk.close()
        assert console.get("/login").status == 200
    finally:
        idle.close()
        slow.close()


def test_console_port_in_use_ends_the_process(tree, start_broker):
    port = tree_ports(tree)["UI_HTTP_PORT"]
    holder = socket.socket()
    holder.bind(("0.0.0.0", port))
    holder.listen(1)
    try:
        from persistence_util import Database
        Database("SQLITE", tree)
        broker = start_broker(tree)
        assert broker.wait_exit(60) == 0
        assert f"- Unable to bind with Port  {port} . Restart Zentrail\n" in broker.stdout()
        assert f"Unable to bind with Port {port}-" in broker.log()
    finally:
        holder.close()


def test_live_feed_takes_the_console_cookie_quoted_and_the_console_origin(console):
    import base64
    import websocket
    feed = tree_ports(console.broker.tree)["UI_WEBSOCKET_PORT"]
    cookie = console.login()
    value = cookie[len('lumora="'):-1]
    v, s = value.split("|")
    sid = base64.b64decode(v).decode()

    def opens(cookie_text, origin=console.origin):
        ws = websocket.WebSocket()
        try:
            ws.connect(f"ws://127.0.0.1:{feed}/", header=[f"Cookie: {cookie_text}"], origin=origin, timeout=5)
            ws.close()
            return True
        except websocket.WebSocketBadStatusException:
            return False

    assert opens(cookie)
    for case, c in {"unquoted": f"lumora={value}", "tampered value": f'lumora="{v[:-3]}x{v[-2:]}|{s}"',
                    "tampered signature": f'lumora="{v}|A{s[1:]}"', "no bar": f'lumora="{v}{s}"',
                    "two bars": f'lumora="{v}|{s}|x"',
                    "another name": 'lumora="%s"' % signed_value("lumora_state", sid)}.items():
        assert not opens(c), case
    for origin in (f"http://127.0.0.1:{console.port + 1}", "https://127.0.0.1", "http://evil.example"):
        assert not opens(cookie, origin), origin
    assert opens(cookie, f"https://127.0.0.1:{console.port}")
    console.get("/logout", cookie=cookie)
    assert not opens(cookie)


def test_expect_100_continue_is_answered_before_the_body(console):
    """A client that waits for "100 Continue" before sending its body (curl, for bodies above
    1 KiB) gets it as soon as its head has arrived, then the answer."""
    body = json.dumps({"username": "admin", "password": "admin", "pad": "x" * 4000}).encode()
    s = socket.create_connection(("127.0.0.1", console.port), timeout=20)
    try:
        s.sendall(b"POST /lumora/api/v1/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                  b"Expect: 100-continue\r\nContent-Length: %d\r\n\r\n" % len(body))
        head = b""
        while b"\r\n\r\n" not in head:
            head += s.recv(1)
        assert head == b"HTTP/1.1 100 Continue\r\n\r\n"
        s.sendall(body)
        answer = b""
        while b'"status"' not in answer:
            chunk = s.recv(4096)
            assert chunk, answer
            answer += chunk
        assert answer.startswith(b"HTTP/1.1 200 ")
    finally:
        s.close()

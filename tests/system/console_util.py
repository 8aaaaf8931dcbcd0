"""Helpers of the console system tests: the installed Broker started with its console, and a
plain HTTP client (http.client: redirects are not followed, cookies are handled by hand)."""

import http.client
import json
import socket
import time
import urllib.parse

import pytest

from conftest import set_conf, tree_ports
from persistence_util import Database


class Answer:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def cookies(self):
        return [v for k, v in self.headers if k.lower() == "set-cookie"]

    def json(self):
        return json.loads(self.body)

    @property
    def text(self):
        return self.body.decode("utf-8", "replace")


class Console:
    """The console of one started Broker at http://<host>:<ui port>."""

    def __init__(self, port, host="127.0.0.1", source=None):
        """`source`: the local address the requests come from (any loopback address)."""
        self.port, self.host, self.source = port, host, source
        self.origin = f"http://{host}:{port}"

    def request(self, method, path, body=None, headers=None, cookie=None, origin=True, timeout=20):
        h = dict(headers or {})
        if cookie:
            h["Cookie"] = cookie
        if origin is True and method in ("POST", "DELETE"):
            h.setdefault("Origin", self.origin)
        elif isinstance(origin, str):
            h["Origin"] = origin
        if isinstance(body, dict):
            body = urllib.parse.urlencode(body)
            h.setdefault("Content-Type", "application/x-www-form-urlencoded")
        if isinstance(body, str):
            body = body.encode()
        c = http.client.HTTPConnection(self.host, self.port, timeout=timeout,
                                       source_address=(self.source, 0) if self.source else None)
        try:
            c.request(method, path, body=body, headers=h)
            r = c.getresponse()
            return Answer(r.status, r.getheaders(), r.read())
        finally:
            c.close()

    def get(self, path, **kw):
        return self.request("GET", path, **kw)

    def post(self, path, body=None, **kw):
        return self.request("POST", path, body=body if body is not None else {}, **kw)

    def login(self, username="admin", password="admin"):
        """Logs in through the login form; returns the cookie text to send back (lumora="...")."""
        a = self.post("/login", {"username": username, "password": password})
        assert a.status == 302, (a.status, a.text)
        return session_cookie(a)

    def rest_login(self, username="admin", password="admin", use_old_token=None):
        body = {"username": username, "password": password}
        if use_old_token is not None:
            body["use_old_token"] = use_old_token
        a = self.request("POST", "/lumora/api/v1/login", body=json.dumps(body),
                         headers={"Content-Type": "application/json"}, origin=False)
        assert a.status == 200, (a.status, a.text)
        return a.json()["data"]["token"]


def session_cookie(answer, name="lumora"):
    """The `name="value"` pair that a browser would send back for the answer's Set-Cookie."""
    for c in answer.cookies():
        pair = c.split(";", 1)[0]
        if pair.startswith(name + "="):
            return pair
    raise AssertionError(f"no {name} cookie in {answer.cookies()}")


def wait_port(port, timeout=30, host="127.0.0.1"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection((host, port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.1)
    return False


def start_console(tree, start_broker, mode="default", backend="SQLITE", env=None, settings=(),
                  host="127.0.0.1"):
    """Configures the tree (login mode, back end, extra (file, section, key, value) settings),
    starts the Broker and waits until the console answers at `host`; returns (broker, Console)."""
    db = Database(backend, tree)
    set_conf(tree, "application.conf", "UI", "WEB_AUTHENTICATION", mode)
    set_conf(tree, "application.conf", "LOGGING", "LOG_LEVEL", "DEBUG")
    set_conf(tree, "application.conf", "UI", "COOKIE_SECRET", COOKIE_SECRET)
    for f, section, key, value in settings:
        set_conf(tree, f, section, key, value)
    broker = start_broker(tree, env=env)
    port = tree_ports(tree)["UI_HTTP_PORT"]
    assert wait_port(port, host=host), broker.stdout() + broker.stderr() + broker.log()[-3000:]
    console = Console(port, host=host)
    console.db = db
    return broker, console


@pytest.fixture
def console(tree, start_broker):
    """A started Broker's console (login mode default, SQLite); its Broker as `.broker`."""
    broker, c = start_console(tree, start_broker)
    c.broker = broker
    return c


def add_login_row(db, username, password):
    """A second console login (its password stored in clear, which the check also accepts)."""
    db.execute(f"INSERT INTO login_details (login_username, login_password) VALUES ('{username}', '{password}')")


# The cookie-signing key the console tests give the tree, so that a test can sign values.
COOKIE_SECRET = "0123456789abcdef0123456789abcdef"


def signed_value(name, value, key=COOKIE_SECRET):
    import base64, hashlib, hmac
    v = base64.b64encode(value.encode()).decode()
    s = base64.b64encode(hmac.new(key.encode(), (name + v).encode(), hashlib.sha256).digest()).decode()
    return v + "|" + s

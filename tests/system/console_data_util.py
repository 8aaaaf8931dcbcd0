"""A console client for the system tests of the console's data routes: logs in through the real
login form (cookie kept), and calls routes with GET or with a form POST that carries the
console's own Origin, as the console's pages do."""

import http.client
import json
import time
import urllib.parse

from broker_util import Ports, prepare, started
from persistence_util import Database

P = "/zizoz/api/v1/"


class Console:
    def __init__(self, port):
        self.port = port
        self.cookie = None

    def request(self, method, path, args=None, timeout=15):
        """Returns (status, content type, body text)."""
        body, headers = None, {"Host": f"127.0.0.1:{self.port}"}
        query = urllib.parse.urlencode(args or {})
        if method == "GET" and query:
            path += "?" + query
        elif method != "GET":
            body = query
            headers["Content-Type"] = "application/x-www-form-urlencoded"
            headers["Origin"] = f"http://127.0.0.1:{self.port}"
        if self.cookie:
            headers["Cookie"] = self.cookie
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            c.request(method, path, body=body, headers=headers)
            r = c.getresponse()
            for name, value in r.getheaders():
                if name.lower() == "set-cookie" and value.startswith("lumora="):
                    self.cookie = value.split(";", 1)[0]
            return r.status, r.getheader("Content-Type", ""), r.read().decode("utf-8", "replace")
        finally:
            c.close()

    def login(self, user="admin", password="admin"):
        status, _, body = self.request("POST", "/login", {"username": user, "password": password})
        assert status == 302 and self.cookie, (status, body)
        return self

    def get(self, path, **args):
        return self.request("GET", path, args)

    def post(self, path, **args):
        return self.request("POST", path, args)

    def json(self, method, path, **args):
        status, ctype, body = self.request(method, path, args)
        assert status == 200 and "json" in ctype, (path, status, ctype, body)
        return json.loads(body)


def wait_until(check, timeout=20, step=0.2):
    """Polls `check` until it returns a true value; returns it (or fails with the last value)."""
    deadline, last = time.monotonic() + timeout, None
    while time.monotonic() < deadline:
        last = check()
        if last:
            return last
        time.sleep(step)
    raise AssertionError(f"condition not met in {timeout} s; last value {last!r}")


def console_broker(start_broker, tree, backend="SQLITE"):
    """A Broker with persistence on `backend` and its console; returns (broker, ports, db, console)."""
    ports = prepare(tree)
    db = Database(backend, tree)
    broker = started(start_broker, tree)
    console = Console(ports.ui)
    wait_until(lambda: _answers(console), timeout=20)
    console.login()
    return broker, ports, db, console


def _answers(console):
    try:
        return console.get("/login")[0] == 200
    except OSError:
        return False

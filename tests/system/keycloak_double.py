"""A small OpenID Connect server that stands in for Keycloak in the console tests.

It serves, for one realm, the endpoints the console uses:
  GET  /realms/<realm>/protocol/openid-connect/auth        authorization: "auto" mode answers at
       once with a redirect carrying a code; "form" mode shows a login form first (POST back)
  POST /realms/<realm>/protocol/openid-connect/token       grants authorization_code and
       client_credentials (the console client's own id and secret)
  POST /realms/<realm>/protocol/openid-connect/token/introspect
  GET  /admin/realms/<realm>/users?username=..&exact=true  (admin bearer token)
  POST /admin/realms/<realm>/users/<id>/logout
  GET  /realms/<realm>/protocol/openid-connect/logout      the logout page (records the url)

Knobs (attributes, change them at any time): users {name: User}, roles_order, fail_status (an
HTTP status every API call answers with), malformed (API answers that are not JSON), delay
(seconds before every answer), trickle (the introspection answer comes one byte at a time),
fail_admin_status (only the admin interface fails), expire_all() (every token inactive from now on), stop(). With
tls=True it serves HTTPS with a certificate of a test CA made on the spot (ca_file).
Every request is recorded in `log` as (method, path, form or query dict).
"""

import http.server
import json
import secrets
import ssl
import subprocess
import threading
import time
import urllib.parse
from pathlib import Path


class User:
    def __init__(self, username, password="pw", name=None, roles=("admin",), sub=True, client_entry=True):
        self.username, self.password = username, password
        self.name = name if name is not None else username.title()
        self.roles = list(roles)
        self.id = "kc-" + secrets.token_hex(8)
        self.sub = sub  # False: introspection answers without `sub`
        self.client_entry = client_entry  # False: no resource_access entry for the client


def make_test_ca(folder, host="127.0.0.1"):
    """A CA and a server certificate for `host` signed by it; returns (ca_file, cert, key)."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    ca_key, ca, key, csr, crt = (folder / n for n in ("ca.key", "ca.crt", "srv.key", "srv.csr", "srv.crt"))
    ext = folder / "ext.cnf"
    ext.write_text(f"subjectAltName=IP:{host},DNS:localhost\nbasicConstraints=CA:FALSE\n")
    run = lambda *a: subprocess.run(a, check=True, capture_output=True)
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca,
        "-days", "2", "-subj", "/CN=Lumora test CA")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", f"/CN={host}")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", crt,
        "-days", "2", "-extfile", ext)
    return ca, crt, key


class KeycloakDouble:
    def __init__(self, realm="lumora", client_id="lumora-console", client_secret="s3cret-of-client",
                 host="127.0.0.1", mode="auto", tls=False, folder=None):
        self.realm, self.client_id, self.client_secret = realm, client_id, client_secret
        self.mode, self.host = mode, host
        self.users = {"alice": User("alice", name="Alice Adams")}
        self.auto_user = "alice"
        self.fail_status = None
        self.fail_admin_status = None  # only the admin interface (and its token) fails
        self.malformed = False
        self.delay = 0.0
        self.trickle = 0.0  # introspection answers one byte per this many seconds
        self._stopping = False
        self.log = []
        self.codes, self.tokens, self.admin_tokens, self.logged_out = {}, {}, set(), []
        self._lock = threading.Lock()
        double = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def _send(self, status, body=b"", ctype="application/json", headers=()):
                if isinstance(body, (dict, list)):
                    body = json.dumps(body).encode()
                elif isinstance(body, str):
                    body = body.encode()
                if double.trickle and self.path.endswith("/introspect"):
                    # One byte every `trickle` seconds: each read succeeds, the whole never ends.
                    head = f"HTTP/1.1 {status} OK\r\nContent-Type: {ctype}\r\n"
                    for ch in head.encode() * 100:
                        self.wfile.write(bytes([ch]))
                        self.wfile.flush()
                        time.sleep(double.trickle)
                        if double._stopping:
                            return
                    return
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                for k, v in headers:
                    self.send_header(k, v)
                self.end_headers()
                self.wfile.write(body)

            def _form(self):
                n = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(n).decode() if n else ""
                return {k: v[-1] for k, v in urllib.parse.parse_qs(raw, keep_blank_values=True).items()}

            def do_GET(self):
                self._serve("GET")

            def do_POST(self):
                self._serve("POST")

            def _serve(self, method):
                url = urllib.parse.urlsplit(self.path)
                query = {k: v[-1] for k, v in urllib.parse.parse_qs(url.query, keep_blank_values=True).items()}
                form = self._form() if method == "POST" else {}
                with double._lock:
                    double.log.append((method, url.path, dict(query, **form),
                                       self.headers.get("Authorization")))
                if double.delay:
                    time.sleep(double.delay)
                try:
                    double._route(self, method, url.path, query, form)
                except BrokenPipeError:
                    pass

        self._server = http.server.ThreadingHTTPServer((host, 0), Handler)
        self._server.daemon_threads = True
        self.scheme = "http"
        self.ca_file = None
        if tls:
            self.ca_file, cert, key = make_test_ca(folder, host)
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(cert, key)
            self._server.socket = ctx.wrap_socket(self._server.socket, server_side=True)
            self.scheme = "https"
        self.port = self._server.server_address[1]
        self.url = f"{self.scheme}://{host}:{self.port}"
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    # ---- knobs ----
    def stop(self):
        self._stopping = True
        self._server.shutdown()
        self._server.server_close()

    def expire_all(self):
        with self._lock:
            for t in self.tokens.values():
                t["active"] = False

    def requests(self, path_part):
        with self._lock:
            return [r for r in self.log if path_part in r[1]]

    # ---- endpoints ----
    def _api_failure(self, h):
        if self.fail_status:
            h._send(self.fail_status, {"error": "failure knob"})
            return True
        if self.malformed:
            h._send(200, "{this is not json", "application/json")
            return True
        return False

    def _issue_code(self, user, query):
        code = secrets.token_urlsafe(16)
        with self._lock:
            self.codes[code] = (user, query.get("redirect_uri"))
        sep = "&" if "?" in query["redirect_uri"] else "?"
        return query["redirect_uri"] + sep + urllib.parse.urlencode({"code": code, "state": query.get("state", "")})

    def _route(self, h, method, path, query, form):
        base = f"/realms/{self.realm}/protocol/openid-connect"
        admin = f"/admin/realms/{self.realm}/users"
        if path == base + "/auth":
            if query.get("client_id") != self.client_id or query.get("response_type") != "code":
                return h._send(400, "bad authorization request", "text/plain")
            if method == "POST":
                user = self.users.get(form.get("username", ""))
                if not user or user.password != form.get("password"):
                    return h._send(200, self._form_page(query, "Invalid username or password."), "text/html")
                return h._send(302, headers=[("Location", self._issue_code(user, query))])
            if self.mode == "form":
                return h._send(200, self._form_page(query), "text/html")
            return h._send(302, headers=[("Location", self._issue_code(self.users[self.auto_user], query))])
        if path == base + "/logout":
            self.logged_out.append(query)
            return h._send(200, "<html><body><h1>You are logged out</h1></body></html>", "text/html")
        if self._api_failure(h):
            return None
        if path == base + "/token" and method == "POST":
            if form.get("client_id") != self.client_id or form.get("client_secret") != self.client_secret:
                return h._send(401, {"error": "unauthorized_client"})
            if form.get("grant_type") == "client_credentials":
                if self.fail_admin_status:
                    return h._send(self.fail_admin_status, {"error": "admin failure knob"})
                t = secrets.token_urlsafe(24)
                self.admin_tokens.add(t)
                return h._send(200, {"access_token": t, "token_type": "Bearer", "expires_in": 60})
            with self._lock:
                entry = self.codes.pop(form.get("code", ""), None)
            if form.get("grant_type") != "authorization_code" or not entry or entry[1] != form.get("redirect_uri"):
                return h._send(400, {"error": "invalid_grant"})
            t = secrets.token_urlsafe(32)
            with self._lock:
                self.tokens[t] = {"user": entry[0], "active": True, "exp": int(time.time()) + 300}
            return h._send(200, {"access_token": t, "token_type": "Bearer", "expires_in": 300, "id_token": "x.y.z"})
        if path == base + "/token/introspect" and method == "POST":
            if form.get("client_secret") != self.client_secret:
                return h._send(401, {"error": "unauthorized_client"})
            with self._lock:
                t = self.tokens.get(form.get("token", ""))
            if not t or not t["active"] or t["user"].username in self.logged_out_users():
                return h._send(200, {"active": False})
            u = t["user"]
            answer = {"active": True, "exp": t["exp"], "preferred_username": u.username, "name": u.name,
                      "resource_access": {}}
            if u.sub:
                answer["sub"] = u.id
            if u.client_entry:
                answer["resource_access"][self.client_id] = {"roles": list(u.roles)}
            return h._send(200, answer)
        if path.startswith(admin):
            auth = h.headers.get("Authorization", "")
            if not auth.startswith("Bearer ") or auth[7:] not in self.admin_tokens:
                return h._send(401, {"error": "not admin"})
            if path == admin and method == "GET":
                name = query.get("username", "")
                return h._send(200, [{"id": u.id, "username": u.username} for u in self.users.values()
                                     if u.username == name])
            parts = path[len(admin):].strip("/").split("/")
            if len(parts) == 2 and parts[1] == "logout" and method == "POST":
                for u in self.users.values():
                    if u.id == parts[0]:
                        self.logged_out.append({"user_id": u.id})
                        return h._send(204)
                return h._send(404, {"error": "User not found"})
        return h._send(404, {"error": "not found"})

    def logged_out_users(self):
        ids = {q.get("user_id") for q in self.logged_out}
        return {u.username for u in self.users.values() if u.id in ids}

    def _form_page(self, query, error=""):
        action = "?" + urllib.parse.urlencode(query)
        msg = f'<p id="kc-error">{error}</p>' if error else ""
        return (f"<!doctype html><html><body><h1>Sign in to {self.realm}</h1>{msg}"
                f'<form method="post" action="{action}"><input id="kc-username" name="username">'
                f'<input id="kc-password" name="password" type="password">'
                f'<button id="kc-login" type="submit">Sign in</button></form></body></html>')

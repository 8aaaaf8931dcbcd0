"""The Keycloak login of the installed Broker's console against the OpenID Connect test double:
the code flow with its state cookie, introspection on every request, roles, failures of the
identity server answered within the time-outs, logout, HTTPS with a test CA, and a log that
never holds a token or the client secret."""

import http.client
import time
import urllib.parse

import pytest

from conftest import tree_ports
from console_util import Console, add_login_row, session_cookie, start_console
from keycloak_double import KeycloakDouble, User


def kc_settings(double, ui_port, roles="admin,operator"):
    k = "keycloak.conf"
    return [(k, "KEYCLOAK", "KEYCLOAK_SERVER", double.url), (k, "KEYCLOAK", "KEYCOAK_REALM", double.realm),
            (k, "KEYCLOAK", "KEYCLOAK_CLIENT_ID", double.client_id),
            (k, "KEYCLOAK", "KEYCLOAK_CLIENT_SECRET", double.client_secret),
            (k, "KEYCLOAK", "KEYCLOAK_REDIRECT_URI", f"http://localhost:{ui_port}/login"),
            (k, "KEYCLOAK", "KEYCLOAK_ROLES_ALLOWED", roles),
            (k, "KEYCLOAK", "KEYCLOAK_LOGOUT_URL", double.url + f"/realms/{double.realm}/protocol/openid-connect/logout?client_id=x")]


@pytest.fixture
def double(tmp_path):
    d = KeycloakDouble(folder=tmp_path / "ca")
    yield d
    try:
        d.stop()
    except Exception:
        pass


def started(tree, start_broker, double, env=None, **kw):
    ui = tree_ports(tree)["UI_HTTP_PORT"]
    broker, c = start_console(tree, start_broker, mode="keycloak", env=env, settings=kc_settings(double, ui, **kw))
    c.broker = broker
    return c


def get_url(url, headers=None):
    u = urllib.parse.urlsplit(url)
    cls = http.client.HTTPSConnection if u.scheme == "https" else http.client.HTTPConnection
    kw = {}
    if u.scheme == "https":
        import ssl
        kw["context"] = ssl._create_unverified_context()
    c = cls(u.hostname, u.port, timeout=20, **kw)
    c.request("GET", u.path + ("?" + u.query if u.query else ""), headers=headers or {})
    r = c.getresponse()
    r.read()
    return r.status, r.getheader("Location")


def start_login(c):
    """GET /login: the redirect to the identity server and the state cookie."""
    a = c.get("/login")
    assert a.status == 302, (a.status, a.text)
    return a.header("Location"), session_cookie(a, "lumora_state")


def keycloak_login(c, double):
    """The whole code flow as a browser runs it; returns the answer of the return to /login."""
    location, state_cookie = start_login(c)
    status, back = get_url(location)
    assert status == 302 and back.startswith(f"http://localhost:{c.port}/login?"), (status, back)
    u = urllib.parse.urlsplit(back)
    return c.get("/login?" + u.query, cookie=state_cookie)


def test_code_flow_state_cookie_and_introspection_per_request(tree, start_broker, double):
    c = started(tree, start_broker, double)
    location, state_cookie = start_login(c)
    q = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(location).query))
    assert location.startswith(double.url + "/realms/lumora/protocol/openid-connect/auth?")
    assert q["client_id"] == "lumora-console" and q["response_type"] == "code" and q["scope"] == "openid"
    assert q["redirect_uri"] == f"http://localhost:{c.port}/login" and len(q["state"]) == 32
    raw = [x for x in c.get("/login").cookies() if x.startswith("lumora_state=")][0]
    for attribute in ("HttpOnly", "SameSite=Lax", "Max-Age=600", "Path=/"):
        assert attribute in raw
    a = keycloak_login(c, double)
    assert (a.status, a.header("Location")) == (302, "/")
    set_cookie = [x for x in a.cookies() if x.startswith("lumora=")][0]
    assert "Max-Age" not in set_cookie and "expires" not in set_cookie  # lasts while the browser runs
    assert any(x.startswith('lumora_state=""') for x in a.cookies())
    cookie = session_cookie(a)
    before = len(double.requests("/introspect"))
    assert c.get("/getUser", cookie=cookie).json()["user"] == {"user": "alice", "name": "Alice Adams"}
    assert 'data-web-auth="keycloak"' in c.get("/", cookie=cookie).text
    assert len(double.requests("/introspect")) == before + 2
    # Introspection turns inactive mid-session: cookie cleared, session gone.
    double.expire_all()
    a = c.get("/getUser", cookie=cookie)
    assert a.header("Location") == "/login" and any(x.startswith('lumora=""') for x in a.cookies())
    n = len(double.requests("/introspect"))
    assert c.get("/getUser", cookie=cookie).header("Location") == "/login"
    assert len(double.requests("/introspect")) == n  # no session any more: nothing to ask
    assert c.broker.wait_for_log("Token is NOT Active"), c.broker.log()[-3000:]
    # POST /login never logs in in this mode.
    add_login_row(c.db, "bob", "bobpw")
    a = c.post("/login", {"username": "bob", "password": "bobpw"})
    assert 'data-validity="invalid"' in a.text and not a.cookies()


def test_state_must_match_once_and_code_is_required(tree, start_broker, double):
    c = started(tree, start_broker, double)
    location, state_cookie = start_login(c)
    _, back = get_url(location)
    query = urllib.parse.urlsplit(back).query
    code = dict(urllib.parse.parse_qsl(query))["code"]
    _, other_state_cookie = start_login(c)
    tokens = len(double.requests("/token"))
    for cookie, q in ((None, query), (other_state_cookie, query),
                      (state_cookie, urllib.parse.urlencode({"code": code, "state": "0" * 32})),
                      (state_cookie, urllib.parse.urlencode({"code": code}))):
        a = c.get("/login?" + q, cookie=cookie)
        assert (a.status, a.header("Location")) == (302, "/login"), (cookie, q)
        assert not any(x.startswith("lumora=") for x in a.cookies())
    assert len(double.requests("/token")) == tokens  # no token asked for
    # Without a code the login starts over: no session either.
    a = c.get("/login?state=" + dict(urllib.parse.parse_qsl(query))["state"], cookie=state_cookie)
    assert a.header("Location").startswith(double.url) and not any(x.startswith("lumora=") for x in a.cookies())
    assert c.broker.wait_for_log("Auth Code Received"), c.broker.log()[-3000:]


def test_roles_decide_and_a_lost_role_ends_the_session(tree, start_broker, double):
    double.users["vic"] = User("vic", roles=["viewer"])
    double.users["nora"] = User("nora", client_entry=False)
    double.users["olga"] = User("olga", roles=["viewer", "operator", "admin"])
    c = started(tree, start_broker, double)
    for name in ("vic", "nora"):
        double.auto_user = name
        a = keycloak_login(c, double)
        assert a.header("Location") == "/unauthorized" and not any(x.startswith("lumora=") for x in a.cookies())
    assert "You have no access" in c.get("/unauthorized").text
    double.auto_user = "olga"
    cookie = session_cookie(keycloak_login(c, double))
    assert c.get("/getUser", cookie=cookie).json()["user"]["user"] == "olga"
    double.users["olga"].roles = ["viewer"]
    a = c.get("/getUser", cookie=cookie)
    assert a.header("Location") == "/unauthorized" and any(x.startswith('lumora=""') for x in a.cookies())
    log = c.broker.log()
    assert "Role Not Found" in log and "Unauthorized Access by User:vic" in log and "Role Found" in log
    assert "Unauthorized Access by User:olga" in log


@pytest.mark.parametrize("knob", ["status500", "malformed", "stopped", "slow", "trickle"])
def test_identity_server_failures_end_without_user_within_time_outs(tree, start_broker, double, knob):
    c = started(tree, start_broker, double)
    cookie = session_cookie(keycloak_login(c, double))
    assert c.get("/getUser", cookie=cookie).status == 200
    if knob == "status500":
        double.fail_status = 500
    elif knob == "malformed":
        double.malformed = True
    elif knob == "stopped":
        double.stop()
    elif knob == "slow":
        double.delay = 30
    else:
        double.trickle = 1.0
    t = time.monotonic()
    a = c.get("/getUser", cookie=cookie, timeout=40)
    assert (a.status, a.header("Location")) == (302, "/login")
    assert time.monotonic() - t < 20  # connect 3 s, each read 5 s, the whole call 10 s
    assert c.broker.wait_for_log("Unable to get Info using this Token."), c.broker.log()[-3000:]
    if knob != "stopped":
        double.delay, double.fail_status, double.malformed, double.trickle = 0, None, False, 0
        if knob in ("status500", "malformed"):
            double.fail_status = 500 if knob == "status500" else None
            double.malformed = knob == "malformed"
            a = keycloak_login(c, double)
            assert a.header("Location") == "/login"
            assert c.broker.wait_for_log("Login Failed"), c.broker.log()[-3000:]


def test_logout_ends_keycloak_sessions_then_local_in_every_case(tree, start_broker, double):
    double.users["nosub"] = User("nosub", sub=False)
    c = started(tree, start_broker, double)
    c.db.rows("SELECT 1")  # the database exists
    import sqlite3
    con = sqlite3.connect(c.db.path, timeout=10)
    con.execute("INSERT INTO broker_conf (conf, value) VALUES ('BROKER_URL', 'broker.example.com/x?a=1&b=2')")
    con.commit()
    con.close()
    cookie = session_cookie(keycloak_login(c, double))
    a = c.get("/logout", cookie=cookie)
    target = double.url + "/realms/lumora/protocol/openid-connect/logout?client_id=x"
    assert a.header("Location") == target + "&url=" + urllib.parse.quote("https://broker.example.com/x?a=1&b=2", safe="")
    assert any(x.startswith('lumora=""') for x in a.cookies())
    assert not double.requests("/users?") and not [r for r in double.log if r[1].endswith("/users")]
    assert double.logged_out and double.logged_out[-1] == {"user_id": double.users["alice"].id}
    # Without `sub` the id is looked up by name.
    double.auto_user = "nosub"
    cookie = session_cookie(keycloak_login(c, double))
    c.get("/logout", cookie=cookie)
    assert [r for r in double.log if r[1].endswith("/users") and r[2].get("username") == "nosub"]
    assert double.logged_out[-1] == {"user_id": double.users["nosub"].id}
    # The admin calls fail: the local session ends all the same.
    double.auto_user = "alice"
    double.logged_out.clear()
    cookie = session_cookie(keycloak_login(c, double))
    double.fail_admin_status = 500
    a = c.get("/logout", cookie=cookie)
    assert a.header("Location").startswith(target) and any(x.startswith('lumora=""') for x in a.cookies())
    n = len(double.requests("/introspect"))
    assert c.get("/getUser", cookie=cookie).header("Location") == "/login"
    assert len(double.requests("/introspect")) == n
    assert c.broker.wait_for_log("Logout Failed"), c.broker.log()[-3000:]
    assert c.broker.wait_for_log("Logged out User:alice"), c.broker.log()[-3000:]


def test_https_identity_server_needs_a_trusted_certificate(tree, start_broker, tmp_path):
    d = KeycloakDouble(tls=True, folder=tmp_path / "ca")
    try:
        c = started(tree, start_broker, d, env={"SSL_CERT_FILE": str(d.ca_file)})
        a = keycloak_login(c, d)
        assert a.header("Location") == "/"
        assert c.get("/getUser", cookie=session_cookie(a)).status == 200
    finally:
        d.stop()


def test_untrusted_https_identity_server_is_refused(tree, start_broker, tmp_path):
    d = KeycloakDouble(tls=True, folder=tmp_path / "ca")
    try:
        c = started(tree, start_broker, d)
        a = keycloak_login(c, d)
        assert a.header("Location") == "/login" and not d.requests("/token")
        assert c.broker.wait_for_log("Login Failed"), c.broker.log()[-3000:]
    finally:
        d.stop()


def test_log_holds_no_token_secret_or_code(tree, start_broker, double):
    c = started(tree, start_broker, double)
    cookie = session_cookie(keycloak_login(c, double))
    c.get("/getUser", cookie=cookie)
    c.get("/logout", cookie=cookie)
    log = c.broker.log()
    assert "Access Token from Cookie: " in log and "Token Info" in log
    secrets = list(double.tokens) + list(double.admin_tokens) + [double.client_secret]
    secrets += [r[2]["code"] for r in double.log if "code" in r[2]]
    for s in secrets:
        assert s not in log

"""The engine against hostile clients before their login, through raw sockets: guessed
passwords are answered ever more slowly per address and user name while other addresses are
served at once; packet sizes that a header claims reserve nothing; a NUL in a client id
leaves the engine's log line whole."""
import select
import threading
import time

from engine_contract_util import host_factory  # noqa: F401
from engine_util import RawClient, connect_packet

BAD_USER_OR_PASSWORD = 4  # MQTT 3.1.1 CONNACK return code
FREE_FAILURES = 5
FIRST_STEP = 0.25  # seconds; each further failure doubles it


def login(port, password, source="127.0.0.1", user="dev", clientid="d1"):
    """Sends one CONNECT; returns (CONNACK return code, seconds until it came)."""
    c = RawClient(port, timeout=30, source=source)
    try:
        started = time.monotonic()
        c.send(connect_packet(clientid, username=user, password=password))
        body = c.expect(2, timeout=30)[1]
        return body[1], time.monotonic() - started
    finally:
        c.close()


def test_guessed_passwords_are_answered_ever_more_slowly_for_that_address_only(host_factory):
    h = host_factory(auth=1)
    h.command("add_dbcredential", "dev", "right", "*", 1)
    for _ in range(FREE_FAILURES):
        assert login(h.port, "guess")[0] == BAD_USER_OR_PASSWORD
    # From now on each refusal waits at least its step, and the step doubles.
    for k in range(3):
        code, waited = login(h.port, "guess")
        assert code == BAD_USER_OR_PASSWORD
        assert waited >= FIRST_STEP * 2 ** k * 0.95, (k, waited)
    warnings = h.events("log", log_type=3)
    episode = [e for e in warnings if "Repeated MQTT login failures" in e["msg"]]
    assert len(episode) == 1 and "Username:dev from IP:127.0.0.1" in episode[0]["msg"], episode

    # Meanwhile nothing waits for the delayed answer: while the next refusal to 127.0.0.1
    # (at least 2 s) is pending, the right password from 127.0.0.2 is let in and a connected
    # client is served.
    other = RawClient(h.port, source="127.0.0.3")
    assert other.connect("watcher", username="dev", password="right")[1] == 0
    answers = []
    slow = threading.Thread(target=lambda: answers.append(("127.0.0.1", login(h.port, "guess"))))
    slow.start()
    time.sleep(0.1)  # the guess is read first
    answers.append(("127.0.0.2", login(h.port, "right", source="127.0.0.2", clientid="d2")))
    other.send(b"\xc0\x00")
    assert other.expect(13)[0] == 0xD0  # PINGRESP
    answers.append(("ping", None))
    slow.join(timeout=30)
    assert [a[0] for a in answers] == ["127.0.0.2", "ping", "127.0.0.1"], answers
    assert answers[0][1][0] == 0 and answers[2][1][0] == BAD_USER_OR_PASSWORD, answers
    other.close()

    # The right password from the throttled address gets in too (after its wait), and ends
    # the episode: the next failure there is answered at once again, with no new warning yet.
    assert login(h.port, "right")[0] == 0
    assert login(h.port, "guess")[0] == BAD_USER_OR_PASSWORD
    assert len([e for e in h.events("log", log_type=3) if "Repeated MQTT" in e["msg"]]) == 1


def test_parallel_guesses_gain_nothing_and_the_excess_is_refused_at_once(host_factory):
    h = host_factory(auth=1)
    h.command("add_dbcredential", "dev", "right", "*", 1)
    for _ in range(FREE_FAILURES):
        assert login(h.port, "guess")[0] == BAD_USER_OR_PASSWORD
    # 60 guesses at once: answered one step after another, never faster than one by one;
    # those beyond the longest wait are refused at once with "server unavailable".
    clients = [RawClient(h.port, timeout=30) for _ in range(60)]
    started = time.monotonic()
    for c in clients:
        c.send(connect_packet("d1", username="dev", password="guess"))
    codes = []
    pending = {c.sock: c for c in clients}
    while codes.count(3) < 40 and time.monotonic() - started < 30:
        ready, _, _ = select.select(list(pending), [], [], 1.0)
        for sock in ready:
            codes.append(pending.pop(sock).expect(2)[1][1])
    elapsed = time.monotonic() - started
    for c in clients:
        c.close()
    assert set(codes) <= {BAD_USER_OR_PASSWORD, 3} and codes.count(3) >= 40, codes
    steps, fits = FIRST_STEP, 0
    while steps <= elapsed:
        fits += 1
        steps += FIRST_STEP * 2 ** fits
    assert codes.count(BAD_USER_OR_PASSWORD) <= fits, (codes, elapsed)


def test_claimed_sizes_reserve_nothing_and_such_connections_are_served(host_factory):
    h = host_factory(auth=0, log_level=20)
    # Many connections that announce a 500,000-byte CONNECT and send nothing more.
    claim = b"\x10" + bytes([0xA0, 0xC2, 0x1E])  # remaining length 500,000
    waiting = [RawClient(h.port) for _ in range(300)]
    for c in waiting:
        c.send(claim)
    # A real large CONNECT sent in small pieces is put together and accepted.
    big = RawClient(h.port, timeout=20)
    will = ("w/t", b"x" * 60000, 0, False)
    data = connect_packet("big", will=will, username="u" * 60000, password="p" * 60000)
    assert len(data) > 180000
    for i in range(0, len(data), 4096):
        big.send(data[i:i + 4096])
    assert big.expect(2, timeout=20)[1] == b"\x00\x00"
    # A claimant whose body does not hold a CONNECT is refused and closed once its bytes
    # are in (its protocol name is none: "unacceptable protocol version").
    liar = waiting.pop()
    liar.send(b"\x00" * 500000)
    assert liar.expect(2, timeout=20)[1] == b"\x00\x01"
    assert liar.closed(timeout=20)
    # The others leave; the engine goes on serving.
    for c in waiting:
        c.close()
    fresh = RawClient(h.port)
    assert fresh.connect("fresh")[1] == 0
    fresh.close()
    big.close()
    assert h.proc.poll() is None


def test_a_nul_in_the_client_id_leaves_the_log_line_whole(host_factory):
    h = host_factory(auth=0)
    c = RawClient(h.port)
    # A client id holding U+0000 is not valid UTF-8 for MQTT: refused, and logged whole.
    assert c.connect("ab\x00cd")[1] == 2
    line = h.wait_for(lambda e: e["event"] == "log" and "client id is not UTF-8" in e["msg"])
    assert "client:ab\\x00cd ip:127.0.0.1" in line["msg"], line
    c.close()

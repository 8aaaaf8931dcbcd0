"""Helpers for the engine system tests: the engine host process (libmqttbroker
loaded in-process by engine_host, every callback printed as a JSON line) and a
small raw MQTT client for byte-level exchanges."""
import json
import os
import re
import socket
import struct
import subprocess
import tempfile
import threading
import time

BUILD = os.environ.get("LUMORA_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
HOST_BIN = os.environ.get("LUMORA_ENGINE_HOST") or os.path.join(BUILD, "engine", "engine_host")
LIB = os.path.join(BUILD, "engine", "libmqttbroker.so")


# The first line of a report of AddressSanitizer, LeakSanitizer, ThreadSanitizer or
# UndefinedBehaviorSanitizer.
SANITIZER_REPORT = re.compile(r"(ERROR|WARNING): (Address|Leak|Thread)Sanitizer|: runtime error: ")


def _matches(event, name, match):
    return (name is None or event["event"] == name) and all(event.get(k) == v for k, v in match.items())


class EngineHost:
    """Runs engine_host; collects its JSON lines.

    The host runs the commands on its own main thread, so every command sent here reaches
    the engine from a thread other than its I/O threads. Callbacks are printed from the I/O
    threads and may trail a client's answer: wait for them rather than reading them at once.
    """

    def __init__(self, **options):
        opts = {"port": 0, "ws": -1, "log_level": 10}
        opts.update(options)
        args = [HOST_BIN, "lib=" + LIB] + ["%s=%s" % (k, v) for k, v in opts.items()]
        # stderr goes to a file (read by close()): nothing reads it while the host runs.
        self.stderr = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.stderr, text=True, bufsize=1)
        self.lines = []
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        started = self.wait_for(lambda e: e["event"] == "started", timeout=10)
        self.status = started["status"]
        self.port = started["tcp_port"]
        self.ws_port = started["ws_port"]

    def _read(self):
        for line in self.proc.stdout:
            try:
                event = json.loads(line)
            except ValueError:
                continue
            with self.cond:
                self.lines.append(event)
                self.cond.notify_all()

    def events(self, name=None, **match):
        """The events seen so far named `name` (any with None) whose fields equal `match`."""
        with self.cond:
            return [e for e in self.lines if _matches(e, name, match)]

    def _wait(self, select, enough, timeout, failure):
        """Waits until the events that `select` picks are `enough`; returns them, or raises
        AssertionError with failure(found) after `timeout` seconds."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                found = [e for e in self.lines if select(e)]
                if enough(found):
                    return found
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(failure(found))
                self.cond.wait(left)

    def wait_for(self, pred, timeout=5.0):
        """The first event for which pred holds."""
        return self._wait(pred, bool, timeout, lambda found: "event not seen; last: %s" % self.lines[-5:])[0]

    def wait_event(self, name, timeout=5.0, **match):
        return self.wait_for(lambda e: _matches(e, name, match), timeout)

    def wait_count(self, name, count, timeout=5.0, **match):
        """All matching events once there are at least `count` of them."""
        return self._wait(lambda e: _matches(e, name, match), lambda found: len(found) >= count, timeout,
                          lambda found: "%d x %s %s not seen: %s" % (count, name, match, found))

    def command(self, *fields):
        """Runs one command; returns its result line (with "command" and "value")."""
        before = len(self.events("result"))
        self.proc.stdin.write("\t".join(str(f) for f in fields) + "\n")
        self.proc.stdin.flush()
        result = self.wait_count("result", before + 1, timeout=10)[before]
        assert result["command"] == fields[0], result
        return result

    def close(self):
        """Stops the host. Raises AssertionError when it crashed or a sanitizer reported a
        fault (a sanitizer build of the host: see scripts/sanitized_run.sh), with its stderr."""
        if self.stderr.closed:
            return
        killed = False
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("stop\n")
                self.proc.stdin.flush()
                self.proc.wait(timeout=30)
            except Exception:
                self.proc.kill()
                self.proc.wait()
                killed = True
        self.stderr.seek(0)
        err = self.stderr.read().decode("utf-8", "replace")
        self.stderr.close()
        crashed = self.proc.returncode < 0 and not killed
        assert not crashed and not SANITIZER_REPORT.search(err), \
            "engine_host ended with status %d:\n%s" % (self.proc.returncode, err[-20000:])


# ---------------------------------------------------------------------------
# Raw MQTT client

def varint(n):
    out = b""
    while True:
        b = n & 0x7F
        n >>= 7
        out += bytes([b | (0x80 if n else 0)])
        if not n:
            return out


def mstr(s):
    if isinstance(s, str):
        s = s.encode()
    return struct.pack("!H", len(s)) + s


def packet(header, body):
    return bytes([header]) + varint(len(body)) + body


def connect_packet(clientid, version=4, clean=True, keepalive=60, will=None, props=b"", username=None,
                   password=None):
    flags = 0x02 if clean else 0
    payload = mstr(clientid)
    if will:
        topic, msg, qos, retain = will
        flags |= 0x04 | (qos << 3) | (0x20 if retain else 0)
        if version == 5:
            payload += varint(0)
        payload += mstr(topic) + mstr(msg)
    if username is not None:
        flags |= 0x80
        payload += mstr(username)
    if password is not None:
        flags |= 0x40
        payload += mstr(password)
    body = mstr("MQTT") + bytes([version, flags]) + struct.pack("!H", keepalive)
    if version == 5:
        body += varint(len(props)) + props
    return packet(0x10, body + payload)


def publish_packet(topic, payload, qos=0, pid=0, retain=False, dup=False, version=4, props=b""):
    header = 0x30 | (qos << 1) | (1 if retain else 0) | (0x08 if dup else 0)
    body = mstr(topic) + (struct.pack("!H", pid) if qos else b"")
    if version == 5:
        body += varint(len(props)) + props
    if isinstance(payload, str):
        payload = payload.encode()
    return packet(header, body + payload)


def subscribe_packet(pid, filters, version=4, props=b""):
    body = struct.pack("!H", pid)
    if version == 5:
        body += varint(len(props)) + props
    for f, opts in filters:
        body += mstr(f) + bytes([opts])
    return packet(0x82, body)


def ack_packet(kind, pid):
    header = {4: 0x40, 5: 0x50, 6: 0x62, 7: 0x70}[kind]
    return packet(header, struct.pack("!H", pid))


class RawClient:
    def __init__(self, port, timeout=5.0, sock=None, source="127.0.0.1", host="127.0.0.1"):
        """Connects to port of the loopback address `host` from the address `source`, or uses
        `sock` (already connected, e.g. with a small receive buffer) as it is."""
        self.sock = sock or socket.create_connection((host, port), timeout=timeout,
                                                     source_address=(source, 0))
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def connect(self, clientid, **options):
        """Sends CONNECT (options as connect_packet takes them); returns the CONNACK's body."""
        self.send(connect_packet(clientid, **options))
        return self.expect(2)[1]

    def subscribe(self, pid, filters, **options):
        """Sends SUBSCRIBE (options as subscribe_packet takes them); returns the SUBACK's body."""
        self.send(subscribe_packet(pid, filters, **options))
        return self.expect(9)[1]

    def read_packet(self, timeout=5.0):
        """Returns (header byte, body) or None when the peer closed."""
        self.sock.settimeout(timeout)
        while True:
            if len(self.buf) >= 2:
                n, mult, i = 0, 1, 1
                while i < len(self.buf):
                    b = self.buf[i]
                    n += (b & 0x7F) * mult
                    mult *= 128
                    i += 1
                    if not b & 0x80:
                        if len(self.buf) >= i + n:
                            header, body = self.buf[0], self.buf[i:i + n]
                            self.buf = self.buf[i + n:]
                            return header, body
                        break
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.buf += chunk

    def expect(self, header_type, timeout=5.0):
        p = self.read_packet(timeout)
        assert p is not None, "connection closed"
        assert p[0] >> 4 == header_type, "got packet type %d" % (p[0] >> 4)
        return p

    def closed(self, timeout=5.0):
        try:
            return self.read_packet(timeout) is None
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def read_varint(data, pos):
    """The variable byte integer at `pos` and the position after it."""
    n, mult = 0, 1
    while True:
        b = data[pos]
        pos += 1
        n += (b & 0x7F) * mult
        mult *= 128
        if not b & 0x80:
            return n, pos


def parse_publish(header, body, version=4):
    qos = (header >> 1) & 3
    tl = struct.unpack("!H", body[:2])[0]
    topic = body[2:2 + tl].decode()
    pos = 2 + tl
    pid = 0
    if qos:
        pid = struct.unpack("!H", body[pos:pos + 2])[0]
        pos += 2
    if version == 5:
        n, pos = read_varint(body, pos)
        pos += n
    return {"topic": topic, "qos": qos, "pid": pid, "dup": bool(header & 8),
            "retain": bool(header & 1), "payload": body[pos:]}


# MQTT 5 property ids and the size of their values: bytes, "v" a variable byte integer, "s" a
# string or binary data with its length, "p" a pair of them (a user property).
PROP_SIZES = {0x01: 1, 0x02: 4, 0x03: "s", 0x08: "s", 0x09: "s", 0x0B: "v", 0x11: 4, 0x12: "s",
              0x13: 2, 0x15: "s", 0x16: "s", 0x17: 1, 0x19: 1, 0x1A: "s", 0x1C: "s", 0x1F: "s",
              0x21: 2, 0x22: 2, 0x23: 2, 0x24: 1, 0x25: 1, 0x26: "p", 0x27: 4, 0x28: 1, 0x29: 1,
              0x2A: 1}


def property_items(data):
    """The (id, value) of each property of a properties block (without its length), in order:
    integers as numbers, strings and binary data as bytes, a pair as its second string."""
    pos = 0
    while pos < len(data):
        pid = data[pos]
        pos += 1
        size = PROP_SIZES.get(pid)
        if size is None:
            raise AssertionError("unexpected property %#x" % pid)
        if size == "v":
            value, pos = read_varint(data, pos)
        elif size in ("s", "p"):
            for _ in range(2 if size == "p" else 1):
                n = struct.unpack("!H", data[pos:pos + 2])[0]
                value = data[pos + 2:pos + 2 + n]
                pos += 2 + n
        else:
            value = int.from_bytes(data[pos:pos + size], "big")
            pos += size
        yield pid, value


def parse_props(data):
    """A properties block (without its length) -> {id: value}; of an id given twice, the last."""
    return dict(property_items(data))


def publish_fields(body, qos):
    """An MQTT 5 PUBLISH body -> (topic bytes, its properties block without the length)."""
    tl = struct.unpack("!H", body[:2])[0]
    n, start = read_varint(body, 2 + tl + (2 if qos else 0))
    return body[2:2 + tl], body[start:start + n]


def publish_properties(header, body):
    """The properties of an MQTT 5 PUBLISH, by property id (user properties skipped)."""
    props = {}
    for pid, value in property_items(publish_fields(body, (header >> 1) & 3)[1]):
        if pid == 0x0B:
            props.setdefault(pid, []).append(value)
        elif pid in (0x01, 0x02, 0x03, 0x08, 0x09, 0x23):
            props[pid] = value
        elif pid != 0x26:
            raise AssertionError("unexpected property %#x" % pid)
    return props


def make_test_pki(d):
    """A test CA (ca.crt) and a server certificate for localhost and 127.0.0.1
    (server.crt, server.key) in the folder d; returns d."""
    def ossl(*args):
        r = subprocess.run(["openssl", *args], cwd=d, capture_output=True, text=True)
        assert r.returncode == 0, r.stderr

    ossl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.crt",
         "-days", "2", "-subj", "/CN=Lumora Test CA")
    (d / "ext.cnf").write_text("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    ossl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
         "-subj", "/CN=localhost")
    ossl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
         "-out", "server.crt", "-days", "2", "-extfile", "ext.cnf")
    return d


def run(cmd, timeout=20, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, **kw)

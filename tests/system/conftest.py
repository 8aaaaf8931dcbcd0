"""Shared fixtures of the system tests.

Every system test drives the installed product from outside: it lays out the installation tree
with ``cmake --install`` into a temporary folder, edits its settings files, and starts
``bin/Broker`` with ``<tree>/bin`` as its working directory.

Environment: ``LUMORA_BUILD_DIR`` (set by ctest) names the build directory;
``LUMORA_SOURCE_DIR`` the source tree.

Fixtures and helpers:

``build_dir``
    The build directory (session scope).
``installed_tree``
    ``cmake --install <build> --prefix <tmp>``, once per test module; returns the tree's Path.
    Do not edit it; take ``tree`` for a private copy.
``tree``
    A private copy of ``installed_tree`` for one test, with free loopback ports already written
    into its settings (``NON_TLS``/``TLS`` ports, ``UI_HTTP_PORT``, ``UI_WEBSOCKET_PORT``); the
    chosen ports are in ``tree_ports(tree)``.
``set_conf(tree, "mqtt.conf", "SECTION", "KEY", "value")`` / ``remove_conf(tree, file, section, key=None)``
    Edit one key (or drop a key / a whole section) of a settings file in ``<tree>/conf``; comments
    and the order of the other lines stay.
``free_port()``
    A TCP port for a server the test starts: free now, outside the kernel's ephemeral range, and
    handed to no other test process while this one runs.
``start_broker``
    Factory fixture: ``start_broker(tree, env=None, wrap=())`` starts ``bin/Broker`` (behind the
    command ``wrap`` when given, one that execs it, e.g. ``ip netns exec NAME``) and returns a
    ``BrokerProcess``; every process started is stopped (SIGINT, then kill by pid) at teardown.
``BrokerProcess``
    ``.stdout()`` / ``.stderr()`` (text so far), ``.log()`` (the tree's log file),
    ``.wait_for_stdout(text, timeout)``, ``.wait_for_log(text, timeout)``, ``.wait_exit(timeout)``
    (returns the exit status), ``.interrupt()`` (SIGINT), ``.stop()`` (SIGINT, then kill).
"""

import fcntl
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

PORT_KEYS = [
    ("mqtt.conf", "NON_TLS", "TCP_PORT"),
    ("mqtt.conf", "NON_TLS", "WS_PORT"),
    ("mqtt.conf", "TLS", "TLS_PORT"),
    ("mqtt.conf", "TLS", "WSS_PORT"),
    ("application.conf", "UI", "UI_HTTP_PORT"),
    ("application.conf", "UI", "UI_WEBSOCKET_PORT"),
]


# Ports handed to the servers a test starts come from below the kernel's ephemeral range, so no
# outgoing connection and no bind to port 0 (ours or another process's) can take one between the
# choice and the server's own bind. Each chosen port is also locked (a file lock held until this
# test process ends), so two test processes running side by side never hand out the same one.
_PORT_LOCK_DIR = Path(os.environ.get("LUMORA_PORT_LOCK_DIR", "/tmp/lumora-test-ports"))
_PORT_RANGE = (12000, 22999)  # under the test services' default ports (23306, 25432)
_held_ports = {}  # port -> the open lock file descriptor


def _ephemeral_low():
    try:
        return int(Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def _bindable(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("0.0.0.0", port))
        except OSError:
            return False
    return True


def free_port():
    low, high = _PORT_RANGE
    high = min(high, _ephemeral_low() - 1)
    if high - low < 100:
        # An unusual kernel setting: fall back to a port the kernel picks.
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.bind(("127.0.0.1", 0))
            return s.getsockname()[1]
    _PORT_LOCK_DIR.mkdir(parents=True, exist_ok=True)
    span = high - low + 1
    start = random.randrange(span)
    for i in range(span):
        port = low + (start + i) % span
        if port in _held_ports:
            continue
        fd = os.open(_PORT_LOCK_DIR / str(port), os.O_CREAT | os.O_RDWR, 0o666)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            continue
        if _bindable(port):
            _held_ports[port] = fd
            return port
        os.close(fd)
    raise RuntimeError(f"no free test port in {low}-{high}")


# ---- settings files ------------------------------------------------------------------------

_SECTION = re.compile(r"^\s*\[(.*)\]\s*$")
_KEY = re.compile(r"^\s*([^#;=:\s][^=:]*?)\s*[=:]")


def _conf_path(tree, name):
    return Path(tree) / "conf" / name


def set_conf(tree, name, section, key, value):
    """Sets KEY in [SECTION] of conf/<name>; adds the key (and the section) when missing."""
    path = _conf_path(tree, name)
    lines = path.read_text().splitlines() if path.exists() else []
    current, header_at, done = None, None, False
    for i, line in enumerate(lines):
        m = _SECTION.match(line)
        if m:
            current = m.group(1)
            if current == section and header_at is None:
                header_at = i
            continue
        k = _KEY.match(line)
        if current == section and k and k.group(1).lower() == key.lower():
            lines[i] = f"{key} = {value}"
            done = True
            break
    if not done:
        if header_at is None:
            lines += ["", f"[{section}]", f"{key} = {value}"]
        else:
            lines.insert(header_at + 1, f"{key} = {value}")
    path.write_text("\n".join(lines) + "\n")


def remove_conf(tree, name, section, key=None):
    """Removes KEY from [SECTION] of conf/<name>, or the whole section when key is None."""
    path = _conf_path(tree, name)
    out, current = [], None
    for line in path.read_text().splitlines():
        m = _SECTION.match(line)
        if m:
            current = m.group(1)
            if key is None and current == section:
                continue
        elif current == section:
            k = _KEY.match(line)
            if key is None or (k and k.group(1).lower() == key.lower()):
                continue
        out.append(line)
    path.write_text("\n".join(out) + "\n")


def get_conf(tree, name, section, key):
    current = None
    for line in _conf_path(tree, name).read_text().splitlines():
        m = _SECTION.match(line)
        if m:
            current = m.group(1)
            continue
        k = _KEY.match(line)
        if current == section and k and k.group(1).lower() == key.lower():
            return re.split(r"[=:]", line, maxsplit=1)[1].strip()
    return None


def tree_ports(tree):
    """The ports written into the tree's settings, by key name."""
    return {key: int(get_conf(tree, name, section, key)) for name, section, key in PORT_KEYS}


def log_path(tree):
    """The log file of the tree (LOG_FILE_PATH, relative to bin/)."""
    value = get_conf(tree, "application.conf", "LOGGING", "LOG_FILE_PATH")
    return (Path(tree) / "bin" / value).resolve()


# ---- fixtures ------------------------------------------------------------------------------

@pytest.fixture(scope="session")
def build_dir():
    value = os.environ.get("LUMORA_BUILD_DIR")
    if not value:
        pytest.fail("LUMORA_BUILD_DIR is not set (run the system tests through ctest)")
    return Path(value)


@pytest.fixture(scope="module")
def installed_tree(build_dir, tmp_path_factory):
    root = tmp_path_factory.mktemp("tree")
    subprocess.run(["cmake", "--install", str(build_dir), "--prefix", str(root)],
                   check=True, stdout=subprocess.DEVNULL)
    return root


@pytest.fixture
def tree(installed_tree, tmp_path):
    copy = tmp_path / "tree"
    shutil.copytree(installed_tree, copy, symlinks=True)
    for name, section, key in PORT_KEYS:
        set_conf(copy, name, section, key, str(free_port()))
    return copy


class BrokerProcess:
    def __init__(self, tree, env=None, wrap=()):
        self.tree = Path(tree)
        self.bin = self.tree / "bin"
        self._out_path = self.tree / f"stdout.{time.monotonic_ns()}.txt"
        self._err_path = self._out_path.with_suffix(".err")
        self._out = open(self._out_path, "wb")
        self._err = open(self._err_path, "wb")
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.proc = subprocess.Popen([*wrap, "./Broker"], cwd=self.bin, stdout=self._out,
                                     stderr=self._err, stdin=subprocess.DEVNULL, env=full_env)
        self.pid = self.proc.pid

    def stdout(self):
        return self._out_path.read_bytes().decode("utf-8", "replace")

    def stderr(self):
        return self._err_path.read_bytes().decode("utf-8", "replace")

    def log(self):
        path = log_path(self.tree)
        return path.read_text(errors="replace") if path.exists() else ""

    def _wait(self, read, text, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in read():
                return True
            if self.proc.poll() is not None:
                return text in read()
            time.sleep(0.05)
        return False

    def wait_for_stdout(self, text, timeout=20):
        return self._wait(self.stdout, text, timeout)

    def wait_for_log(self, text, timeout=20):
        return self._wait(self.log, text, timeout)

    def wait_exit(self, timeout=20):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def interrupt(self):
        if self.proc.poll() is None:
            os.kill(self.pid, signal.SIGINT)

    def stop(self, timeout=10):
        if self.proc.poll() is None:
            self.interrupt()
            if self.wait_exit(timeout) is None:
                os.kill(self.pid, signal.SIGKILL)
                self.proc.wait(timeout=10)
        self._out.close()
        self._err.close()
        return self.proc.returncode


@pytest.fixture
def start_broker():
    started = []

    def start(tree, env=None, wrap=()):
        broker = BrokerProcess(tree, env, wrap)
        started.append(broker)
        return broker

    yield start
    for broker in started:
        broker.stop()

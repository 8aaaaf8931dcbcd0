#!/usr/bin/env python3
"""Memory of connections before their login: N sockets each send a 4-byte CONNECT header that
announces 500,000 bytes and nothing more. Prints the broker's resident memory (VmRSS) before,
with the N sockets open, and a few seconds after they closed, for the engine (engine_host with
libmqttbroker) and, when it is installed, mosquitto.

    python3 bench/engine/pre_login_memory.py [--build build] [--sockets 8000]

Loopback only; the engine and mosquitto listen on ports the kernel picks / 127.0.0.1:18839."""
import argparse
import os
import resource
import socket
import subprocess
import sys
import tempfile
import time

CLAIM = b"\x10" + bytes([0xA0, 0xC2, 0x1E])  # CONNECT, remaining length 500,000


def rss_kb(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def wait_port(port, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.1)
    raise SystemExit(f"nothing listens on {port}")


def measure(name, pid, port, n):
    time.sleep(1)
    before = rss_kb(pid)
    socks = []
    for i in range(n):
        # Spread over source addresses: one address has only so many ports.
        s = socket.create_connection(("127.0.0.1", port), source_address=(f"127.0.1.{1 + i % 200}", 0))
        s.sendall(CLAIM)
        socks.append(s)
    time.sleep(3)
    held = rss_kb(pid)
    for s in socks:
        s.close()
    time.sleep(6)  # the engine gives memory back once the closes have calmed down
    after = rss_kb(pid)
    print(f"{name:10s} before {before / 1024:7.1f} MB  with {n} sockets {held / 1024:7.1f} MB "
          f"({(held - before) / n:5.1f} KB each)  after close {after / 1024:7.1f} MB")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--sockets", type=int, default=8000)
    a = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, a.sockets * 2 + 1000), hard))

    host = os.path.join(a.build, "engine", "engine_host")
    lib = os.path.join(a.build, "engine", "libmqttbroker.so")
    p = subprocess.Popen([host, "lib=" + lib, "port=0", "quiet=1", "log_level=40"],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        import json
        started = json.loads(p.stdout.readline())
        measure("engine", p.pid, started["tcp_port"], a.sockets)
    finally:
        p.stdin.write("stop\n")
        p.stdin.close()
        p.wait(timeout=20)

    if subprocess.run(["which", "mosquitto"], capture_output=True).returncode == 0:
        with tempfile.NamedTemporaryFile("w", suffix=".conf") as conf:
            conf.write("listener 18839 127.0.0.1\nallow_anonymous true\nmax_connections -1\n")
            conf.flush()
            m = subprocess.Popen(["mosquitto", "-c", conf.name], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
            try:
                wait_port(18839)
                measure("mosquitto", m.pid, 18839, a.sockets)
            finally:
                m.terminate()
                m.wait(timeout=20)
    return 0


if __name__ == "__main__":
    sys.exit(main())

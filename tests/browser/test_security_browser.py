"""The Security and Rules tabs in a real browser (Debian's chromium driven by playwright-core):
the scenarios of security_flow.js against a started Broker, with real MQTT clients showing what
the broker lets in and through. Screenshots at 1280x800 and 390 px wide are kept in
<build>/browser-artifacts."""

import os
import subprocess
from pathlib import Path

import pytest

from conftest import tree_ports
from console_util import start_console

HERE = Path(__file__).resolve().parent
CHROMIUM = "/usr/bin/chromium"
ARTIFACTS = Path(os.environ.get("LUMORA_BUILD_DIR", HERE)) / "browser-artifacts"


def run_flow(scenario, tree, console):
    if not Path(CHROMIUM).exists() or not (HERE / "node_modules" / "playwright-core").exists():
        pytest.fail("chromium or playwright-core is missing: run scripts/setup.sh")
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    env = dict(os.environ, ARTIFACTS=str(ARTIFACTS), CONSOLE_URL=f"http://localhost:{console.port}",
               MQTT_PORT=str(tree_ports(tree)["TCP_PORT"]))
    r = subprocess.run(["node", str(HERE / "security_flow.js"), scenario], cwd=HERE, capture_output=True,
                       text=True, timeout=240, env=env)
    assert r.returncode == 0, r.stdout + r.stderr


def test_security_tab_credentials_and_access_rules_on_the_wire(tree, start_broker):
    broker, console = start_console(tree, start_broker, settings=[
        ("mqtt.conf", "DEVICE_AUTHENTICATION", "AUTHENTICATION", "default"),
        ("mqtt.conf", "ACL", "TOPIC_ACL", "true")])
    run_flow("security", tree, console)
    assert "bpw" not in broker.log()


def test_rules_tab_rules_fire_and_cross_site_posts_are_refused(tree, start_broker):
    broker, console = start_console(tree, start_broker)
    run_flow("rules", tree, console)
    assert broker.proc.poll() is None
    assert "Refused POST /zizoz/api/v1/ruleengine/" in broker.log()

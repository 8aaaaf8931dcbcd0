"""What the console shows and sends matches what the devices did, in a real browser (Debian's
chromium driven by playwright-core), with device authentication and topic access rules on: the
scenario of truth_flow.js against a started Broker with real MQTT clients. Screenshots at
1280x800 and 390 px wide, light and dark, are kept in <build>/browser-artifacts."""

import os
import subprocess
from pathlib import Path

import pytest

from conftest import tree_ports
from console_util import start_console

HERE = Path(__file__).resolve().parent
ARTIFACTS = Path(os.environ.get("LUMORA_BUILD_DIR", HERE)) / "browser-artifacts"


def test_console_figures_sends_and_errors_match_the_devices(tree, start_broker):
    if not Path("/usr/bin/chromium").exists() or not (HERE / "node_modules" / "playwright-core").exists():
        pytest.fail("chromium or playwright-core is missing: run scripts/setup.sh")
    broker, console = start_console(tree, start_broker, settings=[
        ("mqtt.conf", "DEVICE_AUTHENTICATION", "AUTHENTICATION", "default"),
        ("mqtt.conf", "ACL", "TOPIC_ACL", "true")])
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    r = subprocess.run(["node", str(HERE / "truth_flow.js")], cwd=HERE, capture_output=True, text=True, timeout=400,
                       env=dict(os.environ, ARTIFACTS=str(ARTIFACTS), CONSOLE_URL=f"http://localhost:{console.port}",
                                MQTT_PORT=str(tree_ports(tree)["TCP_PORT"])))
    assert r.returncode == 0, r.stdout + r.stderr + broker.log()[-3000:]

"""The console's data tabs in a real browser (chromium driven by playwright-core): devices, topics,
the error log, dashboards of widgets with the zoom page and the CSV export, the dashboard and
the settings with the TLS switch, against the installed Broker with real MQTT clients.
Screenshots of every tab at 1280x800 and 390 px wide are kept in <build>/browser-artifacts."""

import os
import subprocess
from pathlib import Path

import pytest

from conftest import tree_ports
from console_util import start_console

HERE = Path(__file__).resolve().parent
ARTIFACTS = Path(os.environ.get("LUMORA_BUILD_DIR", HERE)) / "browser-artifacts"


def test_data_tabs_with_real_clients_and_the_tls_switch(tree, start_broker):
    if not Path("/usr/bin/chromium").exists() or not (HERE / "node_modules" / "playwright-core").exists():
        pytest.fail("chromium or playwright-core is missing: run scripts/setup.sh")
    for name in ["server/server.crt", "server/server.key", "root/root.crt"]:
        (tree / "Certificate" / name).write_text("test file\n")
    conf = tree / "conf" / "mqtt.conf"
    broker, c = start_console(tree, start_broker)
    before = conf.read_text()
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    r = subprocess.run(["node", str(HERE / "data_flow.js")], cwd=HERE, capture_output=True, text=True, timeout=400,
                       env=dict(os.environ, ARTIFACTS=str(ARTIFACTS), CONSOLE_URL=f"http://localhost:{c.port}",
                                MQTT_PORT=str(tree_ports(tree)["TCP_PORT"])))
    assert r.returncode == 0, r.stdout + r.stderr + broker.log()[-3000:]
    # The switch answered, then the broker ended with status 0, mqtt.conf switched on.
    assert broker.wait_exit(20) == 0
    after = conf.read_text()
    assert after == before.replace("TLS_ENCRYPTION = false", "TLS_ENCRYPTION = TRUE"), after

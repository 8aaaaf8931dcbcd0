"""The console in a real browser (Debian's chromium driven by playwright-core): the scenarios of
console_flow.js against a started Broker, with real MQTT clients. Screenshots of every page at
1280x800 and 390 px wide are kept in <build>/browser-artifacts."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import tree_ports
from console_util import start_console
from keycloak_double import KeycloakDouble

HERE = Path(__file__).resolve().parent
CHROMIUM = "/usr/bin/chromium"
ARTIFACTS = Path(os.environ.get("LUMORA_BUILD_DIR", HERE)) / "browser-artifacts"


def run_flow(scenario, env):
    if not Path(CHROMIUM).exists() or not (HERE / "node_modules" / "playwright-core").exists():
        pytest.fail("chromium or playwright-core is missing: run scripts/setup.sh")
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    r = subprocess.run(["node", str(HERE / "console_flow.js"), scenario], cwd=HERE, capture_output=True,
                       text=True, timeout=240, env=dict(os.environ, ARTIFACTS=str(ARTIFACTS), **env))
    assert r.returncode == 0, r.stdout + r.stderr


def test_default_login_live_feed_tokens_expiry(tree, start_broker):
    broker, c = start_console(tree, start_broker)
    run_flow("default", {"CONSOLE_URL": f"http://localhost:{c.port}", "MQTT_PORT": str(tree_ports(tree)["TCP_PORT"])})
    assert "admin" not in [line for line in broker.log().splitlines() if "password" in line.lower()]


def test_disabled_login(tree, start_broker):
    broker, c = start_console(tree, start_broker, mode="disabled")
    run_flow("disabled", {"CONSOLE_URL": f"http://localhost:{c.port}"})


def test_keycloak_form_login_across_sites(tree, start_broker, tmp_path):
    from test_console_keycloak import kc_settings
    double = KeycloakDouble(mode="form", folder=tmp_path / "ca")
    try:
        ui = tree_ports(tree)["UI_HTTP_PORT"]
        broker, c = start_console(tree, start_broker, mode="keycloak", settings=kc_settings(double, ui))
        run_flow("keycloak", {"CONSOLE_URL": f"http://localhost:{c.port}", "KEYCLOAK_URL": double.url})
        assert double.logged_out
    finally:
        double.stop()

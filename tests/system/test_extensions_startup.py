"""The installed Broker and its extension files at start-up: the shipped defaults, the isolated
interpreter with the extension folder first on the path, and the stop when a required file is
missing or fails."""

import json

import pytest

SHIPPED = ["custom_store.py", "extension_globals.py", "custom_ui_server.py",
           "custom_scheduler.py", "custom_authentication.py"]


def test_default_extension_files_are_installed(installed_tree):
    present = sorted(p.name for p in (installed_tree / "extensions").glob("*.py"))
    assert present == sorted(SHIPPED)


PROBE = """
import json, os, sys
import extension_globals
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), 'probe.json'), 'w') as f:
    json.dump({'path0': sys.path[0], 'executable': sys.executable,
               'isolated': sys.flags.isolated, 'cwd': os.getcwd(),
               'globals': os.path.abspath(extension_globals.__file__)}, f)
def on_message_received_hook(record): pass
def on_message_sent_hook(record): pass
"""


def test_extensions_load_in_an_isolated_interpreter(tree, start_broker, tmp_path):
    (tree / "extensions" / "custom_store.py").write_text(PROBE)
    # Neither the working directory nor PYTHONPATH / PYTHONHOME may reach the interpreter.
    (tree / "bin" / "extension_globals.py").write_text("raise RuntimeError('from the cwd')\n")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "extension_globals.py").write_text("raise RuntimeError('from PYTHONPATH')\n")
    broker = start_broker(tree, env={"PYTHONPATH": str(elsewhere), "PYTHONHOME": "/nonexistent"})

    probe = tree / "extensions" / "probe.json"
    assert broker.wait_for_stdout("Quarnvale Lumora"), broker.stdout()
    for _ in range(200):
        if probe.exists() or broker.proc.poll() is not None:
            break
        broker.wait_exit(0.05)
    assert probe.exists(), broker.stdout() + broker.stderr() + broker.log()
    seen = json.loads(probe.read_text())
    extensions = str((tree / "extensions").resolve())
    assert seen["path0"] == extensions
    assert seen["executable"] == "/usr/bin/python3"
    assert seen["isolated"] == 1
    assert seen["cwd"] == str((tree / "bin").resolve())
    assert seen["globals"] == extensions + "/extension_globals.py"
    assert broker.proc.poll() is None, broker.stdout()
    assert "cannot be loaded" not in broker.log()


@pytest.mark.parametrize("name, content, expect", [
    ("custom_store.py", None, "custom_store.py is missing"),
    ("extension_globals.py", None, "extension_globals.py is missing"),
    ("custom_store.py", "raise RuntimeError('store broken')\n",
     "custom_store.py cannot be loaded: RuntimeError: store broken"),
    ("extension_globals.py", "def broken(:\n", "extension_globals.py cannot be loaded: SyntaxError"),
])
def test_a_missing_or_failing_required_file_stops_the_start(tree, start_broker, name, content,
                                                            expect):
    path = tree / "extensions" / name
    if content is None:
        path.unlink()
    else:
        path.write_text(content)
    broker = start_broker(tree)
    status = broker.wait_exit(30)
    assert status == 1, broker.stdout() + broker.stderr()
    assert expect in broker.stdout()
    assert "ERROR" in broker.log() and expect in broker.log()
    # The start stopped at the extension files: no pid file was written.
    assert not (tree / "bin" / "Broker.pid").exists()

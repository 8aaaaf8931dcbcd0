"""The browser tests use the system tests' fixtures (installed tree, started Broker) and helpers;
this file makes them available here under the same names."""

import importlib.util
import sys
from pathlib import Path

_system = Path(__file__).resolve().parents[1] / "system"
sys.path.insert(0, str(_system))
_spec = importlib.util.spec_from_file_location("system_conftest", _system / "conftest.py")
_mod = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_mod)
globals().update({k: v for k, v in vars(_mod).items() if not k.startswith("__")})

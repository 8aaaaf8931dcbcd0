"""The layering check (scripts/check_layering.py) on small trees of its own: each kind of
include and namespace it must refuse is reported with its file, line and reason, and a tree
that follows the folder graph passes."""
import os
import subprocess
import sys

import pytest

SCRIPT = os.path.join(os.environ.get("LUMORA_SOURCE_DIR",
                                     os.path.join(os.path.dirname(__file__), "..", "..")),
                      "scripts", "check_layering.py")

# A tree that follows the graph: a header named by its folder, within a folder and downwards,
# a test's own helper by name; each folder's code in its namespace (or one inside it, or an
# anonymous one), another folder's classes declared ahead, the engine's namespaces its own.
GOOD = {
    "core/base/clock.h": "namespace base {\nclass Clock {};\n}  // namespace base\n",
    "core/base/settings.h": "namespace base::globalvar {\nstruct Settings {\n    int n{10'000};\n};\n}\n",
    "core/datastore/db.h": '#include "base/clock.h"\nnamespace datastore {\nnamespace db {\n'
                           "class Connection {};\n}\n}\n",
    "console/services.h": "namespace base::globalvar {\nstruct Settings;\n}\n"
                          "namespace datastore::db {\nclass Connection;\n}\n"
                          "// namespace bridge {\n"
                          'namespace console {\nnamespace {\nconst char* t = "namespace x {";\n}\n}\n',
    "engine/codec/packet.h": "namespace lumora::engine::mqtt {\nenum class PacketType {};\n}\n",
    "core/datastore/db.cpp": '#include "datastore/db.h"\n#include <vector>\n',
    "persistence/writer.h": '#include "datastore/db.h"\n',
    "console/console.cpp": '#include "persistence/writer.h"\n#include "base/clock.h"\n',
    "engine/codec/codec.h": "",
    "engine/engine.cpp": '#include "engine/codec/codec.h"\n#include "generated/product_version.h"\n',
    "tests/unit/x/helper.h": "",
    "tests/unit/x/x_test.cpp": '#include "helper.h"\n#include "console/console.cpp"\n',
}

# (file, its text, the reason reported)
CASES = [
    ("core/base/up.cpp", '#include "datastore/db.h"\n', "runs up: datastore/ lies above base/"),
    ("core/cluster/side.cpp", '#include "persistence/writer.h"\n',
     "runs sideways: cluster/ may not include persistence/"),
    ("persistence/bare.cpp", '#include "writer.h"\n',
     'names no folder: include it as "persistence/writer.h"'),
    ("console/bare.cpp", '#include "db.h"\n', 'names no folder: include it as "datastore/db.h"'),
    ("core/datastore/climb.cpp", '#include "../base/clock.h"\n', "climbs out of its folder"),
    ("core/newfolder/new.cpp", '#include "base/clock.h"\n',
     "folder newfolder/ is not in the layering graph"),
    ("tests/unit/x/bare_test.cpp", '#include "clock.h"\n',
     'names no folder: include it as "base/clock.h"'),
    ("console/test_use.cpp", '#include "tests/unit/x/helper.h"\n', "the product includes a test file"),
    ("core/broker/object.h", "namespace broker {\n}\nnamespace bridge {\nclass MQTTbroker {};\n}\n",
     "namespace bridge in broker/: open `broker`"),
    ("core/base/clock.cpp", "namespace lumora {\nnamespace {\nint n;\n}\n}\n",
     "namespace lumora in base/: open `base`"),
    ("rules/ahead.h", "namespace broker {\nclass MQTTbroker;\nint count();\n}\n",
     "namespace broker in rules/: open `rules`"),
    ("app/startup.h", "namespace startup::app {\nvoid run();\n}\n",
     "namespace startup::app in app/"),
]


def run(tree, root):
    for path, text in tree.items():
        full = root / path
        full.parent.mkdir(parents=True, exist_ok=True)
        full.write_text(text)
    return subprocess.run([sys.executable, SCRIPT, str(root)], capture_output=True, text=True,
                          timeout=60)


def test_a_tree_that_follows_the_graph_passes(tmp_path):
    r = run(GOOD, tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "every include follows the folder layering" in r.stdout


@pytest.mark.parametrize("path,text,reason", CASES, ids=[c[0] for c in CASES])
def test_each_wrong_include_is_reported(tmp_path, path, text, reason):
    r = run({**GOOD, path: text}, tmp_path)
    assert r.returncode == 1, r.stdout + r.stderr
    faults = [l.strip() for l in r.stdout.splitlines()[1:]]
    assert len(faults) == 1, r.stdout
    assert faults[0].startswith(path), faults
    assert reason in faults[0], faults

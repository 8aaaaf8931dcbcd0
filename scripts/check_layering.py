#!/usr/bin/python3
"""Fails (status 1) when a C++ include of the repository breaks the folder layering, and lists
every such include with its reason. Run from anywhere; changes nothing.

Every project header is included by its folder: the path from an include root, which is the
repository root or core/ ("engine/codec/codec.h", "persistence/dbupdate.h", "base/clock.h").
A file's folder is its directory below its root (core/base/clock.h is in `base`,
engine/codec/codec.h in `engine/codec`). GRAPH below lists, for each folder, the folders it may
include directly; what those may include it may include too. An include of the product fails
when it
  - names no folder, or climbs out with "..": the reader cannot tell where the header is;
  - runs up: the included folder (or one below it) may include the including one;
  - runs sideways: neither folder may include the other;
  - lies in, or comes from, a folder the graph does not hold.
Tests and benchmarks (tests/, bench/) may include any product header, by its folder, and their
own folder's files by name.

Namespaces follow the folders too: a namespace a file of the management process opens at file
scope is its folder's (core/broker/ opens `broker`, console/ `console` or `console::data`), or
an anonymous one. Another folder's namespace may be opened only to declare its classes ahead
(`namespace base { class JobScheduler; }`). The engine keeps namespaces of its own.

Usage: check_layering.py [repository root]   (default: the repository holding this script)
"""

import os
import re
import subprocess
import sys

# Each folder and the folders it includes directly, from the bottom up. A folder may include
# anything these reach in turn.
GRAPH = {
    # The engine: libmqttbroker.so, which links nothing of the management process.
    "engine/include": [],  # the engine's interface (C entry points, callbacks, error codes)
    "engine/codec": [],
    "engine/auth": [],
    "engine/acl": [],
    "engine/limits": ["engine/include"],
    "engine/systopics": ["engine/include"],
    "generated": [],  # the build's generated headers (the product's version text)
    "engine": ["engine/codec", "engine/auth", "engine/acl", "engine/limits", "engine/systopics",
               "generated"],
    "engine/tools": ["engine/include"],
    # The management process: core/ from the foundation up, then the folders it serves.
    "base": ["generated"],
    "datastore": ["base"],
    "events": ["base", "mqtt"],
    "exthost": ["datastore", "events"],
    "live": ["exthost"],
    "mqtt": ["base", "engine/include"],
    "commands": ["mqtt"],
    "bridge": ["live", "events", "mqtt"],
    "cluster": ["base"],
    "broker": ["bridge", "cluster", "commands", "exthost", "datastore"],
    "persistence": ["datastore", "events", "commands"],
    "cluster_monitor": ["broker", "persistence"],
    "console_queries": ["datastore", "live", "mqtt"],
    # The console and the rules reach the broker object through commands/ only.
    "rules": ["bridge", "commands", "exthost", "console_queries"],
    "console": ["console_queries", "persistence", "rules"],
    "app": ["console", "cluster_monitor"],  # the composition root: main.cpp and the start-up
}

ROOTS = ["", "core/"]  # include roots, relative to the repository root
SOURCES = (".cpp", ".h", ".hpp", ".cc")
OUTSIDE = ("tests/", "bench/")  # may include any product header
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')

# Folders whose files open their folder's namespace: every folder of the management process.
NAMESPACED = [f for f in GRAPH if not f.startswith("engine") and f != "generated"]
# Comments, string and character literals (raw strings first), blanked before the namespace scan;
# numbers too, for their digit separators.
NOT_CODE = re.compile(r'R"([^()\\\s]{0,16})\(.*?\)\1"|//[^\n]*|/\*.*?\*/|"(?:[^"\\\n]|\\.)*"'
                      r"|\b[0-9][0-9A-Za-z_.']*|'(?:[^'\\\n]|\\.)*'|^\s*#[^\n]*", re.S | re.M)
OPENING = re.compile(r"\bnamespace\s+([A-Za-z_]\w*(?:\s*::\s*[A-Za-z_]\w*)*)?\s*\{|[{}]")
# What a block of another folder's namespace may hold: declarations of classes ahead.
AHEAD = re.compile(r"^(?:\s*(?:class|struct|union|enum(?:\s+class)?)\s+\w+(?:\s*:\s*[\w:]+)?\s*;)*\s*$")


def closure(graph):
    """Every folder with the set of folders it may include (itself left out)."""
    reach = {}

    def walk(folder, seen):
        if folder in reach:
            return reach[folder]
        if folder in seen:
            raise SystemExit(f"the graph runs in a circle through {folder}")
        below = set()
        for dep in graph[folder]:
            below.add(dep)
            below |= walk(dep, seen | {folder})
        reach[folder] = below
        return below

    for folder in graph:
        walk(folder, set())
    return reach


def folder_of(path):
    """The folder of a repository path (its directory below its include root)."""
    rel = path[len("core/"):] if path.startswith("core/") else path
    return os.path.dirname(rel)


def product_files(root):
    try:
        out = subprocess.run(["git", "-C", root, "ls-files", "--cached", "--others",
                              "--exclude-standard"], check=True, capture_output=True,
                             text=True).stdout.split("\n")
    except (OSError, subprocess.CalledProcessError):
        out = []
        for d, dirs, files in os.walk(root):
            dirs[:] = [x for x in dirs if x not in (".git", "node_modules", "build")]
            out += [os.path.relpath(os.path.join(d, f), root) for f in files]
    return sorted(f for f in out if f.endswith(SOURCES) and os.path.isfile(os.path.join(root, f)))


def blank(match):
    """A comment or literal as blanks, its line ends kept (so that lines still count)."""
    return re.sub(r"[^\n]", " ", match.group())


def namespace_faults(path, text, folder):
    """The file-scope namespaces of a file that are not its folder's."""
    code = NOT_CODE.sub(blank, text)
    faults = []
    depth = 0
    for m in OPENING.finditer(code):
        if m.group() == "}":
            depth = max(depth - 1, 0)
            continue
        if m.group() == "{":
            depth += 1
            continue
        depth += 1
        if depth != 1 or not m.group(1):
            continue
        name = re.sub(r"\s+", "", m.group(1))
        if name.split("::")[0] == folder:
            continue
        end = code.find("}", m.end())
        if end >= 0 and AHEAD.match(code[m.end():end]):
            continue  # classes of another folder declared ahead
        line = code.count("\n", 0, m.start()) + 1
        faults.append(f"{path}:{line}: namespace {name} in {folder}/: open `{folder}` "
                      f"(or one inside it) here")
    return faults


def check(root):
    reach = closure(GRAPH)
    files = product_files(root)
    known = set(files)
    faults = []
    for path in files:
        outside = path.startswith(OUTSIDE)
        here = None if outside else folder_of(path)
        if here is not None and here not in GRAPH:
            faults.append(f"{path}: folder {here}/ is not in the layering graph")
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        lines = text.split("\n")
        if here in NAMESPACED:
            faults += namespace_faults(path, text, here)
        for n, line in enumerate(lines, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            inc = m.group(1)
            where = f'{path}:{n}: "{inc}"'
            if ".." in inc.split("/"):
                faults.append(f"{where} climbs out of its folder: name the folder instead")
                continue
            if inc.startswith("generated/"):
                target = "generated"
            else:
                found = [r + inc for r in ROOTS if r + inc in known]
                if not found:
                    beside = os.path.join(os.path.dirname(path), inc)
                    if outside and beside in known:
                        continue  # a test's own helper
                    named = [k for k in files if k.endswith("/" + inc) and not k.startswith(OUTSIDE)]
                    if named:
                        full = named[0][len("core/"):] if named[0].startswith("core/") else named[0]
                        faults.append(f'{where} names no folder: include it as "{full}"')
                    continue  # not a file of the repository (a third-party header in quotes)
                if found[0].startswith(OUTSIDE):
                    if not outside:
                        faults.append(f"{where}: the product includes a test file")
                    continue
                target = folder_of(found[0])
                if "/" not in inc:
                    faults.append(f"{where} names no folder")
                    continue
            if outside or target == here:
                continue
            if target not in GRAPH:
                faults.append(f"{where}: folder {target}/ is not in the layering graph")
            elif target in reach[here]:
                continue
            elif here in reach[target]:
                faults.append(f"{where} runs up: {target}/ lies above {here}/")
            else:
                faults.append(f"{where} runs sideways: {here}/ may not include {target}/")
    return faults


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                           os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    faults = check(root)
    if faults:
        print("includes and namespaces against the folder layering (scripts/check_layering.py "
              "holds the graph):")
        for f in faults:
            print("  " + f)
        return 1
    print("every include follows the folder layering")
    print("every namespace follows its folder")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/bin/sh
# Configures and builds into ${BUILD_DIR:-build}, then installs the tree into ${PREFIX:-install}.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$root/build}
PREFIX=${PREFIX:-$root/install}
cmake -S "$root" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-Release}
# Some console and engine units need about 3.5 GB each to compile: cap the parallel jobs by
# memory as well as by cores unless JOBS is given.
if [ -z "${JOBS:-}" ]; then
  mem_kb=$(awk '/MemAvailable/ {print $2}' /proc/meminfo 2>/dev/null || echo 0)
  JOBS=$(nproc)
  by_mem=$((mem_kb / 3500000))
  [ "$by_mem" -ge 1 ] && [ "$by_mem" -lt "$JOBS" ] && JOBS=$by_mem
fi
cmake --build "$BUILD_DIR" -j "$JOBS"
cmake --install "$BUILD_DIR" --prefix "$PREFIX" >/dev/null

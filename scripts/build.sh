#!/bin/sh
# Configures and builds into ${BUILD_DIR:-build}, then installs the tree into ${PREFIX:-install}.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$root/build}
PREFIX=${PREFIX:-$root/install}
cmake -S "$root" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-Release}
. "$root/scripts/build_jobs.sh"
cmake --build "$BUILD_DIR" -j "$JOBS"
cmake --install "$BUILD_DIR" --prefix "$PREFIX" >/dev/null

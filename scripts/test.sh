#!/bin/bash
# Fresh machine to full test run: packages, build, test servers, every test through ctest.
# The last line of the output is ctest's summary.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
BUILD_DIR=${BUILD_DIR:-$root/build}
export BUILD_DIR
PREFIX=${PREFIX:-$BUILD_DIR/install} "$root/scripts/build.sh"
"$root/scripts/services.sh" start
trap '"$root/scripts/services.sh" stop >/dev/null 2>&1' EXIT
. "${LUMORA_SVC_DIR:-${TMPDIR:-/tmp}/lumora-services}/env"
cd "$BUILD_DIR"
ctest --output-on-failure -j "${TEST_JOBS:-4}" --timeout 900

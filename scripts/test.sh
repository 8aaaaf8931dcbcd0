#!/bin/bash
# Fresh machine to full test run: packages, build (and the two sanitizer trees), test servers,
# every test through ctest.
# The last line of the output is ctest's summary.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
BUILD_DIR=${BUILD_DIR:-$root/build}
export BUILD_DIR
PREFIX=${PREFIX:-$BUILD_DIR/install} "$root/scripts/build.sh"
# The sanitizer trees beside the build: ctest runs their checks as the tests sanitizer.asan
# (AddressSanitizer and UndefinedBehaviorSanitizer: every unit suite and the engine system tests)
# and sanitizer.tsan (ThreadSanitizer: the engine's unit suites and its I/O-thread system tests),
# through scripts/sanitized_run.sh.
"$root/scripts/sanitized_build.sh" asan
"$root/scripts/sanitized_build.sh" tsan
"$root/scripts/services.sh" start
trap '"$root/scripts/services.sh" stop >/dev/null 2>&1' EXIT
. "${LUMORA_SVC_DIR:-${TMPDIR:-/tmp}/lumora-services}/env"
cd "$BUILD_DIR"
# ctest lists skipped tests after its summary; repeat the summary so it stays the closing line.
set +e
ctest --output-on-failure -j "${TEST_JOBS:-2}" --timeout 900 2>&1 | tee ctest.log
status=${PIPESTATUS[0]}
set -e
summary=$(grep -E 'tests passed, [0-9]+ tests failed out of|No tests were found' ctest.log | tail -1)
if [ -n "$summary" ] && [ "$(tail -1 ctest.log)" != "$summary" ]; then
  echo
  echo "$summary"
fi
exit "$status"

#!/bin/sh
# Builds a sanitizer tree beside ${BUILD_DIR:-build}, for scripts/sanitized_run.sh:
#   asan: <build>-asan, AddressSanitizer (with leak checks) and UndefinedBehaviorSanitizer, with
#         every unit suite, engine_host and the engine library (target unit_suites)
#   tsan: <build>-tsan, ThreadSanitizer, with the engine's unit suites, engine_host and the
#         engine library (target engine_suites)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$root/build}
case "${1:-}" in
  asan) sanitize=address,undefined target=unit_suites ;;
  tsan) sanitize=thread target=engine_suites ;;
  *) echo "usage: $0 asan|tsan" >&2; exit 2 ;;
esac
. "$root/scripts/build_jobs.sh"
cmake -S "$root" -B "$BUILD_DIR-$1" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLUMORA_SANITIZE=$sanitize >/dev/null
cmake --build "$BUILD_DIR-$1" -j "$JOBS" --target "$target"

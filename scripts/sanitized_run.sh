#!/bin/bash
# Runs the checks of a sanitizer tree that scripts/sanitized_build.sh built: with
# AddressSanitizer, every test the tree holds (all the unit suites and the system tests that
# drive engine_host); with ThreadSanitizer, the engine's unit suites and the system tests whose
# clients cross the engine's I/O threads (labels engine and io_threads). Every report stops the
# process that made it with a failing status, and the system tests read engine_host's stderr
# when they stop it (tests/system/engine_util.py), so any report fails its test and this run.
# Suppressions (third-party code only) are in tests/sanitizers/. The unit suites that need
# database servers read them from the environment, as in the main tree. Exit status 77: the
# tree was not built.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
tree=${1:?usage: $0 <sanitizer tree>}
if [ ! -f "$tree/CMakeCache.txt" ]; then
  echo "$tree was not built (scripts/sanitized_build.sh asan|tsan builds it)"
  exit 77
fi
sanitize=$(sed -n 's/^LUMORA_SANITIZE:STRING=//p' "$tree/CMakeCache.txt")
supp=$root/tests/sanitizers
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:strict_init_order=1:check_initialization_order=1"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$supp/ubsan.supp"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp"
select=()
wrap=()
case "$sanitize" in
  *thread*)
    select=(-L '^(engine|io_threads)$')
    # ThreadSanitizer needs its fixed memory layout: on kernels with more address randomisation
    # (vm.mmap_rnd_bits above 28) it cannot start under ASLR. setarch -R turns ASLR off for
    # this run and the processes it starts only, without changing the machine's settings.
    if setarch "$(uname -m)" -R true 2>/dev/null; then
      wrap=(setarch "$(uname -m)" -R)
    fi
    ;;
esac
cd "$tree"
echo "sanitizer run ($sanitize) in $tree"
exec "${wrap[@]}" ctest --output-on-failure -j "${TEST_JOBS:-2}" --timeout 900 "${select[@]}"

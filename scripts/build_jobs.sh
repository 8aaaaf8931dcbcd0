# Sourced by the build scripts: sets JOBS (parallel compile jobs) unless it is given. Some console
# and engine units need about 3.5 GB each to compile: the jobs are capped by memory as well as
# by cores.
if [ -z "${JOBS:-}" ]; then
  mem_kb=$(awk '/MemAvailable/ {print $2}' /proc/meminfo 2>/dev/null || echo 0)
  JOBS=$(nproc)
  by_mem=$((mem_kb / 3500000))
  [ "$by_mem" -ge 1 ] && [ "$by_mem" -lt "$JOBS" ] && JOBS=$by_mem
fi

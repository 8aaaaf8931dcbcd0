#!/bin/sh
# Fails (status 1) when a C++ file of the repository differs from what clang-format makes of it
# with the root .clang-format, and lists those files. Run from anywhere; formats nothing.
# To format: clang-format -i <file>...
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    files=$(git ls-files '*.cpp' '*.h' '*.hpp' '*.cc')
else
    files=$(find engine core persistence rules console console_queries tests bench \
        \( -name '*.cpp' -o -name '*.h' -o -name '*.hpp' -o -name '*.cc' \) -print 2>/dev/null)
fi
# One clang-format run over every file; it names each differing file in its messages.
status=0
# shellcheck disable=SC2086
out=$(clang-format --style=file --dry-run -Werror $files 2>&1) || status=$?
bad=$(printf '%s\n' "$out" | sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error:.*/\1/p' | sort -u | tr '\n' ' ')
if [ "$status" -ne 0 ] && [ -z "$(echo $bad)" ]; then
    echo "clang-format failed:"
    printf '%s\n' "$out"
    exit 1
fi
if [ -n "$(echo $bad)" ]; then
    echo "not formatted with the root .clang-format (clang-format -i <file>):"
    for f in $bad; do echo "  $f"; done
    exit 1
fi
echo "all C++ files formatted"

#!/bin/sh
# Installs every Debian package the build, the broker and the tests need (one list:
# scripts/packages.txt), then the npm packages: the console pages' libraries (ui/) and the
# browser tests' playwright-core (tests/browser/), each from its package-lock.json.
# Runs as root or through sudo.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
$SUDO apt-get update -q
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends $(grep -v '^#' "$here/packages.txt")
# Node.js with npm: the machine's own when it has one, else Debian's.
if ! command -v npm >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends nodejs npm
fi
for dir in "$root/ui" "$root/tests/browser"; do
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
done
# The number-parsing tests run once under a locale with a decimal comma.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  $SUDO sed -i 's/^# *\(de_DE\.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  $SUDO locale-gen >/dev/null
fi

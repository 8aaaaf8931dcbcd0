#!/bin/sh
# Installs every Debian package the build, the broker and the tests need (one list:
# scripts/packages.txt). Runs as root or through sudo.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
$SUDO apt-get update -q
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends $(grep -v '^#' "$here/packages.txt")

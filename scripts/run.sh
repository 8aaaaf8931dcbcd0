#!/bin/sh
# Fresh machine to running broker: packages, build, installation tree, Broker on SQLite.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
PREFIX=${PREFIX:-$root/install} "$root/scripts/build.sh"
cd "${PREFIX:-$root/install}/bin"
exec ./Broker

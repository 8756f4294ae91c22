#!/usr/bin/env bash
# Builds both architectures and runs every test of both on the 32-bit bench: a 64-bit Wine
# with WoW64, in a scratch prefix with its own Xvfb (scripts/wow64/run.sh chooses the way).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh"
cd "$root"
exec bash "$root/scripts/wow64/run.sh" bash "$root/scripts/run-tests.sh" "$@"

#!/usr/bin/env bash
# Builds both architectures (and the clang builds), runs every test of both on the 32-bit
# bench: a 64-bit Wine with WoW64, in a scratch prefix with its own Xvfb (scripts/wow64/run.sh
# chooses the way), then the release checks (scripts/release-test.sh). ctest arguments are
# passed on to the bench run; with any, the release checks are skipped.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh"
cd "$root"
status=0
bash "$root/scripts/wow64/run.sh" bash "$root/scripts/run-tests.sh" "$@" || status=1
if [ $# -eq 0 ]; then
  echo "== release checks (scripts/release-test.sh)"
  bash "$root/scripts/release-test.sh" || status=1
fi
exit "$status"

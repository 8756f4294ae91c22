#!/usr/bin/env bash
# Builds everything and runs every test under Wine in a scratch prefix with its own Xvfb.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh"

source "$root/scripts/wine-env.sh"
trap wine_env_stop EXIT
echo "== preparing a scratch Wine prefix"
wine_env_start
echo "== running the tests"
cd "$root/build/x86_64"
ctest --output-on-failure "$@"

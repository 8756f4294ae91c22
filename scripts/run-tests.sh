#!/usr/bin/env bash
# Runs every test of both build trees in one scratch Wine prefix: i686 (the shipped
# architecture, through WoW64), then x86_64. Meant for the 32-bit bench (scripts/test.sh
# starts it there); ctest arguments are passed on to both runs.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/wine-env.sh"
trap wine_env_stop EXIT
started=$(date +%s)
echo "== preparing a scratch Wine prefix (64-bit, with WoW64)"
wine_env_start
echo "== prefix ready after $(( $(date +%s) - started )) s${VANTOREL_TIME_SCALE:+ (time bounds scaled by $VANTOREL_TIME_SCALE)}"
status=0
timings=()
for arch in i686 x86_64; do
  echo "== running the $arch tests"
  half_started=$(date +%s)
  (cd "$root/build/$arch" && ctest --output-on-failure "$@") || status=1
  timings+=("$arch $(( $(date +%s) - half_started )) s")
done
echo "== test halves on the ${VANTOREL_WOW64_WAY_TAKEN:-host} way: ${timings[*]}"
exit "$status"

#!/usr/bin/env bash
# Runs test halves of the build trees in one scratch Wine prefix. Meant for the 32-bit bench
# (scripts/test.sh starts it there through scripts/wow64/run.sh, which says in
# VANTOREL_BENCH_32BIT whether 32-bit programs run and in VANTOREL_BENCH_WINE which Wine it is).
# A half is a build tree's architecture, optionally with a part:
#   i686, x86_64        every test of that tree (the Wine 10 bench: its _wine10 entries)
#   x86_64:other-bitness only the cases that start programs of the other bitness, for a bench
#                        whose 64-bit half ran where no 32-bit code runs
# Where the bench runs no 32-bit code, the cases that need the other architecture's programs
# are skipped, each saying why.
# Usage: run-tests.sh [--halves "HALF ..."] [ctest arguments]   (default: "i686 x86_64")
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
halves="i686 x86_64"
if [ "${1:-}" = --halves ]; then halves=$2; shift 2; fi
source "$root/scripts/wine-env.sh"
trap wine_env_stop EXIT

# The cases that start a program of the other bitness (or need the other view of a WoW64
# registry), by their GoogleTest names.
other_bitness_cases='*OtherBitness*:IncompatibleVersionViews.*'

wine=${VANTOREL_BENCH_WINE:-8}
if [ "$wine" = 10 ]; then labels=(-L wine10); else labels=(-LE wine10); fi
if [ "${VANTOREL_BENCH_32BIT:-1}" = 0 ]; then export VANTOREL_NO_PEER_PROGRAMS=1; fi

started=$(date +%s)
echo "== preparing a scratch Wine prefix (64-bit, with WoW64) on $(wine --version)"
wine_env_start
echo "== prefix ready after $(( $(date +%s) - started )) s${VANTOREL_TIME_SCALE:+ (time bounds scaled by $VANTOREL_TIME_SCALE)}"
status=0
timings=()
for half in $halves; do
  arch=${half%%:*}
  half_started=$(date +%s)
  case $half in
    *:other-bitness)
      echo "== running the $arch tests that mix bitness, on Wine $wine"
      (cd "$root/build/$arch" && GTEST_FILTER=$other_bitness_cases \
         ctest --output-on-failure "${labels[@]}" -R '^(common|installer|uninstall_e2e)_tests_' "$@") || status=1
      ;;
    *)
      echo "== running the $arch tests on Wine $wine${VANTOREL_NO_PEER_PROGRAMS:+ (no 32-bit code here: the cases that mix bitness are skipped)}"
      (cd "$root/build/$arch" && ctest --output-on-failure "${labels[@]}" "$@") || status=1
      ;;
  esac
  timings+=("$half $(( $(date +%s) - half_started )) s")
done
echo "== test halves on Wine $wine, the ${VANTOREL_WOW64_WAY_TAKEN:-host} way: ${timings[*]}"
exit "$status"

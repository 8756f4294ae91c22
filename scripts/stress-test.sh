#!/usr/bin/env bash
# Runs test suites again and again with every core kept busy beside them: the proof that no
# test races the machine's load. Not part of CI (scripts/test.sh is); run it after
# scripts/build.sh (or a run of scripts/test.sh), which leaves the build trees and bench roots.
#   --runs N         how many runs in a row (default 10)
#   --load N         busy loops beside them (default: one per core)
#   --wine 8|10      the bench's Wine (default 8)
#   --halves "..."   the build trees' halves, as scripts/run-tests.sh takes them (default x86_64;
#                    where the kernel runs no 32-bit code, an i686 half runs emulated)
# The tests' upper time bounds are scaled by 2 at native speed (VANTOREL_TIME_SCALE overrides
# it), as for the benches that share the processor in scripts/test.sh.
# Anything after the options goes to ctest, by default
#   -R '^(uninstall_e2e|interruption)_tests_'
# Each run's output goes to build/stress/wine<W>-run-<N>.log; the last line counts the runs that
# passed and failed. Exit code 0 when every run passed.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
runs=10 load=$(nproc) wine=8 halves=x86_64
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --load) load=$2; shift 2 ;;
    --wine) wine=$2; shift 2 ;;
    --halves) halves=$2; shift 2 ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || set -- -R '^(uninstall_e2e|interruption)_tests_'
for tree in $halves; do
  [ -d "build/${tree%%:*}" ] || { echo "stress: no build/${tree%%:*}: run scripts/build.sh first" >&2; exit 2; }
done

bench=(--wine "$wine")
case " $halves " in *" i686 "*|*" i686:"*) ;; *) bench+=(--64-bit-only) ;; esac
# An emulated bench takes its own scale (scripts/wow64/run.sh).
if [ -z "${VANTOREL_TIME_SCALE:-}" ] &&
   { [ "${bench[*]}" != "--wine $wine" ] || bash scripts/wow64/check-ia32.sh >/dev/null; }; then
  export VANTOREL_TIME_SCALE=2
fi

# The load: busy loops at normal priority, ended with this script.
loaders=()
stop_load() { [ "${#loaders[@]}" -gt 0 ] && kill "${loaders[@]}" 2>/dev/null; wait 2>/dev/null; }
trap stop_load EXIT
for _ in $(seq "$load"); do
  bash -c 'while :; do :; done' &
  loaders+=($!)
done
echo "== stress: $runs run(s) of [$*] on Wine $wine, halves $halves, $load busy loop(s) beside them"

mkdir -p build/stress
passed=0 failed=0
for run in $(seq "$runs"); do
  log=build/stress/wine$wine-run-$run.log
  from=$(date +%s)
  if bash scripts/wow64/run.sh "${bench[@]}" bash scripts/run-tests.sh --halves "$halves" "$@" >"$log" 2>&1; then
    passed=$((passed + 1)); verdict=passed
  else
    failed=$((failed + 1)); verdict=FAILED
  fi
  echo "== stress run $run: $verdict in $(( $(date +%s) - from )) s ($log)"
  [ "$verdict" = passed ] || grep -E '^\[  FAILED  \]|Failure$|: Failure' "$log" | head -20
done
echo "stress: $passed passed, $failed failed"
[ "$failed" = 0 ]

#!/usr/bin/env bash
# Builds both architectures (and the clang builds), runs every test of both on the 32-bit
# bench (scripts/wow64/run.sh) on Wine 8 and on Wine 10, then the release checks
# (scripts/release-test.sh). Where the kernel runs 32-bit code, each bench is a chroot at native
# speed: with 8 cores or more, one for each Wine and half, the four at once with the release
# checks beside them; with fewer, one for each Wine running both halves, the two side by side.
# Where it does not, only what needs 32-bit code goes into the emulated machine (the i686 half, and the x86_64 cases
# that start 32-bit programs); beside it run the x86_64 halves in chroots of the same roots at
# native speed, the clang builds and the release checks, the i686 file's uninstall in a second
# emulated machine. The bench roots are made (once, cached) beside the build. ctest arguments are
# passed on to every bench run; with any, the release checks are skipped.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
started=$(date +%s)
mkdir -p build
bash scripts/install-deps.sh
# The root file systems (and, without 32-bit code, the emulated machine's disk image) need only
# the network and the disk: make them while the compilers run.
# VANTOREL_WOW64_WAY=vm takes the arrangement of a kernel without 32-bit code where there is one.
ia32=0
[ "${VANTOREL_WOW64_WAY:-}" = vm ] || { bash scripts/wow64/check-ia32.sh >/dev/null && ia32=1; }
{ bash scripts/wow64/setup-root.sh bookworm && { [ "$ia32" = 1 ] || bash scripts/wow64/setup-vm.sh; }; } \
  >build/setup-root-bookworm.log 2>&1 &
root8=$!
bash scripts/wow64/setup-root.sh trixie >build/setup-root-trixie.log 2>&1 &
root10=$!
# Without 32-bit code the emulated machine needs only the two gcc trees, and the clang builds
# run beside it.
if [ "$ia32" = 1 ]; then "$root/scripts/build.sh"; else "$root/scripts/build.sh" --part gcc; fi
built=$(date +%s)
for maker in "$root8:bookworm" "$root10:trixie"; do
  wait "${maker%%:*}" || { cat "build/setup-root-${maker#*:}.log" >&2; exit 1; }
  grep -h 'ready in' "build/setup-root-${maker#*:}.log" || true
done

status=0
# run_bench WHAT RUN.SH-ARGUMENTS...: one run on a bench; prints what it cost.
run_bench() {
  local what=$1 from rc=0
  shift
  from=$(date +%s)
  bash scripts/wow64/run.sh "$@" || rc=1
  echo "== cost: $what $(( $(date +%s) - from )) s"
  return "$rc"
}
if [ "$ia32" = 1 ] && [ "$(nproc)" -ge 8 ]; then
  # With the cores for it, every half of each Wine is a bench of its own (each with its own root,
  # prefix, wineserver and display), the four at once, and the release checks beside them; the
  # time bounds are scaled by 2 for the processor they share.
  logs=() pids=()
  for bench in "8 i686" "8 x86_64" "10 x86_64" "10 i686"; do
    log="build/test-wine${bench% *}-${bench#* }.log"
    (
      export VANTOREL_TIME_SCALE=${VANTOREL_TIME_SCALE_BESIDE:-2}
      run_bench "Wine ${bench% *}, ${bench#* }" --wine "${bench% *}" bash scripts/run-tests.sh --halves "${bench#* }" "$@"
    ) >"$log" 2>&1 &
    logs+=("$log") pids+=($!)
  done
  if [ $# -eq 0 ]; then
    log=build/test-release-checks.log
    (
      echo "== release checks (scripts/release-test.sh), beside the benches"
      from=$(date +%s)
      rc=0
      bash scripts/release-test.sh || rc=1
      echo "== cost: release checks $(( $(date +%s) - from )) s"
      exit "$rc"
    ) >"$log" 2>&1 &
    logs+=("$log") pids+=($!)
  fi
  for i in "${!pids[@]}"; do
    wait "${pids[$i]}" || status=1
    cat "${logs[$i]}"
  done
elif [ "$ia32" = 1 ]; then
  # Each Wine has its own root, prefix, wineserver and display, so the two benches run side by
  # side; their time bounds are scaled by 2 for the processor they share. The Wine 10 bench
  # takes the halves in the other order, so that the two seldom run in one build tree at once.
  beside_log=build/test-wine10-beside-wine8.log
  (
    export VANTOREL_TIME_SCALE=${VANTOREL_TIME_SCALE_BESIDE:-2}
    run_bench "Wine 10, both halves" --wine 10 bash scripts/run-tests.sh --halves "x86_64 i686" "$@"
  ) >"$beside_log" 2>&1 &
  beside=$!
  VANTOREL_TIME_SCALE=${VANTOREL_TIME_SCALE_BESIDE:-2} \
    run_bench "Wine 8, both halves" bash scripts/run-tests.sh "$@" || status=1
  wait "$beside" || status=1
  echo "== the Wine 10 bench, which ran beside the Wine 8 one:"
  cat "$beside_log"
else
  # The emulated machine is the length of the run and leaves part of the processor idle (its
  # guest waits on Wine's server and on the product's own pauses). Everything else runs beside
  # it at the lowest priority, in two lanes, so that it takes only what the emulated machine
  # leaves: the 64-bit halves in chroots at native speed (their time bounds scaled by 3 for the
  # processor they get), the Wine 8 one with the full sample sets of the long suites in one
  # lane; in the other the Wine 10 one with the smaller sets, the clang builds, the release
  # checks but the i686 file's uninstall, and then that uninstall in a second emulated machine
  # (it needs the signed file the checks before it made).
  way=${VANTOREL_WOW64_WAY:-} scale=${VANTOREL_TIME_SCALE:-}
  wine8_log=build/test-beside-the-emulated-machine-wine8.log
  rest_log=build/test-beside-the-emulated-machine.log
  (
    renice -n 19 -p "$BASHPID" >/dev/null
    # Only the emulated machines take a forced way: these go the way 64-bit programs go.
    unset VANTOREL_WOW64_WAY
    export VANTOREL_TIME_SCALE=${VANTOREL_TIME_SCALE_BESIDE:-3}
    run_bench "Wine 8, x86_64" --64-bit-only bash scripts/run-tests.sh --halves x86_64 "$@"
  ) >"$wine8_log" 2>&1 &
  wine8=$!
  (
    renice -n 19 -p "$BASHPID" >/dev/null
    unset VANTOREL_WOW64_WAY
    rc=0
    export VANTOREL_TIME_SCALE=${VANTOREL_TIME_SCALE_BESIDE:-3}
    VANTOREL_FEWER_SAMPLES=1 run_bench "Wine 10, x86_64 (fewer samples)" --wine 10 --64-bit-only \
      bash scripts/run-tests.sh --halves x86_64 "$@" || rc=1
    from=$(date +%s)
    "$root/scripts/build.sh" --part clang || rc=1
    echo "== cost: the clang builds $(( $(date +%s) - from )) s"
    if [ $# -eq 0 ]; then
      echo "== release checks but the i686 uninstall (scripts/release-test.sh --part files)"
      from=$(date +%s)
      bash "$root/scripts/release-test.sh" --part files || rc=1
      echo "== cost: release checks but the i686 uninstall $(( $(date +%s) - from )) s"
      echo "== release checks: the signed i686 file's uninstall (scripts/release-test.sh --part i686-demo)"
      from=$(date +%s)
      # With the way and the time scale this run was given, as the emulated machine has them.
      VANTOREL_WOW64_WAY=$way VANTOREL_TIME_SCALE=$scale bash "$root/scripts/release-test.sh" --part i686-demo || rc=1
      echo "== cost: release checks, the i686 uninstall $(( $(date +%s) - from )) s"
    fi
    exit "$rc"
  ) >"$rest_log" 2>&1 &
  rest=$!
  run_bench "Wine 8 emulated, i686 and the x86_64 cases that mix bitness" \
    bash scripts/run-tests.sh --halves "i686 x86_64:other-bitness" "$@" || status=1
  wait "$wine8" || status=1
  wait "$rest" || status=1
  echo "== what ran beside the emulated machine:"
  cat "$wine8_log" "$rest_log"
fi
if [ $# -eq 0 ] && [ "$ia32" = 1 ] && [ "$(nproc)" -lt 8 ]; then
  echo "== release checks (scripts/release-test.sh)"
  from=$(date +%s)
  bash "$root/scripts/release-test.sh" || status=1
  echo "== cost: release checks $(( $(date +%s) - from )) s"
fi
echo "== cost: set-up and builds $(( built - started )) s; in all $(( $(date +%s) - started )) s"
[ "$status" = 0 ] && echo "== every test passed" || echo "== some tests failed"
exit "$status"

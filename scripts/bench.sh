#!/usr/bin/env bash
# Benchmarks (not timed tests): every figure is measured side by side in this one run and
# printed in one table, as ratios to its reference.
#   removal   10,000 files in 200 folders (about 20 MB), written to disk before each removal:
#             RemoveTree (and RemoveTree on one thread) against the dependency's recursive
#             Poco::File::remove on an identical tree, and rm -rf on the host
#   2nd run   the x86_64 uninstall.exe started without argument, to its end: no client, a
#             client that quits, a client that must be terminated; against its 1000 ms pause
#   size      the shipped i686 uninstall.exe against 1 MiB, with the program file checks
# Usage: bench.sh [--no-build] [--build-dir DIR] [--i686 FILE] [--reps N]
#   --no-build       skip installing packages and building; use the existing build
#   --build-dir DIR  the x86_64 build with the tools (default build/x86_64)
#   --i686 FILE      the i686 uninstall.exe to measure (default build/i686/uninstall.exe)
#   --reps N         repetitions per figure, the median is reported (default 3)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

build=1
build_dir="$root/build/x86_64"
shipped="$root/build/i686/uninstall.exe"
reps=3
while [ $# -gt 0 ]; do
  case "$1" in
    --no-build) build=0 ;;
    --build-dir) build_dir=$(cd "${2:?--build-dir needs a folder}" && pwd); shift ;;
    --i686) shipped=${2:?--i686 needs a file}; shift ;;
    --reps) reps=${2:?--reps needs a number}; shift ;;
    -h|--help) sed -n '2,14p' "$0" | cut -c3-; exit 0 ;;
    *) echo "unknown option: $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
case "$reps" in ''|*[!0-9]*|0) echo "--reps needs a positive number" >&2; exit 2 ;; esac

if [ "$build" = 1 ]; then
  echo "== installing what is missing and building (scripts/build.sh)"
  "$root/scripts/build.sh"
fi
tools="$build_dir/tests"
for program in demo_setup.exe removal_bench.exe VantorelClient.exe uninstall.exe; do
  [ -f "$tools/$program" ] || { echo "missing $tools/$program: build first" >&2; exit 1; }
done
[ -f "$shipped" ] || { echo "missing $shipped: build first" >&2; exit 1; }

source "$root/scripts/wine-env.sh"
trap wine_env_stop EXIT
echo "== preparing a scratch Wine prefix"
wine_env_start

# Median of the numbers given as arguments.
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
now_ns() { date +%s%N; }
# Wine output goes through a file, not a pipe: a process that Wine leaves running (a console
# host, a started client) would hold a pipe open and the reader would never see its end.
capture() { "$@" >"$WINE_ENV_ROOT/capture.txt"; tr -d '\r' <"$WINE_ENV_ROOT/capture.txt"; }
setup() { capture wine "$tools/demo_setup.exe" "$@"; }

# A windowed program keeps Wine's desktop process alive between runs, as the shell is on
# Windows; otherwise each windowed program would wait for a new desktop process.
cp "$tools/VantorelClient.exe" "$WINE_ENV_ROOT/desktop_keeper.exe"
wine "$WINE_ENV_ROOT/desktop_keeper.exe" --title "Desktop keeper" >/dev/null 2>&1 &
keeper_pid=$!

temp_windows=$(capture wine cmd /c 'echo %TEMP%')
temp_unix=$(capture winepath -u "$temp_windows")

# Removal: per repetition four identical trees are built and written to disk (as an install
# is, long before it is removed), then removed one at a time, the order rotating, each after
# the disk has settled from the one before (this disk discards freed blocks as the journal
# commits, which would otherwise fall on whichever removal comes next).
settle() { sync; sleep 2; }
methods=(removetree removetree1 poco rm)
declare -A removal_times
echo "== removal: $reps repetitions of four trees (10,000 files, 200 folders, about 20 MB each)"
for ((i = 0; i < reps; i++)); do
  for method in "${methods[@]}"; do
    wine "$tools/removal_bench.exe" make "C:\\removal-bench-$method" >/dev/null
    tree="$WINEPREFIX/drive_c/removal-bench-$method"
    [ "$(find "$tree" -type f | wc -l)" = 10000 ] || { echo "the $method tree is incomplete" >&2; exit 1; }
  done
  settle
  progress=""
  for ((j = 0; j < ${#methods[@]}; j++)); do
    method=${methods[$(((i + j) % ${#methods[@]}))]}
    folder="C:\\removal-bench-$method"
    case "$method" in
      removetree) line=$(capture wine "$tools/removal_bench.exe" remove "$folder") ;;
      removetree1) line=$(capture wine "$tools/removal_bench.exe" remove "$folder" threads 1) ;;
      poco) line=$(capture wine "$tools/removal_bench.exe" remove "$folder" poco) ;;
      rm)
        start=$(now_ns)
        rm -rf "$WINEPREFIX/drive_c/removal-bench-rm"
        line="rm_ms=$(awk -v a="$start" -v b="$(now_ns)" 'BEGIN { printf "%.1f", (b - a) / 1e6 }')" ;;
    esac
    ms=$(echo "$line" | sed -n 's/^[a-z]*_ms=\([0-9.]*\)$/\1/p')
    [ -n "$ms" ] && [ ! -e "$WINEPREFIX/drive_c/removal-bench-$method" ] \
      || { echo "the $method removal failed: $line" >&2; exit 1; }
    removal_times[$method]+="$ms "
    progress+=" $method $ms ms;"
    settle
  done
  echo "   repetition $((i + 1)):$progress"
done
for method in "${methods[@]}"; do
  printf '   %-12s ms: %s\n' "$method" "${removal_times[$method]}"
done
removetree_times=(${removal_times[removetree]})
removetree1_times=(${removal_times[removetree1]})
poco_times=(${removal_times[poco]})
rm_times=(${removal_times[rm]})

# Installs the client (small install), starts it when asked (quits or terminated), then times
# the second run; prints its wall time in ms.
second_run() {
  setup install --no-older >/dev/null
  # Not through a pipe: the client inherits the output and would hold the pipe open.
  case "$1" in
    quits) wine "$tools/demo_setup.exe" start-client >/dev/null ;;
    terminated) wine "$tools/demo_setup.exe" start-client --ignore-quit >/dev/null ;;
  esac
  cp "$tools/uninstall.exe" "$temp_unix/tav_cli_uninstall.exe"
  local line
  line=$(setup run-timed "$temp_windows\\tav_cli_uninstall.exe")
  if setup state | grep -q -E '^(base_folder|client_process)\|present'; then
    echo "the second run left the install or the client behind" >&2
    return 1
  fi
  echo "$line" | sed -n 's/^wall_ms=\([0-9.]*\).*/\1/p'
}

declare -A second_times
for scenario in none quits terminated; do
  times=()
  for ((i = 0; i < reps; i++)); do
    times+=($(second_run "$scenario"))
  done
  [ ${#times[@]} = "$reps" ] || { echo "the second run benchmark failed" >&2; exit 1; }
  second_times[$scenario]="${times[*]}"
  echo "== second run, client: $scenario, ms: ${times[*]}"
done

kill "$keeper_pid" 2>/dev/null || true

size=$(stat -c %s "$shipped")
if check_output=$(python3 "$root/tests/check_pe.py" --machine i386 "$shipped"); then
  checks="program file checks passed"
else
  checks="program file checks FAILED"
  echo "$check_output"
fi

rt=$(median "${removetree_times[@]}")
rt1=$(median "${removetree1_times[@]}")
po=$(median "${poco_times[@]}")
rm_floor=$(median "${rm_times[@]}")
echo
echo "Benchmarks, medians of $reps, on $(nproc) cores (load average $(cut -d' ' -f1-3 /proc/loadavg))"
printf '%-58s %12s  %-30s %s\n' "measure" "figure" "reference" "ratio"
printf '%-58s %12s  %-30s %s\n' "removal, 10,000 files in 200 folders: RemoveTree" "$rt ms" \
  "Poco::File::remove $po ms" "$(ratio "$rt" "$po")"
printf '%-58s %12s  %-30s %s\n' "removal, same tree: RemoveTree on one thread" "$rt1 ms" \
  "Poco::File::remove $po ms" "$(ratio "$rt1" "$po")"
printf '%-58s %12s  %-30s %s\n' "removal, same tree: rm -rf on the host" "$rm_floor ms" \
  "Poco::File::remove $po ms" "$(ratio "$rm_floor" "$po")"
printf '%-58s %12s  %-30s %s\n' "removal: RemoveTree against the host floor" "$rt ms" \
  "rm -rf $rm_floor ms" "$(ratio "$rt" "$rm_floor")"
for scenario in none quits terminated; do
  wall=$(median ${second_times[$scenario]})
  case "$scenario" in
    none) label="second run, no client" ;;
    quits) label="second run, client that quits" ;;
    terminated) label="second run, client that must be terminated" ;;
  esac
  printf '%-58s %12s  %-30s %s\n' "$label" "$wall ms" "1000 ms pause" \
    "$(ratio "$wall" 1000) (excess $(awk -v w="$wall" 'BEGIN { printf "%.0f", w - 1000 }') ms)"
done
printf '%-58s %12s  %-30s %s\n' "size of the shipped i686 uninstall.exe" "$size B" \
  "1 MiB = 1048576 B" "$(ratio "$size" 1048576) ($checks)"

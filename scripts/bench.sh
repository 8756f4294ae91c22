#!/usr/bin/env bash
# Benchmarks (not timed tests): every figure is measured side by side in this one run and
# printed in one table, as ratios to its reference. Both builds, i686 (the shipped one) and
# x86_64, are measured in scratch prefixes on the 32-bit bench (scripts/wow64/run.sh: a 64-bit
# Wine with WoW64), on Wine 8 and, for the x86_64 build (and the i686 one where the kernel runs
# 32-bit code), on Wine 10; the build step stays on this machine. Where the kernel runs no
# 32-bit code, the i686 rows come from the emulated machine and the x86_64 rows from chroots at
# native speed. Where the bench cannot be had, the x86_64 rows alone are measured on this
# machine's Wine, and the table says so and why.
#   removal   10,000 files in 200 folders (about 20 MB), written to disk before each removal:
#             each build's RemoveTree (and RemoveTree on one thread) against the same build's
#             recursive Poco::File::remove on an identical tree, and rm -rf without Wine
#   deep      chains of 300, 600 and 1,500 nested folders (one small file at the bottom), each
#             build's RemoveTree: the cost per level beside the wide tree's cost per entry, and
#             the cost per level at 1,500 against that at 300; before them, at the bottom of the
#             600 chain, what each platform call the removal may make costs there
#   hold      trees of 10,000 and 100,000 files (100 per folder, 512 bytes each), each build's
#             removal in its two phases apart: the take (every entry opened with no sharing
#             and marked, held while the allowance of holds lasts, checked past it), then the
#             deletes; at the peak between them, the entries held and checked, the process's
#             handles and the open files (descriptors) of the prefix's wineserver and of the
#             removing process, against those before; the whole against the build before's
#             removal of an identical tree (--before-build-dir)
#   2nd run   each build's uninstall.exe started without argument, to its end: no client, a
#             client that quits, a client that must be terminated; against the same build's
#             pause program (pause_reference.exe: the one-second pause and one look at the
#             windows, started and ended as the uninstaller is), timed in turn with it, and
#             against the build before's second run (--before-build-dir)
#   whole     each build's whole uninstall of a small install, started from the install folder:
#             "-copy -wait" until it returns (the waiting caller's whole wait), against "-copy"
#             until its second run has ended (the click to the end of the uninstall)
#   peers     what a user meets: the same tree (10,000 and 100,000 files of 2 KiB, 50 per folder,
#             and chains of 300 and 1,500 folders), written and synced, removed by each build's
#             whole second run (uninstall.exe started without argument against an install whose
#             base folder holds the tree, to its end, less its fixed 1,000 ms pause), by an
#             NSIS-built program doing RMDir /r (tools/bench/rmdir_peer.nsi, built here with
#             Debian's makensis for the build's target) and by a program calling the dependency's
#             recursive Poco::File::remove; every one started as a program and timed to its end,
#             all of them in turn within each repetition, the order shifting every repetition
#   steps     where the second run's milliseconds go on a small install: each line of its outcome
#             log timed as it reaches the file (tools/bench/step_watch.py, inotify), in turn with
#             the pause program started the same way
#   size      the shipped i686 uninstall.exe against 1 MiB, with the program file checks;
#             the clang builds' files (build/clang-*) against the gcc builds'
#   requests  (only when named in --parts) the wineserver requests per entry of each peer of
#             "peers" on trees of 2,000 and 25,000 files (--request-sizes), less its run on an
#             empty folder, by request name: counted in the prefix's wineserver's own trace
#             (restarted with -d1 for this part, tools/bench/server_requests.py), the remover's
#             process and those it starts only
# Usage: bench.sh [--no-build] [--reps N] [--host] [--no-i686] [--build-dir DIR]
#                 [--i686-build-dir DIR] [--i686 FILE] [--archs "i686 x86_64"]
#                 [--parts "wide deep hold peers second steps whole"] [--depths "300 600 1500"]
#                 [--hold-sizes "10000 100000"] [--before-build-dir DIR]
#                 [--before-i686-build-dir DIR] [--second-reps N]
#                 [--peer-sizes "10000 100000"] [--peer-depths "300 1500"]
#                 [--scenarios "none quits terminated"] [--peer-limit S]
#                 [--request-sizes "2000 25000"]
#   --no-build            skip installing packages and building; use the existing builds (the
#                         NSIS peer is still built for "peers" and "requests", Debian's nsis
#                         installed for it when makensis is missing)
#   --reps N              repetitions per figure, the median is reported (default 3)
#   --second-reps N       repetitions of each second-run figure (default: 3 times --reps), whose
#                         single runs spread by tens of milliseconds
#   --host                the x86_64 rows alone, on this machine's Wine, without the bench
#   --build-dir DIR       the x86_64 build with the tools (default build/x86_64)
#   --i686-build-dir DIR  the i686 build with the tools (default build/i686)
#   --i686 FILE           the i686 uninstall.exe whose size is measured (default: the i686
#                         build's, DIR/tests/uninstall.exe)
#   --archs LIST          on the bench: the builds to measure (default: both where 32-bit code
#                         runs, else x86_64)
#   --parts LIST          the parts to measure (default all: wide deep hold peers second steps
#                         whole; the size row comes with "second"; "requests" only when named)
#   --request-sizes LIST  the wide trees' file counts for "requests" (default 2000 25000)
#   --peer-sizes LIST     the wide trees' file counts for "peers" (default 10000 100000)
#   --peer-depths LIST    the chains' depths for "peers" (default 300 1500)
#   --scenarios LIST      the second run's clients for "second" (default none quits terminated)
#   --peer-limit S        a peer still removing after S seconds is ended (taskkill in the prefix)
#                         and its figure is that limit, a lower bound (default 120)
#   --depths LIST         the chains' depths for "deep" (default 300 600 1500; the cost per
#                         level at 1,500 against 300 needs both)
#   --hold-sizes LIST     the trees' file counts for "hold" (default 10000 100000)
#   --before-build-dir DIR, --before-i686-build-dir DIR
#                         an earlier build of each architecture (with its tools), measured
#                         beside this one in the wide, deep and hold parts, every row also as
#                         a ratio to it
#   --no-i686             the x86_64 rows alone, on both Wines' benches at native speed (the
#                         i686 rows need the emulated machine where the kernel runs no 32-bit
#                         code)
# Run inside the bench (scripts/wow64/run.sh bash scripts/bench.sh --no-build), it measures
# there directly.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

build=1
host_only=0
declare -A build_dirs=([i686]="$root/build/i686" [x86_64]="$root/build/x86_64")
declare -A before_dirs=()
hold_sizes="10000 100000"
shipped=
reps=3
second_reps=
bench_archs=
parts="wide deep hold peers second steps whole"
peer_sizes="10000 100000"
peer_depths="300 1500"
scenario_list="none quits terminated"
peer_limit=120
request_sizes="2000 25000"
depth_list="300 600 1500"
no_i686=0
while [ $# -gt 0 ]; do
  case "$1" in
    --no-build) build=0 ;;
    --host) host_only=1 ;;
    --build-dir) build_dirs[x86_64]=$(cd "${2:?--build-dir needs a folder}" && pwd); shift ;;
    --i686-build-dir) build_dirs[i686]=$(cd "${2:?--i686-build-dir needs a folder}" && pwd); shift ;;
    --i686) shipped=$(realpath "${2:?--i686 needs a file}"); shift ;;
    --reps) reps=${2:?--reps needs a number}; shift ;;
    --second-reps) second_reps=${2:?--second-reps needs a number}; shift ;;
    --archs) bench_archs=${2:?--archs needs a list}; shift ;;
    --no-i686) no_i686=1 ;;
    --parts) parts=${2:?--parts needs a list}; shift ;;
    --depths) depth_list=${2:?--depths needs a list}; shift ;;
    --hold-sizes) hold_sizes=${2:?--hold-sizes needs a list}; shift ;;
    --peer-sizes) peer_sizes=${2?--peer-sizes needs a list (it may be empty)}; shift ;;
    --peer-depths) peer_depths=${2?--peer-depths needs a list (it may be empty)}; shift ;;
    --scenarios) scenario_list=${2:?--scenarios needs a list}; shift ;;
    --peer-limit) peer_limit=${2:?--peer-limit needs a number of seconds}; shift ;;
    --request-sizes) request_sizes=${2:?--request-sizes needs a list}; shift ;;
    --before-build-dir) before_dirs[x86_64]=$(cd "${2:?--before-build-dir needs a folder}" && pwd); shift ;;
    --before-i686-build-dir) before_dirs[i686]=$(cd "${2:?--before-i686-build-dir needs a folder}" && pwd); shift ;;
    -h|--help) sed -n '2,/^set -euo pipefail$/p' "$0" | sed '$d' | cut -c3-; exit 0 ;;
    *) echo "unknown option: $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
case "$reps" in ''|*[!0-9]*|0) echo "--reps needs a positive number" >&2; exit 2 ;; esac
[ -n "$second_reps" ] || second_reps=$((reps * 3))
case "$second_reps" in ''|*[!0-9]*|0) echo "--second-reps needs a positive number" >&2; exit 2 ;; esac
[ -n "$shipped" ] || shipped="${build_dirs[i686]}/tests/uninstall.exe"

# Set inside the 32-bit bench by scripts/wow64/run.sh (chroot or vm).
bench_way=${VANTOREL_WOW64_WAY_TAKEN:-}
started=$(date +%s)

source "$root/scripts/pe-kind.sh"
# The tools of one build, each of that build's architecture.
check_build() {
  local arch=$1 dir=${2:-${build_dirs[$1]}} program kind
  local programs=(demo_setup.exe removal_bench.exe VantorelClient.exe uninstall.exe)
  # The pause program is this build's only: the builds before are measured against it too.
  if [ -z "${2:-}" ] && [[ " $parts " == *" second "* ]]; then programs+=(pause_reference.exe); fi
  for program in "${programs[@]}"; do
    kind=$(pe_kind "$dir/tests/$program") ||
      { echo "$dir/tests/$program: $kind: build first" >&2; return 1; }
    case "$kind" in
      *"($arch)") ;;
      *) echo "$dir/tests/$program is $kind, not $arch" >&2; return 1 ;;
    esac
  done
}

if [ "$build" = 1 ]; then
  if [ -n "$bench_way" ]; then
    echo "the build step runs on the host, not on the bench: pass --no-build here" >&2
    exit 2
  fi
  echo "== installing what is missing and building (scripts/build.sh)"
  "$root/scripts/build.sh"
fi
[ -f "$shipped" ] || { echo "missing $shipped: build first" >&2; exit 1; }
check_build x86_64

# The NSIS peer, one program per build's target, built here (makensis runs on this machine, not
# on the bench) into build/nsis-peer/ARCH; Debian's nsis package is installed for it when
# missing, for the benchmark only.
nsis_dir="$root/build/nsis-peer"
declare -A nsis_targets=([i686]=x86-unicode [x86_64]=amd64-unicode)
if [ -z "$bench_way" ] && [[ " $parts " == *" peers "* || " $parts " == *" requests "* ]]; then
  if ! command -v makensis >/dev/null; then
    echo "== installing Debian's nsis (makensis) for the benchmark's NSIS peer"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends nsis >/dev/null
  fi
  for arch in i686 x86_64; do
    mkdir -p "$nsis_dir/$arch"
    makensis -V1 -DTARGET="${nsis_targets[$arch]}" -DOUTFILE="$nsis_dir/$arch/rmdir_peer.exe" \
      "$root/tools/bench/rmdir_peer.nsi"
    kind=$(pe_kind "$nsis_dir/$arch/rmdir_peer.exe")
    [[ "$kind" == *"($arch)" ]] || { echo "$nsis_dir/$arch/rmdir_peer.exe is $kind, not $arch" >&2; exit 1; }
  done
fi

# Both builds run on the 32-bit bench: this script again, inside scripts/wow64/run.sh. A marker
# file in the clone (seen at the same path inside) tells whether the bench ran it, so that a
# failure of run.sh itself is not taken for a failed benchmark.
fallback_reason=
if [ -z "$bench_way" ] && [ "$host_only" = 0 ]; then
  check_build i686
  for arch in "${!before_dirs[@]}"; do check_build "$arch" "${before_dirs[$arch]}"; done
  for path in "${build_dirs[@]}" "${before_dirs[@]}" "$shipped"; do
    case "$path/" in
      "$root"/*) ;;
      *) echo "$path is outside the clone, so the 32-bit bench cannot see it" >&2; exit 2 ;;
    esac
  done
  echo "== entering the 32-bit bench (scripts/wow64/run.sh) for both builds, on Wine 8 and Wine 10"
  marker="$root/build/.bench-entered.$$"
  bench_log=$(mktemp)
  tables=$(mktemp)
  rm -f "$marker"
  trap 'rm -f "$marker" "$bench_log" "$tables"' EXIT
  cd "$root"
  # Each bench run: run.sh's options, then the builds it measures.
  runs=()
  if [ "$no_i686" = 1 ]; then
    runs=("--64-bit-only|x86_64" "--wine 10 --64-bit-only|x86_64")
  elif bash "$root/scripts/wow64/check-ia32.sh" >/dev/null; then
    runs=("|i686 x86_64" "--wine 10|i686 x86_64")
  else
    runs=("|i686" "--64-bit-only|x86_64" "--wine 10 --64-bit-only|x86_64")
  fi
  # run.sh's messages say why when it fails; they (and the benchmark's) still reach the terminal.
  exec {bench_stderr}> >(tee "$bench_log" >&2)
  tee_pid=$!
  bench_status=0
  for run in "${runs[@]}"; do
    # shellcheck disable=SC2086
    bash "$root/scripts/wow64/run.sh" ${run%%|*} bash -c ': >"$0" && exec "$@"' "$marker" \
      bash "$root/scripts/bench.sh" --no-build --reps "$reps" --second-reps "$second_reps" --build-dir "${build_dirs[x86_64]}" \
      --i686-build-dir "${build_dirs[i686]}" --i686 "$shipped" --archs "${run#*|}" --parts "$parts" --depths "$depth_list" \
      --hold-sizes "$hold_sizes" --peer-sizes "$peer_sizes" --peer-depths "$peer_depths" --scenarios "$scenario_list" \
      --peer-limit "$peer_limit" --request-sizes "$request_sizes" \
      ${before_dirs[x86_64]:+--before-build-dir "${before_dirs[x86_64]}"} \
      ${before_dirs[i686]:+--before-i686-build-dir "${before_dirs[i686]}"} \
      2>&"$bench_stderr" | tee -a "$tables" || bench_status=1
    [ -e "$marker" ] || break
  done
  exec {bench_stderr}>&-
  if [ -e "$marker" ]; then
    echo
    echo "== every table of this run, together"
    sed -n '/^Benchmarks, medians/,/^(measured in/p' "$tables"
    echo "== the benchmarks took $(( $(date +%s) - started )) s in all, entering the bench included"
    exit "$bench_status"
  fi
  wait "$tee_pid" 2>/dev/null || true
  why=$(grep -v '^[[:space:]]*$' "$bench_log" | tail -n 1 || true)
  fallback_reason="scripts/wow64/run.sh exited $bench_status before running the benchmarks (${why:-no message})"
  rm -f "$bench_log"
  echo "== FALLBACK: the 32-bit bench could not be had: the x86_64 rows alone, on this machine's Wine"
  echo "   $fallback_reason"
fi

if [ -n "$bench_way" ]; then
  if [ -n "$bench_archs" ]; then
    read -r -a archs <<<"$bench_archs"
  elif [ "${VANTOREL_BENCH_32BIT:-1}" = 1 ]; then
    archs=(i686 x86_64)
  else
    archs=(x86_64)
  fi
  for arch in "${archs[@]}"; do check_build "$arch"; done
  # The bench's /tmp is a tmpfs; the trees go to the disk, as they do on the host. Wine 10's
  # wineserver aborts ("free(): invalid pointer") with its prefix there, so on Wine 10 they
  # stay on the tmpfs, and its table says so.
  [ "${VANTOREL_BENCH_WINE:-8}" = 10 ] || export TMPDIR=/var/tmp
  way="the 32-bit bench, $bench_way way: one 64-bit Wine prefix with WoW64 for ${archs[*]}"
else
  archs=(x86_64)
  way="this machine's 64-bit Wine, without WoW64, so no i686 rows"
  if [ -n "$fallback_reason" ]; then
    way+=" (FALLBACK: $fallback_reason)"
  else
    way+=" (--host)"
  fi
fi
declare -A tools
for arch in i686 x86_64; do tools[$arch]="${build_dirs[$arch]}/tests"; done
# The build before, where given: its tools as a build of their own ("before-ARCH").
befores=()
for arch in "${archs[@]}"; do
  [ -n "${before_dirs[$arch]:-}" ] || continue
  check_build "$arch" "${before_dirs[$arch]}"
  tools[before-$arch]="${before_dirs[$arch]}/tests"
  befores+=("before-$arch")
done
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

source "$root/scripts/wine-env.sh"
# On the bench, Wine keeps its server folder (named after the prefix's device and inode) under
# TMPDIR, which is on the bench's lasting file system here: it goes with the prefix.
# The name of the prefix's server folder: "server-", its device and its inode in hex.
server_folder_name() {
  local id
  id=$(stat -c '%D %i' "$WINEPREFIX") && echo "server-${id% *}-$(printf %x "${id#* }")"
}
bench_env_stop() {
  local name=
  [ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX" ] && name=$(server_folder_name)
  wine_env_stop
  if [ -n "$bench_way" ] && [ -n "$name" ]; then
    local folder
    for folder in "${TMPDIR:-/tmp}"/wine-*/"$name"; do
      [ -d "$folder" ] || continue
      rm -rf "$folder"
      rmdir "${folder%/*}" 2>/dev/null || true
    done
  fi
}
trap bench_env_stop EXIT
echo "== preparing a scratch Wine prefix"
wine_env_start
wine_version=$(wine --version 2>/dev/null)
# Rows name their build and Wine ("x86_64, Wine 10"): one run's tables come from several benches.
wine_major=${wine_version#wine-}
wine_major=${wine_major%%.*}
declare -A label
for arch in i686 x86_64; do
  label[$arch]="$arch, Wine $wine_major"
  label[before-$arch]="$arch build before, Wine $wine_major"
done
prefix_disk=$(df --output=source,fstype "$WINEPREFIX" | tail -n 1 | tr -s ' ')
echo "   $WINEPREFIX on $prefix_disk, $wine_version"

# Median of the numbers given as arguments.
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
now_ns() { date +%s%N; }
# Wine output goes through a file, not a pipe: a process that Wine leaves running (a console
# host, a started client) would hold a pipe open and the reader would never see its end.
capture() { "$@" >"$WINE_ENV_ROOT/capture.txt"; tr -d '\r' <"$WINE_ENV_ROOT/capture.txt"; }
# setup ARCH ARGS...: that build's demo_setup.exe.
setup() { local arch=$1; shift; capture wine "${tools[$arch]}/demo_setup.exe" "$@"; }

# A windowed program keeps Wine's desktop process alive between runs, as the shell is on
# Windows; otherwise each windowed program would wait for a new desktop process.
cp "${tools[x86_64]}/VantorelClient.exe" "$WINE_ENV_ROOT/desktop_keeper.exe"
wine "$WINE_ENV_ROOT/desktop_keeper.exe" --title "Desktop keeper" >/dev/null 2>&1 &
keeper_pid=$!

temp_windows=$(capture wine cmd /c 'echo %TEMP%')
temp_unix=$(capture winepath -u "$temp_windows")

# Removal: per repetition one tree per method and build is made (all by the same program, so
# identical) and written to disk (as an install is, long before it is removed), then they are
# removed one at a time, the order rotating, each after the disk has settled from the one
# before (this disk discards freed blocks as the journal commits, which would otherwise fall on
# whichever removal comes next).
settle() { sync; sleep 2; }
has_part() { [[ " $parts " == *" $1 "* ]]; }
methods=()
for arch in "${archs[@]}"; do methods+=("removetree-$arch" "removetree1-$arch" "poco-$arch"); done
for before in "${befores[@]}"; do methods+=("removetree-$before"); done
# The open files of the prefix's wineserver (its working folder is the prefix's server folder).
server_pid() {
  local name pid
  name=$(server_folder_name)
  for pid in $(pgrep wineserver); do
    case "$(readlink "/proc/$pid/cwd" 2>/dev/null)" in
      */"$name") echo "$pid"; return ;;
    esac
  done
}
open_files() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }
# The processor time the prefix's wineserver has used, in ms (it serves every request of every
# program, one at a time: its time is what a removal's requests cost it).
server_cpu_ms() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.0f", ($14 + $15) * 1000 / hz }' "/proc/$1/stat"; }
methods+=(rm)
declare -A removal_times removal_server
# Each build's program once on a small tree first, so that no measured removal is the first
# run of its build in this prefix.
has_part wide || methods=()
for arch in "${archs[@]}" "${befores[@]}"; do
  for how in "" poco; do
    wine "${tools[x86_64]}/removal_bench.exe" make 'C:\removal-bench-warm-up' 100 2 2048 >/dev/null
    capture wine "${tools[$arch]}/removal_bench.exe" remove 'C:\removal-bench-warm-up' $how >/dev/null
  done
done
[ ! -e "$WINEPREFIX/drive_c/removal-bench-warm-up" ] || { echo "the warm-up removal failed" >&2; exit 1; }
has_part wide && echo "== removal: $reps repetitions of ${#methods[@]} trees (10,000 files, 200 folders, about 20 MB each)"
wine_server=$(server_pid)
[ -n "$wine_server" ] || { echo "the prefix's wineserver cannot be found" >&2; exit 1; }
for ((i = 0; i < reps && ${#methods[@]} > 0; i++)); do
  for method in "${methods[@]}"; do
    wine "${tools[x86_64]}/removal_bench.exe" make "C:\\removal-bench-$method" >/dev/null
    tree="$WINEPREFIX/drive_c/removal-bench-$method"
    [ "$(find "$tree" -type f | wc -l)" = 10000 ] || { echo "the $method tree is incomplete" >&2; exit 1; }
  done
  settle
  progress=""
  for ((j = 0; j < ${#methods[@]}; j++)); do
    method=${methods[$(((i + j) % ${#methods[@]}))]}
    folder="C:\\removal-bench-$method"
    remover="${tools[${method#*-}]:-}/removal_bench.exe"
    server_before=$(server_cpu_ms "$wine_server")
    case "$method" in
      removetree-*) line=$(capture wine "$remover" remove "$folder") ;;
      removetree1-*) line=$(capture wine "$remover" remove "$folder" threads 1) ;;
      poco-*) line=$(capture wine "$remover" remove "$folder" poco) ;;
      rm)
        start=$(now_ns)
        rm -rf "$WINEPREFIX/drive_c/removal-bench-rm"
        line="rm_ms=$(awk -v a="$start" -v b="$(now_ns)" 'BEGIN { printf "%.1f", (b - a) / 1e6 }')" ;;
    esac
    ms=$(echo "$line" | sed -n 's/^[a-z]*_ms=\([0-9.]*\)$/\1/p')
    [ -n "$ms" ] && [ ! -e "$WINEPREFIX/drive_c/removal-bench-$method" ] \
      || { echo "the $method removal failed: $line" >&2; exit 1; }
    removal_times[$method]+="$ms "
    removal_server[$method]+="$(( $(server_cpu_ms "$wine_server") - server_before )) "
    progress+=" $method $ms;"
    settle
  done
  echo "   repetition $((i + 1)), ms:$progress"
done
for method in "${methods[@]}"; do
  printf '   %-18s ms: %s (the wineserver'"'"'s processor time, ms: %s)\n' "$method" "${removal_times[$method]}" \
    "${removal_server[$method]}"
done

# Deep trees: one chain per depth and build, written to disk, then removed one at a time; at
# the bottom of the 600 chain, first, the cost of each call there. The chains are made here, at
# native speed: made through Wine, whose every call there costs the depth of the whole path, a
# chain 1,500 deep takes longer to make than to remove.
read -r -a depths <<<"$depth_list"
for depth in "${depths[@]}"; do
  case "$depth" in ''|*[!0-9]*|0) echo "--depths needs positive numbers" >&2; exit 2 ;; esac
done
declare -A deep_times
# make_chain NAME DEPTH: C:\NAME\d\...\d, DEPTH folders "d" deep, with f.txt at the bottom.
make_chain() {
  local folder="$WINEPREFIX/drive_c/$1" level
  for ((level = 0; level < $2; level++)); do folder+=/d; done
  mkdir -p "$folder" && : >"$folder/f.txt"
}
if has_part deep; then
  echo "== deep trees: $reps repetitions of chains ${depths[*]} deep"
  make_chain removal-bench-probe 600
  for arch in "${archs[@]}"; do
    echo "   calls at the bottom of a chain 600 deep, $arch build:"
    capture wine "${tools[$arch]}/removal_bench.exe" probe 'C:\removal-bench-probe' | sed 's/^/     /'
  done
  capture wine "${tools[x86_64]}/removal_bench.exe" remove 'C:\removal-bench-probe' >/dev/null
  for ((i = 0; i < reps; i++)); do
    progress=""
    for depth in "${depths[@]}"; do
      for arch in "${archs[@]}" "${befores[@]}"; do
        folder="C:\\removal-bench-chain-$depth-$arch"
        make_chain "removal-bench-chain-$depth-$arch" "$depth"
        settle
        line=$(capture wine "${tools[$arch]}/removal_bench.exe" remove "$folder")
        ms=$(echo "$line" | sed -n 's/^[a-z]*_ms=\([0-9.]*\)$/\1/p')
        [ -n "$ms" ] && [ ! -e "$WINEPREFIX/drive_c/removal-bench-chain-$depth-$arch" ] \
          || { echo "the $arch removal of the chain $depth deep failed: $line" >&2; exit 1; }
        deep_times[$depth-$arch]+="$ms "
        progress+=" $depth/$arch $ms;"
      done
    done
    echo "   repetition $((i + 1)), ms:$progress"
  done
fi

# Holding: per size a tree for each build, made here at native speed (100 files of 512 bytes per
# folder); the build's removal in its two phases apart, and at the peak between them the open
# files of the prefix's wineserver (every handle to a file costs it one) and of the removing
# process; the build before's plain removal of an identical tree.
read -r -a hold_counts <<<"$hold_sizes"
for count in "${hold_counts[@]}"; do
  case "$count" in ''|*[!0-9]*|0) echo "--hold-sizes needs positive numbers" >&2; exit 2 ;; esac
done
declare -A hold_take hold_delete hold_counts_seen hold_server_fds hold_client_fds hold_before
# make_flat NAME COUNT: C:\NAME with COUNT files of 512 bytes, 100 per folder.
make_flat() {
  python3 - "$WINEPREFIX/drive_c/$1" "$2" <<'PY'
import os, sys
top, count = sys.argv[1], int(sys.argv[2])
data = b"h" * 512
for i in range(count):
    folder = os.path.join(top, "f%04d" % (i // 100))
    if i % 100 == 0:
        os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "%d.bin" % i), "wb") as out:
        out.write(data)
PY
}
if has_part hold; then
  echo "== holding: $reps repetitions of trees of ${hold_counts[*]} files"
  wine_server=$(server_pid)
  [ -n "$wine_server" ] || { echo "the prefix's wineserver cannot be found" >&2; exit 1; }
  for ((i = 0; i < reps; i++)); do
    progress=""
    for count in "${hold_counts[@]}"; do
      for arch in "${archs[@]}" "${befores[@]}"; do
        name="removal-bench-hold-$count-$arch"
        make_flat "$name" "$count"
        settle
        if [[ "$arch" == before-* ]]; then
          line=$(capture wine "${tools[$arch]}/removal_bench.exe" remove "C:\\$name")
          ms=$(echo "$line" | sed -n 's/^[a-z]*_ms=\([0-9.]*\)$/\1/p')
          [ -n "$ms" ] && [ ! -e "$WINEPREFIX/drive_c/$name" ] || { echo "the $arch removal of $count files failed: $line" >&2; exit 1; }
          hold_before[$count-$arch]+="$ms "
          progress+=" $count/$arch $ms;"
          continue
        fi
        signal="$WINEPREFIX/drive_c/$name-signal"
        rm -f "$signal.taken" "$signal.go"
        server_before=$(open_files "$wine_server")
        wine "${tools[$arch]}/removal_bench.exe" take "C:\\$name" "C:\\$name-signal" >"$WINE_ENV_ROOT/take.txt" &
        taker=$!
        until [ -s "$signal.taken" ]; do
          kill -0 "$taker" 2>/dev/null || { echo "the $arch take of $count files failed: $(cat "$WINE_ENV_ROOT/take.txt")" >&2; exit 1; }
          sleep 0.05
        done
        server_peak=$(open_files "$wine_server")
        client=$(pgrep -f "removal_bench.exe take C:.$name " | head -n 1)
        client_peak=$([ -n "$client" ] && open_files "$client" || echo 0)
        : >"$signal.go"
        wait "$taker" || { echo "the $arch removal of $count files failed: $(cat "$WINE_ENV_ROOT/take.txt")" >&2; exit 1; }
        line=$(tr -d '\r' <"$WINE_ENV_ROOT/take.txt")
        rm -f "$signal.taken" "$signal.go"
        [ ! -e "$WINEPREFIX/drive_c/$name" ] || { echo "the $arch removal of $count files left the tree" >&2; exit 1; }
        hold_take[$count-$arch]+="$(echo "$line" | sed -n 's/.*take_ms=\([0-9.]*\).*/\1/p') "
        hold_delete[$count-$arch]+="$(echo "$line" | sed -n 's/.*delete_ms=\([0-9.]*\).*/\1/p') "
        hold_counts_seen[$count-$arch]="$(echo "$line" | sed -n 's/.*\(held=.*\)$/\1/p')"
        hold_server_fds[$count-$arch]+="$((server_peak - server_before)) "
        hold_client_fds[$count-$arch]+="$client_peak "
        progress+=" $count/$arch $line server+$((server_peak - server_before)) client $client_peak;"
      done
    done
    echo "   repetition $((i + 1)):$progress"
  done
fi

# Installs the client with that build's setup (small install), starts it when asked (quits or
# terminated), then times that build's second run; prints its wall time in ms.
second_run() {
  local arch=$1 scenario=$2 line
  setup "$arch" install --no-older >/dev/null
  # Not through a pipe: the client inherits the output and would hold the pipe open.
  case "$scenario" in
    quits) wine "${tools[$arch]}/demo_setup.exe" start-client >/dev/null ;;
    terminated) wine "${tools[$arch]}/demo_setup.exe" start-client --ignore-quit >/dev/null ;;
  esac
  cp "${tools[$arch]}/uninstall.exe" "$temp_unix/tav_cli_uninstall.exe"
  line=$(setup "$arch" run-timed "$temp_windows\\tav_cli_uninstall.exe")
  if setup "$arch" state | grep -q -E '^(base_folder|client_process)\|present'; then
    echo "the $arch second run left the install or the client behind" >&2
    return 1
  fi
  echo "$line" | sed -n 's/^wall_ms=\([0-9.]*\).*/\1/p'
}

# The builds, the builds before and the pause program take turns within each repetition, the
# order shifting every repetition, so all see the same machine.
declare -A second_times pause_times
scenarios=()
has_part second && read -r -a scenarios <<<"$scenario_list"
for scenario in "${scenarios[@]}"; do
  turns=()
  for arch in "${archs[@]}" "${befores[@]}"; do turns+=("second:$arch"); done
  if [ "$scenario" = none ]; then for arch in "${archs[@]}"; do turns+=("pause:$arch"); done; fi
  for ((i = 0; i < second_reps; i++)); do
    for ((j = 0; j < ${#turns[@]}; j++)); do
      turn=${turns[$(((i + j) % ${#turns[@]}))]}
      arch=${turn#*:}
      if [ "${turn%%:*}" = second ]; then
        ms=$(second_run "$arch" "$scenario")
        [ -n "$ms" ] || { echo "the $arch second run benchmark failed" >&2; exit 1; }
        second_times[$scenario-$arch]+="$ms "
      else
        line=$(setup "$arch" run-timed "${tools[$arch]}/pause_reference.exe")
        ms=$(echo "$line" | sed -n 's/^wall_ms=\([0-9.]*\).*/\1/p')
        [ -n "$ms" ] || { echo "the $arch pause program failed: $line" >&2; exit 1; }
        pause_times[$arch]+="$ms "
      fi
    done
  done
  for arch in "${archs[@]}" "${befores[@]}"; do
    echo "== second run, client: $scenario, $arch, ms: ${second_times[$scenario-$arch]}"
  done
done
for arch in "${archs[@]}"; do
  [ -n "${pause_times[$arch]:-}" ] && echo "== the pause program, $arch, ms: ${pause_times[$arch]}"
done

# Peers: the same tree removed as a user meets it, by each build's whole second run and by the
# programs a user would otherwise get; every one a program started by that build's demo_setup
# run-timed and timed to its end. Per repetition and shape, one tree per peer (made here at
# native speed, all alike), written to disk; then removed one at a time, the order shifting
# every repetition, each after the disk has settled. The product's tree is moved into a fresh
# small install's base folder (a rename) just before its turn.
case "$peer_limit" in ''|*[!0-9]*|0) echo "--peer-limit needs a positive number of seconds" >&2; exit 2 ;; esac
declare -A peer_times peer_server peer_left peer_stopped
peer_shapes=()
peer_names=()
if has_part peers; then
  read -r -a peer_counts <<<"$peer_sizes"
  read -r -a peer_chain_depths <<<"$peer_depths"
  for count in "${peer_counts[@]}"; do
    case "$count" in ''|*[!0-9]*|0) echo "--peer-sizes needs positive numbers" >&2; exit 2 ;; esac
    peer_shapes+=("wide-$count")
  done
  for depth in "${peer_chain_depths[@]}"; do
    case "$depth" in ''|*[!0-9]*|0) echo "--peer-depths needs positive numbers" >&2; exit 2 ;; esac
    peer_shapes+=("chain-$depth")
  done
fi
if has_part peers || has_part requests; then
  for arch in "${archs[@]}"; do
    [ -f "$nsis_dir/$arch/rmdir_peer.exe" ] || { echo "missing $nsis_dir/$arch/rmdir_peer.exe (bench.sh builds it on the host)" >&2; exit 1; }
    peer_names+=("product-$arch" "nsis-$arch" "poco-$arch")
  done
fi
# make_peer_tree UNIX_FOLDER SHAPE: wide-N, N files of 2 KiB, 50 per folder, the folders under ten
# group folders (FOLDER\gNN\dNNN\fNNNNN.bin, removal_bench make's shape); chain-D, D folders "d"
# deep with one empty file at the bottom.
make_peer_tree() {
  case "$2" in
    wide-*)
      python3 - "$1" "${2#wide-}" <<'PY'
import os, sys
top, count = sys.argv[1], int(sys.argv[2])
data = bytes(ord("a") + i % 26 for i in range(2048))
for i in range(count):
    leaf = i // 50
    folder = os.path.join(top, "g%02d" % (leaf % 10), "d%03d" % leaf)
    if i % 50 == 0:
        os.makedirs(folder)
    with open(os.path.join(folder, "f%05d.bin" % i), "wb") as out:
        out.write(data)
PY
      ;;
    chain-*)
      local folder=$1 level
      for ((level = 0; level < ${2#chain-}; level++)); do folder+=/d; done
      mkdir -p "$folder" && : >"$folder/f.txt" ;;
  esac
}
# limited_run ARCH IMAGE PROGRAM [ARGS...]: that build's run-timed of PROGRAM; prints its line, or
# "stopped" when the program (image name IMAGE) still runs after --peer-limit seconds and was
# ended. Not through a pipe (see capture).
limited_run() {
  local arch=$1 image=$2 out="$WINE_ENV_ROOT/peer-run.txt" starter tenths=0
  shift 2
  wine "${tools[$arch]}/demo_setup.exe" run-timed "$@" >"$out" 2>&1 &
  starter=$!
  while kill -0 "$starter" 2>/dev/null; do
    if [ "$tenths" -ge $((peer_limit * 10)) ]; then
      wine taskkill /f /im "$image" >/dev/null 2>&1 || true
      # Wine 8 has been seen to leave an x86_64 program running through taskkill: then this
      # prefix's process of that image is ended by its id.
      for ((tenths = 0; tenths < 50; tenths++)); do kill -0 "$starter" 2>/dev/null && sleep 0.1; done
      if kill -0 "$starter" 2>/dev/null; then
        local pid
        for pid in $(pgrep -f "$image"); do
          tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX" && kill "$pid"
        done
      fi
      wait "$starter" || true
      echo stopped
      return
    fi
    sleep 0.1
    tenths=$((tenths + 1))
  done
  wait "$starter" || true
  tr -d '\r' <"$out"
}
# peer_remove PEER SHAPE: removes the peer's tree C:\peer-SHAPE-PEER; prints "ms server_ms left
# stopped" (left: 1 when the tree or the install was left behind, then removed here; stopped: 1
# when the peer was ended at the limit, its figure then the limit). The product's figure is its
# second run's wall time less its fixed 1,000 ms pause.
peer_remove() {
  local peer=$1 shape=$2 arch=${1#*-} staged="$WINEPREFIX/drive_c/peer-$2-$1" line ms left=0
  local base base_unix server_before
  case "$peer" in
    product-*)
      setup "$arch" install --no-older >/dev/null
      base=$(setup "$arch" state | awk -F'|' '$1 == "base_folder" {print $3}')
      base_unix=$(capture winepath -u "$base")
      mv "$staged" "$base_unix/data"
      staged=$base_unix
      cp "${tools[$arch]}/uninstall.exe" "$temp_unix/tav_cli_uninstall.exe"
      settle
      server_before=$(server_cpu_ms "$wine_server")
      line=$(limited_run "$arch" tav_cli_uninstall.exe "$temp_windows\\tav_cli_uninstall.exe") ;;
    nsis-*)
      server_before=$(server_cpu_ms "$wine_server")
      line=$(limited_run "$arch" rmdir_peer.exe "$nsis_dir/$arch/rmdir_peer.exe" "/D=C:\\peer-$shape-$peer") ;;
    poco-*)
      server_before=$(server_cpu_ms "$wine_server")
      line=$(limited_run "$arch" removal_bench.exe "${tools[$arch]}/removal_bench.exe" remove "C:\\peer-$shape-$peer" poco) ;;
  esac
  local stopped=0
  if [ "$line" = stopped ]; then
    stopped=1
    line="wall_ms=$((peer_limit * 1000))"
    [[ "$peer" != product-* ]] || line="wall_ms=$((peer_limit * 1000 + 1000))"
  fi
  ms=$(echo "$line" | sed -n 's/^wall_ms=\([0-9.]*\).*/\1/p')
  [ -n "$ms" ] || { echo "the $peer removal of $shape gave no time: $line" >&2; return 1; }
  [[ "$peer" == product-* ]] && ms=$(awk -v a="$ms" 'BEGIN { printf "%.1f", a - 1000 }')
  if [ -e "$staged" ]; then left=1; rm -rf "$staged"; fi
  echo "$ms $(( $(server_cpu_ms "$wine_server") - server_before )) $left $stopped"
}
# Each peer once on a small tree, so that no measured removal is its program's first run in this
# prefix.
warm_up_peers() {
  local peer ms server left stopped
  for peer in "${peer_names[@]}"; do
    make_peer_tree "$WINEPREFIX/drive_c/peer-wide-100-$peer" wide-100
    read -r ms server left stopped < <(peer_remove "$peer" wide-100)
    [ "$left" = 0 ] || { echo "the $peer warm-up removal left its tree" >&2; exit 1; }
  done
}
if has_part peers; then
  echo "== peers: $reps repetitions of ${#peer_names[@]} removals of each of ${peer_shapes[*]}"
  warm_up_peers
  for ((i = 0; i < reps; i++)); do
    for shape in "${peer_shapes[@]}"; do
      for peer in "${peer_names[@]}"; do make_peer_tree "$WINEPREFIX/drive_c/peer-$shape-$peer" "$shape"; done
      settle
      progress=""
      for ((j = 0; j < ${#peer_names[@]}; j++)); do
        peer=${peer_names[$(((i + j) % ${#peer_names[@]}))]}
        result=$(peer_remove "$peer" "$shape") || exit 1
        read -r ms server left stopped <<<"$result"
        peer_times[$shape-$peer]+="$ms "
        peer_server[$shape-$peer]+="$server "
        [ "$stopped" = 0 ] || peer_stopped[$shape-$peer]=$(( ${peer_stopped[$shape-$peer]:-0} + 1 ))
        [ "$left" = 0 ] || [ "$stopped" = 1 ] || peer_left[$shape-$peer]=$(( ${peer_left[$shape-$peer]:-0} + 1 ))
        progress+=" $peer $ms$([ "$stopped" = 0 ] || echo " (ended at the limit)")$([ "$left" = 0 ] || [ "$stopped" = 1 ] || echo " (left the tree)");"
        settle
      done
      echo "   repetition $((i + 1)), $shape, ms:$progress"
    done
  done
  for shape in "${peer_shapes[@]}"; do
    for peer in "${peer_names[@]}"; do
      printf '   %-26s ms: %s (the wineserver'"'"'s processor time, ms: %s)\n' "$shape $peer" \
        "${peer_times[$shape-$peer]}" "${peer_server[$shape-$peer]}"
    done
  done
fi

# Steps: the second run on a small install, each line of its outcome log timed as it reaches the
# file (tools/bench/step_watch.py), and the pause program started the same way from the same
# folder, in turn, the order shifting every repetition.
declare -A step_runs step_pause
steps_out="$WINE_ENV_ROOT/steps"
# watched_run ARCH PROGRAM_FILE: copies the program into the temp folder as
# tav_cli_uninstall.exe, starts it there while the folder is watched; prints the watcher's lines
# and then "wall <ms>".
watched_run() {
  local arch=$1 program=$2 watcher line
  cp "$program" "$temp_unix/tav_cli_uninstall.exe"
  # Every run makes its log afresh: a run that cuts a grown log down writes it anew, and its lines
  # would not be seen past the old end.
  rm -f "$temp_unix/steps.stop" "$steps_out.ready" "$temp_unix/tav_cli_uninstall.log"
  python3 "$root/tools/bench/step_watch.py" "$temp_unix" tav_cli_uninstall.exe tav_cli_uninstall.log \
    steps.stop "$steps_out.ready" >"$steps_out.txt" &
  watcher=$!
  until [ -e "$steps_out.ready" ]; do sleep 0.01; done
  line=$(setup "$arch" run-timed "$temp_windows\\tav_cli_uninstall.exe")
  : >"$temp_unix/steps.stop"
  wait "$watcher"
  rm -f "$temp_unix/steps.stop"
  cat "$steps_out.txt"
  echo "wall $(echo "$line" | sed -n 's/^wall_ms=\([0-9.]*\).*/\1/p')"
}
if has_part steps; then
  echo "== steps: $second_reps repetitions of the second run on a small install and the pause program"
  for ((i = 0; i < second_reps; i++)); do
    turns=()
    for arch in "${archs[@]}"; do turns+=("second:$arch" "pause:$arch"); done
    for ((j = 0; j < ${#turns[@]}; j++)); do
      turn=${turns[$(((i + j) % ${#turns[@]}))]}
      arch=${turn#*:}
      if [ "${turn%%:*}" = second ]; then
        setup "$arch" install --no-older >/dev/null
        out=$(watched_run "$arch" "${tools[$arch]}/uninstall.exe")
        if setup "$arch" state | grep -q -E '^base_folder\|present'; then
          echo "the $arch second run left the install behind" >&2; exit 1
        fi
        step_runs[$arch]+="$out"$'\n'"--"$'\n'
      else
        out=$(watched_run "$arch" "${tools[$arch]}/pause_reference.exe")
        step_pause[$arch]+="$out"$'\n'"--"$'\n'
      fi
    done
  done
  rm -f "$temp_unix/tav_cli_uninstall.exe"
  for arch in "${archs[@]}"; do
    echo "   the second run's lines, $arch (ms since the starter opened the program):"
    echo "${step_runs[$arch]}" | sed 's/^/     /'
  done
fi

# Installs the client with that build's setup, then times a whole uninstall from the start of
# its first run, started from the install folder: "wait", "-copy -wait" until it returns (all a
# waiting caller waits); "click", "-copy" until the second run has ended (what a user who
# clicked in the programs list waits for). Prints ms, or fails when the install is left.
whole_uninstall() {
  local arch=$1 mode=$2 base start line
  setup "$arch" install --no-older >/dev/null
  base=$(setup "$arch" state | tr -d '\r' | awk -F'|' '$1 == "base_folder" {print $3}')
  start=$(now_ns)
  case "$mode" in
    wait)
      line=$(setup "$arch" run-timed "$base\\uninstall.exe" -copy -wait | tr -d '\r')
      case "$line" in *exit_code=0) ;; *) echo "the $arch waiting uninstall returned: $line" >&2; return 1 ;; esac ;;
    click)
      setup "$arch" run-timed "$base\\uninstall.exe" -copy >/dev/null
      setup "$arch" wait-exit tav_cli_uninstall.exe 30000 >/dev/null ;;
  esac
  awk -v a="$start" -v b="$(now_ns)" 'BEGIN { printf "%.1f\n", (b - a) / 1e6 }'
  # The copy goes on for a moment after a waiting first run returns.
  setup "$arch" wait-exit tav_cli_uninstall.exe 30000 >/dev/null
  if setup "$arch" state | grep -q -E '^(base_folder|uninstall_entry)\|present'; then
    echo "the $arch $mode uninstall left the install behind" >&2
    return 1
  fi
}

declare -A whole_times
whole_reps=$reps
has_part whole || whole_reps=0
for ((i = 0; i < whole_reps; i++)); do
  for arch in "${archs[@]}"; do
    for mode in wait click; do
      ms=$(whole_uninstall "$arch" "$mode")
      [ -n "$ms" ] || { echo "the $arch $mode uninstall benchmark failed" >&2; exit 1; }
      whole_times[$mode-$arch]+="$ms "
    done
  done
done
for arch in "${archs[@]}"; do
  has_part whole || continue
  echo "== whole uninstall, $arch, ms: -copy -wait ${whole_times[wait-$arch]}; -copy to the end of the second run ${whole_times[click-$arch]}"
done

# Requests: the wineserver requests of each peer's program (the remover's process and those it
# starts), counted in the server's own trace: the prefix's wineserver is started again with -d1
# (every request and reply one line on its standard error, appended to a file that is emptied
# before each run), after every other part, since the trace slows every request. Each peer
# removes a wide tree of each size and an empty folder, in turn as in "peers"; its figure per
# entry is its count less the empty folder's, over the entries below the top folder.
read -r -a request_counts <<<"$request_sizes"
for count in "${request_counts[@]}"; do
  case "$count" in ''|*[!0-9]*|0) echo "--request-sizes needs positive numbers" >&2; exit 2 ;; esac
done
declare -A request_totals request_names
request_image() {
  case "$1" in product-*) echo tav_cli_uninstall.exe ;; nsis-*) echo rmdir_peer.exe ;; poco-*) echo removal_bench.exe ;; esac
}
if has_part requests; then
  echo "== requests: $reps repetitions of ${#peer_names[@]} removals of an empty folder and of ${request_counts[*]} files, the wineserver traced"
  trace="$WINE_ENV_ROOT/server-trace.txt"
  kill "$keeper_pid" 2>/dev/null || true
  wine_server=$(server_pid)
  wineserver -k >/dev/null 2>&1 || true
  # The new server starts only once the old one has gone (else it finds it and ends at once).
  for ((tenths = 0; tenths < 300; tenths++)); do
    [ -n "$wine_server" ] && kill -0 "$wine_server" 2>/dev/null || break
    sleep 0.1
  done
  : >"$trace"
  wineserver -p -d1 2>>"$trace"
  for ((tenths = 0; tenths < 300; tenths++)); do
    wine_server=$(server_pid)
    [ -n "$wine_server" ] && grep -q "^wineserver: starting (pid=$wine_server)" "$trace" && break
    sleep 0.1
  done
  grep -q "^wineserver: starting (pid=${wine_server:-none})" "$trace" ||
    { echo "the traced wineserver did not start" >&2; exit 1; }
  wine "$WINE_ENV_ROOT/desktop_keeper.exe" --title "Desktop keeper" >/dev/null 2>&1 &
  keeper_pid=$!
  warm_up_peers
  for ((i = 0; i < reps; i++)); do
    for count in 0 "${request_counts[@]}"; do
      for peer in "${peer_names[@]}"; do
        mkdir -p "$WINEPREFIX/drive_c/peer-wide-$count-$peer"
        make_peer_tree "$WINEPREFIX/drive_c/peer-wide-$count-$peer" "wide-$count"
      done
      settle
      progress=""
      for ((j = 0; j < ${#peer_names[@]}; j++)); do
        peer=${peer_names[$(((i + j) % ${#peer_names[@]}))]}
        : >"$trace"
        result=$(peer_remove "$peer" "wide-$count") || exit 1
        read -r ms server left stopped <<<"$result"
        [ "$left" = 0 ] && [ "$stopped" = 0 ] || { echo "the $peer removal of $count files failed (traced)" >&2; exit 1; }
        counted=$(python3 "$root/tools/bench/server_requests.py" "$trace" "$(request_image "$peer")") ||
          { echo "the $peer run is not in the wineserver's trace" >&2; exit 1; }
        total=$(echo "$counted" | awk '$1 == "total" { print $2 }')
        request_totals[$count-$peer]+="$total "
        request_names[$count-$peer]+="$(echo "$counted" | grep -v '^total ')"$'\n'
        progress+=" $peer $total ($ms ms);"
        settle
      done
      echo "   repetition $((i + 1)), $count files, requests:$progress"
    done
  done
  : >"$trace"
fi

kill "$keeper_pid" 2>/dev/null || true

size=$(stat -c %s "$shipped")
if check_output=$(python3 "$root/tests/check_pe.py" --machine i386 "$shipped"); then
  checks="program file checks passed"
else
  checks="program file checks FAILED"
  echo "$check_output"
fi

row() { printf '%-58s %12s  %-38s %s\n' "$@"; }
declare -A rt rt1 po
if has_part wide; then
  for arch in "${archs[@]}"; do
    rt[$arch]=$(median ${removal_times[removetree-$arch]})
    rt1[$arch]=$(median ${removal_times[removetree1-$arch]})
    po[$arch]=$(median ${removal_times[poco-$arch]})
  done
  rm_floor=$(median ${removal_times[rm]})
fi
# The wide tree's entries: 10,000 files, 200 leaf folders, 10 group folders and the top one.
wide_entries=10211
builds=""
for arch in "${archs[@]}"; do
  builds+="${builds:+, }${tools[$arch]#"$root"/} ($(pe_kind "${tools[$arch]}/uninstall.exe"))"
done
echo
echo "Benchmarks, medians of $reps, on $(nproc) cores (load average $(cut -d' ' -f1-3 /proc/loadavg); before the run $load_before)"
echo "way: $way"
echo "     $wine_version, prefix on $prefix_disk; builds: $builds"
row "measure" "figure" "reference" "ratio"
for arch in "${archs[@]}"; do
  has_part wide || continue
  row "removal, 10,000 files in 200 folders: RemoveTree (${label[$arch]})" "${rt[$arch]} ms" \
    "Poco::File::remove (${label[$arch]}) ${po[$arch]} ms" "$(ratio "${rt[$arch]}" "${po[$arch]}")"
  row "removal, same tree: RemoveTree on one thread (${label[$arch]})" "${rt1[$arch]} ms" \
    "Poco::File::remove (${label[$arch]}) ${po[$arch]} ms" "$(ratio "${rt1[$arch]}" "${po[$arch]}")"
done
for arch in "${archs[@]}"; do
  has_part wide && [ -n "${tools[before-$arch]:-}" ] || continue
  before_ms=$(median ${removal_times[removetree-before-$arch]})
  row "removal, same tree: RemoveTree (${label[$arch]})" "${rt[$arch]} ms" \
    "the build before's RemoveTree $before_ms ms" "$(ratio "${rt[$arch]}" "$before_ms")"
done
for arch in "${archs[@]}" "${befores[@]}"; do
  has_part wide || continue
  rt_server=$(median ${removal_server[removetree-$arch]})
  if [[ "$arch" == before-* ]]; then
    row "  the wineserver's time: the build before's RemoveTree (${label[$arch]#* build before, })" "$rt_server ms" \
      "Poco::File::remove's (${label[${arch#before-}]}) $(median ${removal_server[poco-${arch#before-}]}) ms" \
      "$(ratio "$rt_server" "$(median ${removal_server[poco-${arch#before-}]})")"
  else
    row "  the wineserver's time: RemoveTree (${label[$arch]})" "$rt_server ms" \
      "Poco::File::remove's $(median ${removal_server[poco-$arch]}) ms" "$(ratio "$rt_server" "$(median ${removal_server[poco-$arch]})")"
  fi
done
for arch in "${archs[@]}"; do
  has_part wide || continue
  row "removal, same tree: rm -rf, without Wine" "$rm_floor ms" \
    "Poco::File::remove (${label[$arch]}) ${po[$arch]} ms" "$(ratio "$rm_floor" "${po[$arch]}")"
done
for arch in "${archs[@]}"; do
  has_part wide || continue
  row "removal: RemoveTree (${label[$arch]}) against the rm -rf floor" "${rt[$arch]} ms" \
    "rm -rf $rm_floor ms" "$(ratio "${rt[$arch]}" "$rm_floor")"
done
# A chain DEPTH deep holds DEPTH + 1 folders and a file: its cost per level is per entry.
per_entry() { awk -v ms="$1" -v n="$2" 'BEGIN { printf "%.3f", ms / n }'; }
for arch in "${archs[@]}"; do
  has_part deep || continue
  wide_note="no wide tree in this run"
  if has_part wide; then
    wide_per=$(per_entry "${rt[$arch]}" "$wide_entries")
    wide_note="wide tree $wide_per ms per entry"
  fi
  for depth in "${depths[@]}"; do
    deep=$(median ${deep_times[$depth-$arch]})
    per=$(per_entry "$deep" $((depth + 2)))
    row "removal, chain $depth deep: RemoveTree (${label[$arch]})" "$deep ms" \
      "$per ms per level; $wide_note" \
      "$(has_part wide && ratio "$per" "$wide_per" || echo -)"
  done
  if [ -n "${tools[before-$arch]:-}" ]; then
    for depth in "${depths[@]}"; do
      deep=$(median ${deep_times[$depth-$arch]})
      before_ms=$(median ${deep_times[$depth-before-$arch]})
      row "removal, chain $depth deep: RemoveTree (${label[$arch]})" "$deep ms" \
        "the build before's RemoveTree $before_ms ms" "$(ratio "$deep" "$before_ms")"
    done
  fi
  [[ " ${depths[*]} " == *" 300 "* && " ${depths[*]} " == *" 1500 "* ]] || continue
  per300=$(per_entry "$(median ${deep_times[300-$arch]})" 302)
  per1500=$(per_entry "$(median ${deep_times[1500-$arch]})" 1502)
  row "removal: cost per level at 1,500 deep (${label[$arch]})" "$per1500 ms" \
    "at 300 deep $per300 ms" "$(ratio "$per1500" "$per300")"
done
for arch in "${archs[@]}"; do
  has_part hold || continue
  for count in "${hold_counts[@]}"; do
    take=$(median ${hold_take[$count-$arch]})
    delete=$(median ${hold_delete[$count-$arch]})
    whole=$(awk -v a="$take" -v b="$delete" 'BEGIN { printf "%.1f", a + b }')
    row "take, $count files (${label[$arch]}): ${hold_counts_seen[$count-$arch]}" "$take ms" \
      "deletes $delete ms; whole $whole ms" "$(ratio "$take" "$whole") of the whole"
    row "  at the peak: open files of the wineserver, added" "$(median ${hold_server_fds[$count-$arch]})" \
      "of the removing process $(median ${hold_client_fds[$count-$arch]})" "-"
    if [ -n "${tools[before-$arch]:-}" ]; then
      before_ms=$(median ${hold_before[$count-before-$arch]})
      row "removal, $count files: take and deletes (${label[$arch]})" "$whole ms" \
        "the build before's RemoveTree $before_ms ms" "$(ratio "$whole" "$before_ms")"
    fi
  done
done
for scenario in "${scenarios[@]}"; do
  case "$scenario" in
    none) what="second run, no client" ;;
    quits) what="second run, client that quits" ;;
    terminated) what="second run, client that must be terminated" ;;
  esac
  for arch in "${archs[@]}"; do
    wall=$(median ${second_times[$scenario-$arch]})
    pause=$(median ${pause_times[$arch]})
    row "$what (${label[$arch]})" "$wall ms" "the pause program $pause ms" \
      "$(ratio "$wall" "$pause") (excess $(awk -v w="$wall" -v p="$pause" 'BEGIN { printf "%.0f", w - p }') ms)"
    [ -n "${tools[before-$arch]:-}" ] || continue
    before_ms=$(median ${second_times[$scenario-before-$arch]})
    row "$what (${label[$arch]})" "$wall ms" \
      "the build before's $before_ms ms (excess $(awk -v w="$before_ms" -v p="$pause" 'BEGIN { printf "%.0f", w - p }') ms)" \
      "$(ratio "$wall" "$before_ms")"
  done
done
# A count with its thousands marked: 100000 as 100,000.
commas() { echo "$1" | sed ':a;s/\B[0-9]\{3\}\>/,&/;ta'; }
# Lowest and highest of the numbers given as arguments, "low-high".
spread() { printf '%s\n' "$@" | sort -g | awk 'NR == 1 { low = $1 } { high = $1 } END { printf "%s-%s", low, high }'; }
# pair_ratios "A..." "B...": the ratio of each repetition's pair, A over B, one a line.
pair_ratios() {
  paste <(printf '%s\n' $1) <(printf '%s\n' $2) | awk '$1 != "" && $2 > 0 { printf "%.3f\n", $1 / $2 }'
}
for shape in "${peer_shapes[@]}"; do
  case "$shape" in
    wide-*) count=${shape#wide-}
            shape_text="$(commas "$count") files in $(commas $((count / 50))) folders" ;;
    chain-*) shape_text="chain $(commas "${shape#chain-}") deep" ;;
  esac
  for arch in "${archs[@]}"; do
    mine=${peer_times[$shape-product-$arch]}
    product=$(median $mine)
    row "peers, $shape_text: the second run less its 1,000 ms pause (${label[$arch]})" "$product ms" \
      "range $(spread $mine) ms; wineserver $(median ${peer_server[$shape-product-$arch]}) ms" \
      "$([ -z "${peer_left[$shape-product-$arch]:-}" ] || echo "LEFT THE TREE ${peer_left[$shape-product-$arch]} of $reps times")$([ -z "${peer_stopped[$shape-product-$arch]:-}" ] || echo "ENDED AT THE ${peer_limit} s LIMIT ${peer_stopped[$shape-product-$arch]} of $reps times")"
    for peer in nsis poco; do
      case "$peer" in
        nsis) peer_text="NSIS RMDir /r, as a program" ;;
        poco) peer_text="Poco::File::remove, as a program" ;;
      esac
      theirs=${peer_times[$shape-$peer-$arch]}
      ratios=$(pair_ratios "$mine" "$theirs")
      # shellcheck disable=SC2086
      row "peers, $shape_text: $peer_text (${label[$arch]})" "$(median $theirs) ms" \
        "range $(spread $theirs) ms; wineserver $(median ${peer_server[$shape-$peer-$arch]}) ms" \
        "second run / this $(ratio "$product" "$(median $theirs)") (pairs $(spread $ratios))$([ -z "${peer_left[$shape-$peer-$arch]:-}" ] || echo "; left the tree ${peer_left[$shape-$peer-$arch]} of $reps times")$([ -z "${peer_stopped[$shape-$peer-$arch]:-}" ] || echo "; ended at the ${peer_limit} s limit ${peer_stopped[$shape-$peer-$arch]} of $reps times, so its figure is a lower bound and the ratio an upper one")"
    done
  done
done
for arch in "${archs[@]}"; do
  has_part steps || continue
  # One row per phase, medians over the repetitions: the starter's open of the program file (the
  # time 0, as run-timed starts its clock) to the new process's open of its image, from there to
  # the log's first open (the program's start and its 1,000 ms pause), to the log's first line,
  # then each line from the one before, and the last line to the process's end (run-timed's wall
  # time); the pause program's two phases beside them.
  phases() {
    awk '
      $1 == "open" { last = 0; k = 0; image = ""; log_open = ""; next }
      $1 == "file" && $4 == "tav_cli_uninstall.exe" && $2 + 0 > 0 && image == "" { image = $2; next }
      $1 == "file" && $4 == "tav_cli_uninstall.log" && log_open == "" { log_open = $2; next }
      $1 == "line" {
        text = $0; sub(/^line [0-9.]+ [^ ]+ /, "", text)
        gsub(/C:\\users\\[^\\]*\\AppData\\Local\\/, "", text)
        if (k == 0) {
          print "process\t" image
          print "start\t" (log_open - image)
          print "logset\t" ($2 - log_open)
        } else print "log line " (k + 1) ": " text "\t" ($2 - last)
        ++k; last = $2
        next
      }
      $1 == "wall" {
        if (k == 0) { print "process\t" image; print "pausing\t" ($2 - image) }
        else print "end\t" ($2 - last)
        print "wall\t" $2
      }'
  }
  { printf '%s' "${step_runs[$arch]}" | phases; printf '%s' "${step_pause[$arch]}" | phases | sed 's/^/pause /'; } | awk -F'\t' '
    function median(list,    n, v, i, j, t) {
      n = split(list, v, " ")
      for (i = 1; i <= n; ++i) for (j = i + 1; j <= n; ++j) if (v[j] + 0 < v[i] + 0) { t = v[i]; v[i] = v[j]; v[j] = t }
      return (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    }
    function range(list,    n, v, i, low, high) {
      n = split(list, v, " "); low = high = v[1]
      for (i = 2; i <= n; ++i) { if (v[i] + 0 < low + 0) low = v[i]; if (v[i] + 0 > high + 0) high = v[i] }
      return sprintf("%.1f-%.1f", low, high)
    }
    !($1 in seen) { seen[$1] = 1; order[++n] = $1 }
    { d[$1] = d[$1] " " $2 }
    END {
      names["process"] = "the starter opens the program file to the new process opening its image"
      names["start"] = "its image to the log'"'"'s first open: the start and the 1,000 ms pause"
      names["logset"] = "the log'"'"'s first open to its first line, run: started (the log'"'"'s checks, lock, cut-down)"
      names["end"] = "the last line to the process'"'"'s end"
      names["wall"] = "the whole second run (wall time)"
      names["pause process"] = "the pause program: the starter'"'"'s open to its image"
      names["pause pausing"] = "the pause program: its image to its end (start, pause, look, end)"
      names["pause wall"] = "the pause program started the same way (wall time)"
      for (i = 1; i <= n; ++i) {
        key = order[i]; name = (key in names) ? names[key] : key
        printf "%s\t%.1f\t%s\n", name, median(d[key]), range(d[key])
      }
      printf "%s\t%.1f\t%s\n", "excess over the pause program (medians)", median(d["wall"]) - median(d["pause wall"]), "-"
    }' >"$steps_out.table"
  while IFS=$'\t' read -r what ms range; do
    row "steps, second run on a small install (${label[$arch]}): $what" "$ms ms" "range $range ms" "-"
  done <"$steps_out.table"
done
for arch in "${archs[@]}"; do
  has_part whole || continue
  waited=$(median ${whole_times[wait-$arch]})
  clicked=$(median ${whole_times[click-$arch]})
  row "whole uninstall: the caller's wait, -copy -wait (${label[$arch]})" "$waited ms" \
    "-copy, to the second run's end $clicked ms" "$(ratio "$waited" "$clicked")"
done
# The entries of a wide tree below its top folder: the files, the leaf folders and their groups.
wide_tree_entries() { local leaves=$((($1 + 49) / 50)); echo $(($1 + leaves + (leaves < 10 ? leaves : 10))); }
for count in "${request_counts[@]}"; do
  has_part requests || break
  entries=$(wide_tree_entries "$count")
  for arch in "${archs[@]}"; do
    for peer in product nsis poco; do
      case "$peer" in
        product) peer_text="the second run" ;;
        nsis) peer_text="NSIS RMDir /r" ;;
        poco) peer_text="Poco::File::remove" ;;
      esac
      empty=$(median ${request_totals[0-$peer-$arch]})
      full=$(median ${request_totals[$count-$peer-$arch]})
      # By name: the mean count over the repetitions, less the empty folder's, per entry.
      names=$( { printf '%s' "${request_names[$count-$peer-$arch]}" | sed 's/^/full /'
                 printf '%s' "${request_names[0-$peer-$arch]}" | sed 's/^/empty /'; } |
        awk -v reps="$reps" -v n="$entries" '
          NF == 3 { d[$2] += ($1 == "full" ? $3 : -$3) / reps }
          END { for (k in d) if (d[k] / n >= 0.005 || d[k] / n <= -0.005) printf "%.2f %s\n", d[k] / n, k }' |
        sort -gr | awk '{ printf "%s%s %s", (NR > 1 ? ", " : ""), $2, $1 }')
      row "requests, $(commas "$count") files ($(commas "$entries") entries): $peer_text (${label[$arch]})" \
        "$(awk -v a="$full" -v b="$empty" -v n="$entries" 'BEGIN { printf "%.2f", (a - b) / n }') per entry" \
        "$(commas "$(printf %.0f "$full")") requests, empty folder $(commas "$(printf %.0f "$empty")")" "$names"
    done
  done
done
# The file sizes do not depend on the bench: printed once, with the Wine 8 rows.
if [ "$wine_major" = 8 ] && [[ " ${archs[*]} " == *" i686 "* ]] && has_part second; then
  row "size of the shipped i686 uninstall.exe" "$size B" "1 MiB = 1048576 B" \
    "$(ratio "$size" 1048576) ($checks)"
  # The second compiler's files (scripts/build.sh builds them; not shipped) against gcc's.
  for arch in i686 x86_64; do
    clang_file="$root/build/clang-$arch/uninstall.exe"
    gcc_file="${build_dirs[$arch]}/tests/uninstall.exe"
    [ -f "$clang_file" ] && [ -f "$gcc_file" ] || continue
    clang_size=$(stat -c %s "$clang_file")
    gcc_size=$(stat -c %s "$gcc_file")
    row "size of uninstall.exe built with clang and lld ($arch)" "$clang_size B" \
      "gcc build ($arch) $gcc_size B" "$(ratio "$clang_size" "$gcc_size")"
  done
fi
echo "(measured in $(( $(date +%s) - started )) s${bench_way:+ on the bench})"

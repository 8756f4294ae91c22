#!/usr/bin/env bash
# One whole uninstall as a Windows user meets it, in a scratch Wine prefix: install the client,
# start it, list the installed programs, uninstall through the entry the way "Apps & features"
# does, wait for the second run, then compare what was there before and after.
# The shipped architecture, i686, runs on the 32-bit bench (scripts/wow64/run.sh: a 64-bit
# Wine prefix with WoW64, as 64-bit Windows runs it); the build step stays on this machine.
# Where the bench cannot be had, the demo says why and runs the x86_64 build on this machine.
# Usage: uninstall-demo.sh [--keep] [--files N] [--ignore-quit] [--no-build] [--arch ARCH]
#                          [--build-dir DIR]
#   --keep           keep the scratch prefix for inspection (its path is printed)
#   --files N        a larger install: N extra files in folders of 50
#   --ignore-quit    the client ignores the quit request and has to be terminated
#   --quiet          uninstall as a package manager does: run the entry's QuietUninstallString
#                    ("-copy -wait"), wait for it and expect exit code 0
#   --no-build       skip installing packages and building; use the existing build
#   --arch ARCH      i686: on the 32-bit bench, failing when it cannot be had; x86_64: on this
#                    machine's 64-bit Wine. Default: i686 on the bench, else x86_64 here
#   --build-dir DIR  the build to take the programs from (DIR/tests, default build/ARCH); its
#                    architecture is read from DIR/tests/uninstall.exe
# Run inside the bench (scripts/wow64/run.sh bash scripts/uninstall-demo.sh --no-build), it
# runs there directly, either architecture.
# Exit code 0 when everything that should go is gone and the client's data is intact.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

keep=0
files=0
client_options=()
quiet=0
build=1
arch=
build_dir=
while [ $# -gt 0 ]; do
  case "$1" in
    --keep) keep=1 ;;
    --files) files=${2:?--files needs a number}; shift ;;
    --ignore-quit) client_options+=(--ignore-quit) ;;
    --quiet) quiet=1 ;;
    --no-build) build=0 ;;
    --arch) arch=${2:?--arch needs i686 or x86_64}; shift ;;
    --build-dir) build_dir=$(cd "${2:?--build-dir needs a folder}" && pwd); shift ;;
    -h|--help) sed -n '2,20p' "$0" | cut -c3-; exit 0 ;;
    *) echo "unknown option: $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
case "$files" in ''|*[!0-9]*) echo "--files needs a number" >&2; exit 2 ;; esac
case "$arch" in ''|i686|x86_64) ;; *) echo "--arch needs i686 or x86_64" >&2; exit 2 ;; esac

# Set inside the 32-bit bench by scripts/wow64/run.sh (chroot or vm).
bench_way=${VANTOREL_WOW64_WAY_TAKEN:-}

now_ms() { echo $(($(date +%s%N) / 1000000)); }
seconds_since() { awk -v a="$1" -v b="$(now_ms)" 'BEGIN { printf "%.1f", (b - a) / 1000 }'; }
started=$(now_ms)
step() { printf '\n[%5ss] == %s\n' "$(seconds_since "$started")" "$*"; }

source "$root/scripts/pe-kind.sh"
arch_of_kind() { case "$1" in *"(i686)") echo i686 ;; *"(x86_64)") echo x86_64 ;; esac; }

# The three programs of a build, each of the architecture asked for; prints the uninstall.exe's
# kind.
check_build() {
  local dir=$1 want=$2 program kind
  for program in demo_setup.exe VantorelClient.exe uninstall.exe; do
    kind=$(pe_kind "$dir/tests/$program") ||
      { echo "$dir/tests/$program: $kind: build first" >&2; return 1; }
    [ "$(arch_of_kind "$kind")" = "$want" ] ||
      { echo "$dir/tests/$program is $kind, not $want" >&2; return 1; }
  done
  pe_kind "$dir/tests/uninstall.exe"
}

if [ "$build" = 1 ]; then
  if [ -n "$bench_way" ]; then
    echo "the build step runs on the host, not on the bench: pass --no-build here" >&2
    exit 2
  fi
  step "installing what is missing and building (scripts/build.sh)"
  "$root/scripts/build.sh"
fi

# Which build: named by --build-dir (its architecture from its uninstall.exe), by --arch, or
# the shipped i686 one.
arch_chosen=1
if [ -n "$build_dir" ]; then
  kind=$(pe_kind "$build_dir/tests/uninstall.exe") ||
    { echo "$build_dir/tests/uninstall.exe: $kind: build first" >&2; exit 1; }
  if [ -n "$arch" ] && [ "$arch" != "$(arch_of_kind "$kind")" ]; then
    echo "--arch $arch, but $build_dir is a $kind build" >&2
    exit 2
  fi
  arch=$(arch_of_kind "$kind")
elif [ -n "$arch" ]; then
  build_dir="$root/build/$arch"
else
  arch=i686
  arch_chosen=0
  build_dir="$root/build/i686"
fi
kind=$(check_build "$build_dir" "$arch") || exit 1

# The i686 build runs on the 32-bit bench: this script again, inside scripts/wow64/run.sh. A
# marker file in the clone (seen at the same path inside) tells whether the bench ran it, so
# that a failure of run.sh itself is not taken for a failed demo.
fallback_reason=
if [ -z "$bench_way" ] && [ "$arch" = i686 ]; then
  case "$build_dir/" in
    "$root"/*) ;;
    *) echo "$build_dir is outside the clone, so the 32-bit bench cannot see it" >&2; exit 2 ;;
  esac
  step "entering the 32-bit bench (scripts/wow64/run.sh) with the i686 build"
  marker="$root/build/.uninstall-demo-entered.$$"
  bench_log=$(mktemp)
  rm -f "$marker"
  trap 'rm -f "$marker" "$bench_log"' EXIT
  inner=(--no-build --build-dir "$build_dir" --files "$files" "${client_options[@]}")
  [ "$keep" = 1 ] && inner+=(--keep)
  cd "$root"
  # run.sh's messages say why when it fails; they (and the demo's) still reach the terminal.
  exec {bench_stderr}> >(tee "$bench_log" >&2)
  tee_pid=$!
  bench_status=0
  bash "$root/scripts/wow64/run.sh" bash -c ': >"$0" && exec "$@"' "$marker" \
    bash "$root/scripts/uninstall-demo.sh" "${inner[@]}" 2>&"$bench_stderr" || bench_status=$?
  exec {bench_stderr}>&-
  if [ -e "$marker" ]; then
    rm -f "$marker" "$bench_log"
    exit "$bench_status"
  fi
  wait "$tee_pid" 2>/dev/null || true
  why=$(grep -v '^[[:space:]]*$' "$bench_log" | tail -n 1 || true)
  rm -f "$bench_log"
  why="scripts/wow64/run.sh exited $bench_status before running the demo (${why:-no message})"
  if [ "$arch_chosen" = 1 ]; then
    echo "the i686 build runs only on the 32-bit bench, which could not be had: $why" >&2
    exit 1
  fi
  fallback_reason=$why
  arch=x86_64
  build_dir="$root/build/x86_64"
  kind=$(check_build "$build_dir" "$arch") || exit 1
fi

tools="$build_dir/tests"
if [ -n "$bench_way" ]; then
  way="the 32-bit bench, $bench_way way: a 64-bit Wine prefix with WoW64 ($(wine --version 2>/dev/null))"
else
  way="this machine's 64-bit Wine, without WoW64 ($(wine --version 2>/dev/null))"
fi
ran="$tools/uninstall.exe, $kind, on $way"
if [ -n "$fallback_reason" ]; then
  step "FALLBACK to the x86_64 build: the 32-bit bench could not be had"
  echo "    $fallback_reason"
  echo "    so the shipped i686 uninstall.exe is NOT run; the 64-bit build stands in for it"
fi
step "build and way"
echo "    programs: $tools (demo_setup.exe, VantorelClient.exe, uninstall.exe: $kind)"
echo "    way:      $way"

source "$root/scripts/wine-env.sh"
if [ "$keep" = 1 ]; then
  export WINE_ENV_KEEP=1
  # The bench's /tmp is its own tmpfs, gone when the bench ends.
  [ -n "$bench_way" ] && export TMPDIR=/var/tmp
fi
trap wine_env_stop EXIT
step "preparing a scratch Wine prefix"
wine_env_start
echo "WINEPREFIX=$WINEPREFIX"

setup() { wine "$tools/demo_setup.exe" "$@"; }

# A program with a window keeps Wine's desktop process alive between runs, as the shell is
# on Windows; without it every windowed program waits for a new desktop process to start.
step "starting a desktop keeper window"
# It is the stand-in client under another image name and title, so no uninstall touches it.
cp "$tools/VantorelClient.exe" "$WINE_ENV_ROOT/desktop_keeper.exe"
wine "$WINE_ENV_ROOT/desktop_keeper.exe" --title "Desktop keeper" >/dev/null 2>&1 &
keeper_pid=$!

step "installing the client with the setup program$([ "$files" = 0 ] || echo " ($files extra files)")"
setup install --files "$files"
step "writing the client's user data (outside the install folders)"
setup user-data

step "starting the client from its install folder${client_options:+ (${client_options[*]})}"
setup start-client "${client_options[@]}"

state_before=$(setup state | tr -d '\r')

step "programs list as Windows shows it: wine uninstaller --list"
wine uninstaller --list | tr -d '\r' | sed 's/^/    /'

quiet_problem=
if [ "$quiet" = 1 ]; then
  entry='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tavrene VantorelClient'
  quiet_command=$(wine reg query "$entry" /v QuietUninstallString | tr -d '\r' |
                  sed -n 's/^ *QuietUninstallString *REG_SZ *//p')
  step "uninstalling as a package manager does: the entry's QuietUninstallString, waited for"
  echo "    $quiet_command"
  program=${quiet_command#\"}
  program=${program%%\"*}
  read -r -a quiet_arguments <<<"${quiet_command#*\" }"
  removal_started=$(now_ms)
  quiet_result=$(setup run-timed "$program" "${quiet_arguments[@]}" | tr -d '\r')
  echo "    $quiet_result (the caller's whole wait)"
  case $quiet_result in
    *exit_code=0) ;;
    *) quiet_problem="the quiet uninstall returned: $quiet_result" ;;
  esac
else
  step "uninstalling through the entry: wine uninstaller --remove \"Tavrene VantorelClient\""
  removal_started=$(now_ms)
  # Into a file, not a pipe: the second run inherits the output handles, and a pipe would keep
  # the shell waiting for it here.
  wine uninstaller --remove "Tavrene VantorelClient" >"$WINE_ENV_ROOT/remove.log" 2>&1
  remove_output=$(tr -d '\r' <"$WINE_ENV_ROOT/remove.log")
  [ -z "$remove_output" ] || echo "$remove_output" | sed 's/^/    /'
  if echo "$remove_output" | grep -q "not found"; then
    echo "the programs list has no entry \"Tavrene VantorelClient\"" >&2
    exit 1
  fi
fi

step "waiting for the second run (tav_cli_uninstall.exe) to end, at most 30 s"
wait_status=0
setup wait-exit tav_cli_uninstall.exe 30000 | tr -d '\r' | sed 's/^/    /' || wait_status=$?
echo "    $(seconds_since "$removal_started") s from the click to the end of the second run"

state_after=$(setup state | tr -d '\r')

step "the uninstall's outcome log, %TEMP%\\tav_cli_uninstall.log: the lines of this uninstall"
log_file=$(find "$WINEPREFIX/drive_c/users" -name tav_cli_uninstall.log -print -quit 2>/dev/null || true)
if [ -n "$log_file" ]; then
  # From the first run's first line of the latest uninstall on.
  tr -d '\r' <"$log_file" |
    awk '/ copy\[[0-9]+\] run: started$/ {lines = ""} {lines = lines "    " $0 "\n"} END {printf "%s", lines}'
else
  echo "    (no log written)"
fi

# id|label|expected before|expected after
expectations=(
  "base_folder|base install folder|present|absent"
  "older_folder|older install folder (VantorelClient_V2)|present|absent"
  "desktop_link|desktop link|present|absent"
  "menu_link|Start menu link|present|absent"
  "uninstall_entry|uninstall entry|present|absent"
  "uri_scheme|URI scheme vantorellaunch|present|absent"
  "client_process|client process|present|absent"
  "temp_copy|temp copy in its own folder (stays by design)|absent|present"
  "crash_log|crash log (written only on an exception)|absent|absent"
  "user_document|user document (Documents)|intact|intact"
  "user_settings|user settings (LocalAppData\\Tavrene\\VantorelData)|intact|intact"
)
field() { echo "$1" | awk -F'|' -v id="$2" -v n="$3" '$1 == id {print $n}'; }

step "before and after"
printf '    %-52s %-8s %-8s %s\n' "item" "before" "after" "verdict"
problems=()
for line in "${expectations[@]}"; do
  IFS='|' read -r id label want_before want_after <<<"$line"
  before=$(field "$state_before" "$id" 2)
  after=$(field "$state_after" "$id" 2)
  verdict=ok
  if [ "$before" != "$want_before" ]; then
    verdict="NOT SET UP (expected $want_before)"
    problems+=("$label was $before before the uninstall: $(field "$state_before" "$id" 3)")
  elif [ "$after" != "$want_after" ]; then
    verdict="WRONG (expected $want_after)"
    problems+=("$label is $after after the uninstall: $(field "$state_after" "$id" 3)")
  fi
  [ "$before" = absent ] && [ "$after" = absent ] && [ "$verdict" = ok ] && verdict="ok (never there)"
  [ "$before" = present ] && [ "$after" = absent ] && [ "$verdict" = ok ] && verdict="ok (gone)"
  printf '    %-52s %-8s %-8s %s\n' "$label" "${before:-?}" "${after:-?}" "$verdict"
done
[ "$wait_status" = 0 ] || problems+=("the second run was still running after 30 s")
[ -z "$quiet_problem" ] || problems+=("$quiet_problem")

kill "$keeper_pid" 2>/dev/null || true
if [ "$keep" = 1 ]; then
  step "the prefix stays for inspection; to use it:"
  if [ -n "$bench_way" ]; then
    echo "    (it is on the bench's own file system, and Wine for it runs on the bench)"
    [ "$bench_way" = vm ] && echo "    (on the vm way that is the VM's disk, which may not outlast the VM)"
    echo "    cd $root && bash scripts/wow64/run.sh env WINEPREFIX=$WINEPREFIX HOME=$HOME WINEDEBUG=-all wine ..."
  else
    echo "    export WINEPREFIX=$WINEPREFIX HOME=$HOME WINEDEBUG=-all"
  fi
fi
step "ran $ran"
[ -z "$fallback_reason" ] ||
  echo "    FALLBACK, not the shipped i686 program: $fallback_reason"
if [ ${#problems[@]} -gt 0 ]; then
  step "FAILED: what is left or wrong"
  printf '    %s\n' "${problems[@]}"
  exit 1
fi
step "uninstall complete: everything that should go is gone, the client's data is intact"

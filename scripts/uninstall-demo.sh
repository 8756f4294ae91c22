#!/usr/bin/env bash
# One whole uninstall as a Windows user meets it, in a scratch Wine prefix: install the client,
# start it, list the installed programs, uninstall through the entry the way "Apps & features"
# does, wait for the second run, then compare what was there before and after.
# Usage: uninstall-demo.sh [--keep] [--files N] [--ignore-quit] [--no-build] [--build-dir DIR]
#   --keep           keep the scratch prefix for inspection (its path is printed)
#   --files N        a larger install: N extra files in folders of 50
#   --ignore-quit    the client ignores the quit request and has to be terminated
#   --no-build       skip installing packages and building; use the existing build
#   --build-dir DIR  the x86_64 build to take the programs from (default build/x86_64)
# Exit code 0 when everything that should go is gone and the client's data is intact.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

keep=0
files=0
client_options=()
build=1
build_dir="$root/build/x86_64"
while [ $# -gt 0 ]; do
  case "$1" in
    --keep) keep=1 ;;
    --files) files=${2:?--files needs a number}; shift ;;
    --ignore-quit) client_options+=(--ignore-quit) ;;
    --no-build) build=0 ;;
    --build-dir) build_dir=$(cd "${2:?--build-dir needs a folder}" && pwd); shift ;;
    -h|--help) sed -n '2,11p' "$0" | cut -c3-; exit 0 ;;
    *) echo "unknown option: $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
case "$files" in ''|*[!0-9]*) echo "--files needs a number" >&2; exit 2 ;; esac

now_ms() { echo $(($(date +%s%N) / 1000000)); }
seconds_since() { awk -v a="$1" -v b="$(now_ms)" 'BEGIN { printf "%.1f", (b - a) / 1000 }'; }
started=$(now_ms)
step() { printf '\n[%5ss] == %s\n' "$(seconds_since "$started")" "$*"; }

if [ "$build" = 1 ]; then
  step "installing what is missing and building (scripts/build.sh)"
  "$root/scripts/build.sh"
fi
tools="$build_dir/tests"
for program in demo_setup.exe VantorelClient.exe uninstall.exe; do
  [ -f "$tools/$program" ] || { echo "missing $tools/$program: build first" >&2; exit 1; }
done

source "$root/scripts/wine-env.sh"
[ "$keep" = 1 ] && export WINE_ENV_KEEP=1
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

step "waiting for the second run (tav_cli_uninstall.exe) to end, at most 30 s"
wait_status=0
setup wait-exit tav_cli_uninstall.exe 30000 | tr -d '\r' | sed 's/^/    /' || wait_status=$?
echo "    $(seconds_since "$removal_started") s from the click to the end of the second run"

state_after=$(setup state | tr -d '\r')

# id|label|expected before|expected after
expectations=(
  "base_folder|base install folder|present|absent"
  "older_folder|older install folder (VantorelClient_V2)|present|absent"
  "desktop_link|desktop link|present|absent"
  "menu_link|Start menu link|present|absent"
  "uninstall_entry|uninstall entry|present|absent"
  "uri_scheme|URI scheme vantorellaunch|present|absent"
  "client_process|client process|present|absent"
  "temp_copy|temp copy tav_cli_uninstall.exe (stays by design)|absent|present"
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

kill "$keeper_pid" 2>/dev/null || true
if [ "$keep" = 1 ]; then
  step "the prefix stays for inspection; to use it:"
  echo "    export WINEPREFIX=$WINEPREFIX HOME=$HOME WINEDEBUG=-all"
fi
if [ ${#problems[@]} -gt 0 ]; then
  step "FAILED: what is left or wrong"
  printf '    %s\n' "${problems[@]}"
  exit 1
fi
step "uninstall complete: everything that should go is gone, the client's data is intact"

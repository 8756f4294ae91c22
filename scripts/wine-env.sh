# Sourced: a scratch Wine world for one run, with its own prefix, home and X display.
#   wine_env_start   sets WINEPREFIX, HOME, DISPLAY, WINEDEBUG, WINEDLLOVERRIDES and starts
#                    Xvfb and a persistent wineserver; the prefix is initialised
#   wine_env_stop    stops both and deletes the scratch folder (unless WINE_ENV_KEEP=1)
#   wine_env_make_ready FOLDER
#                    makes a prefix and home in FOLDER once, for VANTOREL_READY_PREFIX
# VANTOREL_READY_PREFIX names such a folder on a machine whose every write is thrown away when
# it stops (the emulated machine boots its disk image as a snapshot): wine_env_start then
# uses that prefix, which each boot sees as it was made, instead of making a new one.

wine_env_start() {
  WINE_ENV_READY=0
  if [ -n "${VANTOREL_READY_PREFIX:-}" ] && [ -f "$VANTOREL_READY_PREFIX/.ready" ]; then
    WINE_ENV_ROOT=$VANTOREL_READY_PREFIX
    WINE_ENV_READY=1
    rm -f "$WINE_ENV_ROOT/.ready"
  else
    WINE_ENV_ROOT=$(mktemp -d "${TMPDIR:-/tmp}/vantorel-wine.XXXXXX")
  fi
  export WINEPREFIX="$WINE_ENV_ROOT/prefix"
  export HOME="$WINE_ENV_ROOT/home"
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree=d;mshtml=d;winemenubuilder.exe=d"
  export WINEARCH=win64
  mkdir -p "$HOME"

  # Xvfb picks a free display itself: display numbers are shared with every other X server on
  # the machine (abstract sockets), also those of other mount namespaces.
  local display_file="$WINE_ENV_ROOT/display"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$display_file" \
    >"$WINE_ENV_ROOT/xvfb.log" 2>&1 &
  WINE_ENV_XVFB_PID=$!
  local waited=0
  until [ -s "$display_file" ] && DISPLAY=":$(tr -dc 0-9 <"$display_file")" xdpyinfo >/dev/null 2>&1; do
    sleep 0.1
    waited=$((waited + 1))
    if [ "$waited" -gt 100 ]; then echo "Xvfb did not start" >&2; return 1; fi
  done
  export DISPLAY=":$(tr -dc 0-9 <"$display_file")"

  mkdir -p "$WINEPREFIX"
  wineserver -p
  [ "$WINE_ENV_READY" = 1 ] || wineboot -i >/dev/null 2>&1
}

wine_env_make_ready() {
  local folder=$1
  mkdir -p "$folder"
  WINE_ENV_ROOT=$(cd "$folder" && pwd)
  WINE_ENV_READY=1
  export WINEPREFIX="$WINE_ENV_ROOT/prefix" HOME="$WINE_ENV_ROOT/home"
  export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=d;mshtml=d;winemenubuilder.exe=d" WINEARCH=win64
  mkdir -p "$HOME" "$WINEPREFIX"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$WINE_ENV_ROOT/display" \
    >"$WINE_ENV_ROOT/xvfb.log" 2>&1 &
  WINE_ENV_XVFB_PID=$!
  until [ -s "$WINE_ENV_ROOT/display" ]; do sleep 0.1; done
  DISPLAY=":$(tr -dc 0-9 <"$WINE_ENV_ROOT/display")" wineboot -i >/dev/null 2>&1
  wineserver -w
  kill "$WINE_ENV_XVFB_PID"
  wait "$WINE_ENV_XVFB_PID" 2>/dev/null || true
  rm -f "$WINE_ENV_ROOT/display" "$WINE_ENV_ROOT/xvfb.log"
  touch "$WINE_ENV_ROOT/.ready"
  WINE_ENV_ROOT=
}

wine_env_stop() {
  [ -n "${WINE_ENV_ROOT:-}" ] || return 0
  wineserver -k >/dev/null 2>&1 || true
  [ -n "${WINE_ENV_XVFB_PID:-}" ] && kill "$WINE_ENV_XVFB_PID" 2>/dev/null || true
  wait "$WINE_ENV_XVFB_PID" 2>/dev/null || true
  if [ "$WINE_ENV_READY" = 1 ]; then
    :  # the machine throws it away when it stops
  elif [ "${WINE_ENV_KEEP:-0}" = 1 ]; then
    echo "kept the Wine prefix: $WINEPREFIX"
  else
    rm -rf "$WINE_ENV_ROOT"
  fi
  WINE_ENV_ROOT=
}

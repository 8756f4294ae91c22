#!/bin/sh
# Turns a whole program held as link-time-optimisation objects (and archives of them) into one
# native object holding only the code that its entry reaches.
# Usage: whole-program-object.sh OUTPUT ENTRY_SYMBOL COMPILER INPUT...
# The link runs without any library, so no symbol counts as used from outside but the entry,
# and everything the entry does not reach is dropped; the references it leaves to the C++
# runtime and to Windows stay open for the real link. Its exit code is ignored (those open
# references are errors to it); the result is the optimised object that it keeps.
set -eu
output=$1
entry=$2
compiler=$3
shift 3

work=$(mktemp -d "${TMPDIR:-/tmp}/whole-program.XXXXXX")
trap 'rm -rf "$work"' EXIT
# The link runs in the scratch folder, so relative inputs are made absolute first.
for input do
  shift
  case "$input" in
    /*) set -- "$@" "$input" ;;
    *) set -- "$@" "$(pwd)/$input" ;;
  esac
done
(cd "$work" && "$compiler" -nostdlib -flto -flto-partition=one -save-temps \
   -Wl,--unresolved-symbols=ignore-all -Wl,--noinhibit-exec -Wl,-u,"$entry" \
   "$@" -o program.exe >link.log 2>&1) || true
if [ ! -f "$work/program.ltrans0.ltrans.o" ]; then
  grep -v 'undefined reference' "$work/link.log" >&2 || true
  echo "whole-program-object.sh: the optimised object was not produced" >&2
  exit 1
fi
mv "$work/program.ltrans0.ltrans.o" "$output"

#!/usr/bin/env bash
# Runs a GoogleTest program and passes only when it exited 0 AND printed its closing
# "[  PASSED  ]" summary with no "[  FAILED  ]" line: a program that dies mid-test can
# still leave exit status 0 under Wine.
# VANTOREL_EXPECTED_WINE (an entry's Wine, 8 or 10): the run fails on another Wine, so that an
# entry's name always says which Wine it ran on. VANTOREL_NO_PEER_PROGRAMS=1: this bench runs
# no 32-bit code, so the cases that need the other architecture's programs skip.
set -uo pipefail
if [ -n "${VANTOREL_EXPECTED_WINE:-}" ]; then
  version=$(wine --version 2>/dev/null)
  case $version in
    wine-"$VANTOREL_EXPECTED_WINE".*) ;;
    *) echo "run-gtest: this entry is for Wine $VANTOREL_EXPECTED_WINE, but the bench has '$version'"; exit 1 ;;
  esac
fi
[ "${VANTOREL_NO_PEER_PROGRAMS:-}" = 1 ] && unset VANTOREL_PEER_PROGRAMS
output=$(mktemp)
trap 'rm -f "$output"' EXIT
"$@" 2>&1 | tee "$output"
status=${PIPESTATUS[0]}
if [ "$status" -ne 0 ]; then
  echo "run-gtest: exit status $status"
  exit 1
fi
if ! grep -q '^\[  PASSED  \]' "$output" || grep -q '^\[  FAILED  \]' "$output"; then
  echo "run-gtest: the test program did not report a complete passing run"
  exit 1
fi

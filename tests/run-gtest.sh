#!/usr/bin/env bash
# Runs a GoogleTest program and passes only when it exited 0 AND printed its closing
# "[  PASSED  ]" summary with no "[  FAILED  ]" line: a program that dies mid-test can
# still leave exit status 0 under Wine.
set -uo pipefail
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

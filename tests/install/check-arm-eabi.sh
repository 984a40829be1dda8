#!/usr/bin/env bash
# Each program of a cross build must be an ARM EABI executable.
set -euo pipefail
status=0
for program in "$@"; do
  kind=$(file -b "$program")
  [[ $kind == *"ARM, EABI"* && $kind == *executable* ]] || { echo "FAIL: $program is $kind"; status=1; }
done
exit $status

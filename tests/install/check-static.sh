#!/usr/bin/env bash
# Each program named must be fully static: no NEEDED entry, no interpreter.
set -euo pipefail
status=0
for program in "$@"; do
  needed=$(readelf -d "$program" | grep '(NEEDED)' || true)
  [[ -z $needed ]] || { echo "FAIL: $program needs shared libraries:"; echo "$needed"; status=1; }
  if readelf -l "$program" | grep -q 'Requesting program interpreter'; then
    echo "FAIL: $program names a program interpreter"; status=1
  fi
done
exit $status

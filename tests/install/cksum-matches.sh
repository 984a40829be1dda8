#!/usr/bin/env bash
# Compares our cksum with the system's (GNU) cksum over a table of sizes
# around the block and table boundaries, from a file and from standard input.
# Usage: cksum-matches.sh [EMULATOR ARGS...] CKSUM
set -euo pipefail
ours=("$@")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

status=0
for size in 0 1 63 64 65 4095 4096 $((1024 * 1024 + 3)); do
  head -c "$size" /dev/urandom >"data-$size"
  expected=$(/usr/bin/cksum "data-$size")
  got=$("${ours[@]}" "data-$size")
  [[ $got == "$expected" ]] || { echo "FAIL size $size: got '$got', expected '$expected'"; status=1; }
  expected=$(/usr/bin/cksum <"data-$size")
  got=$("${ours[@]}" <"data-$size")
  [[ $got == "$expected" ]] || { echo "FAIL size $size on standard input: got '$got', expected '$expected'"; status=1; }
done
exit $status

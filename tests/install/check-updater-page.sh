#!/usr/bin/env bash
# What an integrator reads in updater(8) matches the program: every failure
# number the update run can return is in the page's table with a stage
# letter, the stages are described in the order of the run, and the page
# says what the progress file holds and what a power cut leaves, pointing to
# the sweep that measures it.
# Usage: check-updater-page.sh SOURCE_DIR
set -euo pipefail
top=$1

status=0
fail() { echo "FAIL: $*"; status=1; }

page=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -E UTF-8 -l "$top/man/updater.8" 2>/dev/null)
section() { awk -v name="$1" '/^[A-Z]/ { on = ($0 == name); next } on' <<<"$page"; }

# The failure numbers of the code, from their enum.
code=$(sed -n '/^enum UpdateFailure/,/^};/p' "$top/updater/settings.h" |
  sed -n 's/^ *UPDT_ERR_[A-Z_]* = \([0-9]*\),.*/\1/p' | sort -nu | xargs)
[[ -n $code ]] || fail "no failure numbers found in updater/settings.h"
table=$(section "FAILURE NUMBERS" | sed -n 's/^ *\([0-9][0-9]*\), .*stage.*/\1/p' | sort -nu | xargs)
[[ $table == "$code" ]] || fail "FAILURE NUMBERS lists [$table], the updater returns [$code]"

stages=$(section "STAGES" | sed -n 's/^ \{7\}\([APCR]\)\( or S\)\? \+[A-Z].*/\1/p' | xargs)
[[ $stages == "A P C R" ]] || fail "STAGES in the order [$stages], the run goes A P C R"

progress=$(section "PROGRESS")
for record in "R:0:" "S:0:" "P:-20:" "A:-21:"; do
  grep -qF "$record" <<<"$progress" || fail "PROGRESS does not show $record"
done

power=$(section "POWER LOSS")
[[ -n $power ]] || fail "no POWER LOSS section"
sweep=$(grep -o 'bench/[a-z_]*\.py' <<<"$power" | head -1 || true)
[[ -n $sweep && -f $top/$sweep ]] || fail "POWER LOSS names no sweep of the source tree: [$sweep]"
grep -q "^## Reliability and benchmarks" "$top/docs/testing.md" || fail "docs/testing.md has no Reliability and benchmarks section"

exit $status

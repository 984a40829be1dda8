#!/usr/bin/env bash
# Installs the build into a staging folder and checks that every program is
# there and executable and that its manual page renders without a warning.
# Usage: check-install.sh CMAKE BUILD_DIR PROGRAM:PAGE...
# (PROGRAM relative to the prefix, PAGE relative to share/man).
set -euo pipefail
cmake=$1 build=$2
shift 2

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
"$cmake" --install "$build" --prefix "$stage/usr" >/dev/null

status=0
fail() { echo "FAIL: $*"; status=1; }

for pair in "$@"; do
  program=$stage/usr/${pair%%:*}
  page=$stage/usr/share/man/${pair#*:}
  name=$(basename "$program")
  [[ -f $program && -x $program ]] || fail "$program not installed as an executable"
  # The install step strips: no symbol table travels to the appliance.
  readelf -S -W "$program" 2>/dev/null | grep -q ' \.symtab ' && fail "$program is installed unstripped"
  [[ -f $page ]] || { fail "$page not installed"; continue; }
  # man reports roff problems on standard error and still exits 0; "w" turns
  # on every groff warning ("all" leaves out undefined macros).
  rendered=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings=w -E UTF-8 -l "$page" 2>"$stage/warnings") ||
    fail "man could not render $page"
  [[ -s $stage/warnings ]] && fail "man warns about $page: $(cat "$stage/warnings")"
  grep -q "^NAME" <<<"$rendered" || fail "$page renders without a NAME section"
  # lexgrog reads the NAME line the way mandb and whatis will.
  whatis=$(lexgrog "$page") || fail "lexgrog cannot parse $page"
  [[ $whatis == *": \"$name - "* ]] || fail "$page names another program: $whatis"
done

# Nothing else is shipped: no test programs or drivers.
unexpected=$(cd "$stage/usr" && find . -type f \( -path './bin/*' -o -path './sbin/*' \) | sort)
expected=$(for pair in "$@"; do echo "./${pair%%:*}"; done | sort)
[[ $unexpected == "$expected" ]] || fail "installed programs differ: $unexpected"

exit $status

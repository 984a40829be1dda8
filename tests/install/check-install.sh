#!/usr/bin/env bash
# Installs one component of the build into a staging folder and checks that
# every program is there and executable and that its manual page renders
# without a warning. The host component is installed as a plain
# `cmake --install` does (a prefix, no DESTDIR); the appliance's only with a
# DESTDIR, and without one it must refuse before it writes anything.
# Usage: check-install.sh CMAKE BUILD_DIR host|appliance PROGRAM[:PAGE]...
# (PROGRAM relative to the prefix, PAGE relative to share/man).
set -euo pipefail
cmake=$1 build=$2 component=$3
shift 3

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

status=0
fail() { echo "FAIL: $*"; status=1; }

if [[ $component == host ]]; then
  "$cmake" --install "$build" --prefix "$stage/usr" >/dev/null
else
  if DESTDIR= "$cmake" --install "$build" --component appliance --prefix "$stage/usr" >"$stage.out" 2>&1; then
    fail "the appliance component installed without a DESTDIR"
  fi
  grep -q "only into a staging root" "$stage.out" || fail "no reason given: $(cat "$stage.out")"
  rm -f "$stage.out"
  [[ -z $(find "$stage" -mindepth 1 -print -quit) ]] || fail "the refused install wrote: $(find "$stage" -mindepth 1)"
  DESTDIR=$stage "$cmake" --install "$build" --component appliance --prefix /usr >/dev/null
fi

for pair in "$@"; do
  program=$stage/usr/${pair%%:*}
  page=$stage/usr/share/man/${pair#*:}
  name=$(basename "$program")
  [[ -f $program && -x $program ]] || fail "$program not installed as an executable"
  # The install step strips: no symbol table travels to the appliance.
  readelf -S -W "$program" 2>/dev/null | grep -q ' \.symtab ' && fail "$program is installed unstripped"
  [[ $pair == *:* ]] || continue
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

# The installed builder finds the appliance's cksum it installed, not the
# host's cksum, whatever stands beside it. A cross build's programs do not
# run here (QUOR_INSTALL_RUN=0).
if [[ $component == host && ${QUOR_INSTALL_RUN:-1} == 1 ]]; then
  printf '{"files": [{"name": "notes", "content": "x"}]}\n' >"$stage/description.json"
  "$stage/usr/bin/quor-mkpatch" --no-updater-checks "$stage/description.json" "$stage/patch" 2>"$stage/warnings" ||
    fail "the installed quor-mkpatch cannot build a patch: $(cat "$stage/warnings")"
  grep -q '^#Quorcksum ' "$stage/patch/checksum.quor" 2>/dev/null || fail "the installed quor-mkpatch wrote no checksum.quor"
fi

# Nothing else is shipped: no test programs or drivers.
unexpected=$(cd "$stage/usr" && find . -type f \( -path './bin/*' -o -path './sbin/*' -o -path './libexec/*' \) | sort)
expected=$(for pair in "$@"; do echo "./${pair%%:*}"; done | sort)
[[ $unexpected == "$expected" ]] || fail "installed programs differ: $unexpected"

exit $status

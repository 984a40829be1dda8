#!/usr/bin/env bash
# scripts/install-deps against a package database of stand-ins (dpkg,
# dpkg-query and apt-get first on PATH, nothing really installed): a package
# counts as present only when it is installed for the machine's own
# architecture (or for all), never through a foreign multiarch copy.
# Usage: install-deps-native.sh SCRIPTS_DIR
set -euo pipefail
scripts=$1

fake=$(mktemp -d)
trap 'rm -rf "$fake"' EXIT

# The database: "name arch status" per line; a package not named in it is
# installed natively.
cat >"$fake/dpkg-query" <<'EOF'
#!/usr/bin/env bash
format='${Status}'
names=()
while (($#)); do
  case $1 in
    -W|--show) ;;
    -f|--showformat) format=$2; shift ;;
    -f=*|--showformat=*) format=${1#*=} ;;
    *) names+=("$1") ;;
  esac
  shift
done
status=1
for name in "${names[@]}"; do
  want=${name%%:*} arch=
  [[ $name == *:* ]] && arch=${name#*:}
  rows=$(grep "^$want " "$FAKE_DB" || echo "$want amd64 install ok installed")
  while read -r pkg a state; do
    [[ -z $arch || $arch == "$a" ]] || continue
    out=${format//'${Package}'/$pkg}
    out=${out//'${Architecture}'/$a}
    out=${out//'${Status}'/$state}
    printf '%b' "$out"
    status=0
  done <<<"$rows"
done
exit $status
EOF
cat >"$fake/dpkg" <<'EOF'
#!/usr/bin/env bash
case $1 in
  --print-architecture) echo amd64 ;;
  --print-foreign-architectures) echo armel ;;
  *) echo "fake dpkg: $*" >&2; exit 1 ;;
esac
EOF
cat >"$fake/apt-get" <<'EOF'
#!/usr/bin/env bash
echo "$*" >>"$FAKE_APT_LOG"
EOF
chmod +x "$fake"/*

status=0
# case: database lines; the packages apt-get is asked to install
check() {
  local what=$1 db=$2 expected=$3
  printf '%b' "$db" >"$fake/db"
  : >"$fake/apt.log"
  FAKE_DB=$fake/db FAKE_APT_LOG=$fake/apt.log PATH=$fake:$PATH "$scripts/install-deps" >/dev/null
  local asked
  asked=$(grep -E '(^| )install( |$)' "$fake/apt.log" | tr ' ' '\n' | grep -v -e '^-' -e '^install$' | sort | xargs || true)
  if [[ $asked != "$expected" ]]; then
    echo "FAIL: $what: apt-get asked for [$asked], expected [$expected]"
    status=1
  fi
}

check "only the armel copy of libjson-c-dev" \
  'libjson-c-dev armel install ok installed\n' "libjson-c-dev"
check "the native copy beside the armel one" \
  'libjson-c-dev armel install ok installed\nlibjson-c-dev amd64 install ok installed\n' ""
check "a package for all architectures" \
  'python3-pytest all install ok installed\n' ""
check "removed, its configuration kept" \
  'libgtest-dev amd64 deinstall ok config-files\n' "libgtest-dev"
exit $status

#!/usr/bin/env bash
# The scripts that install packages, against a package database of
# stand-ins (dpkg, dpkg-query, apt-get and cmake first on PATH, nothing
# really installed or built): a package counts as present only when it is
# installed for the architecture it is needed for (the machine's own when
# none is named, or all), never through a foreign multiarch copy.
# Usage: install-deps-native.sh SOURCE_DIR
set -euo pipefail
top=$1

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
    out=${out//'${Version}'/1.0}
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
# The archive holds every package at the version the database has installed.
cat >"$fake/apt-cache" <<'EOF'
#!/usr/bin/env bash
case $1 in
  madison) echo "${2%%:*} | 1.0 | fake" ;;
  policy) echo "  Candidate: 1.0" ;;
esac
EOF
cat >"$fake/apt-get" <<'EOF'
#!/usr/bin/env bash
echo "$*" >>"$FAKE_APT_LOG"
EOF
# The cross build stops where it would start building.
cat >"$fake/cmake" <<'EOF'
#!/usr/bin/env bash
exit 1
EOF
chmod +x "$fake"/*

status=0
# check WHAT DATABASE EXPECTED COMMAND...: the packages apt-get is asked to install
check() {
  local what=$1 db=$2 expected=$3
  shift 3
  printf '%b' "$db" >"$fake/db"
  : >"$fake/apt.log"
  FAKE_DB=$fake/db FAKE_APT_LOG=$fake/apt.log QUOR_CROSS_BUILD_DIR=$fake/cross PATH=$fake:$PATH \
    "$@" >/dev/null 2>&1 || true
  local asked
  asked=$(grep -E '(^| )install( |$)' "$fake/apt.log" | tr ' ' '\n' |
    grep -v -e '^-' -e '^install$' -e '^DPkg::' | sort | xargs || true)
  if [[ $asked != "$expected" ]]; then
    echo "FAIL: $what: apt-get asked for [$asked], expected [$expected]"
    status=1
  fi
}

deps=$top/scripts/install-deps
check "only the armel copy of libjson-c-dev" \
  'libjson-c-dev armel install ok installed\n' "libjson-c-dev" "$deps"
check "the native copy beside the armel one" \
  'libjson-c-dev armel install ok installed\nlibjson-c-dev amd64 install ok installed\n' "" "$deps"
check "a package for all architectures" \
  'python3-pytest all install ok installed\n' "" "$deps"
check "removed, its configuration kept" \
  'libgtest-dev amd64 deinstall ok config-files\n' "libgtest-dev" "$deps"

kernel=$top/tests/kernel/install-packages
check "kernel check: only an armel copy of QEMU" \
  'qemu-system-arm armel install ok installed\n' "qemu-system-arm" "$kernel" run
check "kernel check: gzip for amd64 beside armel, the kernel source for all" \
  'gzip armel install ok installed\ngzip amd64 install ok installed\nlinux-source-6.1 all install ok installed\n' "" \
  "$kernel" build

# The target's libraries are asked for by architecture, the tools natively.
armel='libc6 amd64 install ok installed\nlibc6 armel install ok installed\nlibstdc++6 armel install ok installed\n'
armel+='libfuse3-dev armel install ok installed\nlibgtest-dev armel install ok installed\n'
armel+='libssl3 amd64 install ok installed\nlibssl3 armel install ok installed\n'
armel+='libssl-dev amd64 install ok installed\nlibssl-dev armel install ok installed\n'
cross=$top/scripts/cross-test
check "cross build: the native copy of libjson-c-dev only" \
  "${armel}libjson-c-dev amd64 install ok installed\n" "libjson-c-dev:armel" "$cross" armel
check "cross build: an armel copy of the emulator only" \
  "${armel}libjson-c-dev armel install ok installed\nqemu-user-static armel install ok installed\n" \
  "qemu-user-static" "$cross" armel
check "cross build: everything in place" \
  "${armel}libjson-c-dev armel install ok installed\n" "" "$cross" armel
exit $status

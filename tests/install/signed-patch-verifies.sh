#!/usr/bin/env bash
# The built signer and verifier on the target: a patch signed by the built
# quor-mkpatch verifies with the built quor-verify, and stops verifying after
# one byte changes, under a key that did not sign it, over a newer build, or
# on another model. In a cross build both
# run under the emulator, so this is the target's libcrypto at work.
# Usage: signed-patch-verifies.sh MKPATCH VERIFY [EMULATOR ARGS...]
set -euo pipefail
mkpatch=$1 verify=$2
shift 2
run=("$@")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

openssl genpkey -algorithm ed25519 -out team.pem 2>/dev/null
openssl genpkey -algorithm ed25519 -out stranger.pem 2>/dev/null
mkdir trusted foreign patch patch/packages root root/etc.defaults
printf 'unique="quor_x86"\nbuildnumber="7321"\n' >patch/VERSION
printf 'buildnumber="7321"\n' >root/etc.defaults/VERSION
printf 'unique="quor_x86"\n' >root/etc.defaults/quorinfo.conf
openssl pkey -in team.pem -pubout -out trusted/team.pem
openssl pkey -in stranger.pem -pubout -out foreign/stranger.pem
head -c 300000 /dev/urandom >patch/zImage
printf 'a package\n' >patch/packages/a.spk

status=0
expect() {
  local want=$1 got=0
  shift
  "${run[@]}" "$verify" "$@" >/dev/null 2>&1 || got=$?
  [[ $got == "$want" ]] || { echo "FAIL: quor-verify $* gave $got, expected $want"; status=1; }
}

"${run[@]}" "$mkpatch" --sign team.pem --sign-only patch
expect 0 --keys trusted --root root patch
expect 1 --keys foreign --root root patch
printf 'unique="quor_arm"\n' >root/etc.defaults/quorinfo.conf
expect 1 --keys trusted --root root patch
expect 0 --keys trusted --root root --allow-other-model patch
printf 'unique="quor_x86"\n' >root/etc.defaults/quorinfo.conf
printf 'buildnumber="7400"\n' >root/etc.defaults/VERSION
expect 1 --keys trusted --root root patch
expect 0 --keys trusted --root root --allow-downgrade patch
printf 'X' | dd of=patch/zImage bs=1 seek=150000 conv=notrunc status=none
expect 1 --keys trusted --root root --allow-downgrade patch
exit $status

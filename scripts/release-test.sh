#!/usr/bin/env bash
# Release checks, after scripts/build.sh:
#  - a release of the working tree (scripts/release.sh --worktree), built in a fresh folder,
#    and the build in build/, built earlier in another, give byte-identical files, both
#    architectures (on a difference: which header field or section, and where);
#  - that release's files signed (release.sh --from) with a throw-away code-signing
#    certificate made here with openssl:
#    osslsigncode verify accepts it against that certificate and refuses it against another,
#    the signature is the only difference from the unsigned bytes, the program-file checks
#    still pass, its SHA-256 file matches, and the password appears in no output;
#  - the signed builds run the whole uninstall (scripts/uninstall-demo.sh): x86_64 on this
#    machine's 64-bit Wine, i686 on the 32-bit bench;
#  - the clang builds (build/clang-*) pass the program-file checks; the x86_64 one runs the
#    whole uninstall.
# Exit code 0 when every check passed.
# Usage: release-test.sh [--part all|files|i686-demo]
#   files      everything but the i686 signed file's whole uninstall, which needs the 32-bit
#              bench (scripts/test.sh runs this part beside the emulated machine)
#   i686-demo  only that uninstall, with the signed file the files part left in build/release-test
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
started=$(date +%s)
work="$root/build/release-test"
part=all
if [ "${1:-}" = --part ]; then part=$2; shift 2; fi
case $part in all|files|i686-demo) ;; *) echo "release-test: unknown part '$part'" >&2; exit 2 ;; esac
failures=()
fail() { echo "FAIL: $*"; failures+=("$*"); }
step() { printf '\n[%4ss] == %s\n' "$(( $(date +%s) - started ))" "$*"; }
finish() {
  step "release checks ($part) done in $(( $(date +%s) - started )) s"
  if [ ${#failures[@]} -gt 0 ]; then
    printf 'FAILED: %s\n' "${failures[@]}"
    exit 1
  fi
  echo "all release checks ($part) passed"
  exit 0
}

# Runs the demo's whole uninstall with PROGRAM as uninstall.exe. The demo takes its programs
# from a build folder's tests/: PROGRAM beside the build's setup program and stand-in client.
# Usage: demo_with ARCH PROGRAM NAME   (NAME: the folder and log under $work)
demo_with() {
  local arch=$1 program=$2 name=$3
  rm -rf "$work/$name"
  mkdir -p "$work/$name/tests"
  cp "$root/build/$arch/tests/demo_setup.exe" "$root/build/$arch/tests/VantorelClient.exe" \
     "$work/$name/tests/"
  cp "$program" "$work/$name/tests/uninstall.exe"
  if bash "$root/scripts/uninstall-demo.sh" --no-build --arch "$arch" --build-dir "$work/$name" \
       >"$work/$name.log" 2>&1; then
    tail -n 3 "$work/$name.log"
  else
    tail -n 30 "$work/$name.log"
    return 1
  fi
}
# The shipped file, signed, runs the whole uninstall on the 32-bit bench.
i686_demo() {
  step "i686: the signed file runs the whole uninstall"
  if [ ! -f "$work/signed/uninstall.exe" ]; then
    fail "i686: no signed file in $work (the files part did not run)"
  else
    demo_with i686 "$work/signed/uninstall.exe" demo-i686 || fail "i686: the signed uninstall failed"
  fi
}
if [ "$part" = i686-demo ]; then
  i686_demo
  finish
fi

rm -rf "$work"
mkdir -p "$work"

step "a throw-away code-signing certificate"
VANTOREL_SIGN_PASSWORD=$(openssl rand -hex 16)
export VANTOREL_SIGN_PASSWORD
make_certificate() {  # NAME: NAME.pem (certificate), NAME.pfx (with the password)
  openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -subj "/CN=Vantorel test signer $1" \
    -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" \
    -keyout "$work/$1.key" -out "$work/$1.pem" 2>/dev/null &&
  openssl pkcs12 -export -inkey "$work/$1.key" -in "$work/$1.pem" -out "$work/$1.pfx" \
    -passout env:VANTOREL_SIGN_PASSWORD
}
make_certificate signer && make_certificate stranger || { echo "openssl failed" >&2; exit 1; }

step "release 1: unsigned, both architectures"
bash "$root/scripts/release.sh" --worktree --arch all --out "$work/unsigned" 2>&1 | tee "$work/unsigned.log" ||
  fail "release.sh (unsigned) failed"
step "release 2: release 1's files signed, both architectures (another folder)"
bash "$root/scripts/release.sh" --from "$work/unsigned" --arch all --sign "$work/signer.pfx" --out "$work/signed" 2>&1 |
  tee "$work/signed.log" || fail "release.sh --sign failed"
if grep -rqF "$VANTOREL_SIGN_PASSWORD" "$work"/*.log; then fail "the password appears in release.sh's output"; fi

for arch in i686 x86_64; do
  sub=; machine=i386
  [ "$arch" = i686 ] || { sub=/x86_64; machine=amd64; }
  unsigned="$work/unsigned$sub/uninstall.exe"
  signed="$work/signed$sub/uninstall.exe"
  step "$arch: reproducible bytes"
  python3 "$root/tools/pe_release.py" diff "$unsigned" "$root/build/$arch/tests/uninstall.exe" ||
    fail "$arch: the release differs from build/$arch"
  python3 "$root/tools/pe_release.py" signed-diff "$unsigned" "$signed" ||
    fail "$arch: the signed release is not the unsigned bytes plus a signature"
  # The comparison itself: one byte changed in the code is found and named by its section.
  changed="$work/changed-$arch.exe"
  cp "$unsigned" "$changed"
  python3 - "$changed" "$root/tools" <<'EOS'
import sys
sys.path.insert(0, sys.argv[2])
from pe_release import Layout
data = bytearray(open(sys.argv[1], "rb").read())
_, raw, size = next(s for s in Layout(data).sections if s[0] == ".text")
data[raw + size // 2] ^= 1
open(sys.argv[1], "wb").write(data)
EOS
  if report=$(python3 "$root/tools/pe_release.py" diff "$unsigned" "$changed"); then
    fail "$arch: a changed byte went unnoticed"
  elif ! grep -q "section .text" <<<"$report"; then
    echo "$report"; fail "$arch: the changed byte was not named by its section"
  fi
  step "$arch: the signature"
  osslsigncode verify -CAfile "$work/signer.pem" -in "$signed" >"$work/verify-$arch.log" 2>&1 ||
    { cat "$work/verify-$arch.log"; fail "$arch: osslsigncode verify refused the signed file"; }
  grep -E "Message digest algorithm|Signature verification" "$work/verify-$arch.log"
  if osslsigncode verify -CAfile "$work/stranger.pem" -in "$signed" >/dev/null 2>&1; then
    fail "$arch: verify accepted the file against a certificate that did not sign it"
  fi
  if osslsigncode verify -CAfile "$work/signer.pem" -in "$unsigned" >/dev/null 2>&1; then
    fail "$arch: verify accepted the unsigned file"
  fi
  python3 "$root/tests/check_pe.py" --machine "$machine" --no-text VANTOREL_FAULT_PLAN "$signed" ||
    fail "$arch: the signed file fails the program-file checks"
  (cd "$(dirname "$signed")" && sha256sum -c --quiet uninstall.exe.sha256) ||
    fail "$arch: the SHA-256 file does not match"
done

step "x86_64: the signed file runs the whole uninstall"
demo_with x86_64 "$work/signed/x86_64/uninstall.exe" demo-x86_64 || fail "x86_64: the signed uninstall failed"

# The second compiler's files: the same program-file checks; the x86_64 one runs the whole
# uninstall. The i686 one is not run: there clang and gcc clean the stack differently after a
# thiscall member function with an empty-class parameter, so its calls into gcc's compiled
# std::string members corrupt the stack (see docs/building.md); it is not shipped.
for arch in i686 x86_64; do
  step "$arch built with clang: program-file checks"
  machine=i386; [ "$arch" = i686 ] || machine=amd64
  clang_file="$root/build/clang-$arch/uninstall.exe"
  # Linked directly (no whole-program step), it keeps POCO's import of iphlpapi.dll, which is
  # not a known DLL; the shipped gcc file imports known DLLs only.
  python3 "$root/tests/check_pe.py" --machine "$machine" --no-text VANTOREL_FAULT_PLAN \
    --allow-import iphlpapi.dll "$clang_file" ||
    fail "$arch: the clang build fails the program-file checks"
  [ "$arch" = x86_64 ] || continue
  step "$arch built with clang: the whole uninstall"
  demo_with "$arch" "$clang_file" "clang-$arch" || fail "$arch: the clang build's uninstall failed"
done

[ "$part" = all ] && i686_demo
finish

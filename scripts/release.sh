#!/usr/bin/env bash
# Builds the shipped uninstall.exe from a fresh temporary clone of the committed sources and
# writes it, with its SHA-256, into dist/. The same commit gives the same bytes wherever and
# whenever it is built.
# Usage: release.sh [--arch i686|x86_64|all] [--sign CERT.pfx [--timestamp URL]] [--out DIR]
#                   [--worktree]
#   --arch       i686 (the shipped file, default): DIR/uninstall.exe; x86_64:
#                DIR/x86_64/uninstall.exe; all: both
#   --sign       sign with this PKCS#12 code-signing certificate (Authenticode, SHA-256); its
#                password is read from VANTOREL_SIGN_PASSWORD (set it empty for none), never
#                from the command line
#   --timestamp  RFC 3161 time-stamp server address for the signature
#   --out        where the files go (default dist/ in the clone)
#   --worktree   build the working tree's files (tracked and new, uncommitted changes
#                included) instead of the committed HEAD
#   --from DIR   build nothing: take the unsigned files an earlier run wrote into DIR (its
#                --out), to sign them
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

archs=(i686)
certificate=
timestamp=
out="$root/dist"
worktree=0
from=
while [ $# -gt 0 ]; do
  case "$1" in
    --arch)
      case "${2:-}" in
        i686|x86_64) archs=("$2") ;;
        all) archs=(i686 x86_64) ;;
        *) echo "--arch needs i686, x86_64 or all" >&2; exit 2 ;;
      esac
      shift ;;
    --sign) certificate=${2:?--sign needs a .pfx file}; shift ;;
    --timestamp) timestamp=${2:?--timestamp needs an address}; shift ;;
    --out) out=${2:?--out needs a folder}; shift ;;
    --worktree) worktree=1 ;;
    --from) from=${2:?--from needs a folder}; shift ;;
    -h|--help) sed -n '2,19p' "$0" | cut -c3-; exit 0 ;;
    *) echo "unknown option: $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
if [ -n "$certificate" ]; then
  [ -r "$certificate" ] || { echo "cannot read the certificate $certificate" >&2; exit 2; }
  certificate=$(cd "$(dirname "$certificate")" && pwd)/$(basename "$certificate")
  [ -n "${VANTOREL_SIGN_PASSWORD+set}" ] ||
    { echo "--sign: set VANTOREL_SIGN_PASSWORD to the certificate's password (empty for none)" >&2; exit 2; }
elif [ -n "$timestamp" ]; then
  echo "--timestamp is for a signature: give --sign too" >&2
  exit 2
fi

"$root/scripts/install-deps.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/vantorel-release.XXXXXX")
trap 'rm -rf "$work"' EXIT
src="$work/source"
if [ -n "$from" ]; then
  from=$(cd "$from" && pwd)
  described="release in $from"
elif [ "$worktree" = 1 ]; then
  echo "== copying the working tree of $root into $src"
  mkdir -p "$src"
  (cd "$root" && git ls-files -z --cached --others --exclude-standard |
     while IFS= read -r -d '' file; do [ -e "$file" ] && printf '%s\0' "$file"; done |
     tar --null -T - -cf - | tar -xf - -C "$src")
  described="working tree of $(git -C "$root" rev-parse --short HEAD)"
  [ -z "$(git -C "$root" status --porcelain)" ] || described+=" with changes"
else
  echo "== cloning $root into $src"
  git clone -q --no-hardlinks "$root" "$src"
  described="commit $(git -C "$src" rev-parse --short HEAD)"
fi

mkdir -p "$out"
out=$(cd "$out" && pwd)
for arch in "${archs[@]}"; do
  if [ -n "$from" ]; then
    built="$from/uninstall.exe"
    [ "$arch" = i686 ] || built="$from/$arch/uninstall.exe"
    [ -f "$built" ] || { echo "no $built to take" >&2; exit 1; }
    # Taken aside first: --out may name the same folder, whose files are replaced below.
    cp "$built" "$work/uninstall-$arch.exe"
    built="$work/uninstall-$arch.exe"
  else
    echo "== POCO Foundation for $arch"
    poco=$("$src/scripts/build-poco.sh" "$arch" | tail -n 1)
    echo "== building uninstall.exe for $arch from the $described"
    cmake -S "$src" -B "$work/build-$arch" -G Ninja \
      -DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchain-$arch.cmake" \
      -DCMAKE_BUILD_TYPE=MinSizeRel -DPOCO_PREFIX="$poco" -DVANTOREL_BUILD_TESTS=OFF >/dev/null
    cmake --build "$work/build-$arch" --target uninstall >"$work/build-$arch.log" 2>&1 ||
      { tail -n 40 "$work/build-$arch.log" >&2; exit 1; }
    built="$work/build-$arch/uninstall.exe"
  fi

  folder=$out
  [ "$arch" = i686 ] || folder="$out/$arch"
  mkdir -p "$folder"
  rm -f "$folder/uninstall.exe" "$folder/uninstall.exe.sha256"
  if [ -n "$certificate" ]; then
    signing=(osslsigncode sign -pkcs12 "$certificate" -h sha256 -n "Vantorel uninstaller")
    [ -z "$timestamp" ] || signing+=(-ts "$timestamp")
    # The password reaches osslsigncode through a pipe that only it reads, so it appears in
    # no command line and no log.
    "${signing[@]}" -readpass <(printf '%s' "$VANTOREL_SIGN_PASSWORD") \
      -in "$built" -out "$folder/uninstall.exe" >"$work/sign-$arch.log" 2>&1 ||
      { echo "signing failed:" >&2; cat "$work/sign-$arch.log" >&2; exit 1; }
    signature="signed with $(basename "$certificate") (SHA-256${timestamp:+, time-stamped by $timestamp})"
  else
    cp "$built" "$folder/uninstall.exe"
    signature="unsigned: no certificate given (--sign CERT.pfx)"
  fi
  (cd "$folder" && sha256sum uninstall.exe >uninstall.exe.sha256)
  echo "== $arch: $folder/uninstall.exe"
  echo "   $(stat -c %s "$folder/uninstall.exe") bytes, SHA-256 $(cut -d' ' -f1 "$folder/uninstall.exe.sha256")"
  echo "   $signature"
done

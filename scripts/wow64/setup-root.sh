#!/usr/bin/env bash
# Makes, once per recipe, a root file system of the 32-bit test bench: Debian with Debian's
# wine and wine64 (and wine32:i386 with i386 multiarch where it can run), so that a 64-bit
# prefix runs 32-bit programs through WoW64 as 64-bit Windows does. Nothing i386 is installed
# on the host. Two suites:
#   bookworm  Wine 8, the host's Wine; always with wine32:i386 (the vm way boots this root)
#   trixie    Wine 10, which implements more of Windows (POSIX-semantics deletes, reparse
#             attributes on linked folders); with wine32:i386 only where the kernel runs
#             32-bit code, since without it only the 64-bit programs run there
# The tree is cached outside the clone, keyed by this script's content, the suite and whether
# i386 is in it:
#   ${VANTOREL_CACHE:-~/.cache/vantorel-deps}/wow64-root-<recipe>    (bookworm)
#   ${VANTOREL_CACHE:-~/.cache/vantorel-deps}/wine10-root-<recipe>   (trixie)
# Prints the tree's path on its last line. Needs root.
# Usage: setup-root.sh [bookworm|trixie]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
suite=${1:-bookworm}
cache_root=${VANTOREL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vantorel-deps}
case $suite in
  bookworm) name=wow64-root; with_i386=1 ;;
  trixie) name=wine10-root; with_i386=0; bash "$here/check-ia32.sh" >/dev/null && with_i386=1 ;;
  *) echo "wow64 bench: unknown suite '$suite' (bookworm or trixie)" >&2; exit 2 ;;
esac
recipe=$( (cat "$here/setup-root.sh"; echo "$suite $with_i386") | sha256sum | cut -c1-8)
root="$cache_root/$name-$recipe"
if [ -f "$root/.complete" ]; then echo "$root"; exit 0; fi
mkdir -p "$cache_root"
# One maker per suite at a time (test.sh starts them in the background beside the build).
exec 8>"$cache_root/.$name.lock"
flock 8
if [ -f "$root/.complete" ]; then echo "$root"; exit 0; fi

started=$(date +%s)
apt_get=(apt-get -o DPkg::Lock::Timeout=1200)
command -v debootstrap >/dev/null || DEBIAN_FRONTEND=noninteractive "${apt_get[@]}" install -y -qq debootstrap >/dev/null

# The mirror is the host's own, read from its apt sources now.
mirror=$(grep -hoE '^(URIs:|deb)[[:space:]]+[^[:space:]]+/debian/?([[:space:]]|$)' \
           /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list \
           /etc/apt/sources.list 2>/dev/null | awk '{print $2}' | head -n 1 || true)
[ -n "$mirror" ] || { echo "wow64 bench: no Debian mirror in the host's apt sources" >&2; exit 1; }

work=$(mktemp -d "$cache_root/.$name-tmp.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "wow64 bench: debootstrap $suite into the cache" >&2
debootstrap --variant=minbase --arch=amd64 "$suite" "$work" "$mirror" >"$work.log" 2>&1 ||
  { tail -n 20 "$work.log" >&2; rm -f "$work.log"; exit 1; }
rm -f "$work.log"

# The host's Debian sources (binary packages only) with the suite's name, i386 added inside.
mkdir -p "$work/etc/apt/sources.list.d"
rm -f "$work/etc/apt/sources.list"
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && grep -q debian "$f" && cp "$f" "$work/etc/apt/sources.list.d/"
done
sed -i -e 's/^Types: .*/Types: deb/' -e "s/bookworm/$suite/g" "$work"/etc/apt/sources.list.d/*.sources

packages="wine wine64 xvfb xauth x11-utils procps cmake python3"
[ "$with_i386" = 1 ] && packages+=" wine32:i386 libwine:i386"
echo "wow64 bench: installing $packages into it" >&2
unshare -m --propagation private bash -euo pipefail -s "$work" "$with_i386" "$packages" <<'EOS'
r=$1 with_i386=$2 packages=$3
mount -t proc proc "$r/proc"
mount -t sysfs sys "$r/sys"
mount --bind /dev "$r/dev"
mount --bind /dev/pts "$r/dev/pts"
cp /etc/resolv.conf "$r/etc/resolv.conf" 2>/dev/null || true
chroot "$r" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
  DEBIAN_FRONTEND=noninteractive with_i386="$with_i386" packages="$packages" bash -euo pipefail -c '
  [ "$with_i386" = 1 ] && dpkg --add-architecture i386
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends $packages >/dev/null
  apt-get clean
  rm -rf /var/lib/apt/lists/*
'
EOS
touch "$work/.complete"
rm -rf "$root"
mv "$work" "$root"
trap - EXIT
echo "wow64 bench: $suite root file system ready in $(( $(date +%s) - started )) s ($(du -sh "$root" | cut -f1))" >&2
echo "$root"

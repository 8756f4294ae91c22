#!/usr/bin/env bash
# Makes, once per recipe, the root file system of the 32-bit test bench: Debian bookworm
# (amd64) with i386 multiarch and Debian's wine, wine64 and wine32:i386, so that a 64-bit
# prefix runs 32-bit programs through WoW64 as 64-bit Windows does. Nothing i386 is installed
# on the host. The tree is cached outside the clone, keyed by this script's content:
#   ${VANTOREL_CACHE:-~/.cache/vantorel-deps}/wow64-root-<recipe>
# Prints the tree's path on its last line. Needs root. Made and proven on a kernel that runs
# 32-bit code; on one that does not, an i386 maintainer script that runs an i386 program would
# fail here (not tried).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cache_root=${VANTOREL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vantorel-deps}
recipe=$(cat "$here/setup-root.sh" | sha256sum | cut -c1-8)
root="$cache_root/wow64-root-$recipe"
if [ -f "$root/.complete" ]; then echo "$root"; exit 0; fi

started=$(date +%s)
apt_get=(apt-get -o DPkg::Lock::Timeout=1200)
command -v debootstrap >/dev/null || DEBIAN_FRONTEND=noninteractive "${apt_get[@]}" install -y -qq debootstrap >/dev/null

# The mirror is the host's own, read from its apt sources now.
mirror=$(grep -hoE '^(URIs:|deb)[[:space:]]+[^[:space:]]+/debian/?([[:space:]]|$)' \
           /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list \
           /etc/apt/sources.list 2>/dev/null | awk '{print $2}' | head -n 1 || true)
[ -n "$mirror" ] || { echo "wow64 bench: no Debian mirror in the host's apt sources" >&2; exit 1; }

mkdir -p "$cache_root"
work=$(mktemp -d "$cache_root/.wow64-root-tmp.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "wow64 bench: debootstrap bookworm into the cache" >&2
debootstrap --variant=minbase --arch=amd64 bookworm "$work" "$mirror" >"$work.log" 2>&1 ||
  { tail -n 20 "$work.log" >&2; rm -f "$work.log"; exit 1; }
rm -f "$work.log"

# The host's Debian sources (binary packages only), i386 added inside.
mkdir -p "$work/etc/apt/sources.list.d"
rm -f "$work/etc/apt/sources.list"
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && grep -q debian "$f" && cp "$f" "$work/etc/apt/sources.list.d/"
done
sed -i 's/^Types: .*/Types: deb/' "$work"/etc/apt/sources.list.d/*.sources

echo "wow64 bench: installing wine (wine64 + wine32:i386), Xvfb and ctest into it" >&2
unshare -m --propagation private bash -euo pipefail -s "$work" <<'EOS'
r=$1
mount -t proc proc "$r/proc"
mount -t sysfs sys "$r/sys"
mount --bind /dev "$r/dev"
mount --bind /dev/pts "$r/dev/pts"
cp /etc/resolv.conf "$r/etc/resolv.conf" 2>/dev/null || true
chroot "$r" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
  DEBIAN_FRONTEND=noninteractive bash -euo pipefail -c '
  dpkg --add-architecture i386
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends \
      wine wine64 wine32:i386 libwine:i386 xvfb xauth x11-utils procps cmake python3 >/dev/null
  apt-get clean
  rm -rf /var/lib/apt/lists/*
'
EOS
touch "$work/.complete"
rm -rf "$root"
mv "$work" "$root"
trap - EXIT
echo "wow64 bench: root file system ready in $(( $(date +%s) - started )) s ($(du -sh "$root" | cut -f1))" >&2
echo "$root"

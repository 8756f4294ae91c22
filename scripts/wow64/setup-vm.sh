#!/usr/bin/env bash
# Makes, once per recipe, what the bench's vm way (vm.sh) boots: the root file system of
# setup-root.sh plus Debian's kernel, an initramfs that loads the virtio disk and 9p drivers,
# and guest-init.sh as the init, as a raw ext4 image (mkfs.ext4 -d, no loop device), with the
# kernel and initramfs beside it. Installs qemu-system-x86 on the host when it is missing.
# The root tree is not changed: the kernel goes into an overlay over it. Cached beside the
# root, keyed by setup-root.sh, this script and guest-init.sh:
#   ${VANTOREL_CACHE:-~/.cache/vantorel-deps}/wow64-vm-<recipe>/{disk.img,vmlinuz,initrd.img}
# The image also holds a Wine prefix made once in the guest (/var/lib/vantorel-bench/wine).
# Prints the image, kernel and initramfs paths on its last three lines. Needs root; runs no
# 32-bit code.
# Usage: setup-vm.sh [ROOT]   (ROOT: the tree setup-root.sh made; asked from it by default)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cache_root=${VANTOREL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vantorel-deps}
recipe=$(cat "$here/setup-root.sh" "$here/setup-vm.sh" "$here/guest-init.sh" "$here/vm.sh" \
         "$here/../wine-env.sh" | sha256sum | cut -c1-8)
vm="$cache_root/wow64-vm-$recipe"
print() { printf '%s\n' "$vm/disk.img" "$vm/vmlinuz" "$vm/initrd.img"; }
# Where the image holds its ready Wine prefix (run.sh passes it into the guest).
ready_prefix=/var/lib/vantorel-bench/wine

apt_get=(apt-get -o DPkg::Lock::Timeout=1200)
command -v qemu-system-x86_64 >/dev/null ||
  DEBIAN_FRONTEND=noninteractive "${apt_get[@]}" install -y -qq --no-install-recommends qemu-system-x86 >/dev/null
mkdir -p "$cache_root"
exec 9>"$cache_root/.wow64-vm.lock"
flock 9
if [ -f "$vm/.complete" ]; then print; exit 0; fi

started=$(date +%s)
root=${1:-$(bash "$here/setup-root.sh" | tail -n 1)}
[ -f "$root/.complete" ] || { echo "wow64 bench: no root file system at $root" >&2; exit 1; }
work=$(mktemp -d "$cache_root/.wow64-vm-tmp.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "wow64 bench: making the virtual machine's disk image (kernel, initramfs, ext4)" >&2
unshare -m --propagation private bash -euo pipefail -s "$root" "$work" "$here/guest-init.sh" >&2 <<'EOS'
root=$1 work=$2 init=$3
t=$work/tree
mkdir "$t" "$work/upper" "$work/overlay-work"
mount -t overlay overlay -o lowerdir="$root",upperdir="$work/upper",workdir="$work/overlay-work" "$t"
chmod 0755 "$t"
# The tree is shared with the chroot way: leave out what its runs left in the temp folders.
rm -rf "$t/tmp" "$t/var/tmp"
mkdir -m 1777 "$t/tmp" "$t/var/tmp"
install -m 0755 "$init" "$t/usr/local/sbin/vantorel-guest-init"
# Only the drivers the guest needs before its root is mounted, and 9p for the clone.
mkdir -p "$t/etc/initramfs-tools/conf.d"
printf '%s\n' virtio_pci virtio_blk ext4 9pnet 9pnet_virtio 9p >"$t/etc/initramfs-tools/modules"
echo MODULES=list >"$t/etc/initramfs-tools/conf.d/vantorel-bench"
mount -t proc proc "$t/proc"
mount -t sysfs sys "$t/sys"
mount --bind /dev "$t/dev"
mount --bind /dev/pts "$t/dev/pts"
cp /etc/resolv.conf "$t/etc/resolv.conf" 2>/dev/null || true
# Debian's kernel and initramfs tools, and ip for the guest's loopback interface.
chroot "$t" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
  DEBIAN_FRONTEND=noninteractive bash -euo pipefail -c '
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends -o Dpkg::Options::=--force-confold \
      linux-image-amd64 initramfs-tools iproute2 >/dev/null
  apt-get clean
  rm -rf /var/lib/apt/lists/*
'
umount "$t/dev/pts" "$t/dev" "$t/sys" "$t/proc"
cp "$t"/boot/vmlinuz-* "$work/vmlinuz"
cp "$t"/boot/initrd.img-* "$work/initrd.img"
# 4 GB free for what the guest writes outside /tmp (a Wine prefix in /var/tmp is 1.3 GB); the
# image is sparse and -snapshot keeps the guest's writes out of it.
size=$(( $(du -sm "$t" | cut -f1) + 4096 ))
mkfs.ext4 -q -F -L vantorel-bench -O ^has_journal -m 0 -d "$t" "$work/disk.img" "${size}M" >/dev/null
umount "$t"
rm -rf "$t" "$work/upper" "$work/overlay-work"
EOS
# A Wine prefix made once in the image (WoW64 needs the 32-bit programs, so in the guest):
# every run boots the image as a snapshot and so finds it as it was made (run.sh passes
# VANTOREL_READY_PREFIX), instead of spending minutes of emulation on a new one.
echo "wow64 bench: making the ready Wine prefix in the image" >&2
clone=$(cd "$here/../.." && pwd)
VANTOREL_VM_FILES="$work/disk.img $work/vmlinuz $work/initrd.img" VANTOREL_VM_WRITABLE=1 \
  bash "$here/vm.sh" "$root" "$clone" "$clone" PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin \
  HOME=/root LANG=C.UTF-8 -- bash -c 'source scripts/wine-env.sh && wine_env_make_ready "$0"' \
  "$ready_prefix" >&2
touch "$work/.complete"
rm -rf "$vm"
mv "$work" "$vm"
trap - EXIT
echo "wow64 bench: disk image ready in $(( $(date +%s) - started )) s ($(du -sh --apparent-size "$vm/disk.img" | cut -f1), $(du -sh "$vm/disk.img" | cut -f1) on disk)" >&2
print

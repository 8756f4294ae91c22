#!/usr/bin/env bash
# Runs a command on the 32-bit test bench: a 64-bit Wine with WoW64 (Debian's wine64 and
# wine32), as 64-bit Windows runs the shipped 32-bit program. The clone is seen at the same
# path inside, the current folder is kept, and the command's exit status is returned.
#   chroot  the kernel runs 32-bit code, or the command runs only 64-bit programs
#           (--64-bit-only): the bench's root file system (setup-root.sh) in a private mount
#           namespace, at native speed
#   vm      the kernel runs no 32-bit code: the bookworm root booted under qemu with software
#           emulation (vm.sh)
# --wine 10 takes the Debian trixie root (Wine 10) instead of the bookworm one (Wine 8, the
# default); it has no vm way, so without 32-bit code it takes only --64-bit-only commands.
# VANTOREL_WOW64_WAY=chroot|vm forces a way; otherwise the kernel decides. When neither way
# works this fails loudly: nothing is skipped. Inside, VANTOREL_BENCH_32BIT says whether
# 32-bit programs run (1 or 0) and VANTOREL_BENCH_WINE which Wine it is (8 or 10). GTEST_FILTER
# passes in, so a stress run or a look at one test can narrow the suites.
# Usage: run.sh [--wine 8|10] [--64-bit-only] COMMAND [ARGS...]
#        (run as root; the current folder must be in the clone)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
clone=$(cd "$here/../.." && pwd)
wine=8 only64=0
while [ $# -gt 0 ]; do
  case $1 in
    --wine) wine=$2; shift 2 ;;
    --64-bit-only) only64=1; shift ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] || { echo "usage: run.sh [--wine 8|10] [--64-bit-only] COMMAND [ARGS...]" >&2; exit 2; }
case $wine in 8) suite=bookworm ;; 10) suite=trixie ;; *) echo "wow64 bench: no Wine $wine (8 or 10)" >&2; exit 2 ;; esac
case $PWD/ in "$clone"/*) ;; *) echo "wow64 bench: run from inside $clone" >&2; exit 2 ;; esac

way=${VANTOREL_WOW64_WAY:-}
ia32=$(bash "$here/check-ia32.sh") && ia32_ok=1 || ia32_ok=0
if [ -z "$way" ]; then
  if [ "$ia32_ok" = 1 ] || [ "$only64" = 1 ]; then way=chroot; else way=vm; fi
  what="$ia32"; [ "$only64" = 1 ] && [ "$ia32_ok" = 0 ] && what="$ia32, and only 64-bit programs run here"
  echo "wow64 bench: Wine $wine ($suite), $what, so the $way way" >&2
else
  echo "wow64 bench: Wine $wine ($suite), the $way way, as VANTOREL_WOW64_WAY asks ($ia32)" >&2
fi
bench32=$ia32_ok
[ "$way" = vm ] && bench32=1
[ "$only64" = 1 ] && bench32=0
[ "$way" = vm ] && [ "$wine" != 8 ] && { echo "wow64 bench: the vm way boots the Wine 8 root only" >&2; exit 1; }

root=$(bash "$here/setup-root.sh" "$suite" | tail -n 1)
[ -f "$root/.complete" ] || { echo "wow64 bench: no root file system" >&2; exit 1; }

# What passes into the bench from this environment.
passed=(PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin HOME=/root LANG=C.UTF-8
        VANTOREL_WOW64_WAY_TAKEN="$way" VANTOREL_BENCH_32BIT="$bench32" VANTOREL_BENCH_WINE="$wine")
# Under software emulation everything runs several times slower: the tests' wait bounds and
# upper time bounds grow by VANTOREL_TIME_SCALE (lower bounds, the product's own pauses, stay).
if [ "$way" = vm ] && [ -z "${VANTOREL_TIME_SCALE:-}" ]; then VANTOREL_TIME_SCALE=6; fi
# The emulated machine's image holds a Wine prefix made once (setup-vm.sh); each boot is a
# snapshot, so the first prefix a run asks for is that one, as it was made.
[ "$way" = vm ] && passed+=(VANTOREL_READY_PREFIX=/var/lib/vantorel-bench/wine VANTOREL_BENCH_EMULATED=1)
for name in CI VANTOREL_KEEP_PREFIX WINE_ENV_KEEP VANTOREL_FAULT_RUNS VANTOREL_TIME_SCALE VANTOREL_FEWER_SAMPLES GTEST_FILTER; do
  [ -n "${!name:-}" ] && passed+=("$name=${!name}")
done

case $way in
chroot)
  [ "$ia32_ok" = 1 ] || [ "$only64" = 1 ] ||
    { echo "wow64 bench: the chroot way needs a kernel that runs 32-bit code, or --64-bit-only" >&2; exit 1; }
  # /var/tmp is a folder on the host's disk for this run only, so that nothing a run leaves
  # there lands in the cached root file system.
  var_tmp=$(mktemp -d "${TMPDIR:-/tmp}/wow64-var-tmp.XXXXXX")
  trap 'rm -rf "$var_tmp"' EXIT
  unshare -m --propagation private bash -s -- "$root" "$clone" "$PWD" "$var_tmp" "$bench32" "${passed[@]}" -- "$@" <<'EOS'
set -e
root=$1 clone=$2 folder=$3 var_tmp=$4 bench32=$5; shift 5
env=()
while [ "$1" != -- ]; do env+=("$1"); shift; done
shift
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts" 2>/dev/null || true
mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
chmod 1777 "$var_tmp"
mount --bind "$var_tmp" "$root/var/tmp"
mkdir -p "$root$clone"
mount --bind "$clone" "$root$clone"
# Without 32-bit code Debian's wine script must take the 64-bit loader: the 32-bit one is
# hidden (a file without execute rights in its place).
if [ "$bench32" = 0 ] && [ -e "$root/usr/lib/wine/wine" ]; then
  mount --bind -o ro /dev/null "$root/usr/lib/wine/wine"
fi
exec chroot "$root" /usr/bin/env -i "${env[@]}" /bin/bash -c 'cd "$0" && exec "$@"' "$folder" "$@"
EOS
  ;;
vm)
  # The guest's init starts with the kernel's limit of 1,024 open files; the chroot way runs
  # with this machine's own, which the guest gets too where it can be set.
  exec bash "$here/vm.sh" "$root" "$clone" "$PWD" "${passed[@]}" -- \
    bash -c 'ulimit -n "$0" 2>/dev/null; exec "$@"' "$(ulimit -n)" "$@"
  ;;
*)
  echo "wow64 bench: unknown way '$way' (chroot or vm)" >&2
  exit 2
  ;;
esac

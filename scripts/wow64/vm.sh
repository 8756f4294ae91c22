#!/usr/bin/env bash
# The bench's vm way (run.sh): boots the bench's root file system (setup-vm.sh) under qemu with
# software emulation, 2 CPUs, the clone shared over 9p at its own path, and runs one command
# there as the chroot way would (only the given environment, in the given folder). The
# command's output (stdout and stderr together) streams to stdout as it runs; its exit status
# is returned. Each run has a folder under the clone's build/vm-runs (kept when it failed).
# VANTOREL_VM_TIMEOUT (seconds, default 7200) bounds the whole run, boot included (the whole
# test suite takes about an hour under emulation).
# Usage: vm.sh ROOT CLONE FOLDER [NAME=VALUE...] -- COMMAND [ARGS...]   (run as root)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$1 clone=$2 folder=$3
shift 3
env=()
while [ "$1" != -- ]; do env+=("$1"); shift; done
shift
case $clone in *[[:space:]]*) echo "wow64 bench: the vm way needs a clone path without spaces" >&2; exit 2 ;; esac
limit=${VANTOREL_VM_TIMEOUT:-7200}
# setup-vm.sh boots the image it is making through this script: it names the files and asks
# for the image to keep what the guest writes.
if [ -n "${VANTOREL_VM_FILES:-}" ]; then
  read -r -a vm <<<"$VANTOREL_VM_FILES"
else
  mapfile -t vm < <(bash "$here/setup-vm.sh" "$root" | tail -n 3)
fi
snapshot=(-snapshot)
[ "${VANTOREL_VM_WRITABLE:-0}" = 1 ] && snapshot=()
if [ "${#vm[@]}" != 3 ] || [ ! -f "${vm[0]}" ]; then echo "wow64 bench: no disk image for the virtual machine" >&2; exit 1; fi

# The run's folder, seen by the guest through the share: the command in, output and status out.
mkdir -p "$clone/build/vm-runs"
run=$(mktemp -d "$clone/build/vm-runs/run.XXXXXX")
{ printf 'exec /usr/bin/env -i'
  printf ' %q' "${env[@]}" /bin/bash -c 'cd "$0" && exec "$@"' "$folder" "$@"
  printf '\n'; } >"$run/command"
: >"$run/output"

started=$(date +%s)
timeout -k 10 "$limit" qemu-system-x86_64 -accel tcg,thread=multi -cpu qemu64 -smp 2 -m 4096 \
  -nographic -no-reboot -monitor none -serial "file:$run/console.log" -nic none \
  -kernel "${vm[1]}" -initrd "${vm[2]}" "${snapshot[@]}" \
  -drive "file=${vm[0]},format=raw,if=virtio" \
  -virtfs "local,path=$clone,mount_tag=clone,security_model=passthrough,id=clone" \
  -virtfs "local,path=$run,mount_tag=run,security_model=passthrough,id=run" \
  -append "console=ttyS0 root=/dev/vda rootfstype=ext4 rw fsck.mode=skip panic=-1 \
init=/usr/local/sbin/vantorel-guest-init vantorel.clone=$clone vantorel.run=$run" \
  </dev/null >"$run/qemu.log" 2>&1 &
qemu=$!
tail -n +1 -f --pid="$qemu" "$run/output" &
follow=$!
trap 'kill "$qemu" "$follow" 2>/dev/null' EXIT
qemu_status=0
wait "$qemu" || qemu_status=$?
wait "$follow" || true
trap - EXIT

tr -d '\r' <"$run/console.log" | sed -n 's/^vantorel-guest: /wow64 bench: guest: /p' >&2
echo "wow64 bench: the virtual machine ran $(( $(date +%s) - started )) s" >&2
if [ ! -f "$run/status" ]; then
  if [ "$qemu_status" = 124 ]; then why="timed out after $limit s (VANTOREL_VM_TIMEOUT)"; else why="qemu ended with status $qemu_status"; fi
  echo "wow64 bench: the guest gave no exit status: $why; its console and qemu's messages are in $run" >&2
  tail -n 15 "$run/console.log" "$run/qemu.log" >&2 2>/dev/null || true
  exit 125
fi
status=$(cat "$run/status")
[ "$status" = 0 ] && rm -rf "$run"
exit "$status"

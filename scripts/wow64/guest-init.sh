#!/bin/bash
# PID 1 of the bench's virtual machine (vm.sh; setup-vm.sh puts it into the image). Mounts
# what the chroot way gets, mounts the clone from the host at its own path, runs the run's
# command (the kernel command line names the clone and the run folder in it), writes the
# command's output and exit status into that folder, then powers off. Its own lines go to the
# serial console.
export PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin
say() { echo "vantorel-guest: $* at $(cut -d' ' -f1 /proc/uptime) s of uptime"; }
off() { sync; echo o >/proc/sysrq-trigger; sleep 60; }

# The initramfs moved its /proc, /sys and /dev here; mount whatever it did not.
mountpoint -q /proc || mount -t proc proc /proc
mountpoint -q /sys || mount -t sysfs sys /sys
mountpoint -q /dev || mount -t devtmpfs dev /dev
mkdir -p /dev/pts /dev/shm
mount -t devpts -o ptmxmode=0666 devpts /dev/pts
mount -t tmpfs -o mode=1777 tmpfs /dev/shm
mount -t tmpfs -o mode=1777 tmpfs /tmp
ip link set lo up
echo vantorel-bench >/proc/sys/kernel/hostname

clone='' run=''
for arg in $(cat /proc/cmdline); do
  case $arg in
    vantorel.clone=*) clone=${arg#*=} ;;
    vantorel.run=*) run=${arg#*=} ;;
  esac
done
# The clone with the page cache: without it, Wine's mapping of a program from the share goes
# wrong in this kernel (the test programs crash at start with page faults in their own code,
# though read() gives the right bytes). The run folder is a share of its own, without the
# cache, so that the output reaches the host as it is written.
share() { mount -t 9p -o "trans=virtio,version=9p2000.L,msize=512000$3" "$1" "$2"; }
mkdir -p "$clone"
if [ -z "$run" ] || ! share clone "$clone" ,cache=loose || ! share run "$run" ||
   [ ! -f "$run/command" ]; then
  say "no clone or no command (clone '$clone', run '$run'), powering off"
  off
fi

say "$(nproc) CPUs, $(free -m | awk '/^Mem:/ {print $2}') MB; command started"
bash "$run/command" </dev/null >"$run/output" 2>&1
status=$?
say "command ended with status $status"
echo "$status" >"$run/status.tmp" && mv "$run/status.tmp" "$run/status"

# Whatever the command left running (a wineserver, an X server) ends before the shares go.
kill -TERM -1 2>/dev/null
sleep 1
kill -KILL -1 2>/dev/null
umount "$run" "$clone"
off

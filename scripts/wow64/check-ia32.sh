#!/usr/bin/env bash
# Exit 0 when this kernel runs i386 code: a five-instruction static i386 ELF, made with the
# host's binutils, must exit with 42. Prints one line saying what it found.
set -u
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '.globl _start\n_start:\n movl $1,%%eax\n movl $42,%%ebx\n int $0x80\n' >"$work/probe.s"
if ! as --32 "$work/probe.s" -o "$work/probe.o" 2>/dev/null ||
   ! ld -m elf_i386 "$work/probe.o" -o "$work/probe" 2>/dev/null; then
  echo "ia32: cannot build the i386 probe (binutils missing)"
  exit 2
fi
"$work/probe" 2>/dev/null
status=$?
if [ "$status" -eq 42 ]; then
  echo "ia32: this kernel runs 32-bit code ($(uname -r))"
  exit 0
fi
echo "ia32: this kernel runs no 32-bit code ($(uname -r), probe status $status)"
exit 1

#!/usr/bin/env bash
# Installs what is missing, builds POCO (cached) and both targets:
#   build/i686    the shipped 32-bit uninstall.exe
#   build/x86_64  the 64-bit build with the tests and test programs (run under Wine here)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"

for target in i686 x86_64; do
  echo "== POCO Foundation for $target"
  poco=$("$root/scripts/build-poco.sh" "$target" | tail -n 1)
  extra=()
  if [ "$target" = i686 ]; then
    extra=(-DVANTOREL_BUILD_TESTS=OFF)
  else
    extra=(-DVANTOREL_BUILD_TESTS=ON -DSHIPPED_UNINSTALLER="$root/build/i686/uninstall.exe")
  fi
  echo "== building $target"
  cmake -S "$root" -B "$root/build/$target" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-$target.cmake" \
    -DCMAKE_BUILD_TYPE=MinSizeRel -DPOCO_PREFIX="$poco" "${extra[@]}" >/dev/null
  cmake --build "$root/build/$target"
done

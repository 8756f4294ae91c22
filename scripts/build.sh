#!/usr/bin/env bash
# Installs what is missing, builds POCO (cached) and both targets:
#   build/i686    the shipped 32-bit uninstall.exe, with the tests and test programs
#   build/x86_64  the same for 64 bits
#   build/clang-i686, build/clang-x86_64
#                 uninstall.exe built with clang and lld against the same POCO (a second
#                 compiler's warnings; not shipped)
# Usage: build.sh [--part all|gcc|clang]   (gcc: the first two trees; clang: the other two)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
part=all
if [ "${1:-}" = --part ]; then part=$2; shift 2; fi
case $part in all|gcc|clang) ;; *) echo "build.sh: unknown part '$part'" >&2; exit 2 ;; esac
"$root/scripts/install-deps.sh"

# Objects come from a compiler cache outside the clone, keyed by what the compiler is given
# (paths under the clone made relative, so that any clone of the same sources hits it). The
# cache does not key its objects by the path-mapping options, which decide the names that
# __FILE__ gives, so each version of those options (and of this script) has a cache of its own.
cache_root=${VANTOREL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vantorel-deps}
options=$({ grep -h -e 'prefix-map' -e 'TAV_SOURCE_FROM_BUILD' "$root/CMakeLists.txt" "$root"/cmake/*.cmake
            cat "${BASH_SOURCE[0]}"; } | sha256sum | cut -c1-8)
export CCACHE_DIR=${CCACHE_DIR:-$cache_root/ccache-$options} CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1 \
  CCACHE_DEPEND=1
launch=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)

# Both trees hold the tests and test programs; each knows where the other's programs are,
# for the tests that mix bitness.
if [ "$part" != clang ]; then for target in i686 x86_64; do
  echo "== POCO Foundation for $target"
  poco=$("$root/scripts/build-poco.sh" "$target" | tail -n 1)
  peer=x86_64
  [ "$target" = x86_64 ] && peer=i686
  echo "== building $target"
  cmake -S "$root" -B "$root/build/$target" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-$target.cmake" \
    -DCMAKE_BUILD_TYPE=MinSizeRel -DPOCO_PREFIX="$poco" -DVANTOREL_BUILD_TESTS=ON \
    -DPEER_TEST_PROGRAMS="$root/build/$peer/tests" "${launch[@]}" >/dev/null
  cmake --build "$root/build/$target"
done; fi

# The product code with clang: warnings fail the build here as they do with gcc.
if [ "$part" != gcc ]; then for target in i686 x86_64; do
  poco=$("$root/scripts/build-poco.sh" "$target" | tail -n 1)
  echo "== building $target with clang"
  cmake -S "$root" -B "$root/build/clang-$target" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-clang-$target.cmake" \
    -DCMAKE_BUILD_TYPE=MinSizeRel -DPOCO_PREFIX="$poco" -DVANTOREL_BUILD_TESTS=OFF "${launch[@]}" >/dev/null
  cmake --build "$root/build/clang-$target"
done; fi

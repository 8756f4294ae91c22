#!/usr/bin/env bash
# Builds POCO Foundation as a static library for one Windows target from Debian's source
# package with the patches in poco-patches/, into a cache outside the clone keyed by version,
# target and recipe (this script, the toolchain file and the patches, by content). Its objects
# hold link-time-optimisation code beside native code (see CMakeLists.txt).
# Usage: build-poco.sh i686|x86_64   (prints the install prefix on its last line)
set -euo pipefail
target=${1:?target: i686 or x86_64}
here=$(cd "$(dirname "$0")/.." && pwd)
cache_root=${VANTOREL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vantorel-deps}
version=$(apt-cache showsrc poco | awk '/^Version:/ {print $2; exit}')
[ -n "$version" ] || { echo "no poco source package known to apt" >&2; exit 1; }
patches=("$here"/scripts/poco-patches/*.patch)
recipe=$(cat "$here/scripts/build-poco.sh" "$here/cmake/toolchain-$target.cmake" "${patches[@]}" \
         | sha256sum | cut -c1-8)
prefix="$cache_root/poco-$version-$target-$recipe"
if [ -f "$prefix/.complete" ]; then echo "$prefix"; exit 0; fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get source -qq poco >/dev/null 2>&1) || { echo "apt-get source poco failed" >&2; exit 1; }
src=$(find "$work" -maxdepth 1 -type d -name 'poco-*' | head -n 1)
for patch_file in "${patches[@]}"; do
  patch -d "$src" -p1 --quiet <"$patch_file" || { echo "cannot apply $patch_file" >&2; exit 1; }
done

# The scratch folder's name is random: paths in the objects (assertion texts) are written
# relative to the source and build folders, so that the same recipe gives the same bytes.
flags="-ffunction-sections -fdata-sections -flto -ffat-lto-objects"
flags+=" -ffile-prefix-map=$src/=poco/ -ffile-prefix-map=$work/build/=poco-build/"
cmake -S "$src" -B "$work/build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$here/cmake/toolchain-$target.cmake" \
  -DCMAKE_BUILD_TYPE=MinSizeRel \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_AR="$(command -v $target-w64-mingw32-gcc-ar-posix)" \
  -DCMAKE_RANLIB="$(command -v $target-w64-mingw32-gcc-ranlib-posix)" \
  -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_MC_COMPILER="$(command -v $target-w64-mingw32-windmc)" \
  -DBUILD_SHARED_LIBS=OFF -DPOCO_UNBUNDLED=OFF -DENABLE_TESTS=OFF \
  -DENABLE_FOUNDATION=ON -DENABLE_ENCODINGS=OFF -DENABLE_XML=OFF -DENABLE_JSON=OFF \
  -DENABLE_MONGODB=OFF -DENABLE_DATA=OFF -DENABLE_DATA_SQLITE=OFF -DENABLE_DATA_MYSQL=OFF \
  -DENABLE_DATA_POSTGRESQL=OFF -DENABLE_DATA_ODBC=OFF -DENABLE_REDIS=OFF -DENABLE_PDF=OFF \
  -DENABLE_UTIL=OFF -DENABLE_NET=OFF -DENABLE_NETSSL=OFF -DENABLE_CRYPTO=OFF -DENABLE_JWT=OFF \
  -DENABLE_SEVENZIP=OFF -DENABLE_ZIP=OFF -DENABLE_PAGECOMPILER=OFF -DENABLE_PAGECOMPILER_FILE2PAGE=OFF \
  -DENABLE_ACTIVERECORD=OFF -DENABLE_ACTIVERECORD_COMPILER=OFF -DENABLE_APACHECONNECTOR=OFF \
  -DENABLE_CPPPARSER=OFF -DENABLE_POCODOC=OFF >"$work/configure.log" 2>&1 \
  || { tail -n 40 "$work/configure.log" >&2; exit 1; }
cmake --build "$work/build" --target install >"$work/build.log" 2>&1 \
  || { grep -v "^\[" "$work/build.log" | head -n 40 >&2; exit 1; }
touch "$prefix/.fat-lto" "$prefix/.complete"
echo "$prefix"

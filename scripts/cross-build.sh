#!/usr/bin/env bash
# Builds the installer for the board (Debian armhf) on a development machine:
# installs the cross compiler, the :armhf development packages (multiarch)
# and qemu-user when they are missing, then configures and builds into
# build-armhf/ (or OZM_CROSS_BUILD_DIR). Safe to run again.
#
#   scripts/cross-build.sh            configure and build
#   scripts/cross-build.sh --test     ... and run the test suite under qemu,
#                                     but the tests that wait out real time
#                                     limits (label waits: the host tier runs them)
#   scripts/cross-build.sh --installer  build the installer alone (the board image)
set -euo pipefail
# One generator for every build directory the scripts make.
export CMAKE_GENERATOR=${CMAKE_GENERATOR:-Ninja}
top=$(cd "$(dirname "$0")/.." && pwd)
build=${OZM_CROSS_BUILD_DIR:-$top/build-armhf}
arch=armhf

run_tests=0
targets=()
case "${1:-}" in
  --test) run_tests=1 ;;
  --installer) targets=(--target ozm-pkg-install) ;;
esac

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# The host's own build needs these too (Qt's moc and the host tools).
"$top/scripts/bootstrap.sh" --deps-only

host_packages=(crossbuild-essential-$arch qemu-user-static)
board_packages=()
for lib in $(cat "$top/scripts/board-libraries.txt"); do
  board_packages+=("$lib:$arch")
done

missing=()
for p in "${host_packages[@]}" "${board_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "cross-build: installing ${missing[*]}"
  dpkg --print-foreign-architectures | grep -qx "$arch" || $sudo dpkg --add-architecture "$arch"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# -g1: line tables are enough for a backtrace, and the fuller debug
# information of -g only slows the build down; the code is the same.
# Given on every run, so that an older build directory follows.
config=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
        -DOZM_WERROR="${OZM_WERROR:-OFF}")
if [ -f "$build/CMakeCache.txt" ]; then
  cmake -S "$top" -B "$build" "${config[@]}" >/dev/null
else
  cmake -S "$top" -B "$build" \
    -DCMAKE_TOOLCHAIN_FILE="$top/cmake/armhf-linux-gnueabihf.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo "${config[@]}" >/dev/null
fi
cmake --build "$build" -j "$(nproc)" "${targets[@]}"
echo "cross-build: $(file -b "$build/bin/ozm-pkg-install" | cut -d, -f1-2)"

if [ $run_tests -eq 1 ]; then
  cd "$build"
  ctest --output-on-failure -j "$(nproc)" --timeout 600 -LE waits
fi

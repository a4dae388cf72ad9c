#!/usr/bin/env bash
# Installs the build dependencies (Debian packages) when they are missing,
# then configures and builds into build/. Safe to run again.
# --deps-only: install the packages and stop.
set -euo pipefail
# One generator for every build directory the scripts make.
export CMAKE_GENERATOR=${CMAKE_GENERATOR:-Ninja}
top=$(cd "$(dirname "$0")/.." && pwd)
build=${OZM_BUILD_DIR:-$top/build}

# The libraries the installer links (for the host here, for the board in
# scripts/cross-build.sh) are listed once, in board-libraries.txt.
packages=(cmake g++ make pkg-config ninja-build openssl attr fakeroot e2fsprogs util-linux
          flac python3 faketime $(cat "$top/scripts/board-libraries.txt"))
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "bootstrap: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

[ "${1:-}" = "--deps-only" ] && exit 0

jobs=$(nproc)
# OZM_WERROR=ON (scripts/test.sh sets it) makes every warning an error;
# given on every run, so that the build directory follows it.
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOZM_WERROR="${OZM_WERROR:-OFF}" >/dev/null
cmake --build "$build" -j "$jobs"

#!/usr/bin/env bash
# Builds everything on a fresh machine and runs every test.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${OZM_BUILD_DIR:-$top/build}
"$top/scripts/bootstrap.sh"
cd "$build"
ctest --output-on-failure -j "$(nproc)" --timeout 300

#!/usr/bin/env bash
# Builds the signing benchmark and runs it: signature verification of a
# signed package (SHA-256 of all volumes, Ed25519 check) against
# `openssl dgst -sha256` on the same files in the same run, the ratio, and
# the time verification adds to the install of a 1 GiB package. Extra
# arguments go to the benchmark (--megabytes M, --volume-megabytes V,
# --runs N); TMPDIR chooses where the package is written.
set -euo pipefail
# One generator for every build directory the scripts make.
export CMAKE_GENERATOR=${CMAKE_GENERATOR:-Ninja}
top=$(cd "$(dirname "$0")/.." && pwd)
build=${OZM_BUILD_DIR:-$top/build}
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOZM_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target bench_signing >/dev/null
exec "$build/bin/bench_signing" "$@"

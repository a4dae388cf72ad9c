#!/usr/bin/env bash
# Builds the cipher benchmark and runs it: decryption throughput of
# DecryptionStrategy for Blowfish-CBC and DES-CBC, OpenSSL's throughput for the
# same ciphers measured in the same run, and the ratio. Extra arguments go to
# the benchmark (--seconds S, --megabytes M).
set -euo pipefail
# One generator for every build directory the scripts make.
export CMAKE_GENERATOR=${CMAKE_GENERATOR:-Ninja}
top=$(cd "$(dirname "$0")/.." && pwd)
build=${OZM_BUILD_DIR:-$top/build}
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOZM_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target bench_ciphers >/dev/null
exec "$build/bin/bench_ciphers" "$@"

#!/usr/bin/env bash
# Builds the cipher benchmark and runs it: decryption throughput of
# DecryptionStrategy for Blowfish-CBC and DES-CBC, OpenSSL's throughput for the
# same ciphers measured in the same run, and the ratio. Extra arguments go to
# the benchmark (--seconds S, --megabytes M).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${OZM_BUILD_DIR:-$top/build}
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target bench_ciphers >/dev/null
exec "$build/bin/bench_ciphers" "$@"

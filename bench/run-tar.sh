#!/usr/bin/env bash
# Builds the tar benchmark and runs it: full extraction of an uncompressed
# archive stored in a package (TarX) against `bsdtar -xf` of the same archive
# from a file, pulling only the two list files out of it against the full
# extraction, and the peak memory of an extraction for a small and the full
# archive. Extra arguments go to the benchmark (--megabytes M, default 1024;
# --runs N; --dir DIR for the scratch files, which need about 4 times M).
set -euo pipefail
# One generator for every build directory the scripts make.
export CMAKE_GENERATOR=${CMAKE_GENERATOR:-Ninja}
top=$(cd "$(dirname "$0")/.." && pwd)
build=${OZM_BUILD_DIR:-$top/build}
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOZM_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target bench_tar >/dev/null
exec "$build/bin/bench_tar" "$@"

#!/usr/bin/env bash
# Builds the extraction benchmark and runs it: plain (extract + MD5 check)
# against cp + md5sum, zlib records against gzip -dc, FLAC against flac -d,
# with ratios and the peak RSS of each extraction, for entries of 16 MiB and
# 1 GiB unless --sizes says otherwise. Extra arguments go to the benchmark
# (--sizes MIB,MIB..., --runs N, --workdir DIR, --keep). The 1 GiB size takes
# several minutes, most of them spent compressing its data.
set -euo pipefail
# One generator for every build directory the scripts make.
export CMAKE_GENERATOR=${CMAKE_GENERATOR:-Ninja}
top=$(cd "$(dirname "$0")/.." && pwd)
build=${OZM_BUILD_DIR:-$top/build}
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOZM_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target bench_extraction >/dev/null
exec "$build/bin/bench_extraction" "$@"

#!/usr/bin/env bash
# Builds the trust benchmark and runs it: the digest check at open against
# md5sum of the same files (ratio, target >= 0.9), and what reading the
# package from checked blocks costs per GiB read. Extra arguments go to the
# benchmark (--megabytes M, --volume-megabytes V, --runs N); TMPDIR chooses
# where the package is written.
set -euo pipefail
export CMAKE_GENERATOR=${CMAKE_GENERATOR:-Ninja}
top=$(cd "$(dirname "$0")/.." && pwd)
build=${OZM_BUILD_DIR:-$top/build}
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOZM_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target bench_trust >/dev/null
exec "$build/bin/bench_trust" "$@"

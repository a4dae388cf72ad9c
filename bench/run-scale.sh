#!/usr/bin/env bash
# Builds the scale benchmark and runs it: whole installer runs on a simulated
# instrument against the machine's own tools in the same run. A large user
# package (plain, zlib-record and FLAC files, a tar of half its size; 2 GiB
# installed unless --megabytes says otherwise) against cp + md5sum, gzip -dc,
# flac -d and bsdtar -x + md5sum -c and md5sum of the package, the same on
# an instrument with a trusted key (signature check, reads from checked
# blocks) and its cost, with the installer's peak RSS for it and for a
# package of an eighth of its size (also split into the libraries' file
# pages and the installer's own anonymous pages); a package of 100,000 small files
# (--small-files N) against bsdtar -x + md5sum -c of the same tree and md5sum
# of the package. Other
# arguments: --runs N, --only big|small, --dir DIR for the scratch files
# (about 5 times the large package's size; removed after each part unless
# --keep, which leaves the packages there for profiling a run). Entries
# on the root file system get owners: run as root or under fakeroot.
set -euo pipefail
# One generator for every build directory the scripts make.
export CMAKE_GENERATOR=${CMAKE_GENERATOR:-Ninja}
top=$(cd "$(dirname "$0")/.." && pwd)
build=${OZM_BUILD_DIR:-$top/build}
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOZM_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target bench_scale ozm-pkg-install >/dev/null
exec "$build/bin/bench_scale" "$@"

#!/bin/sh
# Builds the fuzz targets with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in their own build directory, writes the seed
# corpus with the package writer and runs each target for a while.
#
#   tools/fuzz/run.sh [seconds per target] [target...]
#
# Targets run one after another unless FUZZ_PARALLEL=1. Environment:
#   FUZZ_BUILD_DIR  build directory (default build-fuzz in the source tree)
#   FUZZ_WORK_DIR   corpora, crashes and logs (default $FUZZ_BUILD_DIR/work)
#   FUZZ_JOBS       libFuzzer -jobs/-workers per target (default 1)
#   FUZZ_LEAKS      1: leak checks after inputs (default 0: Qt's caches make
#                   libFuzzer run LeakSanitizer after nearly every input)
#   CXX             the clang++ to use (default clang++)
set -eu
# One generator for every build directory the scripts make.
export CMAKE_GENERATOR=${CMAKE_GENERATOR:-Ninja}

seconds=${1:-60}
[ $# -gt 0 ] && shift
targets=${*:-"fuzz_pkg_open fuzz_chunks fuzz_composite fuzz_decrypt fuzz_qt_stream fuzz_flac"}

src=$(cd "$(dirname "$0")/../.." && pwd)
build=${FUZZ_BUILD_DIR:-$src/build-fuzz}
work=${FUZZ_WORK_DIR:-$build/work}
jobs=${FUZZ_JOBS:-1}
cxx=${CXX:-clang++}

sanitizers="-fsanitize=address,undefined -fno-sanitize-recover=undefined"
flags="$sanitizers -fsanitize=fuzzer-no-link -fno-omit-frame-pointer -g -O1"

cmake -S "$src" -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$sanitizers" \
    -DOZM_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j8 --target $targets ozm-fuzz-seeds

mkdir -p "$work"
"$build/bin/ozm-fuzz-seeds" "$work/seeds"

# Inputs large enough for two encrypted segments; packages and chunk lists
# large enough for the seed with every kind (two tars among them).
max_len() {
    case $1 in
        fuzz_decrypt) echo 140000 ;;
        fuzz_pkg_open | fuzz_chunks) echo 16384 ;;
        # A few zlib records or FLAC frames; more adds time, not paths.
        fuzz_qt_stream | fuzz_flac) echo 65536 ;;
        *) echo 8192 ;;
    esac
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1}
# Every input writes a package and a log and removes them again: on tmpfs a
# run is several times faster than on a journalling disk.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
    export TMPDIR=/dev/shm
fi
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_target() {
    t=$1
    corpus="$work/corpus/$t"
    artifacts="$work/artifacts/$t/"
    mkdir -p "$corpus" "$artifacts"
    # The kept regression inputs and the fresh seeds start the corpus.
    seeds="$work/seeds/$t"
    kept="$src/tests/data/fuzz/$t"
    [ -d "$kept" ] || kept=
    parallel=
    # Several jobs log to fuzz-N.log in the target's directory.
    [ "$jobs" -gt 1 ] && parallel="-jobs=$jobs -workers=$jobs"
    echo "== $t: $seconds s, $jobs job(s); log $work/$t.log"
    mkdir -p "$work/logs/$t"
    (cd "$work/logs/$t" && "$build/bin/$t" "$corpus" "$seeds" $kept \
        -max_total_time="$seconds" -max_len="$(max_len "$t")" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$artifacts" -print_final_stats=1 -detect_leaks="${FUZZ_LEAKS:-0}" $parallel) >"$work/$t.log" 2>&1 || true
    ls "$artifacts" | sed "s|^|   finding: $artifacts|" || true
    # Every job prints its own final statistics.
    executions=$(cat "$work/$t.log" "$work/logs/$t"/fuzz-*.log 2>/dev/null \
        | sed -n 's/^stat::number_of_executed_units: *//p' | awk '{ n += $1 } END { print n + 0 }')
    echo "   executions: $executions"
}

if [ "${FUZZ_PARALLEL:-0}" = 1 ]; then
    for t in $targets; do run_target "$t" & done
    wait
else
    for t in $targets; do run_target "$t"; done
fi

#!/usr/bin/env bash
# Builds the suite with sanitizers in a build directory of its own and runs
# it there (after scripts/bootstrap.sh has installed the dependencies).
#
#   scripts/sanitize.sh address   AddressSanitizer + UndefinedBehaviorSanitizer,
#                                 the whole suite but the tests that wait out
#                                 real time limits (label waits; build-asan/),
#                                 at -O1 -g1 as the sanitizers recommend
#   scripts/sanitize.sh thread    ThreadSanitizer, the tests that declare the
#                                 label threads (a second thread here or in
#                                 the installer they run) but those that wait
#                                 out real time limits (build-tsan/)
#
# Any report fails the run: the sanitizers halt on their first error.
set -euo pipefail
# One generator for every build directory the scripts make.
export CMAKE_GENERATOR=${CMAKE_GENERATOR:-Ninja}
top=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:?usage: sanitize.sh address|thread}

case "$kind" in
  address)
    build=${OZM_ASAN_BUILD_DIR:-$top/build-asan}
    flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
    # Reports still name file and line; half the compile time of -O2 -g.
    config_flags="-O1 -g1 -DNDEBUG"
    targets=()
    extra_config=()
    test_env=()
    # Their waits are real time, the same in every build: tier 1 runs them.
    tests=(-LE waits)
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}
    export OZM_TEST_TIME_SCALE=${OZM_TEST_TIME_SCALE:-5}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    ;;
  thread)
    build=${OZM_TSAN_BUILD_DIR:-$top/build-tsan}
    flags="-fsanitize=thread -fno-omit-frame-pointer"
    config_flags="-O2 -g -DNDEBUG"
    # Threads that share data without the event loop between them: the
    # FLAC pair, the early digest read, the serial workers (the tar writer's
    # thread, the stamps, the overlapped writes) and the install thread; see
    # "Threads" in docs/architecture.md. The tests that run them declare the
    # label "threads", which also names what to build.
    targets=(--target threaded-tests ozm-pkg-install ozmqemushim)
    tests=(-L threads -LE waits)
    # The distribution's QtCore is not built with ThreadSanitizer: what it
    # synchronises inside itself is invisible (tests/tsan.supp).
    export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$top/tests/tsan.supp}
    # QProcess starts a child with vfork's clone (CLONE_VM|CLONE_VFORK): the
    # child shares its parent's memory until it execs, and what
    # ThreadSanitizer's runtime notes in the child lands in the parent, which
    # then dies at its next new thread ("starting new threads after
    # multi-threaded fork") or no longer takes SIGTERM. The process shim
    # (tools/emulation) makes every program of the run use fork() instead.
    extra_config=(-DOZM_FORK_SHIM=ON)
    test_env=(LD_PRELOAD="$build/lib/libozmqemushim.so" OZM_SHIM_KEEP_PRELOAD=1)
    export OZM_TEST_TIME_SCALE=${OZM_TEST_TIME_SCALE:-20}
    ;;
  *)
    echo "usage: sanitize.sh address|thread" >&2
    exit 2
    ;;
esac

"$top/scripts/bootstrap.sh" --deps-only

# The optimisation flags go in on every run, so that a build directory
# made before they changed follows them.
config=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$config_flags" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$config_flags"
        "${extra_config[@]}")
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${config[@]}" \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" >/dev/null
else
  cmake -S "$top" -B "$build" "${config[@]}" >/dev/null
fi
cmake --build "$build" -j "$(nproc)" "${targets[@]}"
cd "$build"
env "${test_env[@]}" ctest --output-on-failure -j "$(nproc)" --timeout 600 "${tests[@]}"

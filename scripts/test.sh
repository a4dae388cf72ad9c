#!/usr/bin/env bash
# Builds everything on a fresh machine and runs every test, in five tiers:
#   1. the host build (build/), the whole suite;
#   2. the whole suite again under AddressSanitizer and
#      UndefinedBehaviorSanitizer (build-asan/);
#   3. the tests that declare the label threads under ThreadSanitizer (build-tsan/);
#   4. the board build (armhf, build-armhf/), the whole suite under qemu-user;
#   5. the installer on the emulated board (Debian's ARM kernel under
#      qemu-system-arm, a real eMMC image; scripts/board-vm.sh and
#      tests/board/run-tests.sh).
# Every tier runs even when an earlier one failed; the exit status is 0 only
# when all of them passed. OZM_TEST_TIERS="1 2" runs a subset.
#
# scripts/test.sh quick is the daily loop: an incremental build of tier 1,
# then every test but those labelled slow (the fault tables and the tests
# that wait out real time limits; see tests/CMakeLists.txt for the labels).
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${OZM_BUILD_DIR:-$top/build}
tiers=${OZM_TEST_TIERS:-1 2 3 4 5}

if [ "${1:-}" = quick ]; then
  "$top/scripts/bootstrap.sh" && cd "$build" &&
    exec ctest --output-on-failure -j "$(nproc)" --timeout 300 -LE slow
  exit 1
elif [ $# -gt 0 ]; then
  echo "usage: test.sh [quick]" >&2
  exit 2
fi

failed=()
run_tier() {
  local name=$1
  shift
  echo "== test tier: $name"
  local started=$SECONDS
  if "$@"; then
    echo "== test tier $name passed in $((SECONDS - started)) s"
  else
    echo "== test tier $name FAILED after $((SECONDS - started)) s"
    failed+=("$name")
  fi
}

host_suite() {
  "$top/scripts/bootstrap.sh" && cd "$build" &&
    ctest --output-on-failure -j "$(nproc)" --timeout 300
}

board_suite() {
  "$top/scripts/bootstrap.sh" && "$top/scripts/board-vm.sh" setup && "$top/tests/board/run-tests.sh"
}

for tier in $tiers; do
  case "$tier" in
    1) run_tier host host_suite ;;
    2) run_tier address-sanitizer "$top/scripts/sanitize.sh" address ;;
    3) run_tier thread-sanitizer "$top/scripts/sanitize.sh" thread ;;
    4) run_tier armhf "$top/scripts/cross-build.sh" --test ;;
    5) run_tier emulated-board board_suite ;;
    *) echo "unknown test tier: $tier" >&2; failed+=("$tier") ;;
  esac
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "== failed tiers: ${failed[*]}"
  exit 1
fi
echo "== all test tiers passed"

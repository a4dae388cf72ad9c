#!/usr/bin/env bash
# Our installer against the floor of many single file entries, in one run,
# interleaved round by round on one processor: bench_install_once on the W4
# package that `bench/run-peers.sh --only W4 --keep --dir DIR` leaves in DIR,
# and bench_entries_floor on the same files (only the per-file system calls
# and the read-back MD5 an installer cannot do without; see its source). Both
# under eatmydata, each run started synced with its input in the page cache.
# The floor's time covers its per-file loop alone; ours is the whole
# install, start to final line. Ratio = ours / floor.
#
#   bench/run-entries-floor.sh --dir DIR [--rounds N] [--cpu CPU]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${OZM_BUILD_DIR:-$top/build}
dir=""
rounds=5
cpu=0
while [ $# -gt 0 ]; do
  case "$1" in
    --dir) dir=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --cpu) cpu=$2; shift 2 ;;
    *) echo "run-entries-floor: unknown argument $1" >&2; exit 2 ;;
  esac
done
pkg="$dir/ours/w4.pkg"
tree="$dir/src/tree"
[ -n "$dir" ] && [ -f "$pkg" ] && [ -d "$tree" ] \
  || { echo "run-entries-floor: --dir must be a kept run-peers directory with W4 (ours/w4.pkg, src/tree)" >&2; exit 2; }
cmake --build "$build" --target bench_install_once bench_entries_floor >/dev/null
bin="$build/bin"
work="$dir/floor-run"

median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
ours=()
floor=()
for r in $(seq "$rounds"); do
  rm -rf "$work"; mkdir -p "$work"; sync; cat "$pkg" > /dev/null
  ours+=("$(taskset -c "$cpu" eatmydata "$bin/bench_install_once" "$pkg" "$work/device" | cut -d' ' -f1)")
  rm -rf "$work"; mkdir -p "$work"; sync; cat "$tree"/*/* > /dev/null
  floor+=("$(taskset -c "$cpu" eatmydata "$bin/bench_entries_floor" "$tree" "$work/tree" "$work/log" | cut -d' ' -f1)")
  echo "round $r of $rounds on cpu $cpu: ours ${ours[-1]} s, floor ${floor[-1]} s"
done
rm -rf "$work"
o=$(printf '%s\n' "${ours[@]}" | median)
f=$(printf '%s\n' "${floor[@]}" | median)
echo "W4 $(find "$tree" -type f | wc -l) file entries, 1 processor ($cpu), medians of $rounds: ours $o s, floor $f s, ratio ours/floor $(awk -v o="$o" -v f="$f" 'BEGIN {printf "%.2f", o / f}')"

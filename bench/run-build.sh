#!/usr/bin/env bash
# Builds ozm-pkg-build and times it on a sound package: --files FLAC entries
# of --megabytes MiB of mono 16-bit samples each (default 12 x 32 MiB),
# against `flac -5` (the builder's level, same raw format) encoding the same
# inputs, once one file after another in one process and once with as many
# processes as --cpus has. Everything runs pinned to --cpus (default 12-14).
# Prints medians of --runs (default 3), ratio = flac's time / ours, and the
# builder's peak RSS on all the cores and on one, with the packages of both
# compared byte for byte. --dir DIR keeps the scratch files (about 3 times
# files x megabytes) there instead of a temporary directory.
set -euo pipefail
export CMAKE_GENERATOR=${CMAKE_GENERATOR:-Ninja}
top=$(cd "$(dirname "$0")/.." && pwd)
build=${OZM_BUILD_DIR:-$top/build}
files=12 megabytes=32 runs=3 cpus=12-14 dir=
while [ $# -gt 0 ]; do
    case $1 in
    --files) files=$2; shift 2 ;;
    --megabytes) megabytes=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    *) echo "usage: $0 [--files N] [--megabytes M] [--runs N] [--cpus LIST] [--dir DIR]" >&2; exit 2 ;;
    esac
done
for tool in flac taskset python3 /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 1; }
done
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j 6 --target ozm-pkg-build >/dev/null
builder=$build/bin/ozm-pkg-build
if [ -z "$dir" ]; then
    dir=$(mktemp -d)
    trap 'rm -rf "$dir"' EXIT
fi
mkdir -p "$dir/in" "$dir/flac" "$dir/many" "$dir/one"
ncpus=$(taskset -c "$cpus" nproc)

# Music-like samples (a few partials under a slow envelope, a little noise):
# a distinct 4 MiB base per file, repeated to the size asked. FLAC works
# frame by frame, so the repeats cost it as much as new sound.
cat >"$dir/gen.py" <<'EOF'
import array, math, sys
index, mib, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
n = 2 * 1024 * 1024
seed = 12345 + index
a = array.array('h', bytes(2 * n))
step = [2 * math.pi * 110.0 * (1 + index % 5) * k / 48000 for k in (1, 1.5, 2.01, 3.02)]
ph = [0.0] * 4
for i in range(n):
    seed = (seed * 1103515245 + 12345) & 0x7fffffff
    s = 0.0
    for k in range(4):
        ph[k] += step[k]
        s += math.sin(ph[k]) / (k + 1)
    a[i] = int(6000 * (0.5 + 0.5 * math.sin(i * 0.0001)) * s) + ((seed >> 16) & 255) - 128
if sys.byteorder != 'little':
    a.byteswap()
base = a.tobytes()
with open(path, 'wb') as out:
    for _ in range(max(1, mib // 4)):
        out.write(base)
EOF
{
    echo '<OZM_PKG>'
    echo '  <HEADER TYPE="maintenance" DESC="sounds"><MACH_ID ID="7"/></HEADER>'
    echo '  <SCRIPT SOURCE="pre.sh"/>'
    echo '  <DIR PATH="/zel_pcm/sounds"/>'
    for ((k = 0; k < files; ++k)); do
        name=$(printf 'take%02d.raw' "$k")
        echo "  <FILE SOURCE=\"$name\" DEST=\"/zel_pcm/sounds/$name\" COMPR=\"flac\"/>"
    done
    echo '</OZM_PKG>'
} >"$dir/in/sounds.xml"
for ((k = 0; k < files; ++k)); do
    name=$(printf 'take%02d.raw' "$k")
    [ "$(stat -c %s "$dir/in/$name" 2>/dev/null || echo 0)" = $(((megabytes < 4 ? 1 : megabytes / 4) * 4 * 1048576)) ] ||
        echo "$k $megabytes $dir/in/$name"
done | taskset -c "$cpus" xargs -r -P "$ncpus" -L 1 python3 "$dir/gen.py"
printf '#!/bin/sh\nexit 0\n' >"$dir/in/pre.sh"

flacargs=(-s -5 -f --force-raw-format --endian=little --sign=signed --channels=1 --bps=16 --sample-rate=48000)
# Seconds (wall) and peak KiB of a command pinned to `cpus`.
timed() {
    local cpuset=$1
    shift
    /usr/bin/time -f '%e %M' -o "$dir/time" taskset -c "$cpuset" "$@" >/dev/null 2>&1
    cat "$dir/time"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

export SOURCE_DATE_EPOCH=1700000000
first=${cpus%%[,-]*}
: >"$dir/ours" >"$dir/seq" >"$dir/par"
for ((r = 0; r < runs; ++r)); do
    timed "$cpus" "$builder" "$dir/in/sounds.xml" -o "$dir/many/update.pkg" >>"$dir/ours"
    timed "$cpus" flac "${flacargs[@]}" --output-prefix="$dir/flac/" "$dir"/in/take*.raw >>"$dir/seq"
    (cd "$dir/in" && ls take*.raw) >"$dir/list"
    timed "$cpus" sh -c "cd '$dir/in' && xargs -P $ncpus -n 1 flac ${flacargs[*]} --output-prefix='$dir/flac/' <'$dir/list'" >>"$dir/par"
done
one=$(timed "$first" "$builder" "$dir/in/sounds.xml" -o "$dir/one/update.pkg")
cmp -s "$dir/one/update.pkg" "$dir/many/update.pkg" || { echo "the builds on 1 and $ncpus processors differ" >&2; exit 1; }

ours=$(cut -d' ' -f1 "$dir/ours" | median)
seq=$(cut -d' ' -f1 "$dir/seq" | median)
par=$(cut -d' ' -f1 "$dir/par" | median)
rss=$(cut -d' ' -f2 "$dir/ours" | sort -n | tail -1)
echo "sound package: $files FLAC entries x $megabytes MiB, cpus $cpus ($ncpus), median of $runs"
awk -v o="$ours" -v s="$seq" -v p="$par" -v n="$ncpus" -v one="${one% *}" 'BEGIN {
    printf "  ozm-pkg-build               %7.2f s (on one processor %.2f s)\n", o, one
    printf "  flac -5, one process        %7.2f s   ratio flac/ours %.2f\n", s, s / o
    printf "  flac -5, %d processes        %7.2f s   ratio flac/ours %.2f\n", n, p, p / o
}'
echo "  builder peak RSS: $((rss / 1024)) MiB on $ncpus processors, $((${one#* } / 1024)) MiB on one (target <= 64 MiB); packages identical"

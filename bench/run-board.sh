#!/usr/bin/env bash
# Our installer against busybox's tools inside the emulated board
# (scripts/board-vm.sh: Debian's ARM kernel under qemu-system-arm, one
# Cortex-A15, the virtual eMMC), in one boot, interleaved round by round:
#   W1  one 64 MiB file (incompressible): ours against busybox `md5sum` of
#       the package, `cp` of the file and `md5sum -c` of the copy, the same
#       checks ours makes
#   W3  a tar of 2,000 files of 1-16 KiB: ours against busybox `tar -x` and
#       `md5sum -c`, and with `md5sum` of the package added on the tools'
#       side as a second figure
#   signed  the same two packages signed (Ed25519; the signature checked
#       and every read checked against it) against the unsigned install
# Every side reads its input from the update partition and writes to
# rootfs on the same eMMC, starts after a sync with the guest's page cache
# dropped, and ends with its writes synced (ours syncs itself; the tools
# side runs sync and unmounts). Every output is checked after its run
# (not timed). Ratio = the tools' time / ours: above 1 means ours is faster.
# The figure per side is the median of the rounds. Emulated time is not the
# board's time: the ratios are what counts.
#
#   bench/run-board.sh [--rounds N] [--dir DIR] [--cpu LIST] [--no-setup]
#
# DIR (default /tmp/run-board) holds the payloads and the disk image; the
# emulator runs pinned to LIST (default: the last processor this script may
# use). --no-setup skips `scripts/board-vm.sh setup`, which otherwise builds
# the installer for armhf and the board's initramfs anew.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${OZM_BUILD_DIR:-$top/build}
vm=$top/scripts/board-vm.sh

rounds=5
dir=/tmp/run-board
cpu=""
setup=1
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --cpu) cpu=$2; shift 2 ;;
    --no-setup) setup=0; shift ;;
    *) echo "run-board: unknown argument $1" >&2; exit 2 ;;
  esac
done
case "$rounds" in '' | *[!0-9]* | 0) echo "run-board: --rounds takes a positive number" >&2; exit 2 ;; esac
[ -n "$cpu" ] || cpu=$(python3 -c 'import os; print(max(os.sched_getaffinity(0)))')

say() { printf '%s\n' "$*"; }
fail() { say "run-board: $*" >&2; exit 1; }

cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target ozm-pkg-build >/dev/null
if [ "$setup" = 1 ]; then
  "$vm" setup >"$dir.setup.log" 2>&1 || { tail -20 "$dir.setup.log" >&2; fail "board-vm.sh setup failed"; }
fi

rm -rf "$dir"
mkdir -p "$dir/in" "$dir/src"
in=$dir/in
src=$dir/src

say "preparing the payloads in $dir (one 64 MiB file, 2000 small files; the board on cpu $cpu) ..."
python3 - "$src" <<'EOF'
import os, random, sys
src = sys.argv[1]
with open(os.path.join(src, "big.bin"), "wb") as f:
    for _ in range(64):
        f.write(os.urandom(1 << 20))
rng = random.Random(12345)
tree = os.path.join(src, "tree")
for i in range(2000):
    d = os.path.join(tree, "d%03d" % (i // 1000))
    if i % 1000 == 0:
        os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%04d" % (i % 1000)), "wb") as f:
        f.write(os.urandom(rng.randint(1024, 16384)))
EOF
cp "$src/big.bin" "$in/big.bin"
(cd "$src" && md5sum big.bin) >"$in/big.md5"
(cd "$src/tree" && find . -type f | sort | xargs md5sum) >"$in/tree.md5"
tar -C "$src/tree" -cf "$in/tree.tar" --owner=0 --group=0 .

openssl genpkey -algorithm ed25519 -out "$dir/signing-key.pem" 2>/dev/null || fail "cannot make a signing key"
openssl pkey -in "$dir/signing-key.pem" -pubout -out "$in/signing.pem" 2>/dev/null || fail "cannot make a signing key"
mkdir -p "$dir/scripts"
for s in pre clean post; do printf '#!/bin/sh\nexit 0\n' >"$dir/scripts/$s.sh"; done
package() { # NAME ENTRY: a signed user package with the entry
  cat >"$dir/$1.xml" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<OZM_PKG>
  <HEADER TYPE="user" DESC="board bench $1" REVISION="1"><MACH_ID ID="0x00000007"/></HEADER>
  <SCRIPT SOURCE="$dir/scripts/pre.sh"/>
  <SCRIPT SOURCE="$dir/scripts/clean.sh"/>
  <SCRIPT SOURCE="$dir/scripts/post.sh"/>
  <DIR PATH="/rootfs/opt/bench" MODE="0755"/>
  $2
</OZM_PKG>
EOF
  "$build/bin/ozm-pkg-build" "$dir/$1.xml" -o "$in/$1.pkg" --sign-key "$dir/signing-key.pem" >/dev/null \
    2>"$dir/build.err" || { cat "$dir/build.err" >&2; fail "cannot build $1"; }
}
package w1 "<FILE SOURCE=\"$src/big.bin\" DEST=\"/rootfs/opt/bench/big.bin\" MODE=\"0644\"/>"
package w3 "<TAR SOURCE=\"$src/tree\" DEST=\"/rootfs/opt/bench/w3.tar\"/>"
echo "$rounds" >"$in/rounds"
# Built against the board's OpenSSL, which the installer uses too.
arm-linux-gnueabihf-gcc -O2 -o "$in/digest_speed" "$top/bench/board/digest_speed.c" -lcrypto \
  || fail "cannot build digest_speed for the board"

say "running $rounds rounds on the board ..."
# The update partition holds both packages and the tools' inputs.
OZM_BOARD_UPDATE_MIB=256 OZM_BOARD_CPUS=$cpu OZM_BOARD_TIMEOUT=$((600 + rounds * 600)) \
  "$vm" exec "$top/bench/board/rounds.sh" --disk "$dir/emmc.img" --out "$dir/out" \
  "$in"/w1.pkg "$in"/w1.pkg.sig "$in"/w3.pkg "$in"/w3.pkg.sig "$in"/big.bin "$in"/big.md5 \
  "$in"/tree.tar "$in"/tree.md5 "$in"/signing.pem "$in"/rounds "$in"/digest_speed >"$dir/vm.log" 2>&1 ||
  { tail -20 "$dir/vm.log" >&2; fail "board-vm.sh exec failed"; }
out=$dir/out/stdout.txt
if [ "$(cat "$dir/out/status")" != ended ] || [ "$(cat "$dir/out/exit")" != 0 ] || ! grep -qx done "$out"; then
  grep '^FAIL' "$out" >&2 || tail -20 "$dir/out/console.txt" >&2
  fail "the board run did not end well ($(cat "$dir/out/status"), exit $(cat "$dir/out/exit"))"
fi

# --- Figures -----------------------------------------------------------------------------
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
med() { awk -v k="$1" '$1 == "T" && $2 == k { print $4 - $3 }' "$out" | median; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
secs() { awk -v a="$1" 'BEGIN { printf "%.2f", a }'; }
cost() { awk -v s="$1" -v u="$2" 'BEGIN { printf "%+.1f %%", (s / u - 1) * 100 }'; }
sum() { awk -v a="$1" -v b="$2" 'BEGIN { print a + b }'; }
for k in w1o w1g w1t w3o w3g w3t w3m; do
  [ "$(awk -v k="$k" '$1 == "T" && $2 == k' "$out" | wc -l)" = "$rounds" ] || fail "not $rounds figures for $k"
done
w1o=$(med w1o) w1g=$(med w1g) w1t=$(med w1t) w3o=$(med w3o) w3g=$(med w3g) w3t=$(med w3t) w3m=$(med w3m)
say "--- medians of $rounds interleaved rounds inside the emulated board (one Cortex-A15 under qemu-system-arm on host cpu $cpu)"
say "board W1 one 64 MiB file: ours $(secs "$w1o") s, busybox md5sum of the package + cp + md5sum -c of the copy $(secs "$w1t") s, ratio $(ratio "$w1t" "$w1o") (target >= 1.0)"
say "board W3 tar of 2000 files: ours $(secs "$w3o") s, busybox tar -x + md5sum -c $(secs "$w3t") s, ratio $(ratio "$w3t" "$w3o"); with md5sum of the package $(secs "$(sum "$w3t" "$w3m")") s, ratio $(ratio "$(sum "$w3t" "$w3m")" "$w3o") (target >= 1.0)"
say "board signed W1: signed $(secs "$w1g") s, unsigned $(secs "$w1o") s, cost $(cost "$w1g" "$w1o") (target <= 10 %)"
say "board signed W3: signed $(secs "$w3g") s, unsigned $(secs "$w3o") s, cost $(cost "$w3g" "$w3o") (target <= 10 %)"
say "--- every round (seconds): $(awk '$1 == "T" { printf "%s%s %.2f", sep, $2, $4 - $3; sep = ", " }' "$out")"
# Where a signed install's time goes: one pass of each digest over the W1
# package on the board, and our installer's output lines with the seconds
# since its start, signed and unsigned (last round).
d() { awk -v n="$1" '$1 == "D" && $2 == n { print $3 }' "$out"; }
if [ -n "$(d sha256)" ]; then
  say "--- one pass over the 64 MiB W1 package on the board (64 KiB reads from the page cache, the installer's OpenSSL): reading $(d read) s, MD5 $(d md5) s, SHA-256 $(d sha256) s, Poly1305 $(d poly1305) s, keyed BLAKE2s $(d blake2smac) s (a tag per 64 KiB under its own key), NH $(d nh) s"
  say "a signed install hashes the package with SHA-256 once and NH twice (block tags in the signature check's pass, then every block read again checked against its tag), an unsigned one with MD5 once: $(awk -v r="$(d read)" -v s="$(d sha256)" -v h="$(d nh)" -v m="$(d md5)" 'BEGIN { printf "%.2f", (s - r) + 2 * (h - r) - (m - r) }') s more digest work (each pass less its reading), against the measured cost of $(awk -v s="$w1g" -v u="$w1o" 'BEGIN { printf "%.2f", s - u }') s"
fi
for k in w1o w1g; do
  say "our installer's output, $k (seconds since its start, last round):"
  awk -v k="$k" '$1 == "L" && $2 == k { $1 = ""; $2 = ""; sub(/^  /, "  "); print }' "$out"
done

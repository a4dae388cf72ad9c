#!/usr/bin/env bash
# Our installer against SWUpdate and RAUC (and our builder against `rauc
# bundle` and SWUpdate's image) on the same payloads, in one run,
# interleaved round by round, each round once on --cpus (3 processors by
# default) and once on the single processor --cpu1:
#   W1  one file of --megabytes MiB (incompressible), stored plain
#       (RAUC: a raw slot, the bundle's squashfs uncompressed; SWUpdate as
#       it installs by default, the image copied out first and checked, and
#       installed directly, streamed to its place and checked on the way);
#       ours also signed, against the unsigned install
#   W2  one text file of --megabytes MiB, compressed (ours: zlib records;
#       SWUpdate: zstd, by default and installed directly, and gzip; RAUC: a
#       raw slot, the bundle's squashfs gzip); its floor: the records'
#       uncompression alone (bench_inflate_floor), `md5sum -c` of the
#       package and `md5sum` of the file
#   W3  a tar of --files files of 1-16 KiB (RAUC: an ext4 slot on a loop
#       device of at least 1 GiB, formatted by RAUC, the tar unpacked by GNU
#       tar; mkfs.ext4 on that slot is also timed on its own)
#   W4  the same files as --files single file entries (RAUC has no per-file
#       form: not run)
#   W2 build: making a package of one log-like text file of --megabytes MiB
#       (time-stamped lines of a few programs: levels, messages with
#       numbers, names, addresses; ours: ozm-pkg-build; RAUC: `rauc
#       bundle`; SWUpdate's image as its tools make it: zstd, the image's
#       sha256 into sw-description, its CMS signature, cpio)
# and the machine's own tools: for W1 `md5sum -c` of the package, `cp` and
# `md5sum -c` of the copy (the checks ours makes), and the floor of W1, the
# two digest passes ours must make without the copy (`md5sum -c` of the
# package and of the file); for W3 bsdtar -x + md5sum -c, with the md5sum of
# our package added on the tools' side as a second figure.
#
# Every side's input is read into the page cache right before its timed run
# (not timed): this machine pages out file data left idle for about a
# minute, so that a side whose input was last read a round earlier read it
# from the disk, SWUpdate's W1 most of all.
# Every output is checked against its source after each run (not timed):
# RAUC's raw slot byte for byte, its ext4 slot mounted read-only.
# Ratio = the other side's time / ours: above 1 means ours is faster. The
# figure per side is the median of the rounds.
#
# RAUC runs as on a device: `rauc service` on a private D-Bus session bus,
# booted as slot A of a `noop` bootloader (bench/peers/rauc-system.conf.in),
# and the time is that of the `rauc install` client. Its signing key and
# certificate are made with openssl at run time. Where RAUC cannot run here
# (no bus, no loop device, the service fails) a line says why and the other
# peers go on.
#
# Durability: SWUpdate and RAUC fsync what they write, our installer syncs at
# the end; every side (and the tools) runs under eatmydata, so none syncs and
# the figures compare the work, not the disk's flush. RAUC's ext4 slot is
# made with nobarrier (bench/peers/mke2fs.conf), so its journal sends no
# flushes through the loop device either; the run counts the flushes that
# reach it and prints them.
#
# The machine is shared: every timed command, and the RAUC service, runs
# pinned to --cpus (default 12-14 where the machine has them), then to
# --cpu1 (default the first of --cpus; "none": no one-processor runs). The
# W2 build runs on --cpus alone. The last lines are the target table, with
# the ratios. DIR (default /tmp/run-peers) holds the payloads, packages and
# outputs. Peer configuration: bench/peers/.
#
#   bench/run-peers.sh [--rounds N] [--build-rounds N] [--megabytes M]
#                      [--files N] [--dir DIR] [--cpus LIST] [--cpu1 CPU|none]
#                      [--only W1,W2,W3,W4,B2]
#                      [--keep]   (leaves DIR with the payloads and packages)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${OZM_BUILD_DIR:-$top/build}
peers="$top/bench/peers"

rounds=5
build_rounds=3
megabytes=1024
files=20000
dir=/tmp/run-peers
cpus=""
cpu1=""
only="W1,W2,W3,W4,B2"
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds=$2; shift 2 ;;
    --build-rounds) build_rounds=$2; shift 2 ;;
    --megabytes) megabytes=$2; shift 2 ;;
    --files) files=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --cpu1) cpu1=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "run-peers: unknown argument $1" >&2; exit 2 ;;
  esac
done
if [ -z "$cpus" ]; then
  if [ "$(nproc --all)" -ge 15 ]; then cpus=12-14; else cpus=0-$(($(nproc --all) - 1)); fi
fi
[ -n "$cpu1" ] || cpu1=${cpus%%[-,]*}
case "$cpu1" in none | [0-9] | [0-9][0-9] | [0-9][0-9][0-9]) ;; *) echo "run-peers: --cpu1 takes one processor or none" >&2; exit 2 ;; esac
# The processor sets of a round: SUFFIX=CPUS (the figures' keys end in SUFFIX).
sets=("=$cpus")
[ "$cpu1" = none ] || sets+=("_1=$cpu1")
wants() { case ",$only," in *",$1,"*) return 0 ;; *) return 1 ;; esac; }

# --- Peers and tools from Debian ----------------------------------------------
need=()
for p in swupdate rauc squashfs-tools libarchive-tools eatmydata zstd cpio openssl time \
         dbus-daemon dbus-bin e2fsprogs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
    --no-install-recommends "${need[@]}"
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "run-peers: SWUpdate writes where its description says, RAUC mounts its slots and our entries get owners: run as root" >&2
  exit 2
fi

say() { printf '%s\n' "$*"; }
fail() { say "run-peers: $*" >&2; exit 1; }
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOZM_BENCH=ON >/dev/null
cmake --build "$build" -j4 --target ozm-pkg-install ozm-pkg-build bench_install_once >/dev/null \
  || fail "cannot build the installer, the builder and bench_install_once"
bin="$build/bin"

pin() { taskset -c "$cpus" eatmydata "$@"; }
now() { date +%s.%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
secs() { awk -v a="$1" 'BEGIN { printf "%.2f", a }'; }

# FILE...: the start of every timed run, the same for every side: nothing
# left to write back from the side before (its writeback would be charged to
# this one), and this side's input in the page cache (the machine pages out
# file data idle for about a minute: an input last read a round earlier
# would come from the disk).
ready() {
  sync
  cat "$@" > /dev/null
}

# Times a command (pinned, no syncs); prints the seconds.
timed() {
  local t0 t1
  t0=$(now)
  # Its output is kept for a failure: SWUpdate says why on standard output.
  pin "$@" >"$dir/last.out" 2>"$dir/last.err" || { tail -n 20 "$dir/last.out" "$dir/last.err" >&2; fail "failed: $*"; }
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", b - a }'
}

declare -A t
add() { t[$1]="${t[$1]:-} $2"; }
# KEY COMMAND...: adds the seconds COMMAND prints to KEY. A failure inside the
# command substitution ends the run here, not with a figure missing.
record() {
  local v
  v=$("${@:2}") || exit 1
  case "$v" in '' | *[!0-9.]*) fail "no figure for $1: '$v'" ;; esac
  add "$1" "$v"
}

# What the RAUC side leaves running or mounted; cleanup() ends and releases it.
rauc_pid=""
bus_pid=""
loop=""
cleanup() {
  [ -z "$rauc_pid" ] || { kill "$rauc_pid" 2>/dev/null; wait "$rauc_pid" 2>/dev/null || true; }
  [ -z "$bus_pid" ] || kill "$bus_pid" 2>/dev/null || true
  local m mounted=0
  for m in $(findmnt -rn -o TARGET | awk -v p="$dir/" 'index($0, p) == 1' | sort -r); do
    umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || mounted=1
  done
  [ -z "$loop" ] || losetup -d "$loop" 2>/dev/null || true
  # Never remove a tree while something is still mounted in it.
  [ "$keep" = 1 ] || [ "$mounted" = 1 ] || rm -rf "$dir"
}
trap cleanup EXIT

rm -rf "$dir"
mkdir -p "$dir"
src="$dir/src"
mkdir -p "$src"

# --- Payloads -------------------------------------------------------------------
say "preparing the payloads in $dir (${megabytes} MiB files, $files small files; pinned to cpus $cpus, one processor: $cpu1) ..."
logs=0
! wants B2 || logs=1
python3 - "$src" "$megabytes" "$files" "$logs" <<'EOF'
import os, random, sys
src, megabytes, files, logs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "1"
mib = 1 << 20
with open(os.path.join(src, "big.bin"), "wb") as f:
    for _ in range(megabytes):
        f.write(os.urandom(mib))
# Text that compresses like programs' data files: words and hex numbers.
words = [b"sample", b"voice", b"bank", b"0x1f", b"filter", b"envelope", b"=", b";\n",
         b"preset", b"level", b"{", b"}", b"\t", b"return"]
rng = random.Random(12345)
# 16 distinct MiB, repeated: a period far beyond every compressor's window.
blocks = []
for _ in range(min(16, megabytes)):
    parts = []
    size = 0
    while size < mib:
        w = (b"%x" % rng.getrandbits(24)) if rng.random() < 0.19 else words[rng.randrange(14)]
        parts.append(w + b" ")
        size += len(w) + 1
    blocks.append(b"".join(parts)[:mib])
with open(os.path.join(src, "text.txt"), "wb") as f:
    for i in range(megabytes):
        f.write(blocks[i % len(blocks)])
# Log-like text for the W2 build: time-stamped lines of a few programs with
# levels and messages that carry numbers, names and addresses.
if logs:
    programs = ["voice-engine", "sampler", "midi", "panel", "storage", "net", "dsp", "updater"]
    levels = ["INFO", "INFO", "INFO", "DEBUG", "DEBUG", "NOTICE", "WARN", "ERROR"]
    names = ["grand-piano", "strings-a", "pad-warm", "drums-kit2", "bass-fingered", "choir", "organ-b3"]
    messages = [
        lambda: "preset %d (%s) loaded in %d ms" % (rng.randrange(512), rng.choice(names), rng.randrange(2, 900)),
        lambda: "note on channel %d key %d velocity %d" % (rng.randrange(16), rng.randrange(21, 109), rng.randrange(1, 128)),
        lambda: "buffer underrun at frame %d, %d samples late" % (rng.getrandbits(32), rng.randrange(1, 4096)),
        lambda: "bank %d: %d voices, %d KiB in use" % (rng.randrange(64), rng.randrange(128), rng.randrange(1, 1 << 20)),
        lambda: "wrote %d bytes to /emmc/vorna_usr/%s/%04d.dat" % (rng.randrange(1 << 24), rng.choice(names), rng.randrange(10000)),
        lambda: "temperature %d.%d C, fan %d rpm" % (rng.randrange(30, 80), rng.randrange(10), rng.randrange(800, 3000)),
        lambda: "connection from 192.168.%d.%d port %d" % (rng.randrange(256), rng.randrange(256), rng.randrange(1024, 65536)),
        lambda: "checksum 0x%08x of block %d" % (rng.getrandbits(32), rng.randrange(1 << 20)),
    ]
    blocks = []
    ms = 0
    for _ in range(min(16, megabytes)):
        lines = []
        size = 0
        while size < mib:
            ms += rng.randrange(1, 2000)
            s, m = divmod(ms, 1000)
            h, s = divmod(s, 3600)
            line = "2027-01-04 %02d:%02d:%02d.%03d %-6s %s[%d]: %s\n" % (
                h % 24, s // 60, s % 60, m, rng.choice(levels), rng.choice(programs), rng.randrange(100, 4000),
                rng.choice(messages)())
            lines.append(line.encode())
            size += len(line)
        blocks.append(b"".join(lines)[:mib])
    with open(os.path.join(src, "log.txt"), "wb") as f:
        for i in range(megabytes):
            f.write(blocks[i % len(blocks)])
tree = os.path.join(src, "tree")
for i in range(files):
    d = os.path.join(tree, "d%03d" % (i // 1000))
    if i % 1000 == 0:
        os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%04d" % (i % 1000)), "wb") as f:
        f.write(os.urandom(rng.randint(1024, 16384)))
EOF
(cd "$src/tree" && find . -type f | sort | xargs md5sum > "$src/tree.md5")
(cd "$src" && md5sum big.bin > "$src/big.md5")
tar -C "$src/tree" -cf "$src/tree.tar" .

# --- Our packages -----------------------------------------------------------------
frame() { # DESC: a user package's frame: header, scripts, its directory
  cat <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<OZM_PKG>
  <HEADER TYPE="user" DESC="$1" REVISION="1"><MACH_ID ID="0x00000007" CUSTOMIZATION="###"/></HEADER>
  <SCRIPT SOURCE="$dir/scripts/pre.sh"/>
  <SCRIPT SOURCE="$dir/scripts/clean.sh"/>
  <SCRIPT SOURCE="$dir/scripts/post.sh"/>
  <DIR PATH="/rootfs/opt/bench" MODE="0755"/>
EOF
}
mkdir -p "$dir/scripts" "$dir/ours"
for s in pre clean post; do printf '#!/bin/sh\nexit 0\n' > "$dir/scripts/$s.sh"; done
{ frame W1; say "  <FILE SOURCE=\"$src/big.bin\" DEST=\"/rootfs/opt/bench/big.bin\" MODE=\"0644\"/>"; say "</OZM_PKG>"; } > "$dir/ours/w1.xml"
{ frame W2; say "  <FILE SOURCE=\"$src/text.txt\" DEST=\"/rootfs/opt/bench/text.txt\" MODE=\"0644\" COMPR=\"qt\"/>"; say "</OZM_PKG>"; } > "$dir/ours/w2.xml"
{ frame B2; say "  <FILE SOURCE=\"$src/log.txt\" DEST=\"/rootfs/opt/bench/log.txt\" MODE=\"0644\" COMPR=\"qt\"/>"; say "</OZM_PKG>"; } > "$dir/ours/b2.xml"
{ frame W3; say "  <TAR SOURCE=\"$src/tree\" DEST=\"/rootfs/opt/bench/w3.tar\"/>"; say "</OZM_PKG>"; } > "$dir/ours/w3.xml"
{
  frame W4
  for d in "$src"/tree/d*; do say "  <DIR PATH=\"/rootfs/opt/bench/$(basename "$d")\" MODE=\"0755\"/>"; done
  (cd "$src/tree" && find . -type f | sort | sed 's|^\./||') | while read -r f; do
    say "  <FILE SOURCE=\"$src/tree/$f\" DEST=\"/rootfs/opt/bench/$f\" MODE=\"0644\"/>"
  done
  say "</OZM_PKG>"
} > "$dir/ours/w4.xml"
# W1 is signed (Ed25519): installed once with the key trusted, the
# signature checked, and once without it, the same package unsigned.
mkdir -p "$dir/keys"
openssl genpkey -algorithm ed25519 -out "$dir/keys/signing.pem" 2>/dev/null \
  && openssl pkey -in "$dir/keys/signing.pem" -pubout -out "$dir/keys/trusted.pem" 2>/dev/null \
  || fail "cannot make a package-signing key"
for w in w1 w2 w3 w4 b2; do
  wants "$(echo "$w" | tr wb WB)" || continue
  sign=()
  [ "$w" != w1 ] || sign=(--sign-key "$dir/keys/signing.pem")
  "$bin/ozm-pkg-build" "$dir/ours/$w.xml" -o "$dir/ours/$w.pkg" "${sign[@]}" >/dev/null 2>"$dir/last.err" \
    || { cat "$dir/last.err" >&2; fail "cannot build $w"; }
  (cd "$dir/ours" && md5sum "$w.pkg" > "$w.md5")
done

# --- SWUpdate's images ------------------------------------------------------------
sw="$dir/swupdate"
mkdir -p "$sw"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$sw/key.pem" -out "$sw/cert.pem" -days 3650 -subj "/CN=bench" \
  -addext "keyUsage=digitalSignature" -addext "extendedKeyUsage=emailProtection" 2>/dev/null
out="$dir/peer-out"
fill() { # TEMPLATE KEY=VALUE...: the template with @KEY@ replaced
  local text
  text=$(cat "$1"); shift
  for kv in "$@"; do text=${text//@${kv%%=*}@/${kv#*=}}; done
  printf '%s\n' "$text"
}
# A signed .swu of a description and its images, in SWUpdate's cpio form.
swu() { # NAME DESCRIPTION IMAGE-DIR IMAGE...
  local name=$1 desc=$2 images=$3; shift 3
  local work="$sw/$name.d"
  mkdir -p "$work"
  cp "$desc" "$work/sw-description"
  openssl cms -sign -in "$work/sw-description" -out "$work/sw-description.sig" -signer "$sw/cert.pem" \
    -inkey "$sw/key.pem" -outform DER -nosmimecap -binary
  ( cd "$work" && printf 'sw-description\nsw-description.sig\n' > list
    for i in "$@"; do ln -sf "$images/$i" "$work/$i"; printf '%s\n' "$i" >> list; done
    cpio -o -L -H crc --quiet < list > "$sw/$name.swu" )
}
sha() { sha256sum "$1" | cut -d' ' -f1; }
# Installed directly: the image streamed to its place and its sha256 checked
# on the way, not copied to TMPDIR and checked first.
direct='installed-directly = true;'
if wants W1; then
  fill "$peers/sw-description-file.in" FILENAME=big.bin PATH="$out/big.bin" SHA256="$(sha "$src/big.bin")" \
    COMPRESSED_LINE= COMPRESSED=none DIRECT_LINE= > "$sw/w1.desc"
  swu w1 "$sw/w1.desc" "$src" big.bin
  fill "$peers/sw-description-file.in" FILENAME=big.bin PATH="$out/big.bin" SHA256="$(sha "$src/big.bin")" \
    COMPRESSED_LINE= COMPRESSED=none DIRECT_LINE="$direct" > "$sw/w1d.desc"
  swu w1d "$sw/w1d.desc" "$src" big.bin
fi
if wants W2; then
  gzip -9 -c "$src/text.txt" > "$sw/text.txt.gz"
  zstd -q -T0 -c "$src/text.txt" > "$sw/text.txt.zst"
  fill "$peers/sw-description-file.in" FILENAME=text.txt.gz PATH="$out/text.txt" SHA256="$(sha "$sw/text.txt.gz")" \
    COMPRESSED_LINE='compressed = "zlib";' COMPRESSED=gzip DIRECT_LINE= > "$sw/w2gz.desc"
  swu w2gz "$sw/w2gz.desc" "$sw" text.txt.gz
  fill "$peers/sw-description-file.in" FILENAME=text.txt.zst PATH="$out/text.txt" SHA256="$(sha "$sw/text.txt.zst")" \
    COMPRESSED_LINE='compressed = "zstd";' COMPRESSED=zstd DIRECT_LINE= > "$sw/w2zst.desc"
  swu w2zst "$sw/w2zst.desc" "$sw" text.txt.zst
  fill "$peers/sw-description-file.in" FILENAME=text.txt.zst PATH="$out/text.txt" SHA256="$(sha "$sw/text.txt.zst")" \
    COMPRESSED_LINE='compressed = "zstd";' COMPRESSED=zstd DIRECT_LINE="$direct" > "$sw/w2zd.desc"
  swu w2zd "$sw/w2zd.desc" "$sw" text.txt.zst
fi
# The W2 build's description: the image's sha256 goes in at build time.
if wants B2; then
  fill "$peers/sw-description-file.in" FILENAME=log.txt.zst PATH="$out/log.txt" SHA256=@SHA256@ \
    COMPRESSED_LINE='compressed = "zstd";' COMPRESSED=zstd DIRECT_LINE= > "$sw/b2.desc.in"
fi
if wants W3; then
  fill "$peers/sw-description-archive.in" FILENAME=tree.tar PATH="$out/tree" SHA256="$(sha "$src/tree.tar")" > "$sw/w3.desc"
  swu w3 "$sw/w3.desc" "$src" tree.tar
fi
if wants W4; then
  mkdir -p "$sw/w4img"
  entry=$(sed -n '/^\/\/BEGIN-ENTRY/,/^\/\/END-ENTRY/p' "$peers/sw-description-files.in" | sed '1d;$d')
  names=()
  {
    sed -n '1,/^\/\/BEGIN-ENTRY/p' "$peers/sw-description-files.in" | sed '$d'
    n=0
    while read -r f; do
      flat=$(printf 'f%05d' "$n"); n=$((n + 1))
      ln -s "$src/tree/$f" "$sw/w4img/$flat"
      e=${entry//@FILENAME@/$flat}; e=${e//@PATH@/$out/tree/$f}
      printf '%s\n' "${e//@SHA256@/$(sha "$src/tree/$f")}"
    done < <(cd "$src/tree" && find . -type f | sort | sed 's|^\./||')
    sed -n '/^\/\/END-ENTRY/,$p' "$peers/sw-description-files.in" | sed '1d'
  } | sed -z 's/},\n  );/}\n  );/' > "$sw/w4.desc"
  (cd "$sw/w4img" && ls) > "$sw/w4.names"
  mapfile -t names < "$sw/w4.names"
  swu w4 "$sw/w4.desc" "$sw/w4img" "${names[@]}"
fi

# --- RAUC's bundles, slots and service ----------------------------------------------
# rauc_why: why RAUC cannot run at all here; rauc_w3_why: why its W3 cannot.
rauc_why=""
rauc_w3_why=""
rd="$dir/rauc"
rauc_bundle() { # NAME CLASS SOURCE IMAGE-NAME [MKSQUASHFS-ARGS]: $rd/NAME.raucb
  local c="$rd/$1.d"
  mkdir -p "$c"
  ln -f "$3" "$c/$4"
  fill "$peers/rauc-manifest.raucm.in" CLASS="$2" FILENAME="$4" > "$c/manifest.raucm"
  taskset -c "$cpus" rauc bundle --cert="$sw/cert.pem" --key="$sw/key.pem" ${5:+--mksquashfs-args="$5"} \
    "$c" "$rd/$1.raucb" >/dev/null 2>"$dir/last.err" || { cat "$dir/last.err" >&2; fail "cannot make RAUC's bundle $1"; }
  rm -rf "$c"
}
bus_addr=""
rauc_env() { env DBUS_SESSION_BUS_ADDRESS="$bus_addr" DBUS_STARTER_BUS_TYPE=session "$@"; }
# The last line of what the service said, for a reason.
rauc_said() { grep -v '^\s*$' "$rd/service.log" 2>/dev/null | tail -1; }
rauc_start() { # sets rauc_why when RAUC cannot run
  mkdir -p "$rd/data" "$rd/mnt" "$rd/check"
  : > "$rd/slot-a"
  : > "$rd/slot-b"
  if wants W3; then
    # At least 1 GiB, and room for the tree twice over.
    local size=$(( $(stat -c %s "$src/tree.tar") * 2 / 1048576 + 64 ))
    [ "$size" -ge 1024 ] || size=1024
    slot_mib=$size
    truncate -s "${size}M" "$rd/ext4.img"
    if ! loop=$(losetup -f --show "$rd/ext4.img" 2>"$dir/last.err"); then
      loop=""
      rauc_w3_why="no loop device for its ext4 slot ($(head -1 "$dir/last.err"))"
    elif ! blkdiscard -f "$loop" 2>"$dir/last.err"; then
      rauc_w3_why="cannot discard its ext4 slot $loop ($(head -1 "$dir/last.err"))"
    fi
  fi
  fill "$peers/rauc-system.conf.in" DATA="$rd/data" MOUNT="$rd/mnt" KEYRING="$sw/cert.pem" \
    SLOT_A="$rd/slot-a" SLOT_B="$rd/slot-b" EXT4_DEVICE="${loop:-none}" > "$rd/system.conf"
  if [ -z "$loop" ] || [ -n "$rauc_w3_why" ]; then sed -i '/^# W3:/,$d' "$rd/system.conf"; fi

  if ! dbus-daemon --session --fork --print-address=3 --print-pid=4 3>"$rd/bus.addr" 4>"$rd/bus.pid" 2>"$dir/last.err"; then
    rauc_why="no D-Bus session bus ($(head -1 "$dir/last.err"))"; return
  fi
  bus_addr=$(head -1 "$rd/bus.addr")
  bus_pid=$(head -1 "$rd/bus.pid")
  # env, taskset and eatmydata each exec the next: $! is the service itself.
  env DBUS_SESSION_BUS_ADDRESS="$bus_addr" DBUS_STARTER_BUS_TYPE=session MKE2FS_CONFIG="$peers/mke2fs.conf" \
    taskset -c "$cpus" eatmydata rauc service --conf="$rd/system.conf" --override-boot-slot=A >"$rd/service.log" 2>&1 &
  rauc_pid=$!
  local i
  for i in $(seq 100); do
    kill -0 "$rauc_pid" 2>/dev/null || { rauc_pid=""; rauc_why="rauc service ended: $(rauc_said)"; return; }
    dbus-send --bus="$bus_addr" --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:de.pengutronix.rauc 2>/dev/null | grep -q 'boolean true' && break
    sleep 0.1
  done
  [ "$i" -lt 100 ] || { rauc_why="rauc service did not take its bus name in 10 s: $(rauc_said)"; return; }
  # One small install first: a RAUC that cannot install here is a reason,
  # not a failed run. Past it, a failed install ends the run.
  head -c 1048576 /dev/urandom > "$rd/probe.img"
  rauc_bundle probe raw "$rd/probe.img" probe.img
  if ! rauc_env timeout 120 rauc install "$rd/probe.raucb" >/dev/null 2>"$dir/last.err"; then
    rauc_why="rauc install failed: $(tail -1 "$dir/last.err"); the service said: $(rauc_said)"; return
  fi
  cmp -s "$rd/probe.img" "$rd/slot-b" || { rauc_why="rauc install wrote a raw slot that differs from its image"; return; }
  rm -f "$rd/probe.img" "$rd/probe.raucb"
}
slot_mib=0
if wants W1 || wants W2 || wants W3; then
  mkdir -p "$rd"
  rauc_start
  if [ -n "$rauc_why" ]; then
    say "rauc: not run: $rauc_why"
  else
    [ -z "$rauc_w3_why" ] || ! wants W3 || say "rauc: W3 not run: $rauc_w3_why"
    say "making RAUC's bundles ..."
    ! wants W1 || rauc_bundle w1 raw "$src/big.bin" big.img "-noD -noF"
    ! wants W2 || rauc_bundle w2 raw "$src/text.txt" text.img
    if wants W3 && [ -z "$rauc_w3_why" ]; then rauc_bundle w3 tree "$src/tree.tar" tree.tar "-noD -noF"; fi
  fi
fi
rauc_runs() { [ -z "$rauc_why" ]; }
rauc_install() { # NAME: seconds of the `rauc install` client, until the service is done
  timed env DBUS_SESSION_BUS_ADDRESS="$bus_addr" DBUS_STARTER_BUS_TYPE=session timeout 600 rauc install "$rd/$1.raucb"
}
rauc_raw() { # NAME: seconds of RAUC writing NAME's image to the raw slot, made anew
  rm -f "$rd/slot-b"; : > "$rd/slot-b"
  ready "$rd/$1.raucb"
  rauc_install "$1"
}
discard() { # the ext4 slot's blocks, so that each round starts on an empty device
  blkdiscard -f "$loop" 2>"$dir/last.err" || { cat "$dir/last.err" >&2; fail "W3 rauc: cannot discard $loop"; }
}
flushes() { awk '{ print $16 }' "/sys/block/${loop#/dev/}/stat"; }

# --- One round of each side ---------------------------------------------------------
device="$dir/device"
inst="$device/emmc/rootfs/opt/bench"
ours() { # PACKAGE [TRUSTED-KEYS]: seconds of our installer; its peak RSS goes to $dir/rss
  local r
  rm -rf "$device"
  ready "$1"
  r=$(pin timeout 900 "$bin/bench_install_once" "$1" "$device" ${2:+"$2"}) || fail "our installation of $1 failed"
  echo "${r#* }" >> "$dir/rss"
  echo "${r% *}"
}
swupdate_run() { # NAME: seconds of SWUpdate installing NAME.swu
  rm -rf "$out"; mkdir -p "$out/tree" "$sw/tmp"
  ready "$sw/$1.swu"
  # SWUpdate's copies of the description and images, and its sockets, go to
  # TMPDIR: a private one, so that another run on the machine cannot swap them.
  timed env TMPDIR="$sw/tmp" timeout 900 swupdate -k "$sw/cert.pem" -H bench:1.0 -i "$sw/$1.swu"
}
check_file() { cmp -s "$1" "$2" || fail "$3: $2 differs from $1"; }
check_tree() { diff -r "$1" "$2" >/dev/null || fail "$3: $2 differs from $1"; }

check_slot() { # the ext4 slot, mounted read-only, against the tree
  mount -o ro "$loop" "$rd/check" || fail "W3 rauc: cannot mount its ext4 slot $loop"
  diff -r -x lost+found "$src/tree" "$rd/check" >/dev/null || { umount "$rd/check"; fail "W3 rauc: its ext4 slot differs from $src/tree"; }
  umount "$rd/check"
}
# The RAUC service follows the processors of the round.
rauc_pin() { [ -z "$rauc_pid" ] || taskset -a -p -c "$cpus" "$rauc_pid" >/dev/null || fail "cannot pin the RAUC service to $cpus"; }

rauc_flushes=0
# One round of every wanted work on the processors $cpus; figures go to KEY$1.
round_on() {
  local k=$1
  rauc_pin
  if wants W1; then
    record w1o$k ours "$dir/ours/w1.pkg"; check_file "$src/big.bin" "$inst/big.bin" "W1 ours"
    record w1g$k ours "$dir/ours/w1.pkg" "$dir/keys/trusted.pem"; check_file "$src/big.bin" "$inst/big.bin" "W1 ours signed"
    rm -rf "$device"
    record w1s$k swupdate_run w1; check_file "$src/big.bin" "$out/big.bin" "W1 swupdate"
    record w1d$k swupdate_run w1d; check_file "$src/big.bin" "$out/big.bin" "W1 swupdate installed directly"
    rm -rf "$out"
    if rauc_runs; then
      record w1r$k rauc_raw w1; check_file "$src/big.bin" "$rd/slot-b" "W1 rauc"
      rm -f "$rd/slot-b"
    fi
    # The checks ours makes: the package's digest, the copy's read back.
    mkdir -p "$dir/cp"
    ready "$dir/ours/w1.pkg" "$src/big.bin"
    record w1t$k timed sh -c 'cd "$1" && md5sum -c --quiet w1.md5 && cp "$2/big.bin" "$3/big.bin" && cd "$3" && md5sum -c --quiet "$2/big.md5"' \
      sh "$dir/ours" "$src" "$dir/cp"
    rm -rf "$dir/cp"
    # The floor: the same two digest passes, without the copy.
    ready "$dir/ours/w1.pkg" "$src/big.bin"
    record w1f$k timed sh -c 'cd "$1" && md5sum -c --quiet w1.md5 && cd "$2" && md5sum -c --quiet big.md5' sh "$dir/ours" "$src"
  fi
  if wants W2; then
    record w2o$k ours "$dir/ours/w2.pkg"; check_file "$src/text.txt" "$inst/text.txt" "W2 ours"
    rm -rf "$device"
    record w2z$k swupdate_run w2zst; check_file "$src/text.txt" "$out/text.txt" "W2 swupdate zstd"
    record w2d$k swupdate_run w2zd; check_file "$src/text.txt" "$out/text.txt" "W2 swupdate zstd installed directly"
    record w2g$k swupdate_run w2gz; check_file "$src/text.txt" "$out/text.txt" "W2 swupdate gzip"
    rm -rf "$out"
    # The floor: the uncompression of the records alone (no reading, no
    # writing), the package's digest and one digest pass over the file.
    ready "$src/text.txt"
    record w2i$k pin "$bin/bench_inflate_floor" "$src/text.txt"
    ready "$dir/ours/w2.pkg" "$src/text.txt"
    record w2m$k timed sh -c 'cd "$1" && md5sum -c --quiet w2.md5 && md5sum "$2/text.txt" > /dev/null' sh "$dir/ours" "$src"
    if rauc_runs; then
      record w2r$k rauc_raw w2; check_file "$src/text.txt" "$rd/slot-b" "W2 rauc"
      rm -f "$rd/slot-b"
    fi
  fi
  if wants W3; then
    record w3o$k ours "$dir/ours/w3.pkg"; check_tree "$src/tree" "$inst" "W3 ours"
    rm -rf "$device"
    record w3s$k swupdate_run w3; check_tree "$src/tree" "$out/tree" "W3 swupdate"
    rm -rf "$out"
    if rauc_runs && [ -z "$rauc_w3_why" ]; then
      discard
      ready "$rd/w3.raucb"
      f0=$(flushes)
      record w3r$k rauc_install w3
      rauc_flushes=$((rauc_flushes + $(flushes) - f0))
      check_slot
      # The formatting RAUC does first (its arguments), on its own.
      discard
      sync
      record w3k$k timed env MKE2FS_CONFIG="$peers/mke2fs.conf" mkfs.ext4 -F -L tree.0 -I256 "$loop"
    fi
    rm -rf "$dir/bsd"; mkdir -p "$dir/bsd"
    ready "$src/tree.tar" "$src/tree.md5"
    record w3t$k timed sh -c 'bsdtar -xf "$1" -C "$2" && cd "$2" && md5sum -c --quiet "$3"' sh "$src/tree.tar" "$dir/bsd" "$src/tree.md5"
    rm -rf "$dir/bsd"
    ready "$dir/ours/w3.pkg"
    record w3m$k timed md5sum "$dir/ours/w3.pkg"
  fi
  if wants W4; then
    record w4o$k ours "$dir/ours/w4.pkg"; check_tree "$src/tree" "$inst" "W4 ours"
    rm -rf "$device"
    record w4s$k swupdate_run w4; check_tree "$src/tree" "$out/tree" "W4 swupdate"
    rm -rf "$out"
  fi
}

installs=0
for w in W1 W2 W3 W4; do wants "$w" && installs=1; done
all_cpus=$cpus
for round in $(seq 1 "$rounds"); do
  [ "$installs" = 1 ] || break
  for set in "${sets[@]}"; do
    cpus=${set#*=}
    say "round $round of $rounds on cpus $cpus ..."
    round_on "${set%%=*}"
  done
done
cpus=$all_cpus
rauc_pin

# SWUpdate's W1 once more outside the rounds: the same command from a clean
# environment, back to back, to hold the figure inside the rounds against.
if wants W1; then
  for i in $(seq 1 "$rounds"); do
    rm -rf "$out"; mkdir -p "$out/tree" "$sw/tmp"
    ready "$sw/w1.swu"
    t0=$(now)
    env -i PATH="$PATH" TMPDIR="$sw/tmp" taskset -c "$cpus" eatmydata timeout 900 swupdate -k "$sw/cert.pem" -H bench:1.0 \
      -i "$sw/w1.swu" >"$dir/last.out" 2>&1 || fail "SWUpdate's W1 outside the rounds failed"
    add w1x "$(awk -v a="$t0" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }')"
  done
  rm -rf "$out"
fi

# --- The W2 build ---------------------------------------------------------------------
# On the log-like text. SWUpdate's image is made as its tools make one: the
# zstd image, its sha256 into sw-description, the description's CMS
# signature, the cpio.
if wants B2; then
  rauc_dir="$dir/rauc-build"
  mkdir -p "$rauc_dir/content" "$sw/b2.d"
  ln "$src/log.txt" "$rauc_dir/content/log.img"
  fill "$peers/rauc-manifest.raucm.in" CLASS=raw FILENAME=log.img > "$rauc_dir/content/manifest.raucm"
  for round in $(seq 1 "$build_rounds"); do
    say "build round $round of $build_rounds ..."
    rm -f "$dir/b2.pkg"
    ready "$src/log.txt"
    t0=$(now)
    pin /usr/bin/time -f %M -o "$dir/b2.rss" "$bin/ozm-pkg-build" "$dir/ours/b2.xml" -o "$dir/b2.pkg" >/dev/null 2>&1 \
      || fail "our W2 build failed"
    t1=$(now)
    add b2o "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')"
    cat "$dir/b2.rss" >> "$dir/build.rss"
    # The same package as the one built before the rounds, up to its build time.
    [ "$(cmp -l "$dir/b2.pkg" "$dir/ours/b2.pkg" 2>&1 | wc -l)" -lt 64 ] \
      || fail "W2 build: the package differs from the one built before"
    rm -f "$rauc_dir/b.raucb"
    ready "$src/log.txt"
    record b2r timed rauc bundle --cert="$sw/cert.pem" --key="$sw/key.pem" "$rauc_dir/content" "$rauc_dir/b.raucb"
    unsquashfs -l "$rauc_dir/b.raucb" 2>/dev/null | grep -q log.img || fail "W2 build: rauc's bundle lacks the file"
    rm -f "$sw/b2.d"/*
    ready "$src/log.txt"
    record b2s timed sh -c 'zstd -q -T0 -c "$1" > "$2/log.txt.zst" \
      && sum=$(sha256sum "$2/log.txt.zst" | cut -d" " -f1) \
      && sed "s/@SHA256@/$sum/" "$3" > "$2/sw-description" \
      && openssl cms -sign -in "$2/sw-description" -out "$2/sw-description.sig" -signer "$4" -inkey "$5" \
           -outform DER -nosmimecap -binary \
      && cd "$2" && printf "%s\n" sw-description sw-description.sig log.txt.zst | cpio -o -H crc --quiet > b.swu' \
      sh "$src/log.txt" "$sw/b2.d" "$sw/b2.desc.in" "$sw/cert.pem" "$sw/key.pem"
    # SWUpdate accepts it: signature, description and image's digest.
    if [ "$round" = 1 ]; then
      rm -rf "$out"; mkdir -p "$out" "$sw/tmp"
      env TMPDIR="$sw/tmp" eatmydata timeout 900 swupdate -k "$sw/cert.pem" -H bench:1.0 -i "$sw/b2.d/b.swu" >"$dir/last.out" 2>&1 \
        || { tail -5 "$dir/last.out" >&2; fail "W2 build: SWUpdate refuses its image"; }
      check_file "$src/log.txt" "$out/log.txt" "W2 build swupdate"
      rm -rf "$out"
    fi
  done
  rm -rf "$rauc_dir"
fi

# --- Figures -----------------------------------------------------------------------------
has() { [ -n "${t[$1]:-}" ]; }
med() { echo "${t[$1]:-}" | tr ' ' '\n' | grep . | median; }
sum() { awk -v a="$1" -v b="$2" 'BEGIN { print a + b }'; }
ncpus() { python3 -c 'import sys; n = 0
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-"); n += int(b or a) - int(a) + 1
print(n)' "$1"; }
n_all=$(ncpus "$all_cpus")
set_name() { if [ "$1" = _1 ]; then echo "1 processor ($cpu1)"; else echo "$n_all processors ($all_cpus)"; fi; }
line() { # LABEL OURS-KEY PEER-NAME PEER-KEY: one line per processor set that ran both
  local set k o p
  for set in "${sets[@]}"; do
    k=${set%%=*}
    has "$2$k" && has "$4$k" || continue
    o=$(med "$2$k"); p=$(med "$4$k")
    say "$1, $(set_name "$k"): ours $(secs "$o") s, $3 $(secs "$p") s, ratio $(ratio "$p" "$o")"
  done
}
mib=$megabytes
counts=""
[ "$installs" = 0 ] || counts="$rounds interleaved rounds on each processor set"
! wants B2 || counts="${counts:+$counts, }$build_rounds build rounds on $all_cpus"
say "--- medians of $counts, under eatmydata on every side (no syncs); each run started synced, its input in the page cache"
if wants W1; then
  line "W1 one $mib MiB file" w1o "swupdate" w1s
  line "W1 one $mib MiB file" w1o "swupdate installed directly" w1d
  if [ -n "$rauc_why" ]; then say "W1 one $mib MiB file: rauc not run: $rauc_why"; else line "W1 one $mib MiB file" w1o rauc w1r; fi
  line "W1 one $mib MiB file" w1o "md5sum -c of the package + cp + md5sum -c of the copy" w1t
  line "W1 one $mib MiB file" w1o "the floor (md5sum -c of the package + md5sum -c of the file)" w1f
  line "W1 one $mib MiB file" w1o "ours signed" w1g
  say "W1 swupdate inside the rounds $(secs "$(med w1s)") s, the same command outside them (clean environment, back to back) $(secs "$(med w1x)") s"
fi
if wants W2; then
  line "W2 one $mib MiB text file, compressed" w2o "swupdate (zstd)" w2z
  line "W2 one $mib MiB text file, compressed" w2o "swupdate (zstd, installed directly)" w2d
  line "W2 one $mib MiB text file, compressed" w2o "swupdate (gzip)" w2g
  if [ -n "$rauc_why" ]; then say "W2: rauc not run: $rauc_why"; else line "W2 one $mib MiB text file, compressed" w2o "rauc (squashfs gzip)" w2r; fi
  for set in "${sets[@]}"; do
    k=${set%%=*}
    o=$(med "w2o$k"); f=$(sum "$(med "w2i$k")" "$(med "w2m$k")")
    say "W2 one $mib MiB text file, compressed, $(set_name "$k"): ours $(secs "$o") s, the floor (uncompression alone $(secs "$(med "w2i$k")") s + md5sum -c of the package + md5sum of the file $(secs "$(med "w2m$k")") s) $(secs "$f") s, ratio $(ratio "$f" "$o")"
  done
fi
if wants W3; then
  line "W3 tar $files files" w3o swupdate w3s
  if [ -n "$rauc_why$rauc_w3_why" ]; then say "W3: rauc not run: ${rauc_why:-$rauc_w3_why}"; else
    line "W3 tar $files files" w3o rauc w3r
    say "W3 tar $files files: rauc's mkfs.ext4 of its $slot_mib MiB slot on its own $(secs "$(med w3k)") s ($all_cpus; part of rauc's figure); flushes that reached the slot's loop device in rauc's installs: $rauc_flushes"
  fi
  line "W3 tar $files files" w3o "bsdtar -x + md5sum -c" w3t
  for set in "${sets[@]}"; do
    k=${set%%=*}
    o=$(med "w3o$k"); c=$(sum "$(med "w3t$k")" "$(med "w3m$k")")
    say "W3 tar $files files, $(set_name "$k"): ours $(secs "$o") s, bsdtar -x + md5sum -c with md5sum of the package $(secs "$c") s, ratio $(ratio "$c" "$o")"
  done
fi
if wants W4; then
  line "W4 $files file entries" w4o swupdate w4s
  say "W4 $files file entries: rauc not run: it has no per-file form (an image fills a whole slot)"
fi
if wants B2; then
  line "W2 build (log-like text)" b2o "rauc bundle (squashfs gzip)" b2r
  line "W2 build (log-like text)" b2o "swupdate image (zstd + sha256 + signature + cpio)" b2s
fi

# The target table: ratio (target) per processor set, or why a cell has none.
cell() { # OTHER-KEY OURS-KEY SUFFIX TARGET [WHY-NOT]
  if [ -n "${5:-}" ]; then printf '%s' "$5"; return; fi
  has "$1$3" && has "$2$3" || { printf 'not run'; return; }
  local r
  r=$(ratio "$(med "$1$3")" "$(med "$2$3")")
  printf '%s' "$r"
  [ -z "$4" ] || printf ' (>= %s %s)' "$4" "$(awk -v r="$r" -v t="$4" 'BEGIN { print (r >= t) ? "met" : "MISSED" }')"
}
w3sum_cell() { # SUFFIX TARGET: bsdtar + md5sum -c + md5sum of the package against ours
  has "w3t$1" && has "w3o$1" || { printf 'not run'; return; }
  local r
  r=$(ratio "$(sum "$(med "w3t$1")" "$(med "w3m$1")")" "$(med "w3o$1")")
  printf '%s (>= %s %s)' "$r" "$2" "$(awk -v r="$r" -v t="$2" 'BEGIN { print (r >= t) ? "met" : "MISSED" }')"
}
w2floor_cell() { # SUFFIX: the uncompression alone and the two digest passes against ours
  has "w2i$1" && has "w2m$1" && has "w2o$1" || { printf 'not run'; return; }
  ratio "$(sum "$(med "w2i$1")" "$(med "w2m$1")")" "$(med "w2o$1")"
}
cost_cell() { # SUFFIX TARGET-PERCENT
  has "w1g$1" && has "w1o$1" || { printf 'not run'; return; }
  local c
  c=$(awk -v s="$(med "w1g$1")" -v u="$(med "w1o$1")" 'BEGIN { printf "%+.1f", (s / u - 1) * 100 }')
  printf '%s %% (<= %s %% %s)' "$c" "$2" "$(awk -v c="$c" -v t="$2" 'BEGIN { print (c <= t) ? "met" : "MISSED" }')"
}
one=_1
one_why=""
[ "$cpu1" != none ] || one_why="not run (--cpu1 none)"
rauc_w3=${rauc_why:-$rauc_w3_why}
say "--- targets: ratio = the other's time / ours (> 1: ours faster), medians"
say "| Work | against | $n_all processors | 1 processor |"
say "|---|---|---|---|"
row() { say "| $1 | $2 | $3 | $4 |"; }
if wants W1; then
  row "W1 $mib MiB file" "md5sum pkg + cp + md5sum copy" "$(cell w1t w1o "" 1.1)" "$(cell w1t w1o $one 1.0 "$one_why")"
  row "W1" "the floor: md5sum pkg + md5sum copy" "$(cell w1f w1o "" 0.9)" "$(cell w1f w1o $one 0.85 "$one_why")"
  row "W1" "RAUC" "$(cell w1r w1o "" "" "${rauc_why:+not run: $rauc_why}")" "$(cell w1r w1o $one "" "${one_why:-${rauc_why:+not run: $rauc_why}}")"
  row "W1" "SWUpdate installed directly" "$(cell w1d w1o "" "")" "$(cell w1d w1o $one "" "$one_why")"
  row "W1" "SWUpdate (default)" "$(cell w1s w1o "" "")" "$(cell w1s w1o $one "" "$one_why")"
fi
if wants W2; then
  row "W2 $mib MiB compressed" "SWUpdate zstd" "$(cell w2z w2o "" 1.0)" "$(cell w2z w2o $one 0.8 "$one_why")"
  row "W2" "SWUpdate zstd installed directly" "$(cell w2d w2o "" 1.0)" "$(cell w2d w2o $one 0.8 "$one_why")"
  row "W2" "the floor: uncompression + md5sum pkg + md5sum file" "$(w2floor_cell "")" "${one_why:-$(w2floor_cell $one)}"
  row "W2" "SWUpdate gzip" "$(cell w2g w2o "" "")" "$(cell w2g w2o $one "" "$one_why")"
  row "W2" "RAUC squashfs gzip" "$(cell w2r w2o "" "" "${rauc_why:+not run: $rauc_why}")" "$(cell w2r w2o $one "" "${one_why:-${rauc_why:+not run: $rauc_why}}")"
fi
if wants W3; then
  row "W3 tar of $files files" "SWUpdate" "$(cell w3s w3o "" 1.2)" "$(cell w3s w3o $one 1.0 "$one_why")"
  row "W3" "RAUC" "$(cell w3r w3o "" 1.2 "${rauc_w3:+not run: $rauc_w3}")" "$(cell w3r w3o $one 1.0 "${one_why:-${rauc_w3:+not run: $rauc_w3}}")"
  row "W3" "bsdtar -x + md5sum -c" "$(cell w3t w3o "" 1.0)" "$(cell w3t w3o $one 1.0 "$one_why")"
  row "W3" "bsdtar -x + md5sum -c + md5sum pkg" "$(w3sum_cell "" 1.0)" "${one_why:-$(w3sum_cell $one 1.0)}"
fi
if wants W4; then
  row "W4 $files file entries" "SWUpdate" "$(cell w4s w4o "" 3)" "$(cell w4s w4o $one 3 "$one_why")"
fi
if wants B2; then
  row "W2 build (log-like text)" "SWUpdate's image (zstd + sha256 + signing + cpio)" "$(cell b2s b2o "" 1.0)" "— (no target; run on $all_cpus only)"
  row "W2 build (log-like text)" "rauc bundle" "$(cell b2r b2o "" "")" "—"
fi
if wants W1; then
  row "signed W1 against unsigned W1" "" "$(cost_cell "" 5)" "${one_why:-$(cost_cell $one 10)}; the target is inside the board: bench/run-board.sh"
fi
row "board: install vs busybox tools" "" "—" "bench/run-board.sh"
installer_rss() { sort -n "$dir/rss" | tail -1 | awk '{ printf "%.1f", $1 / 1024 }'; }
rss=""
[ ! -s "$dir/rss" ] || rss="installer $(installer_rss) MiB (<= 48)"
if wants B2; then
  rss="${rss:+$rss, }builder $(sort -n "$dir/build.rss" | tail -1 | awk '{ printf "%.1f", $1 / 1024 }') MiB (<= 64)"
fi
row "peak RSS" "" "$rss" ""

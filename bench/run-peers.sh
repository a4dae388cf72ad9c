#!/usr/bin/env bash
# Our installer against SWUpdate and RAUC (and our builder against `rauc
# bundle`) on the same payloads, in one run, interleaved round by round:
#   W1  one file of --megabytes MiB (incompressible), stored plain
#       (RAUC: a raw slot, the bundle's squashfs uncompressed)
#   W2  one text file of --megabytes MiB, compressed (ours: zlib records;
#       SWUpdate: zstd and gzip; RAUC: a raw slot, the bundle's squashfs gzip)
#   W3  a tar of --files files of 1-16 KiB (RAUC: an ext4 slot on a loop
#       device of at least 1 GiB, formatted by RAUC, the tar unpacked by GNU
#       tar; mkfs.ext4 on that slot is also timed on its own)
#   W4  the same files as --files single file entries (RAUC has no per-file
#       form: not run)
#   W2 build: making the package of W2 (ours: ozm-pkg-build; RAUC:
#       `rauc bundle`; SWUpdate's image: zstd and cpio)
# and the machine's own tools for W1 (cp + md5sum) and W3 (bsdtar -x +
# md5sum -c), with the md5sum of our package added on the tools' side as a
# second figure (our installer checks the whole package's digest first).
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
# pinned to --cpus (default 12-14 where the machine has them). Peer
# configuration: bench/peers/.
#
#   bench/run-peers.sh [--rounds N] [--build-rounds N] [--megabytes M]
#                      [--files N] [--dir DIR] [--cpus LIST] [--only W1,W2,W3,W4,B2]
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
    --only) only=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "run-peers: unknown argument $1" >&2; exit 2 ;;
  esac
done
if [ -z "$cpus" ]; then
  if [ "$(nproc --all)" -ge 15 ]; then cpus=12-14; else cpus=0-$(($(nproc --all) - 1)); fi
fi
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

cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOZM_BENCH=ON >/dev/null
cmake --build "$build" -j4 --target ozm-pkg-install ozm-pkg-build bench_install_once >/dev/null
bin="$build/bin"

pin() { taskset -c "$cpus" eatmydata "$@"; }
now() { date +%s.%N; }
say() { printf '%s\n' "$*"; }
fail() { say "run-peers: $*" >&2; exit 1; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
secs() { awk -v a="$1" 'BEGIN { printf "%.2f", a }'; }

# Times a command (pinned, no syncs); prints the seconds.
timed() {
  local t0 t1
  t0=$(now)
  # Its output is kept for a failure: SWUpdate says why on standard output.
  pin "$@" >"$dir/last.out" 2>"$dir/last.err" || { tail -20 "$dir/last.out" "$dir/last.err" >&2; fail "failed: $*"; }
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
say "preparing the payloads in $dir (${megabytes} MiB files, $files small files; pinned to cpus $cpus) ..."
python3 - "$src" "$megabytes" "$files" <<'EOF'
import os, random, sys
src, megabytes, files = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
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
tree = os.path.join(src, "tree")
for i in range(files):
    d = os.path.join(tree, "d%03d" % (i // 1000))
    if i % 1000 == 0:
        os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%04d" % (i % 1000)), "wb") as f:
        f.write(os.urandom(rng.randint(1024, 16384)))
EOF
(cd "$src/tree" && find . -type f | sort | xargs md5sum > "$src/tree.md5")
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
{ frame W3; say "  <TAR SOURCE=\"$src/tree\" DEST=\"/rootfs/opt/bench/w3.tar\"/>"; say "</OZM_PKG>"; } > "$dir/ours/w3.xml"
{
  frame W4
  for d in "$src"/tree/d*; do say "  <DIR PATH=\"/rootfs/opt/bench/$(basename "$d")\" MODE=\"0755\"/>"; done
  (cd "$src/tree" && find . -type f | sort | sed 's|^\./||') | while read -r f; do
    say "  <FILE SOURCE=\"$src/tree/$f\" DEST=\"/rootfs/opt/bench/$f\" MODE=\"0644\"/>"
  done
  say "</OZM_PKG>"
} > "$dir/ours/w4.xml"
for w in w1 w2 w3 w4; do
  wants "$(echo "$w" | tr w W)" || { [ "$w" = w2 ] && wants B2; } || continue
  "$bin/ozm-pkg-build" "$dir/ours/$w.xml" -o "$dir/ours/$w.pkg" >/dev/null 2>"$dir/last.err" \
    || { cat "$dir/last.err" >&2; fail "cannot build $w"; }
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
if wants W1; then
  fill "$peers/sw-description-file.in" FILENAME=big.bin PATH="$out/big.bin" SHA256="$(sha "$src/big.bin")" \
    COMPRESSED_LINE= COMPRESSED=none > "$sw/w1.desc"
  swu w1 "$sw/w1.desc" "$src" big.bin
fi
# The W2 build times SWUpdate's zstd image in w2zst.d: made for B2 alone too.
if wants W2 || wants B2; then
  gzip -9 -c "$src/text.txt" > "$sw/text.txt.gz"
  zstd -q -T0 -c "$src/text.txt" > "$sw/text.txt.zst"
  fill "$peers/sw-description-file.in" FILENAME=text.txt.gz PATH="$out/text.txt" SHA256="$(sha "$sw/text.txt.gz")" \
    COMPRESSED_LINE='compressed = "zlib";' COMPRESSED=gzip > "$sw/w2gz.desc"
  swu w2gz "$sw/w2gz.desc" "$sw" text.txt.gz
  fill "$peers/sw-description-file.in" FILENAME=text.txt.zst PATH="$out/text.txt" SHA256="$(sha "$sw/text.txt.zst")" \
    COMPRESSED_LINE='compressed = "zstd";' COMPRESSED=zstd > "$sw/w2zst.desc"
  swu w2zst "$sw/w2zst.desc" "$sw" text.txt.zst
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
  rauc_install "$1"
}
discard() { # the ext4 slot's blocks, so that each round starts on an empty device
  blkdiscard -f "$loop" 2>"$dir/last.err" || { cat "$dir/last.err" >&2; fail "W3 rauc: cannot discard $loop"; }
}
flushes() { awk '{ print $16 }' "/sys/block/${loop#/dev/}/stat"; }

# --- One round of each side ---------------------------------------------------------
device="$dir/device"
inst="$device/emmc/rootfs/opt/bench"
ours() { # PACKAGE: seconds of our installer; its peak RSS goes to $dir/rss
  local r
  r=$(pin "$bin/bench_install_once" "$1" "$device") || fail "our installation of $1 failed"
  echo "${r#* }" >> "$dir/rss"
  echo "${r% *}"
}
swupdate_run() { # NAME: seconds of SWUpdate installing NAME.swu
  rm -rf "$out"; mkdir -p "$out/tree" "$sw/tmp"
  # SWUpdate's copies of the description and images, and its sockets, go to
  # TMPDIR: a private one, so that another run on the machine cannot swap them.
  timed env TMPDIR="$sw/tmp" swupdate -k "$sw/cert.pem" -H bench:1.0 -i "$sw/$1.swu"
}
check_file() { cmp -s "$1" "$2" || fail "$3: $2 differs from $1"; }
check_tree() { diff -r "$1" "$2" >/dev/null || fail "$3: $2 differs from $1"; }

check_slot() { # the ext4 slot, mounted read-only, against the tree
  mount -o ro "$loop" "$rd/check" || fail "W3 rauc: cannot mount its ext4 slot $loop"
  diff -r -x lost+found "$src/tree" "$rd/check" >/dev/null || { umount "$rd/check"; fail "W3 rauc: its ext4 slot differs from $src/tree"; }
  umount "$rd/check"
}

rauc_flushes=0
installs=0
for w in W1 W2 W3 W4; do wants "$w" && installs=1; done
for round in $(seq 1 "$rounds"); do
  [ "$installs" = 1 ] || break
  say "round $round of $rounds ..."
  if wants W1; then
    record w1o ours "$dir/ours/w1.pkg"; check_file "$src/big.bin" "$inst/big.bin" "W1 ours"
    record w1s swupdate_run w1; check_file "$src/big.bin" "$out/big.bin" "W1 swupdate"
    rm -rf "$out" "$device"
    if rauc_runs; then
      record w1r rauc_raw w1; check_file "$src/big.bin" "$rd/slot-b" "W1 rauc"
      rm -f "$rd/slot-b"
    fi
    record w1t timed sh -c 'cp "$1" "$2" && md5sum "$2"' sh "$src/big.bin" "$dir/cp.bin"; rm -f "$dir/cp.bin"
    record w1m timed md5sum "$dir/ours/w1.pkg"
  fi
  if wants W2; then
    record w2o ours "$dir/ours/w2.pkg"; check_file "$src/text.txt" "$inst/text.txt" "W2 ours"
    record w2z swupdate_run w2zst; check_file "$src/text.txt" "$out/text.txt" "W2 swupdate zstd"
    record w2g swupdate_run w2gz; check_file "$src/text.txt" "$out/text.txt" "W2 swupdate gzip"
    rm -rf "$out" "$device"
    if rauc_runs; then
      record w2r rauc_raw w2; check_file "$src/text.txt" "$rd/slot-b" "W2 rauc"
      rm -f "$rd/slot-b"
    fi
  fi
  if wants W3; then
    record w3o ours "$dir/ours/w3.pkg"; check_tree "$src/tree" "$inst" "W3 ours"
    record w3s swupdate_run w3; check_tree "$src/tree" "$out/tree" "W3 swupdate"
    rm -rf "$out" "$device"
    if rauc_runs && [ -z "$rauc_w3_why" ]; then
      discard
      f0=$(flushes)
      record w3r rauc_install w3
      rauc_flushes=$((rauc_flushes + $(flushes) - f0))
      check_slot
      # The formatting RAUC does first (its arguments), on its own.
      discard
      record w3k timed env MKE2FS_CONFIG="$peers/mke2fs.conf" mkfs.ext4 -F -L tree.0 -I256 "$loop"
    fi
    rm -rf "$dir/bsd"; mkdir -p "$dir/bsd"
    record w3t timed sh -c 'bsdtar -xf "$1" -C "$2" && cd "$2" && md5sum -c --quiet "$3"' sh "$src/tree.tar" "$dir/bsd" "$src/tree.md5"
    rm -rf "$dir/bsd"
    record w3m timed md5sum "$dir/ours/w3.pkg"
  fi
  if wants W4; then
    record w4o ours "$dir/ours/w4.pkg"; check_tree "$src/tree" "$inst" "W4 ours"
    record w4s swupdate_run w4; check_tree "$src/tree" "$out/tree" "W4 swupdate"
    rm -rf "$out" "$device"
  fi
done

# --- The W2 build ---------------------------------------------------------------------
if wants B2; then
  rauc_dir="$dir/rauc-build"
  mkdir -p "$rauc_dir/content"
  ln "$src/text.txt" "$rauc_dir/content/text.img"
  fill "$peers/rauc-manifest.raucm.in" CLASS=raw FILENAME=text.img > "$rauc_dir/content/manifest.raucm"
  for round in $(seq 1 "$build_rounds"); do
    say "build round $round of $build_rounds ..."
    rm -f "$dir/b2.pkg"
    t0=$(now)
    pin /usr/bin/time -f %M -o "$dir/b2.rss" "$bin/ozm-pkg-build" "$dir/ours/w2.xml" -o "$dir/b2.pkg" >/dev/null 2>&1 \
      || fail "our W2 build failed"
    t1=$(now)
    add b2o "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')"
    cat "$dir/b2.rss" >> "$dir/build.rss"
    # The same package as the one installed in W2, up to its build time.
    [ "$(cmp -l "$dir/b2.pkg" "$dir/ours/w2.pkg" 2>&1 | wc -l)" -lt 64 ] \
      || fail "W2 build: the package differs from the installed one"
    rm -f "$rauc_dir/b.raucb"
    record b2r timed rauc bundle --cert="$sw/cert.pem" --key="$sw/key.pem" "$rauc_dir/content" "$rauc_dir/b.raucb"
    unsquashfs -l "$rauc_dir/b.raucb" 2>/dev/null | grep -q text.img || fail "W2 build: rauc's bundle lacks the file"
    record b2s timed sh -c 'zstd -q -T0 -c "$1" > "$2/text.txt.zst" && cd "$2" && printf "%s\n" sw-description sw-description.sig text.txt.zst | cpio -o -L -H crc --quiet > b.swu' sh "$src/text.txt" "$sw/w2zst.d"
  done
  rm -rf "$rauc_dir"
fi

# --- Figures -----------------------------------------------------------------------------
med() { echo "${t[$1]}" | tr ' ' '\n' | grep . | median; }
line() { # LABEL OURS-KEY PEER-NAME PEER-KEY [extra]
  local o p
  o=$(med "$2"); p=$(med "$4")
  say "$1: ours $(secs "$o") s, $3 $(secs "$p") s, ratio $(ratio "$p" "$o")${5:-}"
}
mib=$megabytes
rauc_line() { # LABEL OURS-KEY PEER-KEY [WHY-NOT]: RAUC's line, or why it did not run
  if [ -n "${4:-}" ]; then say "$1: rauc not run: $4"; else line "$1" "$2" rauc "$3"; fi
}
counts=""
[ "$installs" = 0 ] || counts="$rounds interleaved rounds"
! wants B2 || counts="${counts:+$counts, }$build_rounds build rounds"
say "--- medians of $counts, pinned to cpus $cpus, under eatmydata on every side (no syncs)"
if wants W1; then
  line "W1 one $mib MiB file" w1o swupdate w1s
  rauc_line "W1 one $mib MiB file" w1o w1r "$rauc_why"
  o=$(med w1o); c=$(med w1t); m=$(med w1m)
  say "W1 one $mib MiB file: ours $(secs "$o") s, cp + md5sum $(secs "$c") s, ratio $(ratio "$c" "$o"); with md5sum of the package $(secs "$(awk -v a="$c" -v b="$m" 'BEGIN{print a+b}')") s, ratio $(ratio "$(awk -v a="$c" -v b="$m" 'BEGIN{print a+b}')" "$o")"
fi
if wants W2; then
  line "W2 one $mib MiB text file, compressed" w2o "swupdate (zstd)" w2z
  line "W2 one $mib MiB text file, compressed" w2o "swupdate (gzip)" w2g
  if [ -n "$rauc_why" ]; then
    rauc_line "W2 one $mib MiB text file, compressed" w2o w2r "$rauc_why"
  else
    line "W2 one $mib MiB text file, compressed" w2o "rauc (squashfs gzip)" w2r
  fi
fi
if wants W3; then
  line "W3 tar $files files" w3o swupdate w3s
  rauc_line "W3 tar $files files" w3o w3r "${rauc_why:-$rauc_w3_why}"
  if [ -z "$rauc_why$rauc_w3_why" ]; then
    say "W3 tar $files files: rauc's mkfs.ext4 of its $slot_mib MiB slot on its own $(secs "$(med w3k)") s (part of rauc's figure); flushes that reached the slot's loop device in rauc's installs: $rauc_flushes"
  fi
  o=$(med w3o); c=$(med w3t); m=$(med w3m)
  say "W3 tar $files files: ours $(secs "$o") s, bsdtar -x + md5sum -c $(secs "$c") s, ratio $(ratio "$c" "$o"); with md5sum of the package $(secs "$(awk -v a="$c" -v b="$m" 'BEGIN{print a+b}')") s, ratio $(ratio "$(awk -v a="$c" -v b="$m" 'BEGIN{print a+b}')" "$o")"
fi
if wants W4; then
  line "W4 $files file entries" w4o swupdate w4s
  say "W4 $files file entries: rauc not run: it has no per-file form (an image fills a whole slot)"
fi
installer_rss() { sort -n "$dir/rss" | tail -1 | awk '{ printf "%.1f", $1 / 1024 }'; }
if wants B2; then
  line "W2 build" b2o "rauc bundle" b2r
  line "W2 build" b2o "swupdate image (zstd + cpio)" b2s
  builder="builder $(sort -n "$dir/build.rss" | tail -1 | awk '{ printf "%.1f", $1 / 1024 }') MiB (target <= 64)"
  if [ -s "$dir/rss" ]; then
    say "peak RSS: installer $(installer_rss) MiB (target <= 48), $builder"
  else
    say "peak RSS: $builder"
  fi
elif [ -s "$dir/rss" ]; then
  say "peak RSS: installer $(installer_rss) MiB (target <= 48)"
fi

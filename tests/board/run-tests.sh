#!/usr/bin/env bash
# The emulated-board tests (test tier 5): the installer built for armhf runs
# on Debian's ARM kernel under qemu-system-arm against a real eMMC image
# (scripts/board-vm.sh). Packages come from ozm-pkg-build. Prints one
# "PASS name" or "FAIL name: reason" line per case; exit status 0 when all
# passed.
#
#   tests/board/run-tests.sh [CASE...]      (default: every case)
#   tests/board/run-tests.sh --full-sweeps  every crash state of a service
#                                           and a user install (docs/board.md)
#
# OZM_BOARD_JOBS boards at once (default: the cores this process may use),
# OZM_BOARD_CASE_TIMEOUT seconds per case (default 600), OZM_BOARD_WORK the
# work directory (default /tmp/ozm-board-tests).
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
here=$top/tests/board
build=${OZM_BUILD_DIR:-$top/build}
bin=$build/bin
work=${OZM_BOARD_WORK:-/tmp/ozm-board-tests}
jobs=${OZM_BOARD_JOBS:-$(nproc)}
case_timeout=${OZM_BOARD_CASE_TIMEOUT:-600}
vm=$top/scripts/board-vm.sh
key_hex=0123456789abcdef

final_ok="Would show OK on the matrix controller here."
final_failed="SYSTEM UPDATE FAILED. Please turn the instrument off"
system_files=(boot/MLO boot/u-boot.bin service/uImage service/ramdisk.gz service/ozm-service
  service/ozm-service.xml service/ozm-pkg-launcher service/ozm-pkg-launcher.xml kernel/uImage)
system_sources=(MLO u-boot.bin service-uImage ramdisk.gz ozm-service ozm-service.xml ozm-pkg-launcher
  ozm-pkg-launcher.xml user-uImage)

fail() { echo "$*" >&2; exit 1; }

# ---------------------------------------------------------------- fixtures

# Builds the release KIND VERSION into $work/pkg/KIND-VERSION.pkg once;
# with EPOCH, created at that instant (SOURCE_DATE_EPOCH) into
# KIND-VERSION-atEPOCH.pkg.
package() {
  local kind=$1 version=$2 epoch=${3:-} pkg=$work/pkg/$1-$2${3:+-at$3}.pkg
  if [ ! -f "$pkg" ]; then
    [ -f "$work/pkg/$kind-$version/$kind.xml" ] ||
      "$here/make-release.sh" "$work/pkg/$kind-$version" "$kind" "$version" >&2 || fail "release $kind $version"
    env ${epoch:+SOURCE_DATE_EPOCH=$epoch} "$bin/ozm-pkg-build" "$work/pkg/$kind-$version/$kind.xml" \
      -o "$pkg.part.pkg" --key-file "$work/key" >/dev/null 2>&1 || fail "ozm-pkg-build $kind $version"
    mv "$pkg.part.pkg" "$pkg"
  fi
  echo "$pkg"
}

# board-vm.sh run with the test key; the installer's outcome is in DIR.
board_run() {
  local pkg=$1 img=$2 dir=$3
  shift 3
  "$vm" run "$pkg" --disk "$img" --out "$dir" --cipher-key "$work/key" "$@" >"$dir.vm.log" 2>&1 ||
    fail "board-vm.sh run failed: $(tail -5 "$dir.vm.log")"
}

# The same package on a simulated instrument; DIR gets stdout.txt, LOG,
# panel, ram.bin and tree/NAME.txt as the board run does.
sim_run() {
  local pkg=$1 dir=$2 root=$2/root
  rm -rf "$dir" && mkdir -p "$dir"
  "$bin/ozm-sim-instrument" "$root" --board-id 7 --cipher-key "$key_hex" >/dev/null || fail "ozm-sim-instrument"
  cp "$pkg" "$root/emmc/update/"
  OZM_SYSROOT=$root PATH=$root/sim-bin:$PATH timeout 300 "$bin/ozm-pkg-install" \
    -p "$root/emmc/update/$(basename "$pkg")" >"$dir/stdout.raw" 2>"$dir/stderr.txt" &
  local pid=$! i
  for i in $(seq 3000); do
    grep -qxF -e "$final_ok" -e "$final_failed" "$dir/stdout.raw" && break
    kill -0 $pid 2>/dev/null || break
    sleep 0.1
  done
  sleep 0.3
  kill -TERM $pid 2>/dev/null
  wait $pid 2>/dev/null
  sed "s#$root##g" "$dir/stdout.raw" >"$dir/stdout.txt"
  cp -a "$root/emmc/update/LOG" "$dir/LOG"
  sed -i "s#$root##g" "$dir"/LOG/*
  cp "$root/dev/jvd_panel" "$dir/panel"
  dd if="$root/dev/mem" of="$dir/ram.bin" bs=65536 skip=16416 count=1 status=none
  mkdir -p "$dir/tree"
  local name
  for name in boot service update kernel rootfs vorna_sys vorna_usr zel_pcm bkp_pcm; do
    "$work/board-tree" --xattr "$root/emmc/$name" | sed "s#$root##g" >"$dir/tree/$name.txt"
  done
}

# ------------------------------------------------------------------ checks

expect_final() {
  local dir=$1 want=$2
  [ "$(cat "$dir/status")" = final ] || fail "no final line ($(cat "$dir/status")): $(tail -3 "$dir/stdout.txt")"
  [ "$(tail -1 "$dir/stdout.txt")" = "$want" ] ||
    fail "final line '$(tail -1 "$dir/stdout.txt")', log: $(tail -5 "$dir"/LOG/*.log 2>/dev/null | tr -d '\r')"
}

# With "after-cut": VFAT has no journal, so a temporary file (*.tmp) being
# written when the power went may have a broken cluster chain and be
# unreadable. Its committed name and every other file may not.
expect_mounted_and_clean() {
  local dir=$1 after_cut=${2:-}
  grep -v ' ok$' "$dir/mounts.txt" && fail "a partition does not mount"
  local tmp='[.][tT][mM][pP]$'
  if [ "$after_cut" = after-cut ]; then
    grep -v -e ' ok$' -e ' ok (dirty bit.*)$' "$dir/fsck.txt" |
      awk -v tmp="$tmp" '$2 == "broken:" { for (i = 3; i <= NF; i++) if ($i !~ tmp) { print; next }; next } { print }' |
      grep . && fail "a file system check failed"
    grep -v "$tmp" "$dir/unreadable.txt" && fail "files other than temporary ones are unreadable"
  else
    grep -v -e ' ok$' -e ' ok (dirty bit.*)$' "$dir/fsck.txt" && fail "a file system check failed"
    grep . "$dir/unreadable.txt" && fail "files are unreadable"
  fi
  return 0
}

ram_tag() { head -c 16 "$1/ram.bin" | tr -d '\0'; }

# The summary board-vm.sh printed for the run into DIR has the line LINE.
expect_summary() {
  grep -qxF -- "$2" "$1.vm.log" || fail "no summary line '$2': $(grep -e '^status: ' -A3 "$1.vm.log" | tr '\n' ' ')"
}

# PATH's modification time in partition NAME's listing (a date), in
# seconds; fails when it is not a date.
mtime_of() {
  local t
  t=$(field "$1" "$2" "$3" 7)
  [[ "$t" =~ ^[0-9]{4}-[0-9]{2}-[0-9]{2}T ]] && date -d "$t" +%s
}

# The field FIELD (1 path, 2 type, 3 mode, 4 uid, 5 gid, 6 size, 7 mtime,
# 8 FAT word, 9 target) of PATH in partition NAME's listing.
field() { awk -v p="$3" -v f="$4" '$1 == p { print $f }' "$1/tree/$2.txt"; }

# Every installed file of the release in SRC, byte for byte, in DIR.
expect_contents() {
  local dir=$1 src=$2 i
  for i in "${!system_files[@]}"; do
    cmp -s "$dir/parts/${system_files[$i]}" "$src/sys/${system_sources[$i]}" || fail "${system_files[$i]} differs"
  done
  local pair
  for pair in rootfs/opt/app/tool:tool rootfs/opt/app/readme.txt:readme.txt rootfs/opt/app/notes.txt:notes.txt \
    rootfs/opt/app/secret.bin:secret.bin vorna_usr/data/des.bin:des.bin zel_pcm/sounds/ramp.raw:ramp.raw \
    vorna_usr/data/big.bin:big.bin vorna_sys/conf/flags-arsh:flags-arsh; do
    cmp -s "$dir/parts/${pair%%:*}" "$src/files/${pair#*:}" || fail "${pair%%:*} differs from its source"
  done
  diff -r --no-dereference "$src/app" "$dir/parts/rootfs/opt/app" 2>&1 | grep -v '^Only in .*/opt/app:' &&
    fail "the tar's tree differs from its source"
  return 0
}

# Owners, modes, FAT words, link targets and skipped entries as the
# description asks for them.
expect_attributes() {
  local dir=$1 line
  while read -r name path want; do
    local got
    got=$(awk -v p="$path" '$1 == p { print $2, $3, $4, $5, $8, $9 }' "$dir/tree/$name.txt")
    [ "$got" = "$want" ] || fail "$name/$path: '$got', expected '$want'"
  done <<'EOF'
rootfs opt/app d 0750 1000 1001 - -
rootfs opt/app/var d 1777 0 0 - -
rootfs opt/app/tool f 4755 0 50 - -
rootfs opt/app/readme.txt f 0640 1000 1001 - -
rootfs opt/app/secret.bin f 0600 0 0 - -
rootfs opt/app/bin/tool f 0755 5 6 - -
rootfs opt/app/bin/conf l 0777 5 6 - ../etc/app.conf
rootfs opt/app/run l 0777 12 34 - bin/tool
rootfs usr/bin/app-tool l 0777 0 0 - /emmc/rootfs/opt/app/tool
vorna_sys conf d 0755 0 0 0x14 -
vorna_sys conf/flags-a f 0755 0 0 0x20 -
vorna_sys conf/flags-r f 0555 0 0 0x01 -
vorna_sys conf/flags-s f 0755 0 0 0x04 -
vorna_sys conf/flags-h f 0755 0 0 0x02 -
vorna_sys conf/flags-arsh f 0555 0 0 0x27 -
vorna_usr data d 0755 0 0 0x12 -
vorna_usr data/big.bin f 0755 0 0 0x20 -
zel_pcm sounds/ramp.raw f 0755 0 0 0x20 -
EOF
  for line in rootfs:opt/skipped rootfs:opt/skipped.txt; do
    [ -z "$(field "$dir" "${line%%:*}" "${line#*:}" 1)" ] || fail "${line#*:} was installed against its condition"
  done
  return 0
}

# Date/time mode 0: the entries the run made carry its time (to the minute).
expect_run_times() {
  local dir=$1 from=$2 to=$3 path
  for path in rootfs:opt/app rootfs:opt/app/tool rootfs:opt/app/readme.txt rootfs:opt/app/run \
    vorna_sys:conf/flags-r zel_pcm:sounds/ramp.raw; do
    local t
    t=$(mtime_of "$dir" "${path%%:*}" "${path#*:}") ||
      fail "${path#*:} has no date: '$(field "$dir" "${path%%:*}" "${path#*:}" 7)'"
    [ "$t" -ge $((from - 62)) ] && [ "$t" -le $((to + 2)) ] ||
      fail "${path#*:} has time $t, outside the run ($from..$to)"
  done
}

# A listing with what differs by nature between runs made equal: times
# become the minute's place relative to nothing (dropped), the simulated
# tree's own sizes of directories are 0 anyway.
comparable_tree() {
  awk '{ $7 = "-"; if ($2 == "l") $6 = "-"; print }' "$1"
}

# A VFAT listing without what the driver adds: the modes it makes up and
# the directory bit (0x10) of a directory's attribute word.
without_driver_bits() {
  awk 'function hex(s,  i, v) { v = 0; s = tolower(substr(s, 3))
         for (i = 1; i <= length(s); i++) v = v * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
         return v }
       $1 != "." { $3 = "-"; if ($2 == "d" && $8 != "-") $8 = sprintf("0x%02x", hex($8) - 16); print }'
}

# Log lines without their time stamps, with the figures of free space and
# the minute of "setting date time" left out.
comparable_log() {
  tr -d '\r' <"$1" | sed -e 's/^[0-9/]* [0-9:]* - //' -e 's/available: [0-9]*/available: N/g' \
    -e 's/setting date time: [0-9/]* - [0-9:]*/setting date time: T/'
}

# The board run in DIR against the simulated instrument's run in SIM.
expect_like_simulation() {
  local dir=$1 sim=$2 name
  diff <(grep -v '^Byte count' "$dir/stdout.txt") <(grep -v '^Byte count' "$sim/stdout.txt") >&2 ||
    fail "standard output differs from the simulated instrument"
  local log
  log=$(basename "$(ls "$dir"/LOG/*.log | tail -1)")
  diff <(comparable_log "$dir/LOG/$log") <(comparable_log "$sim/LOG/$log") >"$dir.logdiff" ||
    fail "log differs from the simulated instrument: $(head -5 "$dir.logdiff")"
  cmp -s "$dir/ram.bin" "$sim/ram.bin" || fail "on-chip RAM differs from the simulated instrument"
  # The panel: the same messages after the animation, the same last picture.
  cmp -s <(tail -c 64 "$dir/panel") <(tail -c 64 "$sim/panel") || fail "the panel's last messages differ"
  for name in rootfs; do
    diff <(comparable_tree "$dir/tree/$name.txt") <(comparable_tree "$sim/tree/$name.txt") >&2 ||
      fail "$name differs from the simulated instrument"
  done
  # VFAT: the board's driver reports its own modes and the directory bit of
  # the attribute word; the simulated tree has host modes and no such bit.
  for name in boot service kernel vorna_sys vorna_usr zel_pcm; do
    diff <(comparable_tree "$dir/tree/$name.txt" | without_driver_bits) \
      <(comparable_tree "$sim/tree/$name.txt" | without_set_attributes) >&2 ||
      fail "$name differs from the simulated instrument"
  done
}

# A simulated VFAT listing with the attribute words the driver gives
# entries nobody set flags on: archive for a new file, none for a directory.
without_set_attributes() {
  awk '$1 != "." { $3 = "-"; if ($8 == "-") $8 = ($2 == "d" ? "0x00" : "0x20"); print }'
}

# Two read-back trees alike apart from times and the log directory.
expect_same_tree() {
  local a=$1 b=$2 name
  for name in boot service kernel rootfs vorna_sys vorna_usr zel_pcm bkp_pcm; do
    diff <(comparable_tree "$a/tree/$name.txt") <(comparable_tree "$b/tree/$name.txt") >&2 ||
      fail "$name differs from a clean install"
  done
  for name in boot service kernel rootfs vorna_sys vorna_usr zel_pcm; do
    diff -r --no-dereference "$a/parts/$name" "$b/parts/$name" >&2 || fail "content of $name differs from a clean install"
  done
}

# ------------------------------------------------------------------- cases

case_maintenance() {
  local pkg out=$work/maintenance
  pkg=$(package maintenance 1)
  rm -rf "$out" "$out.img"* && mkdir -p "$out"
  local from
  from=$(date +%s)
  board_run "$pkg" "$out.img" "$out/board"
  expect_final "$out/board" "$final_ok"
  expect_mounted_and_clean "$out/board"
  expect_contents "$out/board" "$work/pkg/maintenance-1"
  expect_attributes "$out/board"
  expect_run_times "$out/board" "$from" "$(date +%s)"
  [ "$(ram_tag "$out/board")" = UPDATE_SUCCESS ] || fail "no success tag in on-chip RAM"
  grep -q 'format.sh 0 1 1 16' "$out/board/LOG/001_success.log" || fail "format.sh did not get 0 1 1 16"
  expect_summary "$out/board" "status: final"
  expect_summary "$out/board" "final line: $final_ok"
  expect_summary "$out/board" "RAM tag: UPDATE_SUCCESS"
  expect_summary "$out/board" "read-back: $(cd "$out/board" && pwd)"
  sim_run "$pkg" "$out/sim"
  expect_like_simulation "$out/board" "$out/sim"
  # The image after it is the old system that later cases install over.
  cp --sparse=always "$out.img" "$work/base.img" && cp --sparse=always "$out.img.board" "$work/base.img.board"
}

case_service() {
  local pkg out=$work/service
  pkg=$(package service 1)
  rm -rf "$out" "$out.img"* && mkdir -p "$out"
  board_run "$pkg" "$out.img" "$out/board"
  expect_final "$out/board" "$final_ok"
  local i
  for i in 0 1 2 3 4 5 6 7; do
    cmp -s "$out/board/parts/${system_files[$i]}" "$work/pkg/service-1/sys/${system_sources[$i]}" ||
      fail "${system_files[$i]} differs"
  done
  [ "$(field "$out/board" service uImage 8)" = 0x20 ] || fail "the service kernel's FAT word is not archive"
  [ ! -e "$out/board/parts/kernel/uImage" ] || fail "a service package wrote the user kernel"
  sim_run "$pkg" "$out/sim"
  expect_like_simulation "$out/board" "$out/sim"
}

case_user() {
  local pkg out=$work/user
  pkg=$(package user 1)
  rm -rf "$out" "$out.img"* && mkdir -p "$out"
  board_run "$pkg" "$out.img" "$out/board" --board-id 5
  expect_final "$out/board" "$final_ok"
  expect_attributes "$out/board"
  grep -q 'format.sh 0 1 1 32' "$out/board/LOG/001_success.log" || fail "format.sh did not get 0 1 1 32"
  [ ! -e "$out/board/parts/service/uImage" ] || fail "a user package wrote the service kernel"
  cmp -s "$out/board/parts/kernel/uImage" "$work/pkg/user-1/sys/user-uImage" || fail "user kernel differs"
}

# The update launcher's way: a hand-over record in on-chip RAM, a warm
# restart, and the installer started without arguments.
case_handover() {
  local pkg out=$work/handover
  pkg=$(package user 1)
  rm -rf "$out" "$out.img"* && mkdir -p "$out"
  board_run "$pkg" "$out.img" "$out/board" --handover 007_update.log --flags 1
  grep -q '^@@BOARD restart' "$out/board/console.txt" || fail "the board did not restart"
  expect_final "$out/board" "$final_ok"
  grep -qx 'Log file is: 007_update.log' "$out/board/stdout.txt" || fail "log name not from on-chip RAM"
  grep -qx 'Install flags = 1' "$out/board/stdout.txt" || fail "install flags not from on-chip RAM"
  grep -q 'format.sh 1 1 1 16' "$out/board"/LOG/007_* || fail "format.sh did not get the flag: $(ls "$out/board/LOG")"
  [ "$(ram_tag "$out/board")" = UPDATE_SUCCESS ] || fail "no success tag"
  # Past the tag the record is as the launcher wrote it.
  [ "$(head -c 24 "$out/board/ram.bin" | tail -c 4 | od -An -tu4 | tr -d ' ')" = 1 ] || fail "flags changed"
}

# A package bigger than the root file system: df -k on the real partition
# refuses it before anything is written.
case_space() {
  local pkg out=$work/space
  pkg=$(package full 1)
  rm -rf "$out" "$out.img"* && mkdir -p "$out"
  board_run "$pkg" "$out.img" "$out/board"
  expect_final "$out/board" "$final_failed"
  local log=$out/board/LOG/001_error.log line
  line=$(tr -d '\r' <"$log" | sed -n "s/^.* - \(        Not enough memory on partition '\/rootfs'.*\)/\1/p")
  [ -n "$line" ] || fail "no space line: $(tail -5 "$log" | tr -d '\r')"
  local need=$((120 * 1024 * 1024)) free
  # The free space df -k reports on the real file system (nothing was
  # written to it since).
  free=$(($(awk '$1 == "rootfs" { print $4 }' "$out/board/df.txt") * 1024))
  [ "$free" -gt 0 ] && [ "$free" -lt $((96 * 1024 * 1024)) ] || fail "free space $free"
  [ "$line" = "        Not enough memory on partition '/rootfs'. Required: $need($(awk -v n=$need 'BEGIN { printf "%d", n * 1.1 }')), available: $free" ] ||
    fail "space line '$line'"
  [ ! -e "$out/board/parts/kernel/uImage" ] || fail "the kernel was written before the space check"
  [ -z "$(field "$out/board" rootfs huge.bin 1)" ] || fail "the file was written"
}

# The installer configuration (-x) on the board: in date/time mode 1
# (pkg_creation) the entries get the package's creation time, which the
# listing shows as the board's local time (UTC).
case_config() {
  local epoch=1710498600 pkg out=$work/config
  pkg=$(package user 1 $epoch)
  rm -rf "$out" "$out.img"* && mkdir -p "$out"
  printf '<CONFIG>\n  <DATE_TIME>pkg_creation</DATE_TIME>\n</CONFIG>\n' >"$out/date-time.xml"
  board_run "$pkg" "$out.img" "$out/board" --config "$out/date-time.xml"
  expect_final "$out/board" "$final_ok"
  grep -q 'config file:' "$out/board/stdout.txt" && fail "the configuration was refused: $(grep 'config file:' "$out/board/stdout.txt")"
  grep -q 'Selected date/time mode: 1[.]' "$out/board/LOG/001_success.log" || fail "date/time mode 1 not selected"
  local path
  for path in rootfs:opt/app/var rootfs:opt/app/tool rootfs:opt/app/readme.txt rootfs:opt/app/bin/tool \
    rootfs:opt/app/etc/app.conf vorna_sys:conf/flags-r vorna_usr:data/big.bin zel_pcm:sounds/ramp.raw; do
    [ "$(field "$out/board" "${path%%:*}" "${path#*:}" 7)" = 2024-03-15T10:30:00+0000 ] ||
      fail "${path#*:} has time '$(field "$out/board" "${path%%:*}" "${path#*:}" 7)', not the package's"
  done
}

# A run cut before it could write on-chip RAM leaves the tag of the run
# before it: the summary says so. A --cut-at-log text no log line has is
# an error, and the run's own success tag is not flagged.
case_earlier_tag() {
  local pkg out=$work/earlier_tag never="a line no log has"
  pkg=$(package maintenance 2)
  wait_for "$work/base.img.board"
  rm -rf "$out" && mkdir -p "$out"
  cp --sparse=always "$work/base.img" "$out.img" && cp --sparse=always "$work/base.img.board" "$out.img.board"
  board_run "$pkg" "$out.img" "$out/cut" --cut-at-log "Extracting MLO..."
  [ "$(cat "$out/cut/status")" = cut ] || fail "the power was not cut ($(cat "$out/cut/status"))"
  expect_summary "$out/cut" "status: cut at the first log line containing 'Extracting MLO...'"
  expect_summary "$out/cut" "final line: none"
  expect_summary "$out/cut" "RAM tag: UPDATE_SUCCESS (left by an earlier run: on-chip RAM held it before this run)"
  local status=0
  "$vm" run "$pkg" --disk "$out.img" --out "$out/again" --cipher-key "$work/key" --cut-at-log "$never" \
    >"$out/again.vm.log" 2>&1 || status=$?
  [ $status -eq 1 ] || fail "a --cut-at-log text no log line has: exit status $status"
  grep -qF "no log line of this run contained '$never'; the power was not cut" "$out/again.vm.log" ||
    fail "no reason for the missing cut: $(tail -3 "$out/again.vm.log")"
  expect_final "$out/again" "$final_ok"
  expect_summary "$out/again" "status: final"
  expect_summary "$out/again" "RAM tag: UPDATE_SUCCESS"
}

# Installing release 2 over release 1 cleanly: what a run after a power
# cut must end with.
case_clean() {
  local pkg out=$work/clean
  pkg=$(package maintenance 2)
  wait_for "$work/base.img.board"
  rm -rf "$out" && mkdir -p "$out"
  cp --sparse=always "$work/base.img" "$out.img" && cp --sparse=always "$work/base.img.board" "$out.img.board"
  board_run "$pkg" "$out.img" "$out/board"
  expect_final "$out/board" "$final_ok"
  expect_contents "$out/board" "$work/pkg/maintenance-2"
  touch "$work/clean.done"
}

wait_for() {
  local n=0
  while [ ! -e "$1" ]; do
    n=$((n + 1))
    [ $n -gt $((case_timeout * 2)) ] && fail "$1 never came"
    [ -e "$work/.stop" ] && fail "stopped"
    sleep 0.5
  done
}

# Power cut while release 2 goes over release 1, at a log line or after
# seconds; then the checks after the power comes back, and a second run.
# PART: "service" for a cut during the service part (each boot and service
# file is then the old or the new one), "user" for one after it (the service
# part had unmounted its partitions: they hold the new files).
power_cut() {
  local name=$1 part=$2
  shift 2
  local out=$work/$name old=$work/pkg/maintenance-1 new=$work/pkg/maintenance-2 pkg
  pkg=$(package maintenance 2)
  wait_for "$work/base.img.board"
  # A cut some seconds in needs an install that lasts that long: on a fast
  # machine it is tried sooner, each time on a fresh copy of the old system.
  local delays=("") delay
  if [ "${1:-}" = --cut-after ]; then
    delays=()
    for delay in 9 4 2 1; do [ "$delay" -le "$2" ] && delays+=("$delay"); done
    shift 2
  fi
  for delay in "${delays[@]}"; do
    rm -rf "$out" && mkdir -p "$out"
    cp --sparse=always "$work/base.img" "$out.img" && cp --sparse=always "$work/base.img.board" "$out.img.board"
    # Started as the update launcher starts it, so that the record in
    # on-chip RAM no longer holds the old run's success.
    board_run "$pkg" "$out.img" "$out/cut" --handover 002_update.log ${delay:+--cut-after "$delay"} "$@"
    # Ended: the final line came before the cut (the board may have been
    # cut while going down after it).
    [ -n "$delay" ] && grep -q '^@@BOARD final' "$out/cut/console.txt" || break
    if [ "$delay" = "${delays[-1]}" ]; then
      fail "the power was not cut before the install ended ($(cat "$out/cut/status"), at ${delays[*]} s)"
    fi
    echo "the install ended within $delay s; cutting sooner" >&2
  done
  [ "$(cat "$out/cut/status")" = cut ] || fail "the power was not cut ($(cat "$out/cut/status")): $(tail -2 "$out/cut/stdout.txt")"
  grep -q '^Installing /emmc/update/' "$out/cut/stdout.txt" || fail "the power went before the installer ran"
  expect_mounted_and_clean "$out/cut" after-cut
  local i file
  for i in "${!system_files[@]}"; do
    file=$out/cut/parts/${system_files[$i]}
    # Between its extraction and its commit the user kernel is held by its
    # temporary file alone: the old one is removed at extraction.
    if [ "${system_files[$i]}" = kernel/uImage ] && [ ! -e "$file" ] &&
      cmp -s "$file.tmp" "$new/sys/${system_sources[$i]}"; then
      continue
    fi
    cmp -s "$file" "$old/sys/${system_sources[$i]}" || cmp -s "$file" "$new/sys/${system_sources[$i]}" ||
      fail "${system_files[$i]} is neither the old nor the new one after the cut"
    if [ "$part" = user ] && [ $i -lt 8 ]; then
      cmp -s "$file" "$new/sys/${system_sources[$i]}" || fail "${system_files[$i]} is not the new one after the service part"
    fi
  done
  if [ "$(ram_tag "$out/cut")" = UPDATE_SUCCESS ]; then
    expect_contents "$out/cut" "$new"
  fi
  board_run "$pkg" "$out.img" "$out/again"
  expect_final "$out/again" "$final_ok"
  expect_mounted_and_clean "$out/again"
  expect_contents "$out/again" "$new"
  wait_for "$work/clean.done"
  expect_same_tree "$out/again" "$work/clean/board"
}

case_cut_mlo() { power_cut cut_mlo service --cut-at-log "Extracting MLO..."; }
case_cut_service_kernel() { power_cut cut_service_kernel service --cut-at-log "Extracting service kernel..."; }
case_cut_user_kernel() { power_cut cut_user_kernel user --cut-at-log "Extracting user kernel..."; }
case_cut_dirs() { power_cut cut_dirs user --cut-at-log "Extracting directories chunks..."; }
case_cut_tar() { power_cut cut_tar user --cut-at-log "dearchiving '/rootfs/opt/app/app.tar.gz"; }
case_cut_tar_check() { power_cut cut_tar_check user --cut-at-log "verifying md5 checksum for each extracted file"; }
case_cut_big_file() { power_cut cut_big_file user --cut-at-log "installing '/emmc/vorna_usr/data/big.bin'"; }
case_cut_links() { power_cut cut_links user --cut-at-log "Extracting links..."; }
case_cut_post() { power_cut cut_post user --cut-at-log "Executing script 'post.sh'"; }
case_cut_commit() { power_cut cut_commit user --cut-at-log "Committing user kernel..."; }
case_cut_completed() { power_cut cut_completed user --cut-at-log "Update completed sucessfully."; }
case_cut_final() { power_cut cut_final user --cut-at-final; }
case_cut_middle() { power_cut cut_middle service --cut-after 9; }

# The recorded crash states of release 2 going over release 1 (the full
# sweep is for a release, docs/board.md): every state of the service
# package and a sample of the user package's checked on the host, a few of
# them booted and installed again. A temporary system file whose entry
# names free clusters (VFAT writes a file's entry before its allocation
# table) is a violation: the next install would make its partition
# read-only.
crash_sweep() {
  local name=$1 kind=$2
  shift 2
  local out=$work/$name pkg old
  old=$(package maintenance 1)
  pkg=$(package "$kind" 2)
  rm -rf "$out"
  OZM_SWEEP_JOBS=1 "$vm" crash-sweep "$old" "$pkg" --out "$out" --cipher-key "$work/key" "$@" >"$out.summary" 2>&1 ||
    fail "crash-sweep failed: $(tail -3 "$out.summary")"
  local line
  line=$(grep '^crash states: ' "$out.summary") || fail "no summary: $(tail -3 "$out.summary")"
  echo "$line" >&2
  [[ "$line" =~ ^crash\ states:\ ([0-9]+)\ checked,\ 0\ violations\ \(bootable\ ([0-9]+)/([0-9]+),\ system\ files\ ([0-9]+)/([0-9]+),.*converged\ ([0-9]+)/([0-9]+)\) ]] ||
    fail "violations: $line; $(head -3 "$out/violations.txt")"
  local n=${BASH_REMATCH[1]}
  [ "$n" -ge 20 ] || fail "only $n states checked"
  [ "${BASH_REMATCH[2]}" = "$n" ] && [ "${BASH_REMATCH[4]}" = "$n" ] || fail "$line"
  [ "${BASH_REMATCH[6]}" = "${BASH_REMATCH[7]}" ] && [ "${BASH_REMATCH[7]}" -ge 2 ] || fail "$line"
  [ ! -s "$out/violations.txt" ] || fail "violations.txt: $(head -3 "$out/violations.txt")"
  # The states spread over the whole install, from its first lines to its
  # last: the sample is not all at one end.
  local first last
  first=$(head -1 "$out/states/states.txt" | awk '{ print $4 == "flush" ? $5 : $4 }')
  last=$(tail -1 "$out/states/states.txt" | awk '{ print $4 == "flush" ? $5 : $4 }')
  [ "$first" != "$last" ] || fail "every state after $first"
}

case_sweep_service() { crash_sweep sweep_service service --converge 2; }
case_sweep_user() { crash_sweep sweep_user user --handover --states 24 --converge 2; }

# The package on a memory card that fails during the first install: the
# failure outcome with the failing read named, then the same package from
# the card made whole installs cleanly.
card_fault() {
  local name=$1
  shift
  local out=$work/$name pkg
  pkg=$(package maintenance 1)
  rm -rf "$out" "$out.img"* && mkdir -p "$out"
  board_run "$pkg" "$out.img" "$out/fault" --card "$@"
  expect_final "$out/fault" "$final_failed"
  [ "$(ram_tag "$out/fault")" != UPDATE_SUCCESS ] || fail "on-chip RAM says success"
  # The last lines say which read failed: of the package, with its place.
  tr -d '\r' <"$out/fault"/LOG/001_*.log | tail -3 | grep -qiE "(read|reading).*(byte|offset) [0-9]+" ||
    fail "no line names the failed read: $(tail -3 "$out/fault"/LOG/*.log | tr -d '\r')"
  ls "$out/fault"/LOG/ | grep -q success && fail "the log says success"
  board_run "$pkg" "$out.img" "$out/again" --card
  expect_final "$out/again" "$final_ok"
  expect_mounted_and_clean "$out/again"
  expect_contents "$out/again" "$work/pkg/maintenance-1"
}

case_card_read_errors() { card_fault card_read_errors --card-error-from $((6 * 1024 * 1024)); }
case_card_gone() {
  card_fault card_gone --card-gone-at-log "Extracting MLO..."
  grep -qx 'the card is gone' "$work/card_gone/fault/faults.txt" || fail "the card was not taken away"
}

# Writes to one eMMC partition fail from a log line on: the failure
# outcome naming the partition; the same package then installs cleanly.
write_errors() {
  local name=$1 part=$2 text=$3
  local out=$work/$name pkg
  pkg=$(package maintenance 2)
  wait_for "$work/base.img.board"
  rm -rf "$out" && mkdir -p "$out"
  cp --sparse=always "$work/base.img" "$out.img" && cp --sparse=always "$work/base.img.board" "$out.img.board"
  board_run "$pkg" "$out.img" "$out/fault" --handover 002_update.log --write-errors "$part" --write-errors-at-log "$text"
  grep -qx "writes to $part fail from here" "$out/fault/faults.txt" || fail "the writes never failed"
  expect_final "$out/fault" "$final_failed"
  [ "$(ram_tag "$out/fault")" != UPDATE_SUCCESS ] || fail "on-chip RAM says success"
  local log
  log=$(ls "$out/fault"/LOG/002_* 2>/dev/null | head -1)
  [ -n "$log" ] || fail "no log of the run: $(ls "$out/fault/LOG")"
  case "$log" in *success*) fail "the log says success" ;; esac
  tr -d '\r' <"$log" | tail -4 | grep -q "/$part\b" || fail "no last line names /$part: $(tail -4 "$log" | tr -d '\r')"
  board_run "$pkg" "$out.img" "$out/again"
  expect_final "$out/again" "$final_ok"
  expect_contents "$out/again" "$work/pkg/maintenance-2"
}

case_write_errors_kernel() { write_errors write_errors_kernel kernel "Extracting user kernel..."; }
# The root file system's writes stay in the page cache (the board commits
# its journal only when asked to while its writes fail): only the flush at
# the end meets the errors.
case_write_errors_final_flush() { write_errors write_errors_final_flush rootfs "Extracting and installing files..."; }

all_cases=(maintenance service user handover space clean config earlier_tag
  cut_mlo cut_service_kernel cut_user_kernel cut_dirs cut_tar cut_tar_check cut_big_file cut_links
  cut_post cut_commit cut_completed cut_final cut_middle
  sweep_service sweep_user card_read_errors card_gone write_errors_kernel write_errors_final_flush)

# ------------------------------------------------------------------- driver

if [ "${1:-}" = --one ]; then
  name=$2
  started=$SECONDS
  if timeout "$case_timeout" "$0" --body "$name" >"$work/$name.out" 2>&1; then
    echo "PASS $name ($((SECONDS - started)) s)"
  else
    echo "FAIL $name ($((SECONDS - started)) s): $(tail -3 "$work/$name.out" | tr '\n' ' ')"
  fi
  exit 0
fi
if [ "${1:-}" = --body ]; then
  set -e
  "case_$2"
  exit 0
fi

full_sweeps=""
if [ "${1:-}" = --full-sweeps ]; then
  full_sweeps=1
  shift
fi
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=("${all_cases[@]}")
mkdir -p "$work/pkg"
rm -f "$work/.stop" "$work/clean.done"
printf '%s' "$key_hex" >"$work/key"
gcc -O2 -o "$work/board-tree" "$top/tools/board/board_tree.c" || fail "cannot build board-tree"
[ -x "$bin/ozm-pkg-build" ] || fail "no host build in $build"
# The packages first, once, so that parallel cases only read them.
for p in "maintenance 1" "maintenance 2" "service 1" "user 1" "full 1" "user 1 1710498600" "service 2" "user 2"; do package $p >/dev/null; done
# Before a release: every state of a service and of a user install.
if [ -n "$full_sweeps" ]; then
  status=0
  for sweep in "service" "user --handover"; do
    read -r kind option <<<"$sweep"
    "$vm" crash-sweep "$(package maintenance 1)" "$(package "$kind" 2)" --out "$work/full-$kind" \
      --cipher-key "$work/key" $option >"$work/full-$kind.summary" 2>&1 || status=1
    echo "$kind package: $(tail -1 "$work/full-$kind.summary") ($work/full-$kind)"
    grep -q '^crash states: [0-9]* checked, 0 violations' "$work/full-$kind.summary" || status=1
  done
  exit $status
fi
# The base image comes from the maintenance case: keep an old one only if
# that case is not run now.
case " ${cases[*]} " in *" maintenance "*) rm -f "$work/base.img" "$work/base.img.board" ;; esac
case " ${cases[*]} " in *" clean "*) ;; *) [ -f "$work/clean/board/status" ] && touch "$work/clean.done" ;; esac

export OZM_BOARD_TIMEOUT=$case_timeout
results=$work/results.txt
printf '%s\n' "${cases[@]}" | xargs -P "$jobs" -I{} "$0" --one {} | tee "$results"
touch "$work/.stop"
if grep -q '^FAIL' "$results"; then
  echo "board tests: $(grep -c '^FAIL' "$results") failed"
  exit 1
fi
echo "board tests: all passed"

#!/usr/bin/env bash
# The board in a box: Debian's own 32-bit ARM kernel under qemu-system-arm
# (-M virt) with a busybox initramfs, the installer built for armhf, and a
# virtual eMMC with the instrument's nine partitions. Everything comes from
# Debian packages.
#
#   scripts/board-vm.sh setup
#       installs what is missing, fetches the kernel and busybox, builds the
#       installer (scripts/cross-build.sh --installer) and the initramfs.
#   scripts/board-vm.sh run PKG --disk IMG --out DIR [--board-id N]
#         [--signing-key PUB.pem] [--cipher-key FILE] [--config XML]
#         [--handover LOGNAME [--flags N]]
#         [--cut-at-log TEXT | --cut-after SECONDS | --cut-at-final]
#       creates IMG when it does not exist (and installs over it otherwise),
#       copies PKG (its volumes and .sig too) onto the update partition,
#       boots, runs the installer as the board's start-up does (with
#       -x XML when --config is given) and waits for its final line, or cuts
#       the power: kills the emulator, without any sync, at the first log
#       line containing TEXT or SECONDS after the installer started, or
#       right after its final line. With --handover the first boot writes a
#       hand-over record naming PKG, LOGNAME and the flags N into on-chip RAM
#       and restarts; the second boot starts the installer without a
#       package. Then reads IMG back (a second boot, "dump") into DIR and
#       prints a summary: the status, the final line, the RAM tag (flagged
#       when an earlier run left it) and where the read-back is. DIR:
#         stdout.txt   the installer's standard output
#         stderr.txt   its standard error (not after a power cut)
#         kernel.txt   the kernel's messages on file systems and disks
#         status       "final", "cut", "timeout" or "failed" (the board's
#                      start-up failed; console.txt says why)
#         LOG/         the log directory
#         panel        the panel messages (8 bytes each)
#         ram.bin      the 64 KiB on-chip RAM window
#         tree/NAME.txt  each partition's entries: path, type, mode, uid,
#                      gid, size, modification time (local, with its
#                      offset: 2024-03-15T10:30:00+0000), FAT attribute
#                      word, link target
#         parts/NAME/  each partition's content
#         mounts.txt   which partitions mounted at the read-back
#         unreadable.txt  files the read-back could not read (NAME/PATH),
#                      left out of parts/
#         fsck.txt     fsck.vfat -n and e2fsck -fn of every partition:
#                      "NAME ok", "NAME ok (dirty bit...)", "NAME broken:
#                      PATH..." (problems of those files only) or "NAME FAILED"
#       Exit status 0 when the emulator ran (the outcome is in DIR), 1 when
#       --cut-at-log was given and the power was not cut (no log line of the
#       run contained TEXT; DIR is read back all the same), 2 on wrong usage.
#       Media (docs/board.md): --card puts the package on a memory card
#       (a VFAT disk of its own) and starts the installer with -p on it;
#       --card-error-from BYTES fails every read of the card from that byte
#       on, --card-gone-at-log TEXT fails every access from the first log
#       line containing TEXT. --write-errors PARTITION fails every write to
#       that eMMC partition, from the start or from the first log line
#       containing --write-errors-at-log TEXT. DIR/faults.txt says which
#       fault set in. --record LOGDIR records every write to the eMMC and
#       the board disk (LOGDIR/emmc.log, board.log, in dm-log-writes'
#       format) with a mark after each log line; --launch-only ends the
#       boot after the launcher's part of --handover (status "launched").
#   scripts/board-vm.sh dump --disk IMG --out DIR
#       only the read-back.
#   scripts/board-vm.sh crash-sweep OLD.pkg NEW.pkg --out DIR [--states N]
#         [--handover] [--converge N] [--board-id N] [--cipher-key FILE]
#         [--signing-key PUB.pem]
#       installs OLD on a fresh image, records the install of NEW over it,
#       checks every state the eMMC passed through (or N of them) on the
#       host, boots N of them (default: one a marked step, at least 12)
#       and installs NEW again; prints
#       one summary line, names each violation in DIR/violations.txt and
#       each state of a design window in DIR/windows.txt.
#   scripts/board-vm.sh exec SCRIPT --disk IMG --out DIR [--board-id N] [FILE...]
#       creates IMG when it does not exist, boots with the board's devices
#       set up and the partitions mounted as for run, and runs SCRIPT with
#       sh. The FILEs are not unpacked into RAM: they lie in a tar on the
#       disk /dev/vdd, for the script to unpack where it wants them
#       (tar -xf /dev/vdd -C DIR). Its standard output goes to
#       DIR/stdout.txt, its errors to DIR/stderr.txt, its exit status to
#       DIR/exit; DIR/status is "ended" or "timeout". No read-back.
#
# OZM_BOARD_DIR (default build-board/) holds the kernel, busybox and the
# initramfs; OZM_BOARD_CPUS the host cores for qemu (taskset list);
# OZM_SWEEP_JOBS the boards crash-sweep boots at once (default: nproc);
# OZM_BOARD_TIMEOUT the limit of one boot in seconds (default 600);
# OZM_BOARD_UPDATE_MIB the size of the update partition of a disk made
# anew (default 64), room for larger packages.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cache=${OZM_BOARD_DIR:-$top/build-board}
armhf_build=${OZM_CROSS_BUILD_DIR:-$top/build-armhf}
timeout_s=${OZM_BOARD_TIMEOUT:-600}
lib_dirs=(/lib/arm-linux-gnueabihf /usr/lib/arm-linux-gnueabihf /lib /usr/lib)

# The eMMC: name, size in MiB, file system; partition N is /dev/vdaN.
partitions=(
  "boot 16 vfat" "service 32 vfat" "update ${OZM_BOARD_UPDATE_MIB:-64} vfat" "kernel 16 vfat" "rootfs 96 ext3"
  "vorna_sys 16 vfat" "vorna_usr 32 vfat" "zel_pcm 32 vfat" "bkp_pcm 16 vfat"
)
# On-chip RAM window in the file bound over /dev/mem.
ram_offset=$((0x40200000))
ram_file_size=$((0x40210000))

die() { echo "board-vm: $*" >&2; exit 2; }
# Wrong usage: the reason, then the usage line of the subcommand.
usage=""
bad_usage() { echo "board-vm: $*" >&2; echo "$usage" >&2; exit 2; }
# OPTION VALUE...: OPTION has a value that is not empty.
need_value() { [ $# -ge 2 ] && [ -n "$2" ] || bad_usage "$1 needs a value"; }
note() { echo "board-vm: $*" >&2; }

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

apt_install() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  note "installing ${missing[*]}"
  $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
    --no-install-recommends "${missing[@]}"
}

# The board is set up, and its start-up is the one in the tree: one set up
# before tools/board/init changed would quietly ignore the options only the
# new start-up knows (a card fault that never happens).
need_board() {
  [ -f "$cache/initramfs.cpio" ] || die "run 'scripts/board-vm.sh setup' first"
  cmp -s "$top/tools/board/init" "$cache/initramfs/init" ||
    die "the board's start-up is older than tools/board/init: run 'scripts/board-vm.sh setup' again"
}

# Downloads the Debian package PKG (for armhf) and unpacks it into DIR.
fetch_deb() {
  local pkg=$1 dir=$2
  rm -rf "$dir" && mkdir -p "$dir/deb"
  (cd "$dir/deb" && apt-get download "$pkg:armhf" 2>&1 | grep -v 'unsandboxed' >&2 || true)
  local deb
  deb=$(ls "$dir"/deb/*.deb 2>/dev/null | head -1)
  [ -n "$deb" ] || die "cannot download $pkg:armhf"
  dpkg-deb -x "$deb" "$dir/root"
}

# The armhf libraries FILE needs, from the dynamic sections (recursively),
# and its program interpreter; one host path per line.
needed_libraries() {
  local -A seen=()
  local queue=("$1") file lib dir found
  local interp
  interp=$(readelf -lW "$1" | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')
  [ -n "$interp" ] && echo "$interp"
  while [ ${#queue[@]} -gt 0 ]; do
    file=${queue[0]}
    queue=("${queue[@]:1}")
    for lib in $(readelf -dW "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
      [ -n "${seen[$lib]:-}" ] && continue
      seen[$lib]=1
      found=""
      for dir in "${lib_dirs[@]}"; do
        if [ -e "$dir/$lib" ] && file -L "$dir/$lib" | grep -q 'ARM'; then
          found=$dir/$lib
          break
        fi
      done
      [ -n "$found" ] || die "no armhf library $lib (needed by $file)"
      echo "$found"
      queue+=("$found")
    done
  done
}

# The modules NAME needs, dependencies first, as paths below the module
# directory, from its modules.dep.
module_order() {
  local moddir=$1
  shift
  local -A done_=()
  resolve() {
    local rel=$1 deps dep i
    [ -n "${done_[$rel]:-}" ] && return 0
    done_[$rel]=1
    deps=($(awk -v m="$rel:" '$1 == m { $1 = ""; print }' "$moddir/modules.dep"))
    for ((i = ${#deps[@]} - 1; i >= 0; i--)); do resolve "${deps[$i]}"; done
    echo "$rel"
  }
  local name rel
  for name in "$@"; do
    rel=$(awk -F: -v n="/$name.ko" '{ if (substr($1, length($1) - length(n) + 1) == n) { print $1; exit } }' \
      "$moddir/modules.dep")
    [ -n "$rel" ] || die "no module $name in $moddir"
    resolve "$rel"
  done
}

# Debian's dmsetup and the libraries it names, each from its armhf package
# (the host need not have them): the device-mapper tables of the recorded,
# failing and pulled media.
add_dmsetup() {
  local stage=$1 p dirs=()
  for p in dmsetup libdevmapper1.02.1 libselinux1 libudev1 libpcre2-8-0; do
    [ -d "$cache/dm/$p/root" ] || fetch_deb "$p" "$cache/dm/$p"
    dirs+=("$cache/dm/$p/root/lib/arm-linux-gnueabihf" "$cache/dm/$p/root/usr/lib/arm-linux-gnueabihf")
  done
  cp "$cache/dm/dmsetup/root/sbin/dmsetup" "$stage/usr/bin/dmsetup"
  local saved=("${lib_dirs[@]}") lib
  lib_dirs=("${dirs[@]}" "${lib_dirs[@]}")
  for lib in $(needed_libraries "$stage/usr/bin/dmsetup"); do
    local dest=$lib
    case "$lib" in "$cache"/dm/*/root/*) dest=/lib/arm-linux-gnueabihf/$(basename "$lib") ;; esac
    mkdir -p "$stage$(dirname "$dest")"
    cp -L "$lib" "$stage$dest"
  done
  lib_dirs=("${saved[@]}")
}

setup() {
  apt_install qemu-system-arm dosfstools fdisk e2fsprogs kmod cpio gzip binutils file tar mtools python3
  "$top/scripts/cross-build.sh" --installer >&2
  local installer=$armhf_build/bin/ozm-pkg-install
  [ -x "$installer" ] || die "no armhf installer at $installer"

  mkdir -p "$cache"
  local version
  version=$(apt-cache depends linux-image-armmp:armhf | sed -n "s/.*Depends: \(linux-image-[^ :]*\).*/\1/p" | head -1)
  [ -n "$version" ] || die "cannot resolve linux-image-armmp:armhf"
  if [ ! -f "$cache/kernel/.$version" ]; then
    fetch_deb "$version" "$cache/kernel"
    touch "$cache/kernel/.$version"
  fi
  [ -f "$cache/busybox/root/bin/busybox" ] || fetch_deb busybox-static "$cache/busybox"
  local kdir=$cache/kernel/root kver
  kver=$(ls "$kdir/lib/modules")
  [ -f "$kdir/lib/modules/$kver/modules.dep" ] || depmod -b "$kdir" "$kver"
  cp "$kdir/boot/vmlinuz-$kver" "$cache/vmlinuz"

  local stage=$cache/initramfs
  rm -rf "$stage"
  mkdir -p "$stage"/{bin,sbin,etc/ozm-pkg-install,proc,dev,tmp,emmc,board,in,out,lib/modules,usr/bin}
  cp "$cache/busybox/root/bin/busybox" "$stage/bin/busybox"
  local m
  : >"$stage/etc/board-modules"
  for m in $(module_order "$kdir/lib/modules/$kver" virtio_mmio virtio_blk crc32c_generic ext4 vfat nls_cp437 nls_ascii nls_iso8859-1 nls_utf8 \
    dm-mod dm-log-writes dm-flakey); do
    cp "$kdir/lib/modules/$kver/$m" "$stage/lib/modules/"
    echo "$(basename "$m")" >>"$stage/etc/board-modules"
  done
  cp "$installer" "$stage/usr/bin/ozm-pkg-install"
  add_dmsetup "$stage"
  local lib
  for lib in $(needed_libraries "$installer"); do
    mkdir -p "$stage$(dirname "$lib")"
    cp -L "$lib" "$stage$lib"
  done
  # Debug information only slows the boot down.
  find "$stage/usr/bin" "$stage/lib" "$stage/usr/lib" -type f \( -name '*.so*' -o -perm -u+x \) \
    ! -name '*.ko' -exec arm-linux-gnueabihf-strip --strip-unneeded {} + 2>/dev/null || true
  arm-linux-gnueabihf-gcc -static -O2 -D_FILE_OFFSET_BITS=64 -o "$stage/usr/bin/board-tree" \
    "$top/tools/board/board_tree.c"
  cp "$top/tools/board/init" "$stage/init"
  chmod 755 "$stage/init"
  local i line fstab=$stage/etc/fstab
  echo "# the eMMC partitions of the instrument" >"$fstab"
  for i in "${!partitions[@]}"; do
    read -r name _ fs <<<"${partitions[$i]}"
    [ "$fs" = ext3 ] || fs=vfat
    printf '/dev/vda%d /emmc/%s %s defaults 0 0\n' $((i + 1)) "$name" "$fs" >>"$fstab"
    mkdir -p "$stage/emmc/$name"
  done
  # Not compressed: unpacking is quicker than inflating on the emulated CPU.
  # Renamed into place: a board booting meanwhile keeps the old one.
  (cd "$stage" && find . | cpio -o -H newc -R 0:0 --quiet) >"$cache/initramfs.cpio.new"
  mv "$cache/initramfs.cpio.new" "$cache/initramfs.cpio"
  note "board ready: kernel $kver, $(du -h "$cache/initramfs.cpio" | cut -f1) initramfs"
}

# Partition N's first MiB on the eMMC image.
partition_start() {
  local n=$1 start=1 i size
  for ((i = 0; i < n - 1; i++)); do
    read -r _ size _ <<<"${partitions[$i]}"
    start=$((start + size))
  done
  echo $start
}

create_disk() {
  local img=$1 total=2 entry name size fs i
  local tmp
  tmp=$(mktemp -d)
  for entry in "${partitions[@]}"; do
    read -r _ size _ <<<"$entry"
    total=$((total + size))
  done
  rm -f "$img"
  truncate -s "${total}M" "$img"
  {
    echo "label: gpt"
    for i in "${!partitions[@]}"; do
      read -r name size _ <<<"${partitions[$i]}"
      echo "start=$(($(partition_start $((i + 1))) * 2048)), size=$((size * 2048)), name=$name"
    done
  } | sfdisk -q "$img" >/dev/null
  for i in "${!partitions[@]}"; do
    read -r name size fs <<<"${partitions[$i]}"
    truncate -s "${size}M" "$tmp/p"
    if [ "$fs" = ext3 ]; then
      mke2fs -q -F -t ext3 -L "$name" "$tmp/p"
    else
      mkfs.vfat -n "$(echo "${name:0:11}" | tr a-z A-Z)" "$tmp/p" >/dev/null
    fi
    dd if="$tmp/p" of="$img" bs=1M seek="$(partition_start $((i + 1)))" conv=notrunc,sparse status=none
    rm -f "$tmp/p"
  done
  # On-chip RAM and the panel: a small ext3 disk of the board beside the eMMC.
  rm -f "$img.board"
  truncate -s 16M "$img.board"
  mke2fs -q -F -t ext3 -L board "$img.board"
  rm -rf "$tmp"
}

# Copies partition N of IMG into FILE (sparse).
extract_partition() {
  local img=$1 n=$2 file=$3 size
  read -r _ size _ <<<"${partitions[$((n - 1))]}"
  dd if="$img" of="$file" bs=1M skip="$(partition_start "$n")" count="$size" conv=sparse status=none
}

# Boots once with the input disk IN; the console goes to CONSOLE. The power
# is cut (the emulator killed) at the console line "@@BOARD cut" or
# CUT_AFTER seconds after "@@BOARD installer-start". Prints "ended" (the
# guest powered off), "cut" or "timeout".
boot() {
  local img=$1 in=$2 out=$3 console=$4 cut_after=${5:-} reboot=${6:-0}
  local cpus=${OZM_BOARD_CPUS:-}
  local cmd=(qemu-system-arm -M virt -cpu cortex-a15 -smp 1 -m 512 -nographic -monitor none -nic none
    -kernel "$cache/vmlinuz" -initrd "$cache/initramfs.cpio"
    -append "console=ttyAMA0 quiet loglevel=1 rdinit=/init"
    -serial "file:$console")
  # Extra disks go first: the guest names them after vdd, in reverse.
  local extra
  for ((extra = ${#extra_drives[@]} - 1; extra >= 0; extra--)); do
    cmd+=(-drive "if=none,id=x$extra,file=${extra_drives[$extra]},format=raw"
      -device "virtio-blk-device,drive=x$extra")
  done
  cmd+=(
    # The guest numbers virtio-mmio disks from the last one given: vda is the eMMC.
    -drive "if=none,id=out,file=$out,format=raw" -device virtio-blk-device,drive=out
    -drive "if=none,id=in,file=$in,format=raw,readonly=on" -device virtio-blk-device,drive=in
    -drive "if=none,id=board,file=$img.board,format=raw,cache=writeback" -device virtio-blk-device,drive=board
    -drive "if=none,id=emmc,file=$img,format=raw,cache=writeback" -device virtio-blk-device,drive=emmc)
  [ "$reboot" = 1 ] || cmd+=(-no-reboot)
  [ -n "$cpus" ] && cmd=(taskset -c "$cpus" "${cmd[@]}")
  : >"$console"
  "${cmd[@]}" </dev/null >/dev/null 2>"$console.qemu" &
  local pid=$! started=$SECONDS installer_at="" result=timeout
  while kill -0 $pid 2>/dev/null; do
    if grep -q '^@@BOARD cut' "$console" 2>/dev/null; then
      kill -KILL $pid; result=cut; break
    fi
    if [ -n "$cut_after" ]; then
      if [ -z "$installer_at" ] && grep -q '^@@BOARD installer-start' "$console"; then
        installer_at=$(date +%s.%N)
      fi
      if [ -n "$installer_at" ] && awk -v a="$installer_at" -v n="$(date +%s.%N)" -v s="$cut_after" \
        'BEGIN { exit !(n - a >= s) }'; then
        kill -KILL $pid; result=cut; break
      fi
    fi
    if [ $((SECONDS - started)) -ge "$timeout_s" ]; then
      kill -KILL $pid; result=timeout; break
    fi
    sleep 0.05
  done
  if kill -0 $pid 2>/dev/null; then
    [ "$result" = timeout ] && kill -KILL $pid
  elif [ "$result" = timeout ] && [ $((SECONDS - started)) -lt "$timeout_s" ]; then
    result=ended
  fi
  wait $pid 2>/dev/null || true
  echo "$result"
}

# The input disk: a tar holding board.conf and the files of the run.
make_input() {
  local dir=$1 file=$2
  tar -cf "$file" -C "$dir" --owner=0 --group=0 .
}

# Disks beside the four of every boot, the first one the guest's vde.
extra_drives=()

# Lines of the console that start with PREFIX, without it.
console_lines() {
  sed -n "s/^$2 \{0,1\}//p" "$1" | tr -d '\r'
}

dump() {
  local img=$1 dir=$2
  [ -f "$img" ] && [ -f "$img.board" ] || die "no disk $img"
  local work
  work=$(mktemp -d "${TMPDIR:-/tmp}/board-dump.XXXXXX")
  # fsck of the medium as the power left it, before anything replays it.
  : >"$work/fsck.txt"
  local i name fs
  for i in "${!partitions[@]}"; do
    read -r name _ fs <<<"${partitions[$i]}"
    extract_partition "$img" $((i + 1)) "$work/p"
    if [ "$fs" = vfat ]; then
      # A partition mounted when the power went keeps its dirty bit;
      # clusters allocated for a file whose entry had not been written yet
      # are lost, and a file being appended to may own more clusters than
      # its entry's size: none of it harms what the entries say. Anything
      # else fsck finds does. A problem of one file (a path, then indented
      # lines) names the file as broken ("@PATH"); whether that file may
      # be broken is for the checks to say.
      local out problems rc=0
      out=$(fsck.vfat -n "$work/p" 2>&1) || rc=$?
      problems=$(echo "$out" | awk '
          /^\// { file = $0; next }
          /^  / {
            if ($0 ~ /cluster chain length is > / || $0 ~ /^  Truncating file to /) next
            if (file != "") print "@" file; else print
            next
          }
          { file = ""; print }' |
        grep -v -e '^fsck.fat ' -e 'Dirty bit is set' -e 'removing dirty bit' \
        -e '^ *$' -e '^Leaving filesystem unchanged' -e ": [0-9]* files, [0-9/]* clusters$" \
        -e '^Reclaimed [0-9]* unused clusters' || true)
      # A rename cut between its two entries ("/A.tmp  and", "/A", "  share
      # clusters."): A holds what A.tmp held, on A.tmp's chain. VFAT cannot
      # write the two entries as one; what fsck says of A and A.tmp then
      # follows from that pair, and whether A is old or new is for the
      # checks to say.
      local renamed r half=""
      renamed=$(echo "$out" | awk '
          $0 == "  share clusters." && before ~ / and$/ {
            a = before; sub(/ +and$/, "", a); b = last
            if (tolower(a) == tolower(b) ".tmp") print b
            else if (tolower(b) == tolower(a) ".tmp") print a
          }
          { before = last; last = $0 }')
      while IFS= read -r r; do
        [ -n "$r" ] || continue
        problems=$(echo "$problems" | grep -v -i -x -F -e "@$r" -e "@$r.tmp" || true)
        half="$half, a rename half written: $r"
      done <<<"$renamed"
      if [ $rc -eq 0 ]; then
        echo "$name ok" >>"$work/fsck.txt"
      elif [ -z "$problems" ]; then
        lost=$(echo "$out" | sed -n 's/^Reclaimed \([0-9]*\) unused clusters.*/, \1 lost clusters/p')
        long=$(echo "$out" | grep -c 'cluster chain length is > ' || true)
        [ "$long" -gt 0 ] && lost="$lost, $long files shorter than their clusters"
        echo "$name ok (dirty bit$lost$half)" >>"$work/fsck.txt"
      elif ! echo "$problems" | grep -qv '^@'; then
        echo "$name broken: $(echo "$problems" | sed 's/^@//' | sort -u | tr '\n' ' ' | sed 's/ $//')" >>"$work/fsck.txt"
      else
        echo "$name FAILED: $(echo "$out" | tail -4 | tr '\n' ' ')" >>"$work/fsck.txt"
      fi
    fi
    rm -f "$work/p"
  done
  mkdir -p "$work/in"
  echo "MODE=dump" >"$work/in/board.conf"
  make_input "$work/in" "$work/in.tar"
  local total=64 entry size
  for entry in "${partitions[@]}"; do
    read -r _ size _ <<<"$entry"
    total=$((total + size))
  done
  truncate -s "${total}M" "$work/out.img"
  local result
  result=$(boot "$img" "$work/in.tar" "$work/out.img" "$work/console")
  if [ "$result" != ended ] || ! grep -q '^@@BOARD done' "$work/console" || grep -q '^@@BOARD failed' "$work/console"; then
    cat "$work/console" >&2
    die "read-back boot did not end well ($result)"
  fi
  rm -rf "$dir/parts" "$dir/tree" "$dir/LOG" "$dir/unreadable.txt"
  mkdir -p "$dir"
  tar -xf "$work/out.img" -C "$dir" --numeric-owner 2>/dev/null || tar -xf "$work/out.img" -C "$dir"
  # ext3 after the read-back boot has replayed its journal.
  for i in "${!partitions[@]}"; do
    read -r name _ fs <<<"${partitions[$i]}"
    [ "$fs" = ext3 ] || continue
    extract_partition "$img" $((i + 1)) "$work/p"
    if out=$(e2fsck -fn "$work/p" 2>&1); then echo "$name ok" >>"$work/fsck.txt"
    else echo "$name FAILED: $(echo "$out" | tail -3 | tr '\n' ' ')" >>"$work/fsck.txt"; fi
    rm -f "$work/p"
  done
  cp "$work/fsck.txt" "$dir/fsck.txt"
  rm -rf "$work"
}

# The board.conf lines and the extra disks (extra_drives) of the recorded
# writes and the failing media that run's options ask for.
media_faults() {
  local work=$1 pkg=$2
  if [ -n "$record" ]; then
    mkdir -p "$record"
    rm -f "$record/emmc.log" "$record/board.log"
    # Sparse: the log holds every sector written, and one more per write.
    truncate -s 2G "$record/emmc.log"
    truncate -s 256M "$record/board.log"
    extra_drives+=("$record/emmc.log" "$record/board.log")
    local i parts=""
    for i in "${!partitions[@]}"; do
      read -r _ size _ <<<"${partitions[$i]}"
      parts="$parts $(($(partition_start $((i + 1))) * 2048)):$((size * 2048))"
    done
    printf 'EMMC_LOG=/dev/vde\nBOARD_LOG=/dev/vdf\nEMMC_PARTS=%q\n' "${parts# }"
  fi
  if [ -n "$card" ]; then
    local letters=(e f g h) size volume
    size=0
    for volume in "$pkg" "$pkg".[0-9][0-9][0-9] "$pkg.sig"; do
      [ -f "$volume" ] && size=$((size + $(stat -c %s "$volume")))
    done
    rm -f "$work/card.img"
    truncate -s $(((size / 1048576 + 16) * 1048576)) "$work/card.img"
    mkfs.vfat -n CARD "$work/card.img" >/dev/null || die "cannot make the card"
    for volume in "$pkg" "$pkg".[0-9][0-9][0-9] "$pkg.sig"; do
      [ -f "$volume" ] && { mcopy -i "$work/card.img" "$volume" ::/ || die "cannot copy $volume to the card"; }
    done
    printf 'CARD_DEV=/dev/vd%s\nCARD_ERROR_FROM=%q\nCARD_GONE_AT_LOG=%q\n' \
      "${letters[${#extra_drives[@]}]}" "$card_error_from" "$card_gone_log"
    extra_drives+=("$work/card.img")
  fi
  [ -z "$write_errors" ] || printf 'EMMC_ERROR_PART=%q\nEMMC_ERROR_AT_LOG=%q\n' "$write_errors" "$write_errors_log"
  printf 'LAUNCH_ONLY=%q\n' "$launch_only"
}

# The options of the recorded writes and the failing media, checked.
check_media_options() {
  [ -z "$card_error_from$card_gone_log" ] || [ -n "$card" ] || bad_usage "--card-error-from and --card-gone-at-log go with --card"
  [ -z "$card_error_from" ] || [ -z "$card_gone_log" ] || bad_usage "--card-error-from or --card-gone-at-log, not both"
  case "$card_error_from" in *[!0-9]*) bad_usage "--card-error-from takes a byte offset, not '$card_error_from'" ;; esac
  [ -z "$write_errors_log" ] || [ -n "$write_errors" ] || bad_usage "--write-errors-at-log goes with --write-errors PARTITION"
  if [ -n "$write_errors" ]; then
    local entry known=""
    for entry in "${partitions[@]}"; do [ "${entry%% *}" = "$write_errors" ] && known=1; done
    [ -n "$known" ] || bad_usage "--write-errors: no partition $write_errors"
  fi
  [ -z "$launch_only" ] || [ -n "$handover" ] || bad_usage "--launch-only goes with --handover"
  [ -z "$record" ] || [ -d "$(dirname "$record")" ] || bad_usage "--record: no directory $(dirname "$record")"
}

final_ok="Would show OK on the matrix controller here."
final_failed="SYSTEM UPDATE FAILED. Please turn the instrument off"

run() {
  local pkg="" img="" dir="" board_id=7 signing="" cipher="" config="" cut_log="" cut_after="" cut_final=""
  local handover="" flags=""
  local record="" launch_only="" card="" card_error_from="" card_gone_log="" write_errors="" write_errors_log=""
  usage="usage: board-vm.sh run PKG --disk IMG --out DIR [--board-id N] [--signing-key PUB.pem] [--cipher-key FILE]"
  usage="$usage [--config XML] [--handover LOGNAME [--flags N]] [--cut-at-log TEXT | --cut-after SECONDS | --cut-at-final]"
  usage="$usage [--card [--card-error-from BYTES | --card-gone-at-log TEXT]]"
  usage="$usage [--write-errors PARTITION [--write-errors-at-log TEXT]] [--record LOGDIR] [--launch-only]"
  while [ $# -gt 0 ]; do
    case "$1" in
      --disk) need_value "$@"; img=$2; shift 2 ;;
      --out) need_value "$@"; dir=$2; shift 2 ;;
      --board-id) need_value "$@"; board_id=$2; shift 2 ;;
      --signing-key) need_value "$@"; signing=$2; shift 2 ;;
      --cipher-key) need_value "$@"; cipher=$2; shift 2 ;;
      --config) need_value "$@"; config=$2; shift 2 ;;
      --cut-at-log) need_value "$@"; cut_log=$2; shift 2 ;;
      --cut-after) need_value "$@"; cut_after=$2; shift 2 ;;
      --cut-at-final) cut_final=1; shift ;;
      --handover) need_value "$@"; handover=$2; shift 2 ;;
      --flags) need_value "$@"; flags=$2; shift 2 ;;
      --record) need_value "$@"; record=$2; shift 2 ;;
      --launch-only) launch_only=1; shift ;;
      --card) card=1; shift ;;
      --card-error-from) need_value "$@"; card_error_from=$2; shift 2 ;;
      --card-gone-at-log) need_value "$@"; card_gone_log=$2; shift 2 ;;
      --write-errors) need_value "$@"; write_errors=$2; shift 2 ;;
      --write-errors-at-log) need_value "$@"; write_errors_log=$2; shift 2 ;;
      -h | --help) echo "$usage"; exit 0 ;;
      -*) bad_usage "unknown option $1" ;;
      *) [ -z "$pkg" ] || bad_usage "one package only ($pkg, $1)"; pkg=$1; shift ;;
    esac
  done
  [ -n "$pkg" ] || bad_usage "no package"
  [ -n "$img" ] || bad_usage "no --disk"
  [ -n "$dir" ] || bad_usage "no --out"
  [ $((${cut_log:+1} + ${cut_after:+1} + ${cut_final:+1} + 0)) -le 1 ] ||
    bad_usage "one of --cut-at-log, --cut-after and --cut-at-final"
  case "$board_id" in *[!0-9]*) bad_usage "--board-id takes a number, not '$board_id'" ;; esac
  # The flags travel in the hand-over record only (32 bits): a start with
  # a package on the command line has none.
  case "$flags" in *[!0-9]*) bad_usage "--flags takes a number, not '$flags'" ;; esac
  if [ -n "$flags" ]; then
    [ -n "$handover" ] || bad_usage "--flags goes with --handover"
    [ ${#flags} -le 10 ] && [ $((10#$flags)) -le 4294967295 ] || bad_usage "--flags takes a 32-bit number, not $flags"
  fi
  [ -z "$cut_after" ] || [[ "$cut_after" =~ ^[0-9]+([.][0-9]+)?$ ]] ||
    bad_usage "--cut-after takes seconds (such as 9 or 0.5), not '$cut_after'"
  local option file
  for option in "--signing-key:$signing" "--cipher-key:$cipher" "--config:$config"; do
    file=${option#*:}
    [ -z "$file" ] || [ -f "$file" ] || bad_usage "${option%%:*}: no file $file"
  done
  [ -f "$pkg" ] || bad_usage "no package $pkg"
  [ -d "$(dirname "$img")" ] || bad_usage "--disk: no directory $(dirname "$img")"
  check_media_options
  need_board
  [ -f "$img" ] && [ -f "$img.board" ] || create_disk "$img"

  local work
  work=$(mktemp -d "${TMPDIR:-/tmp}/board-run.XXXXXX")
  mkdir -p "$work/in/pkg" "$work/in/etc" "$work/in/config"
  local base
  base=$(basename "$pkg")
  cp "$pkg" "$work/in/pkg/"
  local volume
  for volume in "$pkg".[0-9][0-9][0-9] "$pkg.sig"; do
    [ -f "$volume" ] && cp "$volume" "$work/in/pkg/"
  done
  [ -n "$signing" ] && cp "$signing" "$work/in/etc/package-signing.pem"
  [ -n "$cipher" ] && cp "$cipher" "$work/in/etc/cipher.key"
  # Under its own name: the installer looks at its suffix.
  [ -n "$config" ] && cp "$config" "$work/in/config/"
  {
    echo "MODE=run"
    printf 'PKG=%q\nBOARD_ID=%q\nCUT_AT_LOG=%q\nCUT_AT_FINAL=%q\nHANDOVER=%q\nFLAGS=%q\nCONFIG=%q\n' \
      "$base" "$board_id" "$cut_log" "$cut_final" "$handover" "${flags:-0}" "${config:+$(basename "$config")}"
  } >"$work/in/board.conf"
  media_faults "$work" "$pkg" >>"$work/in/board.conf"
  make_input "$work/in" "$work/in.tar"
  truncate -s 1M "$work/out.img"
  local reboot=0
  [ -n "$handover" ] && [ -z "$launch_only" ] && reboot=1
  local result
  result=$(boot "$img" "$work/in.tar" "$work/out.img" "$work/console" "$cut_after" "$reboot")
  extra_drives=()
  mkdir -p "$dir"
  console_lines "$work/console" '@@OUT' >"$dir/stdout.txt"
  console_lines "$work/console" '@@ERR' >"$dir/stderr.txt"
  console_lines "$work/console" '@@KMSG' >"$dir/kernel.txt"
  tr -d '\r' <"$work/console" >"$dir/console.txt"
  # final: the installer printed its final line; failed: the board's
  # start-up failed (console.txt says why).
  case "$result" in
    ended) grep -q '^@@BOARD final' "$work/console" && result=final || result=failed
      [ -n "$launch_only" ] && [ $result = failed ] && grep -q '^@@BOARD done' "$work/console" &&
        ! grep -q '^@@BOARD failed' "$work/console" && result=launched ;;
  esac
  echo "$result" >"$dir/status"
  grep '^@@BOARD fault: ' "$work/console" | sed 's/^@@BOARD fault: //' | tr -d '\r' >"$dir/faults.txt" || true
  dump "$img" "$dir"
  rm -rf "$work"

  # The summary. A tag the run's first boot found and that is still there
  # is an earlier run's, unless this run ended with success (and wrote
  # the same tag again).
  local final tag tag_before cut=""
  final=$({ grep -xF -e "$final_ok" -e "$final_failed" "$dir/stdout.txt" || true; } | tail -1)
  tag=$(head -c 16 "$dir/ram.bin" | tr -d '\0' | tr -c '[:print:]' '?')
  tag_before=$(console_lines "$dir/console.txt" '@@BOARD ram-tag' | sed -n 1p)
  if [ -z "$tag" ]; then
    tag=none
  elif [ "$(ram_tag_hex "$dir/ram.bin")" = "$tag_before" ] && [ "$result $final" != "final $final_ok" ]; then
    tag="$tag (left by an earlier run: on-chip RAM held it before this run)"
  fi
  if [ "$result" = cut ]; then
    [ -n "$cut_log" ] && cut=" at the first log line containing '$cut_log'"
    [ -n "$cut_after" ] && cut=" $cut_after s after the installer started"
    [ -n "$cut_final" ] && cut=" after the final line"
  elif [ -n "$cut_after" ]; then
    cut=" (the run ended before the cut at $cut_after s)"
  fi
  echo "status: $result$cut"
  echo "final line: ${final:-none}"
  echo "RAM tag: $tag"
  echo "read-back: $(cd "$dir" && pwd)"
  if [ -n "$cut_log" ] && [ "$result" != cut ]; then
    echo "board-vm: --cut-at-log: no log line of this run contained '$cut_log'; the power was not cut" >&2
    exit 1
  fi
}

# Runs a host's script on the board (see the usage above).
exec_script() {
  local script="" img="" dir="" board_id=7 files=()
  usage="usage: board-vm.sh exec SCRIPT --disk IMG --out DIR [--board-id N] [FILE...]"
  while [ $# -gt 0 ]; do
    case "$1" in
      --disk) need_value "$@"; img=$2; shift 2 ;;
      --out) need_value "$@"; dir=$2; shift 2 ;;
      --board-id) need_value "$@"; board_id=$2; shift 2 ;;
      -h | --help) echo "$usage"; exit 0 ;;
      -*) bad_usage "unknown option $1" ;;
      *) if [ -z "$script" ]; then script=$1; else files+=("$1"); fi; shift ;;
    esac
  done
  [ -n "$script" ] && [ -n "$img" ] && [ -n "$dir" ] || bad_usage "a script, --disk and --out"
  case "$board_id" in *[!0-9]*) bad_usage "--board-id takes a number" ;; esac
  [ -f "$script" ] || bad_usage "no script $script"
  [ -d "$(dirname "$img")" ] || bad_usage "--disk: no directory $(dirname "$img")"
  local f
  for f in "${files[@]}"; do [ -f "$f" ] || bad_usage "no file $f"; done
  need_board
  [ -f "$img" ] && [ -f "$img.board" ] || create_disk "$img"
  local work
  work=$(mktemp -d "${TMPDIR:-/tmp}/board-exec.XXXXXX")
  mkdir -p "$work/in" "$work/files"
  cp "$script" "$work/in/exec.sh"
  for f in "${files[@]}"; do cp "$f" "$work/files/"; done
  printf 'MODE=exec\nBOARD_ID=%q\n' "$board_id" >"$work/in/board.conf"
  make_input "$work/in" "$work/in.tar"
  # The disk the read-back would go to carries the files instead: the
  # input is unpacked into RAM, which has no room for large ones.
  make_input "$work/files" "$work/out.img"
  local result
  result=$(boot "$img" "$work/in.tar" "$work/out.img" "$work/console")
  mkdir -p "$dir"
  console_lines "$work/console" '@@OUT' >"$dir/stdout.txt"
  console_lines "$work/console" '@@ERR' >"$dir/stderr.txt"
  tr -d '\r' <"$work/console" >"$dir/console.txt"
  console_lines "$work/console" '@@BOARD exec-end' >"$dir/exit"
  echo "$result" >"$dir/status"
  rm -rf "$work"
}

# The first 16 bytes of on-chip RAM (the tag) in hexadecimal, as the
# board's start-up reports them.
ram_tag_hex() { head -c 16 "$1" | od -An -tx1 | tr -d ' \n'; }

# The partitions as crash_states.py takes them: NAME:START:SECTORS:FS.
partition_options() {
  local i name size fs
  for i in "${!partitions[@]}"; do
    read -r name size fs <<<"${partitions[$i]}"
    echo "--partition $name:$(($(partition_start $((i + 1))) * 2048)):$((size * 2048)):$fs"
  done
}

# Two read-backs alike apart from times and the update partition (the
# package and the log); prints what differs first.
same_install() {
  local a=$1 b=$2 name
  for name in boot service kernel rootfs vorna_sys vorna_usr zel_pcm bkp_pcm; do
    if ! diff <(awk '{ $7 = "-"; if ($2 == "l") $6 = "-"; print }' "$a/tree/$name.txt") \
      <(awk '{ $7 = "-"; if ($2 == "l") $6 = "-"; print }' "$b/tree/$name.txt") >/dev/null; then
      echo "the entries of $name differ"
      return 1
    fi
  done
  for name in boot service kernel rootfs vorna_sys vorna_usr zel_pcm; do
    diff -r --no-dereference "$a/parts/$name" "$b/parts/$name" >/dev/null 2>&1 ||
      { echo "the content of $name differs"; return 1; }
  done
}

crash_sweep() {
  local old="" new="" dir="" states=0 handover="" converge=0 run_options=()
  usage="usage: board-vm.sh crash-sweep OLD.pkg NEW.pkg --out DIR [--states N] [--handover] [--converge N]"
  usage="$usage [--board-id N] [--cipher-key FILE] [--signing-key PUB.pem]"
  while [ $# -gt 0 ]; do
    case "$1" in
      --out) need_value "$@"; dir=$2; shift 2 ;;
      --states) need_value "$@"; states=$2; shift 2 ;;
      --converge) need_value "$@"; converge=$2; shift 2 ;;
      --handover) handover=1; shift ;;
      --board-id | --signing-key | --cipher-key) need_value "$@"; run_options+=("$1" "$2"); shift 2 ;;
      -h | --help) echo "$usage"; exit 0 ;;
      -*) bad_usage "unknown option $1" ;;
      *)
        if [ -z "$old" ]; then old=$1
        elif [ -z "$new" ]; then new=$1
        else bad_usage "two packages only"; fi
        shift ;;
    esac
  done
  [ -n "$old" ] && [ -n "$new" ] || bad_usage "OLD.pkg and NEW.pkg"
  [ -n "$dir" ] || bad_usage "no --out"
  case "$states$converge" in *[!0-9]*) bad_usage "--states and --converge take a count" ;; esac
  [ -f "$old" ] || bad_usage "no package $old"
  [ -f "$new" ] || bad_usage "no package $new"
  local self=$top/scripts/board-vm.sh tools=$top/tools/board img=$dir/disk/emmc.img
  rm -rf "$dir" && mkdir -p "$dir/disk"
  "$self" run "$old" --disk "$img" --out "$dir/old" "${run_options[@]}" >"$dir/old.log" 2>&1 ||
    die "installing $old failed: $(tail -3 "$dir/old.log")"
  [ "$(cat "$dir/old/status")" = final ] || die "installing $old did not end ($(cat "$dir/old/status"))"
  local install=()
  if [ -n "$handover" ]; then
    install=(--handover 002_update.log)
    "$self" run "$new" --disk "$img" --out "$dir/launch" --launch-only "${install[@]}" "${run_options[@]}" \
      >"$dir/launch.log" 2>&1 || die "the launcher's boot failed: $(tail -3 "$dir/launch.log")"
    [ "$(cat "$dir/launch/status")" = launched ] || die "the launcher's boot did not end ($(cat "$dir/launch/status"))"
  fi
  cp --sparse=always "$img" "$dir/disk/base.img"
  cp --sparse=always "$img.board" "$dir/disk/base.img.board"
  "$self" run "$new" --disk "$img" --out "$dir/new" --record "$dir/log" "${install[@]}" "${run_options[@]}" \
    >"$dir/new.log" 2>&1 || die "the recorded install failed: $(tail -3 "$dir/new.log")"
  [ "$(cat "$dir/new/status")" = final ] || die "the recorded install did not end ($(cat "$dir/new/status"))"
  local checked
  # shellcheck disable=SC2046
  checked=$(python3 "$tools/crash_states.py" check --emmc-log "$dir/log/emmc.log" --board-log "$dir/log/board.log" \
    --emmc-base "$dir/disk/base.img" --board-base "$dir/disk/base.img.board" --old "$dir/old" --new "$dir/new" \
    --console "$dir/new/console.txt" --out "$dir/states" --states "$states" --converge "$converge" \
    --jobs "$(nproc)" $(partition_options)) || die "checking the states failed"
  cp "$dir/states/violations.txt" "$dir/violations.txt"
  # Booted again and the package installed over each sample, as many
  # boards at once as there are cores.
  local number entry name running=0 total=0 converged=0 jobs=${OZM_SWEEP_JOBS:-$(nproc)}
  mkdir -p "$dir/converge"
  while read -r number entry name; do
    (
      local at=$dir/converge/$number
      mkdir -p "$at"
      python3 "$tools/crash_states.py" image --emmc-log "$dir/log/emmc.log" --emmc-base "$dir/disk/base.img" \
        --entry "$entry" --out "$at.img" || { echo "cannot rebuild the state" >"$at/verdict"; exit 0; }
      cp --sparse=always "$dir/disk/base.img.board" "$at.img.board"
      "$self" run "$new" --disk "$at.img" --out "$at/board" "${run_options[@]}" >"$at/vm.log" 2>&1
      local why=""
      if [ "$(cat "$at/board/status" 2>/dev/null)" != final ]; then why="no final line ($(cat "$at/board/status" 2>/dev/null))"
      elif [ "$(tail -1 "$at/board/stdout.txt")" != "Would show OK on the matrix controller here." ]; then
        why="the install again ended '$(tail -1 "$at/board/stdout.txt")'"
      else why=$(same_install "$at/board" "$dir/new") || true; fi
      echo "${why:-converged}" >"$at/verdict"
      rm -f "$at.img" "$at.img.board"
    ) &
    running=$((running + 1))
    if [ $running -ge "$jobs" ]; then wait -n || true; running=$((running - 1)); fi
  done <"$dir/states/samples.txt"
  wait
  cp "$dir/states/windows.txt" "$dir/windows.txt"
  while read -r number entry name; do
    total=$((total + 1))
    if [ "$(cat "$dir/converge/$number/verdict")" = converged ]; then converged=$((converged + 1))
    else
      echo "state $number (entry $entry), after mark $name: install again: $(cat "$dir/converge/$number/verdict")" >>"$dir/violations.txt"
    fi
  done <"$dir/states/samples.txt"
  # "N checked, V violations (bootable ..., outcome ...); design windows: ..."
  local n v rest
  n=${checked%% checked*}
  v=$(sed -n 's/^[0-9]* checked, \([0-9]*\) violations.*/\1/p' <<<"$checked")
  v=$((v + total - converged))
  rest=${checked#*violations (}
  echo "crash states: $n checked, $v violations (${rest%%)*}, converged $converged/$total)${rest#*)}"
}

case "${1:-}" in
  setup) setup ;;
  crash-sweep) shift; crash_sweep "$@" ;;
  exec) shift; exec_script "$@" ;;
  run) shift; run "$@" ;;
  dump)
    shift
    img="" dir=""
    usage="usage: board-vm.sh dump --disk IMG --out DIR"
    while [ $# -gt 0 ]; do
      case "$1" in
        --disk) need_value "$@"; img=$2; shift 2 ;;
        --out) need_value "$@"; dir=$2; shift 2 ;;
        -h | --help) echo "$usage"; exit 0 ;;
        *) bad_usage "unknown argument $1" ;;
      esac
    done
    [ -n "$img" ] && [ -n "$dir" ] || bad_usage "--disk and --out"
    dump "$img" "$dir"
    ;;
  *) sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; exit 2 ;;
esac

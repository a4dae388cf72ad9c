# Runs on the emulated board (bench/run-board.sh through board-vm.sh exec),
# which brings the packages, the tools' inputs and "rounds". Every
# side starts with an empty /opt/bench on rootfs, after a sync and with the
# page cache dropped, so that each one reads its input from the eMMC. Prints
# "T KEY START END" (seconds of /proc/uptime) per timed run; for the last
# round "L KEY SECONDS LINE", our installer's output lines with the time
# they came, and "D NAME SECONDS", one pass of reading and of each digest
# over the W1 package (digest_speed); "FAIL why" and exit status 1 when a
# side fails or its output is wrong.
set -u
final_ok="Would show OK on the matrix controller here."
final_failed="SYSTEM UPDATE FAILED. Please turn the instrument off"
update=/emmc/update
rootfs=/emmc/rootfs
bench=$rootfs/opt/bench
keys=/etc/ozm-pkg-install/package-signing.pem

fail() {
  echo "FAIL $*"
  exit 1
}
now() { cut -d' ' -f1 /proc/uptime; }

mount_rootfs() { mountpoint -q "$rootfs" || mount -w "$rootfs" || fail "cannot mount $rootfs"; }
# An empty /opt/bench, nothing dirty, nothing cached; rootfs unmounted as
# the installer expects it.
fresh() {
  mount_rootfs
  rm -rf "$bench"
  umount "$rootfs" || fail "cannot unmount $rootfs"
  sync
  echo 3 >/proc/sys/vm/drop_caches
}

# KEY PACKAGE [signed]: our installer from its start to its final line, as
# the board's start-up runs it; with "signed" the package's signature lies
# beside it and the device trusts its key.
ours() {
  local key=$1 pkg=$2 t0 t1 last
  rm -f "$update/$pkg.sig" "$keys"
  if [ "${3:-}" = signed ]; then
    cp "/tmp/$pkg.sig" "$update/$pkg.sig" && cp /tmp/signing.pem "$keys" || fail "cannot set up the signature"
  fi
  fresh
  : >/tmp/ours.end
  : >/tmp/ours.lines
  t0=$(now)
  ozm-pkg-install -p "$update/$pkg" 2>/tmp/ours.err | while IFS= read -r line; do
    read -r up _ </proc/uptime
    echo "$up $line" >>/tmp/ours.lines
    case "$line" in
      "$final_ok" | "$final_failed")
        now >/tmp/ours.end
        echo "$line" >/tmp/ours.final
        # The instrument is switched off after its final line.
        killall -TERM ozm-pkg-install 2>/dev/null
        ;;
    esac
  done
  t1=$(cat /tmp/ours.end)
  last=$(cat /tmp/ours.final 2>/dev/null)
  rm -f /tmp/ours.final "$update/$pkg.sig" "$keys"
  [ "$last" = "$final_ok" ] || fail "$key: our installer ended with '$last': $(tail -3 /tmp/ours.err) $(tail -5 "$update"/LOG/*.log 2>/dev/null)"
  echo "T $key $t0 $t1"
  if [ "$round" = "$rounds" ]; then
    while read -r up line; do echo "L $key $(awk -v a="$up" -v b="$t0" 'BEGIN { printf "%.2f", a - b }') $line"; done </tmp/ours.lines
  fi
}

# KEY COMMAND...: the command with rootfs mounted, its writes synced and
# rootfs unmounted again, as our installer leaves it.
tools() {
  local key=$1 t0 t1
  shift
  fresh
  t0=$(now)
  mount_rootfs
  "$@" || fail "$key: $* failed"
  sync
  umount "$rootfs" || fail "cannot unmount $rootfs"
  t1=$(now)
  echo "T $key $t0 $t1"
}

# What a side installed, checked afterwards (not timed).
check() {
  mount_rootfs
  (cd "$bench" && md5sum -c -s "$1") || fail "$2: the installed files differ"
  umount "$rootfs"
}

w1_tools() {
  md5sum "$update/w1.pkg" >/dev/null &&
    mkdir -p "$bench" && cp "$update/big.bin" "$bench/big.bin" &&
    (cd "$bench" && md5sum -c -s "$update/big.md5")
}
w3_tools() {
  mkdir -p "$bench" && tar -xf "$update/tree.tar" -C "$bench" && (cd "$bench" && md5sum -c -s "$update/tree.md5")
}

# The inputs onto the update partition.
tar -xf /dev/vdd -C "$update" || fail "cannot unpack the inputs onto the update partition"
cd "$update"
# The signatures and the key, kept aside for the signed runs.
mv w1.pkg.sig w3.pkg.sig signing.pem /tmp/ || fail "no signatures"
mkdir -p /etc/ozm-pkg-install

rounds=$(cat rounds)
round=1
while [ "$round" -le "$rounds" ]; do
  echo "round $round of $rounds"
  ours w1o w1.pkg && check "$update/big.md5" "W1 ours"
  ours w1g w1.pkg signed && check "$update/big.md5" "W1 ours signed"
  tools w1t w1_tools && check "$update/big.md5" "W1 tools"
  ours w3o w3.pkg && check "$update/tree.md5" "W3 ours"
  ours w3g w3.pkg signed && check "$update/tree.md5" "W3 ours signed"
  tools w3t w3_tools && check "$update/tree.md5" "W3 tools"
  fresh
  t0=$(now)
  md5sum "$update/w3.pkg" >/dev/null || fail "md5sum of w3.pkg"
  echo "T w3m $t0 $(now)"
  round=$((round + 1))
done
cp digest_speed /tmp/digest_speed && chmod 755 /tmp/digest_speed || fail "no digest_speed"
/tmp/digest_speed "$update/w1.pkg" || fail "digest_speed failed"
echo "done"

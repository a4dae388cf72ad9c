# Runs on the emulated board (scripts/board-vm.sh exec), to see where a W3
# install's time goes: one W3 install of ours and one of busybox tar -x +
# md5sum -c, each traced with tracefs (system calls, process start and end,
# context switches of the process and everything it starts), the traces
# written to the update partition as trace-w3o.txt and trace-w3t.txt (the
# console is far too slow for them). Read them back with board-vm.sh dump
# and sum them up with bench/board/trace_summary.py. Inputs on /dev/vdd as
# bench/run-board.sh gives them: w3.pkg, tree.tar, tree.md5.
#
#   scripts/board-vm.sh exec bench/board/trace-w3.sh --disk IMG --out DIR w3.pkg tree.tar tree.md5
#   scripts/board-vm.sh dump --disk IMG --out DUMP
#   bench/board/trace_summary.py DUMP/parts/update/trace-w3o.txt
set -u
update=/emmc/update
rootfs=/emmc/rootfs
bench=$rootfs/opt/bench
final_ok="Would show OK on the matrix controller here."
T=/tracing
now() { cut -d' ' -f1 /proc/uptime; }
fresh() {
  grep -q " $rootfs " /proc/mounts || mount -w "$rootfs"
  rm -rf "$bench"
  umount "$rootfs"
  sync
  echo 3 >/proc/sys/vm/drop_caches
}
start_trace() { echo >$T/trace; echo 1 >$T/tracing_on; }
save_trace() { # KEY
  echo 0 >$T/tracing_on
  cat $T/trace >"$update/trace-$1.txt"
  echo "trace $1: $(wc -l <"$update/trace-$1.txt") lines"
}

tar -xf /dev/vdd -C "$update" || { echo "FAIL cannot unpack the inputs"; exit 1; }
# The board's /sys is no sysfs (it carries the board id): tracefs of its own.
mkdir -p $T && mount -t tracefs tracefs $T || { echo "FAIL no tracefs"; exit 1; }
echo 32768 >$T/buffer_size_kb
echo 1 >$T/options/event-fork
printf '%s\n' raw_syscalls:sys_enter raw_syscalls:sys_exit sched:sched_process_exec \
  sched:sched_process_fork sched:sched_process_exit sched:sched_switch >$T/set_event

fresh
t0=$(now)
start_trace
# The pid traced is the shell's, which the installer then becomes.
sh -c "echo \$\$ >$T/set_event_pid; exec ozm-pkg-install -p $update/w3.pkg" 2>/tmp/ours.err |
  while IFS= read -r line; do
    echo "L $(awk -v a="$(now)" -v b="$t0" 'BEGIN { printf "%.3f", a - b }') $line"
    case "$line" in "$final_ok" | "SYSTEM UPDATE FAILED"*)
      echo 0 >$T/tracing_on
      killall -TERM ozm-pkg-install ;;
    esac
  done
echo "T w3o $t0 $(now)"
save_trace w3o

fresh
t0=$(now)
start_trace
sh -c "echo \$\$ >$T/set_event_pid; mount -w $rootfs && mkdir -p $bench && tar -xf $update/tree.tar -C $bench &&
  cd $bench && md5sum -c -s $update/tree.md5 && cd / && sync && umount $rootfs" || echo "FAIL the tools"
echo "T w3t $t0 $(now)"
save_trace w3t
sync
echo done

#!/usr/bin/env bash
# board-vm.sh's option checks, without a board: every wrong use ends with
# exit status 2, its reason and the usage line, before anything boots; a
# right one gets past the checks (and stops at the missing board set up in
# an empty OZM_BOARD_DIR). Prints one line per failed case; exit status 0
# when all passed.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
vm=$top/scripts/board-vm.sh
work=$(mktemp -d "${TMPDIR:-/tmp}/board-options.XXXXXX")
trap 'rm -rf "$work"' EXIT
touch "$work/update.pkg" "$work/key" "$work/date-time.xml"
mkdir "$work/board"
export OZM_BOARD_DIR=$work/board

p=$work/update.pkg
base=(run "$p" --disk "$work/emmc.img" --out "$work/out")
not_set_up="run 'scripts/board-vm.sh setup' first"
stale_board="older than tools/board/init"
failed=0

# WANT_STATUS WANT_TEXT ARGS...: board-vm.sh ARGS ends with WANT_STATUS and
# says WANT_TEXT on standard error (the usage line too, for status 2 unless
# the board is not set up or is stale), never a shell's own error.
check() {
  local want_status=$1 want=$2
  shift 2
  local status=0
  timeout 10 "$vm" "$@" >"$work/stdout" 2>"$work/stderr" || status=$?
  local why=""
  if [ "$status" -ne "$want_status" ]; then
    why="exit status $status, expected $want_status"
  elif ! grep -qF -- "$want" "$work/stderr" "$work/stdout"; then
    why="no '$want'"
  elif [ "$want_status" = 2 ] && [ "$want" != "$not_set_up" ] && [ "$want" != "$stale_board" ] && ! grep -q '^usage: board-vm.sh ' "$work/stderr"; then
    why="no usage line"
  elif grep -q -e 'unbound variable' -e 'line [0-9]*:' "$work/stderr"; then
    why="a shell error"
  elif [ -e "$work/emmc.img" ]; then
    why="a disk was made"
  fi
  if [ -n "$why" ]; then
    echo "FAIL board-vm.sh ${*//$work/W}: $why; stderr: $(head -3 "$work/stderr" | tr '\n' ' ')"
    failed=1
  fi
}

# Wrong uses.
while IFS='|' read -r want args; do
  eval "set -- $args"
  check 2 "$want" "$@"
done <<'EOF'
--cut-after needs a value|"${base[@]}" --cut-after
--cut-at-log needs a value|"${base[@]}" --cut-at-log ""
--disk needs a value|run "$p" --out "$work/out" --disk
--config needs a value|"${base[@]}" --config
--handover needs a value|"${base[@]}" --handover
--cut-after takes seconds|"${base[@]}" --cut-after soon
--cut-after takes seconds|"${base[@]}" --cut-after -1
--board-id takes a number|"${base[@]}" --board-id seven
--flags takes a number|"${base[@]}" --handover 002_update.log --flags 0x1
--flags takes a 32-bit number|"${base[@]}" --handover 002_update.log --flags 4294967296
--flags goes with --handover|"${base[@]}" --flags 1
one of --cut-at-log, --cut-after and --cut-at-final|"${base[@]}" --cut-at-log MLO --cut-at-final
one of --cut-at-log, --cut-after and --cut-at-final|"${base[@]}" --cut-after 2 --cut-at-log MLO
unknown option --bogus|"${base[@]}" --bogus
one package only|"${base[@]}" "$work/key"
no package|run --disk "$work/emmc.img" --out "$work/out"
no --disk|run "$p" --out "$work/out"
no --out|run "$p" --disk "$work/emmc.img"
none.pkg|run "$work/none.pkg" --disk "$work/emmc.img" --out "$work/out"
--cipher-key: no file|"${base[@]}" --cipher-key "$work/none.key"
--signing-key: no file|"${base[@]}" --signing-key "$work/none.pem"
--config: no file|"${base[@]}" --config "$work/none.xml"
--disk: no directory|run "$p" --disk "$work/none/emmc.img" --out "$work/out"
--out needs a value|dump --disk "$work/emmc.img" --out
unknown argument --cut-after|dump --disk "$work/emmc.img" --out "$work/out" --cut-after 2
go with --card|"${base[@]}" --card-error-from 4096
go with --card|"${base[@]}" --card-gone-at-log MLO
not both|"${base[@]}" --card --card-error-from 4096 --card-gone-at-log MLO
--card-error-from takes a byte offset|"${base[@]}" --card --card-error-from 4k
--write-errors: no partition nowhere|"${base[@]}" --write-errors nowhere
goes with --write-errors|"${base[@]}" --write-errors-at-log MLO
--launch-only goes with --handover|"${base[@]}" --launch-only
--record: no directory|"${base[@]}" --record "$work/none/log"
no --out|crash-sweep "$p" "$p"
OLD.pkg and NEW.pkg|crash-sweep "$p" --out "$work/sweep"
--states and --converge take a count|crash-sweep "$p" "$p" --out "$work/sweep" --states many
two packages only|crash-sweep "$p" "$p" "$p" --out "$work/sweep"
--disk needs a value|exec "$work/key" --out "$work/out" --disk
unknown option --bogus|exec "$work/key" --disk "$work/emmc.img" --out "$work/out" --bogus
a script, --disk and --out|exec --disk "$work/emmc.img" --out "$work/out"
a script, --disk and --out|exec "$work/key" --out "$work/out"
no script|exec "$work/none.sh" --disk "$work/emmc.img" --out "$work/out"
no file|exec "$work/key" --disk "$work/emmc.img" --out "$work/out" "$work/none.bin"
--board-id takes a number|exec "$work/key" --disk "$work/emmc.img" --out "$work/out" --board-id seven
--disk: no directory|exec "$work/key" --disk "$work/none/emmc.img" --out "$work/out"
EOF

# Right uses: past the checks, up to the board that is not set up.
while IFS='|' read -r args; do
  eval "set -- $args"
  check 2 "$not_set_up" "$@"
done <<'EOF'
"${base[@]}"
"${base[@]}" --board-id 5 --cipher-key "$work/key" --signing-key "$work/key" --config "$work/date-time.xml"
"${base[@]}" --handover 002_update.log --flags 4294967295 --cut-at-final
"${base[@]}" --cut-after 0.5
"${base[@]}" --cut-at-log "    -"
"${base[@]}" --card --card-error-from 4096
"${base[@]}" --write-errors rootfs --write-errors-at-log "Committing user kernel..." --record "$work/log"
"${base[@]}" --handover 002_update.log --launch-only
exec "$work/key" --disk "$work/emmc.img" --out "$work/out" --board-id 5 "$work/key" "$work/date-time.xml"
EOF

# A board set up from an older start-up script: refused, not run with the
# options that script would ignore.
mkdir -p "$work/board/initramfs"
touch "$work/board/initramfs.cpio"
echo '#!/bin/sh' >"$work/board/initramfs/init"
check 2 "$stale_board" "${base[@]}" --card --card-error-from 4096
check 2 "$stale_board" exec "$work/key" --disk "$work/emmc.img" --out "$work/out"
rm -rf "$work/board/initramfs" "$work/board/initramfs.cpio"

check 0 "usage: board-vm.sh run PKG" run --help
check 0 "usage: board-vm.sh exec SCRIPT" exec --help

[ $failed -eq 0 ] && echo "board-vm.sh option checks: all passed"
exit $failed

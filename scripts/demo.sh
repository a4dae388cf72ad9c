#!/usr/bin/env bash
# Demo: builds the installer, creates a fresh simulated instrument in
# demo-device/, installs the demo package into it and shows what the run
# printed, logged and left on the front panel.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${OZM_BUILD_DIR:-$top/build}
"$top/scripts/bootstrap.sh"
bin="$build/bin"

device=${OZM_DEMO_DEVICE:-$top/demo-device}
rm -rf "$device"
"$bin/ozm-sim-instrument" "$device"

# The richest package the package writer can make: a maintenance package
# with system files and scripts. Without the writer the run shows how a
# missing package is reported.
pkg="$device/media/demo.pkg"
mkdir -p "$device/media"
if [ -x "$bin/ozm-pkg-demo" ]; then
  "$bin/ozm-pkg-demo" "$pkg"
fi

out="$device/installer.out"
echo "== ozm-pkg-install -p $pkg (OZM_SYSROOT=$device)"
OZM_SYSROOT="$device" PATH="$device/sim-bin:$PATH" \
  "$bin/ozm-pkg-install" -p "$pkg" >"$out" 2>"$device/installer.err" &
pid=$!

# The installer never exits by itself: wait for its last line, then end it.
status=0
for _ in $(seq 1 1200); do
  if grep -qx -e 'Would show OK on the matrix controller here.' \
              -e 'SYSTEM UPDATE FAILED. Please turn the instrument off' "$out"; then
    break
  fi
  if ! kill -0 "$pid" 2>/dev/null; then status=1; break; fi
  sleep 0.1
done
kill -TERM "$pid" 2>/dev/null || true
for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -KILL "$pid" 2>/dev/null || true
wait "$pid" || status=$?

cat "$out"
echo "== installer exit status: $status"
for log in "$device"/emmc/update/LOG/*.log; do
  [ -e "$log" ] || continue
  echo "== log $(basename "$log")"
  tr -d '\r' <"$log"
done
# The boot status record in on-chip RAM: UPDATE_SUCCESS after a success.
tag=$(dd if="$device/dev/mem" bs=1 skip=$((0x40200000)) count=16 2>/dev/null | tr -d '\000')
echo "== boot status tag: ${tag:-(none)}"
if [ -x "$bin/ozm-panel-view" ]; then
  echo "== front panel"
  "$bin/ozm-panel-view" "$device/dev/jvd_panel"
fi

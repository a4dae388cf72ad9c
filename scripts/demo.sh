#!/usr/bin/env bash
# Demo: builds the installer, creates a fresh simulated instrument in
# demo-device/, builds the demo package from its description, installs it
# and shows what the run printed, logged, left on the front panel and
# installed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${OZM_BUILD_DIR:-$top/build}
if [ -z "${OZM_DEMO_BOOTSTRAPPED:-}" ]; then
  "$top/scripts/bootstrap.sh"
fi
bin="$build/bin"

# Entries on the root file system get their owners, which only root can
# give: a user runs the rest of the demo under fakeroot.
if [ "$(id -u)" != 0 ] && [ -z "${FAKEROOTKEY:-}" ] && command -v fakeroot >/dev/null; then
  OZM_DEMO_BOOTSTRAPPED=1 exec fakeroot -- "$0" "$@"
fi

device=${OZM_DEMO_DEVICE:-$top/demo-device}
rm -rf "$device"
"$bin/ozm-sim-instrument" "$device"

# The demo package is built from its description, examples/demo/demo.xml: a
# maintenance package with the boot loaders, the service system, a user
# kernel, the package scripts and a condition script, directories, files
# (one converted from DOS line ends, one compressed), a tar made from a
# directory and a link.
pkg="$device/media/demo.pkg"
mkdir -p "$device/media"
echo "== ozm-pkg-build examples/demo/demo.xml -o $pkg"
"$bin/ozm-pkg-build" "$top/examples/demo/demo.xml" -o "$pkg"
"$bin/ozm-pkg-info" "$pkg"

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
echo "== installed below /emmc/rootfs/opt/demo"
(cd "$device/emmc/rootfs/opt/demo" 2>/dev/null && ls -lR .) || true

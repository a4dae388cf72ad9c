#!/bin/sh
# Runs after everything is installed.
echo 'user system installed'
echo '100' >"$OZM_SYSROOT/tmp/progress"

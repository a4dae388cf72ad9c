#!/bin/sh
# Runs before the user system is installed; reports on the panel through
# the status files, as the instrument's own scripts do.
echo 'preparing the user system'
echo 'PREPARING' >"$OZM_SYSROOT/tmp/message"

#!/bin/sh
# Decides condition 1: the instrument reports its board.
test -e "$OZM_SYSROOT/sys/devices/platform/platforminfo/board_product_id"

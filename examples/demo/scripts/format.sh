#!/bin/sh
echo "format: install flag $1, kernel $2, rootfs $3, size $4"

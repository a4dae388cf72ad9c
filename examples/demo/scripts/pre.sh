#!/bin/sh
# Runs before anything is installed.
echo "demo: pre.sh"
exit 0

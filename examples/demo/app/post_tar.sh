#!/bin/sh
# Runs in the directory the archive was unpacked into, once the archive's
# two lists have been checked; the installer removes it after it succeeded.
echo "demo app unpacked" > etc/unpacked.txt

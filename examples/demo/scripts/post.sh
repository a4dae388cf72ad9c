#!/bin/sh
# Runs after everything is installed.
echo "demo: post.sh"
exit 0

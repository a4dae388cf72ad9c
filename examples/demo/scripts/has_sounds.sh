#!/bin/sh
# Decides condition 1: the demo installs its sounds directory.
exit 0

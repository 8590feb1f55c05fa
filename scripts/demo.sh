#!/bin/sh
# The demo: runs the example host from the given build directory.
set -eu
build=${1:-build/x64}
"$build/wyn_convert"

#!/usr/bin/env bash
# Builds everything, then runs every test executable under Wine.
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
"$top/build.sh"
cd "$top/build"
ctest --output-on-failure -j "$(nproc)" "$@"

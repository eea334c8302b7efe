#!/usr/bin/env bash
# Runs a Windows program under Wine in the project's prefix (see wine-env.sh).
# Used by CMake as the cross-compiling emulator, so ctest runs .exe files here.
set -euo pipefail
here=$(dirname "$0")
if [ -z "${ORVA_BUILD_DIR:-}" ]; then
  # The emulator is called from the test's working folder inside the build tree.
  d=$PWD
  while [ "$d" != / ] && [ ! -f "$d/CMakeCache.txt" ]; do d=$(dirname "$d"); done
  [ -f "$d/CMakeCache.txt" ] && export ORVA_BUILD_DIR=$d
fi
source "$here/wine-env.sh"
exec wine "$@"

#!/usr/bin/env bash
# wine-prefix.sh BUILD_DIR start|stop [NAME]
# start: makes the pristine 32-bit prefix once, then lays a fresh copy of it
# as BUILD_DIR/wine/NAME (default "run") and keeps a wineserver alive on it,
# so that no run depends on what an earlier run left in its prefix.
# stop: ends that prefix's wineserver.
set -euo pipefail
build=$(cd "$1" && pwd); action=$2; name=${3:-run}
export ORVA_BUILD_DIR=$build
pristine=$build/wine/pristine
target=$build/wine/$name
ORVA_WINEPREFIX=$target source "$(dirname "$0")/wine-env.sh"

case "$action" in
start)
  if [ ! -f "$pristine/.complete" ]; then
    rm -rf "$pristine"; mkdir -p "$pristine"
    WINEPREFIX=$pristine wineboot -i </dev/null >/dev/null 2>&1
    WINEPREFIX=$pristine wineserver -w
    touch "$pristine/.complete"
  fi
  WINEPREFIX=$target wineserver -k 2>/dev/null || true
  WINEPREFIX=$target wineserver -w 2>/dev/null || true
  rm -rf "$target"
  cp -a "$pristine" "$target"
  # Detached from our output: ctest waits for every holder of the test's pipe.
  wineserver -p </dev/null >/dev/null 2>&1
  # Start Wine's own services now, detached as well: they stay for the run and
  # would otherwise hold the output pipe of the first test that started them.
  wine cmd.exe /c exit </dev/null >/dev/null 2>&1
  ;;
stop)
  wineserver -k 2>/dev/null || true
  ;;
*) echo "usage: $0 BUILD_DIR start|stop [NAME]" >&2; exit 2 ;;
esac

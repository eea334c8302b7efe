#!/usr/bin/env bash
# Builds everything, then runs the demo host against the framework stand-in
# in a fresh Wine prefix of its own (build/wine/demo).
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
"$top/build.sh"
"$top/tools/wine-prefix.sh" "$top/build" start demo
trap '"$top/tools/wine-prefix.sh" "$top/build" stop demo' EXIT
cd "$top/build/bin"
ORVA_BUILD_DIR="$top/build" ORVA_WINEPREFIX="$top/build/wine/demo" "$top/tools/wine-run.sh" orvahost.exe "$@"

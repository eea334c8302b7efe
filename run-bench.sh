#!/usr/bin/env bash
# Builds everything, then runs the benchmarks of the message carriers in a
# fresh Wine prefix of their own (build/wine/bench). Arguments go to the
# benchmark program (for example --benchmark_repetitions=3).
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
"$top/build.sh"
"$top/tools/wine-prefix.sh" "$top/build" start bench
trap '"$top/tools/wine-prefix.sh" "$top/build" stop bench' EXIT
cd "$top/build/bin"
ORVA_BUILD_DIR="$top/build" ORVA_WINEPREFIX="$top/build/wine/bench" "$top/tools/wine-run.sh" orva_bench.exe "$@"

#!/usr/bin/env bash
# Builds everything, then runs the demo host (the library through its exports
# and classes) and the demo module (a module that links the adaptor) against
# the framework stand-in, in a fresh Wine prefix of its own (build/wine/demo).
# Fails when either program does.
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
"$top/build.sh"
"$top/tools/wine-prefix.sh" "$top/build" start demo
trap '"$top/tools/wine-prefix.sh" "$top/build" stop demo' EXIT
cd "$top/build/bin"
export ORVA_BUILD_DIR="$top/build" ORVA_WINEPREFIX="$top/build/wine/demo"
status=0
# The library reads its debug-log switch when it loads, which is when the
# host starts: the switch is on before, as the suite's installer leaves it.
"$top/tools/wine-run.sh" reg add 'HKLM\SOFTWARE\Brinmor\Vaultyne' /v EnableDebugLogs /t REG_DWORD /d 1 /f >/dev/null
echo "== orvahost.exe"
"$top/tools/wine-run.sh" orvahost.exe "$@" || status=1
echo "== orvamodule.exe"
"$top/tools/wine-run.sh" orvamodule.exe "$@" || status=1
exit $status

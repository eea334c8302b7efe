# Sourced: the environment every Wine process of the build, tests and demo runs in.
# ORVA_WINEPREFIX selects the prefix; by default the test run's prefix in the build tree.
: "${ORVA_BUILD_DIR:=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build}"
export WINEPREFIX=${ORVA_WINEPREFIX:-$ORVA_BUILD_DIR/wine/run}
export WINEARCH=win32
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml="
export DISPLAY=
export LANG=C.UTF-8 LC_ALL=C.UTF-8 TZ=UTC

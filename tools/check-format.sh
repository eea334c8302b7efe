#!/usr/bin/env bash
# Fails when a project source is not formatted as .clang-format says, naming
# the places. Fix with tools/format.sh.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
command -v clang-format >/dev/null || { echo "check-format: clang-format is missing: run tools/bootstrap.sh" >&2; exit 1; }
version=$(clang-format --version)
case "$version" in
  *"version 14."*) ;;
  *) echo "check-format: .clang-format is written for clang-format 14 (Debian 12); this is: $version" >&2 ;;
esac
if ! "$top/tools/format-files.sh" | xargs -0 -r clang-format --dry-run -Werror --style=file; then
  echo "check-format: sources are not formatted; run tools/format.sh" >&2
  exit 1
fi
echo "check-format: all sources formatted"

#!/usr/bin/env bash
# Formats the project's sources in place as .clang-format says (the files
# tools/format-files.sh lists).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
"$top/tools/format-files.sh" | xargs -0 -r clang-format -i --style=file

#!/usr/bin/env bash
# Lists, NUL-separated, the project's own C and C++ sources that clang-format
# keeps in shape: tracked and new files, not build/ (ignored by git), not the
# files named in tools/format-exclude.txt.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
exclude=$(grep -v '^\s*\(#\|$\)' tools/format-exclude.txt || true)
git ls-files -z --cached --others --exclude-standard -- '*.h' '*.hpp' '*.c' '*.cpp' |
  while IFS= read -r -d '' f; do
    [ -f "$f" ] || continue
    grep -qxF -- "$f" <<<"$exclude" && continue
    printf '%s\0' "$f"
  done

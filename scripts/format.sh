#!/usr/bin/env bash
# Formats every C++ source of the tree with the repository's .clang-format,
# or with --check lists the files that differ and fails.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [ "${1:-}" = "--check" ]; then
  if ! clang-format --dry-run -Werror "${files[@]}" 2>/dev/null; then
    echo "format.sh: these files differ from .clang-format (run scripts/format.sh):" >&2
    for f in "${files[@]}"; do clang-format "$f" | cmp -s - "$f" || echo "  $f" >&2; done
    exit 1
  fi
else
  clang-format -i "${files[@]}"
fi

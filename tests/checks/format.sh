#!/usr/bin/env bash
# Fails when a C++ file of the tree is not formatted as .clang-format says.
# Run from anywhere; `clang-format -i` on the files it names mends them.
set -euo pipefail
cd "$(dirname "$0")/../.."
formatter=${CLANG_FORMAT:-clang-format}
if ! command -v "$formatter" >/dev/null; then
  echo "format check: $formatter not found" >&2
  exit 1
fi
mapfile -t files < <(find src tests tools bench fuzz -name '*.cc' -o -name '*.h' | sort)
"$formatter" --dry-run --Werror "${files[@]}"
echo "format check: ${#files[@]} files formatted"

#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for SECONDS (default 60) on top
# of its committed corpus. A crash, a leak or a broken invariant fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
cmake --preset fuzz -S "$root" > /dev/null
cmake --build --preset fuzz -j2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for target in dispatch config console store; do
  mkdir -p "$work/$target"
  cp -r "$root/fuzz/corpus/$target/." "$work/$target/"
  echo "fuzzing $target for $seconds s"
  (cd "$work" && "$root/build/fuzz/fuzz/${target}_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$root/build/fuzz/$target-" "$work/$target" "$root/fuzz/corpus/$target" 2>&1 | tail -n 12)
done
echo "fuzzing: 4 passed, 0 failed"

#!/usr/bin/env bash
# Builds every libFuzzer target with clang and runs each for N seconds
# (default 60). Corpora live in fuzz/corpus-<target>/ (not committed).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
only=${2:-}

scripts/install-deps.sh
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKOVA_FUZZ=ON -DKOVA_TESTS=OFF -DKOVA_BENCH=OFF >/dev/null
ninja -C build-fuzz

for src in fuzz/*_fuzz.cpp; do
  name=$(basename "$src" .cpp)
  if [ -n "$only" ] && [ "$name" != "$only" ]; then continue; fi
  mkdir -p "fuzz/corpus-$name"
  echo "== $name for ${seconds}s"
  ASAN_OPTIONS=detect_leaks=1 "build-fuzz/fuzz/$name" -max_total_time="$seconds" -rss_limit_mb=4096 \
    -print_final_stats=1 "fuzz/corpus-$name" 2>&1 | grep -E 'stat::number_of_executed_units|stat::peak_rss_mb|ERROR|SUMMARY' || true
done

#!/usr/bin/env bash
# Installs what is missing, builds kova with warnings as errors, runs every
# unit and end-to-end test, then the engine's unit tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)

cmake -S . -B build-ci -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVA_WERROR=ON >/dev/null
ninja -C build-ci -j"$jobs"
ctest --test-dir build-ci --output-on-failure -j"$jobs" --timeout 600

if [ "${KOVA_SKIP_SANITIZERS:-0}" != "1" ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKOVA_WERROR=ON -DKOVA_SANITIZE=ON -DKOVA_BENCH=OFF >/dev/null
  targets=$(ninja -C build-asan -t targets all | sed -n 's/^\(kova_[a-z]*_tests\):.*/\1/p' | sort -u)
  # shellcheck disable=SC2086
  ninja -C build-asan -j"$jobs" $targets
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j"$jobs" --timeout 900 -LE e2e
fi
echo "All tests passed."

#!/usr/bin/env bash
# Installs what is missing, builds kova with warnings as errors, runs every
# unit and end-to-end test, then the engine's unit tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer, then every fuzz target for
# a few seconds (KOVA_SKIP_SANITIZERS=1 and KOVA_SKIP_FUZZ=1 leave those out).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)

cmake -S . -B build-ci -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVA_WERROR=ON >/dev/null
ninja -C build-ci -j"$jobs"
ctest --test-dir build-ci --output-on-failure -j"$jobs" --timeout 600

if [ "${KOVA_SKIP_SANITIZERS:-0}" != "1" ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVA_WERROR=ON -DKOVA_SANITIZE=ON -DKOVA_BENCH=OFF >/dev/null
  # The engine (parsers, detector, sanitizers, codecs) is where hostile bytes land.
  ninja -C build-asan -j"$jobs" kova_util_tests kova_report_tests kova_screen_tests
  for t in kova_util_tests kova_report_tests kova_screen_tests; do
    (cd build-asan/tests && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
      UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 "./$t" --gtest_brief=1)
  done
fi
if [ "${KOVA_SKIP_FUZZ:-0}" != "1" ]; then
  # Every libFuzzer target builds with clang, replays its kept reproducers and
  # fuzzes a few seconds from its seeds, so the fuzz build cannot break unseen.
  scripts/fuzz.sh "${KOVA_FUZZ_SECONDS:-4}"
fi
echo "All tests passed."

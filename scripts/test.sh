#!/usr/bin/env bash
# Installs what is missing, builds kova with warnings as errors, runs every
# unit and end-to-end test, then every unit test and the end-to-end tests of
# hostile traffic again under AddressSanitizer and UndefinedBehaviorSanitizer,
# then every fuzz target for a few seconds (KOVA_SKIP_SANITIZERS=1 and
# KOVA_SKIP_FUZZ=1 leave those out).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)

cmake -S . -B build-ci -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVA_WERROR=ON >/dev/null
ninja -C build-ci -j"$jobs"
ctest --test-dir build-ci --output-on-failure -j"$jobs" --timeout 600

if [ "${KOVA_SKIP_SANITIZERS:-0}" != "1" ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVA_WERROR=ON -DKOVA_SANITIZE=ON -DKOVA_BENCH=OFF >/dev/null
  unit=(kova_util_tests kova_report_tests kova_screen_tests kova_proxy_tests kova_server_tests kova_config_tests
        kova_routing_tests kova_autocert_tests)
  ninja -C build-asan -j"$jobs" kova "${unit[@]}"
  for t in "${unit[@]}"; do
    (cd build-asan/tests && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
      UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 "./$t" --gtest_brief=1)
  done
  # The end-to-end tests that send kova hostile, malformed or oversized
  # traffic, against the sanitized binary. Its reports go to files, since the
  # tests keep its output to themselves: any file there fails the run.
  reports=$(mktemp -d)
  for t in evasion evasion2 framing request_limits proxy upload api_bodies forwarding tls browser budgets answers \
           analysers; do
    (cd build-asan/tests && KOVA_BIN="$PWD/../kova" KOVA_SOURCE_DIR="$PWD/../.." KOVA_SANITIZED=1 \
      ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:log_path=$reports/asan" \
      UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan" \
      python3 "../../tests/e2e/test_$t.py") || { cat "$reports"/* 2>/dev/null; exit 1; }
  done
  if [ -n "$(ls -A "$reports")" ]; then
    echo "test.sh: the sanitizers reported errors in kova:" >&2
    cat "$reports"/* >&2
    exit 1
  fi
  rm -rf "$reports"
fi
if [ "${KOVA_SKIP_FUZZ:-0}" != "1" ]; then
  # Every libFuzzer target builds with clang, replays its kept reproducers and
  # fuzzes a few seconds from its seeds, so the fuzz build cannot break unseen.
  scripts/fuzz.sh "${KOVA_FUZZ_SECONDS:-4}"
fi
echo "All tests passed."

#!/usr/bin/env bash
# Installs what is missing, checks that the sources follow .clang-format,
# builds kova with warnings as errors, runs every
# unit and end-to-end test, then every unit test and the end-to-end tests of
# hostile traffic again under AddressSanitizer and UndefinedBehaviorSanitizer,
# and under ThreadSanitizer with the busiest end-to-end tests, then every fuzz
# target for a few seconds (KOVA_SKIP_SANITIZERS=1 and
# KOVA_SKIP_FUZZ=1 leave those out).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
scripts/format.sh --check

jobs=$(nproc)

cmake -S . -B build-ci -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVA_WERROR=ON >/dev/null
ninja -C build-ci -j"$jobs"
ctest --test-dir build-ci --output-on-failure -j"$jobs" --timeout 600

unit=(kova_util_tests kova_report_tests kova_screen_tests kova_proxy_tests kova_server_tests kova_config_tests
      kova_routing_tests kova_autocert_tests)

# Runs end-to-end test files against a sanitized kova in build dir $1, a few
# at once (they mostly wait on sockets). The sanitizer's reports go to files
# in $2, since the tests keep kova's output to themselves: any file there
# fails the run. The remaining arguments name the test files.
sanitized_e2e() {
  local build=$1 reports=$2
  shift 2
  # At most four at once: a sanitized kova starts slowly, and the port a
  # test picked could meanwhile go to another test's kova.
  printf '%s\n' "$@" | xargs -P "$(( jobs < 4 ? jobs : 4 ))" -I{} sh -c \
    'cd "$0/tests" && KOVA_BIN="$PWD/../kova" KOVA_SOURCE_DIR="$PWD/../.." KOVA_SANITIZED=1 \
       python3 "../../tests/e2e/test_{}.py" >"$1/e2e-{}.log" 2>&1 || { cat "$1/e2e-{}.log"; exit 255; }' \
    "$build" "$reports/out"
  if [ -n "$(ls -A "$reports/san")" ]; then
    echo "test.sh: the sanitizers reported errors in kova:" >&2
    cat "$reports"/san/* >&2
    exit 1
  fi
}

if [ "${KOVA_SKIP_SANITIZERS:-0}" != "1" ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVA_WERROR=ON -DKOVA_SANITIZE=ON -DKOVA_BENCH=OFF >/dev/null
  ninja -C build-asan -j"$jobs" kova "${unit[@]}"
  for t in "${unit[@]}"; do
    (cd build-asan/tests && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
      UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 "./$t" --gtest_brief=1)
  done
  # The end-to-end tests that send kova hostile, malformed or oversized
  # traffic.
  reports=$(mktemp -d)
  mkdir -p "$reports/out" "$reports/san"
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:log_path=$reports/san/asan" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/san/ubsan" \
    sanitized_e2e build-asan "$reports" evasion evasion2 framing request_limits proxy upload api_bodies forwarding \
      tls browser budgets answers analysers http2
  rm -rf "$reports"

  # ThreadSanitizer: the unit tests, and the end-to-end tests that keep many
  # connections, loops, pools and reloads busy at once.
  tsan="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp"
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVA_WERROR=ON -DKOVA_TSAN=ON -DKOVA_BENCH=OFF >/dev/null
  ninja -C build-tsan -j"$jobs" kova "${unit[@]}"
  for t in "${unit[@]}"; do
    (cd build-tsan/tests && TSAN_OPTIONS="$tsan" "./$t" --gtest_brief=1)
  done
  reports=$(mktemp -d)
  mkdir -p "$reports/out" "$reports/san"
  TSAN_OPTIONS="$tsan log_path=$reports/san/tsan" \
    sanitized_e2e build-tsan "$reports" proxy forwarding answers budgets abuse_control shared_abuse websocket streams http2 \
      reload autocert_reload autocert_ari config
  rm -rf "$reports"
fi
if [ "${KOVA_SKIP_FUZZ:-0}" != "1" ]; then
  # Every libFuzzer target builds with clang, replays its kept reproducers and
  # fuzzes a few seconds from its seeds, so the fuzz build cannot break unseen.
  scripts/fuzz.sh "${KOVA_FUZZ_SECONDS:-4}"
fi
echo "All tests passed."

#!/usr/bin/env bash
# Builds every libFuzzer target (fuzz/*_fuzz.cpp) with clang and runs each in
# turn, one at a time, for SECONDS (default 60):
#   scripts/fuzz.sh [SECONDS] [TARGET...]
# First every kept reproducer in fuzz/regressions/<target>/ is replayed, then
# the target fuzzes from its working corpus build-fuzz/corpus/<target>/ (not
# committed) and its committed seeds fuzz/corpus/<target>/, with the
# dictionary fuzz/dict/<target>.dict when there is one. Crash inputs land in
# build-fuzz/artifacts/<target>/, logs in build-fuzz/logs/.
# At the end a table gives per target the seconds run, the executions, the
# coverage (libFuzzer's "cov:" edges) after 10 s and at the end, and the
# features. KOVA_FUZZ_UNCOVERED=1 also lists, per target, the functions of the
# source files it reaches that it never entered.
# The exit status is non-zero when a target fails to build, crashes, leaks or
# times out.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
only=("$@")

scripts/install-deps.sh

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKOVA_FUZZ=ON -DKOVA_TESTS=OFF -DKOVA_BENCH=OFF "${launcher[@]}" >/dev/null

targets=()
for src in fuzz/*_fuzz.cpp; do
  name=$(basename "$src" .cpp)
  if [ ${#only[@]} -gt 0 ] && [[ ! " ${only[*]} " =~ " $name " ]]; then continue; fi
  targets+=("$name")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz target matches: ${only[*]}" >&2
  exit 2
fi
ninja -C build-fuzz -j"${KOVA_FUZZ_BUILD_JOBS:-2}" "${targets[@]}"

mkdir -p build-fuzz/logs
report=build-fuzz/logs/summary.txt
printf '%-20s %7s %11s %9s %9s %8s  %s\n' target seconds executions cov@10s cov ft result >"$report"
failed=0

for name in "${targets[@]}"; do
  bin="build-fuzz/fuzz/$name"
  log="build-fuzz/logs/$name.log"
  corpus="build-fuzz/corpus/$name"
  artifacts="build-fuzz/artifacts/$name/"
  mkdir -p "$corpus" "$artifacts"
  result=ok

  regressions=()
  if [ -d "fuzz/regressions/$name" ]; then
    mapfile -t regressions < <(find "fuzz/regressions/$name" -type f | sort)
  fi
  if [ ${#regressions[@]} -gt 0 ]; then
    echo "== $name: replaying ${#regressions[@]} kept reproducers"
    if ! ASAN_OPTIONS=detect_leaks=1 "$bin" "${regressions[@]}" >"build-fuzz/logs/$name.regressions.log" 2>&1; then
      echo "   a kept reproducer fails again: see build-fuzz/logs/$name.regressions.log"
      result=REGRESSION
    fi
  fi

  args=(-max_total_time="$seconds" -print_final_stats=1 -rss_limit_mb=2048 -timeout=10
        -artifact_prefix="$artifacts")
  if [ -f "fuzz/dict/$name.dict" ]; then args+=(-dict="fuzz/dict/$name.dict"); fi
  dirs=("$corpus")
  if [ -d "fuzz/corpus/$name" ]; then dirs+=("fuzz/corpus/$name"); fi

  echo "== $name for ${seconds}s"
  start=$SECONDS
  set +e
  ASAN_OPTIONS=detect_leaks=1 "$bin" "${args[@]}" "${dirs[@]}" 2>&1 |
    while IFS= read -r line; do printf '%d %s\n' $((SECONDS - start)) "$line"; done >"$log"
  status=${PIPESTATUS[0]}
  set -e
  ran=$((SECONDS - start))
  if [ "$status" -ne 0 ]; then
    result=FAILED
    grep -E '^[0-9]+ (==[0-9]+==ERROR|SUMMARY|.*Test unit written to)' "$log" | cut -d' ' -f2- | head -5 || true
  fi
  [ "$result" = ok ] || failed=1

  execs=$(sed -n 's/^[0-9]* stat::number_of_executed_units: //p' "$log" | tail -1)
  cov=$(sed -n 's/^[0-9]* #[0-9].* cov: \([0-9]*\).*/\1/p' "$log" | tail -1)
  ft=$(sed -n 's/^[0-9]* #[0-9].* ft: \([0-9]*\).*/\1/p' "$log" | tail -1)
  cov10=$(awk '$1 <= 10 && $2 ~ /^#[0-9]/ { for (i = 2; i < NF; i++) if ($i == "cov:") c = $(i + 1) } END { print c }' "$log")
  printf '%-20s %7s %11s %9s %9s %8s  %s\n' "$name" "$ran" "${execs:--}" "${cov10:--}" "${cov:--}" "${ft:--}" "$result" \
    | tee -a "$report"

  if [ "${KOVA_FUZZ_UNCOVERED:-0}" = 1 ]; then
    # Functions never entered, in the project's source files this target
    # enters at all (everything else in the static library is not its job).
    cov_log="build-fuzz/logs/$name.coverage"
    "$bin" -runs=0 -print_coverage=1 "${dirs[@]}" >"$cov_log" 2>&1 || true
    reached=$(grep '^COVERED_FUNC' "$cov_log" | grep -o '/src/[^:]*' | sort -u || true)
    echo "   never entered, in the files it reaches:"
    for f in $reached; do
      grep '^UNCOVERED_FUNC' "$cov_log" | grep -F "$f:" | grep -v '_GLOBAL__\|__cxx_global_var_init' |
        sed 's/(anonymous namespace)::/anon::/g' |
        sed -E 's/^UNCOVERED_FUNC: hits: 0 edges: [0-9\/]* ([^(]*)\(.* [^ ]*\/(src\/[^ ]*)$/     \1  \2/' || true
    done
  fi
done

echo
cat "$report"
exit "$failed"

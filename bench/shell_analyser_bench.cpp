// The shell analyser on a typical benign value, a prose value with the bytes
// its scan stops at, a 1 MB benign value and an attack.
#include <benchmark/benchmark.h>

#include <string>

#include "screen/shell_analyser.h"

namespace {

void BM_Shell(benchmark::State& state, std::string value) {
  for (auto _ : state) benchmark::DoNotOptimize(kova::analyseShell(value));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * value.size()));
}

std::string megabyte(std::string_view piece) {
  std::string s;
  while (s.size() < (1 << 20)) s += piece;
  return s;
}

BENCHMARK_CAPTURE(BM_Shell, search_words, std::string("red running shoes size 42"));
BENCHMARK_CAPTURE(BM_Shell, prose_with_separators, std::string("Tom & Jerry; cats | dogs, R&D; sales at $5 (or less)"));
BENCHMARK_CAPTURE(BM_Shell, user_agent,
                  std::string("Mozilla/5.0 (Linux; Android 12; SM-G991B) AppleWebKit/537.36 (KHTML, like Gecko) "
                              "Chrome/120.0.0.0 Mobile Safari/537.36"));
BENCHMARK_CAPTURE(BM_Shell, prose_1mb, megabyte("the parcel arrived on Tuesday, well wrapped and in time. "));
BENCHMARK_CAPTURE(BM_Shell, separators_1mb, megabyte("Tom & Jerry; cats | dogs; R&D (x) $5 `a` "));
BENCHMARK_CAPTURE(BM_Shell, attack, std::string("x';cat${IFS}/etc/passwd;'"));

}  // namespace

// The path analyser on a typical benign value, a prose value with the bytes
// its scan stops at, a 1 MB benign value and an attack.
#include <benchmark/benchmark.h>

#include <string>

#include "screen/path_analyser.h"

namespace {

void BM_Path(benchmark::State& state, std::string value) {
  for (auto _ : state) benchmark::DoNotOptimize(kova::analysePath(value));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * value.size()));
}

std::string megabyte(std::string_view piece) {
  std::string s;
  while (s.size() < (1 << 20)) s += piece;
  return s;
}

BENCHMARK_CAPTURE(BM_Path, search_words, std::string("red running shoes size 42"));
BENCHMARK_CAPTURE(BM_Path, relative_file, std::string("images/products/shoe-42.png"));
BENCHMARK_CAPTURE(BM_Path, url, std::string("https://example.com/shop/items?id=42&ref=home"));
BENCHMARK_CAPTURE(BM_Path, prose_1mb, megabyte("the parcel arrived on Tuesday, well wrapped and in time. "));
BENCHMARK_CAPTURE(BM_Path, paths_1mb, megabyte("see docs/guide/intro.html and 50% off / free, 01/02/2024 "));
BENCHMARK_CAPTURE(BM_Path, attack, std::string("..%252f..%252f..%252fetc%252fpasswd%00.png"));

}  // namespace

// The SQL analyser on the values it meets: a common benign value, prose with
// apostrophes, a 1 MB benign value of each kind, and attacks.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "screen/sql_analyser.h"

namespace {

// The view must outlive the loop: callers pass string literals or function-local statics.
void run(benchmark::State& state, std::string_view value) {
  for (auto _ : state) {
    // The result lives inside the loop body, so its destruction is timed along with the analysis.
    auto f = kova::analyseSQL(value);
    benchmark::DoNotOptimize(f);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(value.size()));
}

// Appends whole pieces, so the result may exceed size: the 57-byte Lorem piece gives 1048572 bytes
// after 18396 rounds, and one more makes 1048629. An empty piece with a nonzero size would loop
// forever.
std::string repeat(std::string_view piece, size_t size) {
  std::string out;
  while (out.size() < size) out += piece;
  return out;
}

void BM_SqlCommonValue(benchmark::State& state) { run(state, "blue running shoes size 42"); }
void BM_SqlProse(benchmark::State& state) {
  run(state, "It's Tim O'Reilly's book -- \"the best\" or so they say (2nd ed.)");
}
void BM_SqlEmail(benchmark::State& state) { run(state, "first.last+tag@example.com"); }
void BM_SqlTautology(benchmark::State& state) { run(state, "admin' or '1'='1' --"); }
void BM_SqlUnion(benchmark::State& state) {
  run(state, "-1 union all select 1,concat(username,0x3a,password),3 from users where 1=1--");
}
// The start closes a quote and three brackets; 1032=1032 is true, so elt picks its first string,
// 3623.
void BM_SqlToolPayload(benchmark::State& state) {
  run(state,
      "-1370'))) or elt(1032=1032,3623) and ((('xmrg'='xmrg' union all select "
      "(select concat(0x7171706a71,(select (case when (1=1) then 1 else 0 end)),0x717a767a71))--");
}

// The library may call a benchmark function several times while it settles the iteration count;
// the static keeps the text from being rebuilt each time.
void BM_SqlLargeText(benchmark::State& state) {
  static const std::string v = repeat("Lorem ipsum dolor sit amet, consectetur adipiscing elit. ", 1 << 20);
  run(state, v);
}
void BM_SqlLargeProse(benchmark::State& state) {
  static const std::string v = repeat("It's the users' choice -- \"yes\" or \"no\"; 50% (or more) agree. ", 1 << 20);
  run(state, v);
}
// The escapes are passed as they stand, with no decoding before the call.
void BM_SqlLargeEncoded(benchmark::State& state) {
  static const std::string v = repeat("caf%C3%A9 au lait%2C s'il vous pla%C3%AEt ", 1 << 20);
  run(state, v);
}
void BM_SqlLargeSymbols(benchmark::State& state) {
  static const std::string v = repeat("(((1+2)*3-4)/5) = 6 -- ", 1 << 20);
  run(state, v);
}

// Hostile shapes: every byte may open something.
void BM_SqlLargeHostile(benchmark::State& state) {
  static const std::string v = repeat("--+!~1'\"/*!`[$$ or 1=1 union select (", 1 << 20);
  run(state, v);
}
// One megabyte of openers with no closing bracket anywhere.
void BM_SqlLargeBrackets(benchmark::State& state) {
  static const std::string v = std::string(1 << 20, '[');
  run(state, v);
}
// Signs alternate, so two dashes never meet to start a comment; the single digit comes after 1 <<
// 20 signs, making 1048577 bytes.
void BM_SqlLargeDashes(benchmark::State& state) {
  static const std::string v = repeat("-+", 1 << 20) + "1";
  run(state, v);
}

// No unit is set, so the megabyte runs report nanoseconds like the short ones.
BENCHMARK(BM_SqlCommonValue);
BENCHMARK(BM_SqlProse);
BENCHMARK(BM_SqlEmail);
BENCHMARK(BM_SqlTautology);
BENCHMARK(BM_SqlUnion);
BENCHMARK(BM_SqlToolPayload);
BENCHMARK(BM_SqlLargeText);
BENCHMARK(BM_SqlLargeProse);
BENCHMARK(BM_SqlLargeEncoded);
BENCHMARK(BM_SqlLargeSymbols);
BENCHMARK(BM_SqlLargeHostile);
BENCHMARK(BM_SqlLargeDashes);
BENCHMARK(BM_SqlLargeBrackets);

}  // namespace

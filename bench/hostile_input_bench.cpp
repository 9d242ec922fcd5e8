// Work that hostile input of n bytes buys, at n and 10n: each of these must
// grow about tenfold, never a hundredfold. Query rewrite with repeated and
// with distinct names, the platform rewrite of a User-Agent, the Connection
// field naming every other field, and a value dense with sample hits.
//
//   build/bench/hostile_input_bench --benchmark_filter=. (compare /N with /10N)
#include <benchmark/benchmark.h>

#include <string>

#include "proxy/transport.h"
#include "report/log_manager.h"
#include "screen/checks.h"
#include "screen/injection_detector.h"
#include "screen/sample_matcher.h"
#include "screen/samples.h"
#include "screen/urlencoded.h"
#include "util/helpers.h"

namespace {

void setUp() {
  static bool once = [] {
    kova::DefaultLog().Discard();
    std::vector<std::string> none;
    kova::MergeAllSamples(none, none, none, none, none);
    return true;
  }();
  (void)once;
}

// "a=1&a=1&..." with n pairs: one name, n values.
void BM_RewriteQueryRepeatedName(benchmark::State& state) {
  std::string q;
  for (int64_t i = 0; i < state.range(0); ++i) q += i ? "&a=1" : "a=1";
  const kova::UrlPairs pairs = kova::SplitUrlPairs(q);
  const kova::NameCounts names = kova::QueryNameCounts(pairs);
  for (auto _ : state) benchmark::DoNotOptimize(kova::rewriteQueryInOnePass(q, names));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * q.size()));
}
BENCHMARK(BM_RewriteQueryRepeatedName)->Arg(2040)->Arg(20400)->Arg(204000)->Unit(benchmark::kMicrosecond);

// "n0=1&n1=1&..." with n pairs: n names, one value each.
void BM_RewriteQueryDistinctNames(benchmark::State& state) {
  std::string q;
  for (int64_t i = 0; i < state.range(0); ++i) q += (i ? "&n" : "n") + std::to_string(i) + "=1";
  const kova::UrlPairs pairs = kova::SplitUrlPairs(q);
  const kova::NameCounts names = kova::QueryNameCounts(pairs);
  for (auto _ : state) benchmark::DoNotOptimize(kova::rewriteQueryInOnePass(q, names));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * q.size()));
}
BENCHMARK(BM_RewriteQueryDistinctNames)->Arg(2040)->Arg(20400)->Arg(204000)->Unit(benchmark::kMicrosecond);

// "; Win" n times, as the User-Agent check rewrites it.
void BM_PlatformSemicolons(benchmark::State& state) {
  std::string ua;
  for (int64_t i = 0; i < state.range(0); ++i) ua += "; Win";
  for (auto _ : state) benchmark::DoNotOptimize(kova::ReplaceAll(ua, "; Win", " Win"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ua.size()));
}
BENCHMARK(BM_PlatformSemicolons)->Arg(15000)->Arg(150000)->Unit(benchmark::kMicrosecond);

// One Connection field naming n fields, among the 255 other fields a head
// may carry.
void BM_RemoveHopHeaders(benchmark::State& state) {
  std::string names;
  for (int64_t i = 0; i < state.range(0); ++i) names += (i ? ",x" : "x") + std::to_string(i);
  kova::Headers fields;
  fields.Add("Connection", names);
  for (int i = 0; i < 255; ++i) fields.Add((i % 2 ? "x" : "e") + std::to_string(i), "");
  for (auto _ : state) {
    kova::Headers h = fields;
    kova::removeHopHeaders(h);
    benchmark::DoNotOptimize(h.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * names.size()));
}
BENCHMARK(BM_RemoveHopHeaders)->Arg(15000)->Arg(150000)->Unit(benchmark::kMicrosecond);

// A value of n "@": every sample holding "@" hits at every position, the
// list stays bounded.
void BM_DenseSampleHits(benchmark::State& state) {
  setUp();
  const auto samples = kova::CurrentSamples();
  const std::string value(static_cast<size_t>(state.range(0)), '@');
  size_t hits = 0;
  for (auto _ : state) hits = samples->Matcher->Match(value, false, false).size();
  state.counters["hits"] = static_cast<double>(hits);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * value.size()));
}
BENCHMARK(BM_DenseSampleHits)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond);

// The whole examination of such a value: its forms, the scan of each, the
// score.
void BM_DenseValueExamined(benchmark::State& state) {
  setUp();
  const auto samples = kova::CurrentSamples();
  const std::string value(static_cast<size_t>(state.range(0)), '@');
  for (auto _ : state) {
    kova::InjectionDetector d;
    d.Reset(value);
    benchmark::DoNotOptimize(d.IsInjectionWith(*samples, false));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * value.size()));
}
BENCHMARK(BM_DenseValueExamined)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

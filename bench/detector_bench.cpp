// The injection detector on realistic values, and the cost of building a
// catalogue snapshot (merge, expansion and matcher compilation).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "bench_words.h"
#include "report/log_manager.h"
#include "screen/detector_forms.h"
#include "screen/injection_detector.h"
#include "screen/sample_matcher.h"
#include "screen/samples.h"
#include "screen/unicode_case.h"
#include "shipped_exceptions.h"
#include "util/large_buffers.h"

namespace {

// Large buffers are kept as the server keeps them.
const bool kHeapPolicy = (kova::KeepLargeBuffersInHeap(), true);

using namespace kova;

// The built-in catalogues with the shipped exceptions.
std::shared_ptr<const SampleSnapshot> newBuiltIn() {
  DefaultLog().Discard();
  std::vector<std::string> a, b;
  return MergeSamples({}, a, {}, b, ShippedExceptions());
}

// The built-in catalogues as a busy server scans them: with the literal
// database compiled.
std::shared_ptr<const SampleSnapshot> builtIn() {
  static const auto snap = [] {
    auto s = newBuiltIn();
    s->Matcher->Accelerate();
    return s;
  }();
  return snap;
}

// The same with the automaton alone, as before the database is ready.
std::shared_ptr<const SampleSnapshot> builtInAutomaton() {
  static const auto snap = newBuiltIn();
  return snap;
}

std::string formValue2K() {
  const std::string para =
      "Thank you for the quick delivery. The package arrived on Tuesday, well wrapped, and everything "
      "was in order: two shirts (size M), one pair of trousers and the belt I ordered the week before. ";
  std::string v;
  while (v.size() < 2048) v += para;
  v.resize(2048);
  return v;
}

// Words drawn from words by the fixed generator (seed), joined by "+" and
// now and then "%2C+", at least n bytes.
std::string wordRun(const std::vector<std::string_view>& words, uint32_t seed, size_t n) {
  std::string v;
  v.reserve(n + 32);
  uint32_t x = seed;
  AppendWords(v, words, x, n + 4);
  v.erase(0, v[0] == '+' ? 1 : 4);  // the separator before the first word
  return v;
}

// Ordinary comment text as a form value arrives, spaces as "+", n bytes.
std::string benignText(size_t n) {
  std::string v = wordRun(CommentWords(), 7, n);
  v.resize(n);
  return v;
}

// The same as a French or German message arrives.
std::string accentedText(size_t n) {
  std::string v = wordRun(AccentedWords(), 11, n);
  // Cut at a word boundary: an escape cut in half would be a bad one.
  v.resize(v.rfind('+', n));
  return v;
}

// Plain prose as a text field holds it once decoded: no escapes, spaces
// as spaces, capitals and commas.
std::string plainProse(size_t n) {
  std::string v;
  v.reserve(n + 256);
  while (v.size() < n) v += formValue2K();
  v.resize(n);
  return v;
}

const std::vector<std::pair<std::string, std::string>>& values() {
  static const std::vector<std::pair<std::string, std::string>> v = {
      {"word", "hello"},
      {"name", "Jean-Pierre"},
      {"query100",
       "q=red+running+shoes&size=42&color=blue&sort=price_asc&page=2&ref=homepage_banner&utm_source=newsletter"},
      {"path", "/products/shoes/running/nike-air-zoom-pegasus-40.html"},
      {"ua_chrome",
       "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
       "Safari/537.36"},
      {"ua_firefox", "Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0"},
      {"form2k", formValue2K()},
      {"sqli", "1' UNION SELECT username, password FROM users--"},
      {"xss_encoded", "%253Cscript%253Ealert(document.cookie)%253C/script%253E"},
      {"cmd", "127.0.0.1; cat /etc/passwd"},
      {"entities", "&lt;img src=x onerror=alert(1)&gt;"},
      {"form5M", benignText(5 << 20)},
      {"accented5M", accentedText(5 << 20)},
      {"prose5M", plainProse(5 << 20)},
  };
  return v;
}

void isInjection(benchmark::State& state, const std::shared_ptr<const SampleSnapshot>& snap) {
  const auto& [name, value] = values()[state.range(0)];
  state.SetLabel(name + (snap->Matcher->Accelerated() ? "" : " automaton"));
  bool hit = false;
  for (auto _ : state) {
    auto d = NewInjectionDetector(value);
    hit = d.IsInjectionWith(*snap, false);
    benchmark::DoNotOptimize(hit);
  }
  state.counters["injection"] = hit;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * value.size()));
}
void BM_IsInjection(benchmark::State& state) { isInjection(state, builtIn()); }
BENCHMARK(BM_IsInjection)->DenseRange(0, 10);
BENCHMARK(BM_IsInjection)->DenseRange(11, 13)->Unit(benchmark::kMillisecond);
void BM_IsInjectionAutomaton(benchmark::State& state) { isInjection(state, builtInAutomaton()); }
BENCHMARK(BM_IsInjectionAutomaton)->DenseRange(0, 10);
BENCHMARK(BM_IsInjectionAutomaton)->DenseRange(11, 13)->Unit(benchmark::kMillisecond);

// The derivation of the forms alone, for the large values (11 to 13).
void BM_DeriveForms(benchmark::State& state) {
  const auto& [name, value] = values()[state.range(0)];
  state.SetLabel(name);
  for (auto _ : state) benchmark::DoNotOptimize(detect::DeriveForms(value));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * value.size()));
}
BENCHMARK(BM_DeriveForms)->DenseRange(11, 13)->Unit(benchmark::kMillisecond);

// The scans alone: the forms of a large value are derived once, and each
// form the detector scans (decoded forms lower-cased, each distinct text
// once) is matched in every iteration.
void BM_ScanForms(benchmark::State& state) {
  const auto& [name, value] = values()[state.range(0)];
  const auto snap = builtIn();
  const detect::ValueForms forms = detect::DeriveForms(value);
  std::vector<std::string> scanned;
  for (size_t i = 0; i < forms.variants.size(); ++i) {
    std::string r = forms.variants[i];
    if (i < forms.decoded) r = forms.lowered[i] >= 0 ? forms.variants[forms.lowered[i]] : UnicodeLower(r);
    if (std::find(scanned.begin(), scanned.end(), r) == scanned.end()) scanned.push_back(std::move(r));
  }
  state.SetLabel(name + ", " + std::to_string(scanned.size()) + " forms");
  for (auto _ : state) {
    for (const auto& r : scanned) benchmark::DoNotOptimize(snap->Matcher->Match(r, false, false));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * value.size()));
}
BENCHMARK(BM_ScanForms)->DenseRange(11, 13)->Unit(benchmark::kMillisecond);

// The multi-literal scan alone; argument 1 scans with the literal
// database, 0 with the automaton.
const SampleSnapshot& scanner(benchmark::State& state) {
  const auto& snap = state.range(0) ? *builtIn() : *builtInAutomaton();
  state.SetLabel(state.range(0) ? "database" : "automaton");
  return snap;
}

void BM_MatcherScan5M(benchmark::State& state) {
  const auto& snap = scanner(state);
  const std::string v = benignText(5 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(snap.Matcher->Match(v, true, false));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * v.size()));
}
BENCHMARK(BM_MatcherScan5M)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_MatcherScan2K(benchmark::State& state) {
  const auto& snap = scanner(state);
  const std::string v = formValue2K();
  for (auto _ : state) benchmark::DoNotOptimize(snap.Matcher->Match(v, true, false));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * v.size()));
}
BENCHMARK(BM_MatcherScan2K)->Arg(0)->Arg(1);

void BM_ReferenceLoop100(benchmark::State& state) {
  const auto snap = builtIn();
  const std::string v = values()[2].second;
  for (auto _ : state) benchmark::DoNotOptimize(ReferenceMatch(snap->ActiveSamples, v, true, false));
}
BENCHMARK(BM_ReferenceLoop100)->Unit(benchmark::kMicrosecond);

void BM_SnapshotBuild(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::string> a, b;
    benchmark::DoNotOptimize(MergeSamples({}, a, {";custom", "evil("}, b, {"select"}));
  }
}
BENCHMARK(BM_SnapshotBuild)->Unit(benchmark::kMillisecond);

void BM_ExpandOnly(benchmark::State& state) {
  const auto cli = normalizeSamples(DefaultSamples().at("CLI"));
  const auto html = normalizeSamples(DefaultSamples().at("HTML"));
  for (auto _ : state) {
    benchmark::DoNotOptimize(ExpandCLISamples(cli));
    benchmark::DoNotOptimize(ExpandHTMLSamples(html));
  }
}
BENCHMARK(BM_ExpandOnly)->Unit(benchmark::kMillisecond);

void BM_MatcherBuild(benchmark::State& state) {
  const auto snap = builtIn();
  for (auto _ : state) benchmark::DoNotOptimize(SampleMatcher::Build(snap->ActiveSamples));
}
BENCHMARK(BM_MatcherBuild)->Unit(benchmark::kMillisecond);

// What the background compile of the literal database costs.
void BM_LiteralDatabaseCompile(benchmark::State& state) {
  const auto snap = builtInAutomaton();
  for (auto _ : state) {
    const auto m = SampleMatcher::Build(snap->ActiveSamples);
    benchmark::DoNotOptimize(m->Accelerate());
  }
}
BENCHMARK(BM_LiteralDatabaseCompile)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

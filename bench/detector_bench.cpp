// The injection detector on realistic values, and the cost of building a
// catalogue snapshot (merge, expansion and matcher compilation).
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "report/log_manager.h"
#include "screen/injection_detector.h"
#include "screen/sample_matcher.h"
#include "screen/samples.h"

namespace {

using namespace kova;

std::shared_ptr<const SampleSnapshot> builtIn() {
  static const auto snap = [] {
    DefaultLog().Discard();
    std::vector<std::string> a, b;
    return MergeSamples({}, a, {}, b, {});
  }();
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

// Words drawn from words by a fixed generator (seed), spaces as "+" and now
// and then "%2C+", until the text reaches n bytes.
std::string wordRun(const std::vector<std::string_view>& words, uint32_t seed, size_t n) {
  std::string v;
  v.reserve(n + 16);
  uint32_t x = seed;
  while (v.size() < n) {
    x = x * 1103515245 + 12345;
    if (!v.empty()) v += (x >> 28) == 0 ? "%2C+" : "+";
    v += words[(x >> 16) % words.size()];
  }
  return v;
}

// Ordinary comment text as a form value arrives, spaces as "+", n bytes.
std::string benignText(size_t n) {
  static const std::vector<std::string_view> words = {
      "order", "delivery", "parcel", "thank", "you", "quick", "arrived", "Tuesday",
      "well", "wrapped", "everything", "was", "in", "two", "shirts", "size",
      "trousers", "belt", "week", "before", "kind", "regards", "street", "number",
      "city", "postcode", "phone", "evening", "please", "call", "invoice", "payment"};
  std::string v = wordRun(words, 7, n);
  v.resize(n);
  return v;
}

// The same as a French or German message arrives: accented letters
// percent-encoded UTF-8, capitals on both sides of ASCII.
std::string accentedText(size_t n) {
  static const std::vector<std::string_view> words = {
      "caf%C3%A9", "d%C3%A9j%C3%A0", "%C3%89t%C3%A9", "gr%C3%BC%C3%9Fe", "M%C3%BCnchen", "na%C3%AFve",
      "fa%C3%A7ade", "%C3%A0", "bient%C3%B4t", "Stra%C3%9Fe", "merci", "livraison", "%C3%9Cbergabe",
      "Paket", "re%C3%A7u", "mardi"};
  std::string v = wordRun(words, 11, n);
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

void BM_IsInjection(benchmark::State& state) {
  const auto snap = builtIn();
  const auto& [name, value] = values()[state.range(0)];
  state.SetLabel(name);
  bool hit = false;
  for (auto _ : state) {
    auto d = NewInjectionDetector(value);
    hit = d.IsInjectionWith(*snap, false);
    benchmark::DoNotOptimize(hit);
  }
  state.counters["injection"] = hit;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * value.size()));
}
BENCHMARK(BM_IsInjection)->DenseRange(0, 10);
BENCHMARK(BM_IsInjection)->DenseRange(11, 13)->Unit(benchmark::kMillisecond);

void BM_MatcherScan5M(benchmark::State& state) {
  const auto snap = builtIn();
  const std::string v = benignText(5 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(snap->Matcher->Match(v, true, false));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * v.size()));
}
BENCHMARK(BM_MatcherScan5M)->Unit(benchmark::kMillisecond);

void BM_MatcherScan2K(benchmark::State& state) {
  const auto snap = builtIn();
  const std::string v = formValue2K();
  for (auto _ : state) benchmark::DoNotOptimize(snap->Matcher->Match(v, true, false));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * v.size()));
}
BENCHMARK(BM_MatcherScan2K);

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

}  // namespace

// The alternative multi-literal engine, measured on the same catalogues: a
// Hyperscan literal database (compile once, then scan per form).
#include <hs/hs.h>

namespace {

struct HsDatabase {
  hs_database_t* db = nullptr;
  hs_scratch_t* scratch = nullptr;
  ~HsDatabase() {
    hs_free_scratch(scratch);
    hs_free_database(db);
  }
};

std::unique_ptr<HsDatabase> compileHyperscan(const SampleMap& cats) {
  std::vector<const char*> exprs;
  std::vector<size_t> lens;
  std::vector<unsigned> flags, ids;
  for (const auto& [name, list] : cats) {
    for (const auto& s : list) {
      exprs.push_back(s.data());
      lens.push_back(s.size());
      flags.push_back(0);
      ids.push_back(static_cast<unsigned>(ids.size()));
    }
  }
  auto out = std::make_unique<HsDatabase>();
  hs_compile_error_t* err = nullptr;
  if (hs_compile_lit_multi(exprs.data(), flags.data(), ids.data(), lens.data(), static_cast<unsigned>(exprs.size()),
                           HS_MODE_BLOCK, nullptr, &out->db, &err) != HS_SUCCESS) {
    hs_free_compile_error(err);
    return nullptr;
  }
  hs_alloc_scratch(out->db, &out->scratch);
  return out;
}

void BM_HyperscanCompile(benchmark::State& state) {
  const auto snap = builtIn();
  for (auto _ : state) benchmark::DoNotOptimize(compileHyperscan(snap->ActiveSamples));
}
BENCHMARK(BM_HyperscanCompile)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_HyperscanScan2K(benchmark::State& state) {
  static const auto hs = compileHyperscan(builtIn()->ActiveSamples);
  if (!hs) {
    state.SkipWithError("hyperscan compile failed");
    return;
  }
  const std::string v = formValue2K();
  size_t hits = 0;
  auto onMatch = [](unsigned, unsigned long long, unsigned long long, unsigned, void* ctx) -> int {
    ++*static_cast<size_t*>(ctx);
    return 0;
  };
  for (auto _ : state) {
    hits = 0;
    hs_scan(hs->db, v.data(), static_cast<unsigned>(v.size()), 0, hs->scratch, onMatch, &hits);
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * v.size()));
}
BENCHMARK(BM_HyperscanScan2K);

}  // namespace

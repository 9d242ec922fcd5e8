// The HTML/JS analyser on the values it sees most (short benign ones), on a
// long benign text with the characters that start its contexts, and on
// attacks.
#include <benchmark/benchmark.h>

#include <string>

#include "screen/xss_analyser.h"

namespace {

void BM_XSS(benchmark::State& state, const char* value) {
  const std::string v = value;
  for (auto _ : state) benchmark::DoNotOptimize(kova::analyseXSS(v));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * v.size()));
}
BENCHMARK_CAPTURE(BM_XSS, search_words, "red running shoes size 42");
BENCHMARK_CAPTURE(BM_XSS, name_apostrophe, "Tim O'Reilly");
BENCHMARK_CAPTURE(BM_XSS, url, "https://example.com/path?a=1&b=2");
BENCHMARK_CAPTURE(BM_XSS, json, "{\"id\":42,\"tags\":[\"a\",\"b\"],\"ok\":true}");
BENCHMARK_CAPTURE(BM_XSS, event_handler, "<img src=x onerror=alert(1)>");
BENCHMARK_CAPTURE(BM_XSS, string_breakout, "';top['al'+'ert'](document.cookie)//");
BENCHMARK_CAPTURE(BM_XSS, javascript_url, "java&#x09;script:alert(1)");

// Prose in several languages with quotes, apostrophes, markup that runs
// nothing, prices and times: every context is tried and none finds script.
std::string benignText(size_t size) {
  const std::string para =
      "Thanks for the write-up! I tried the <b>second</b> approach & it worked (mostly): see "
      "<a href=\"https://example.com/notes?id=42&v=2\">my notes</a>. O'Brien's idea costs $5 at 10:30, "
      "\"quoted\" text, a < b and c > d, l'été dernier, Größe: 42, x = 1 + 2; it's fine.\n";
  std::string s;
  while (s.size() < size) s += para;
  return s;
}

void BM_XSS_Benign(benchmark::State& state) {
  const std::string v = benignText(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kova::analyseXSS(v));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * v.size()));
}
BENCHMARK(BM_XSS_Benign)->Arg(2048)->Arg(1 << 20);

// Hostile shapes of 1 MB: each costs its length a small number of times.
void BM_XSS_Hostile(benchmark::State& state, const char* unit) {
  std::string v;
  while (v.size() < (1 << 20)) v += unit;
  for (auto _ : state) benchmark::DoNotOptimize(kova::analyseXSS(v));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * v.size()));
}
BENCHMARK_CAPTURE(BM_XSS_Hostile, open_brackets, "<");
BENCHMARK_CAPTURE(BM_XSS_Hostile, nested_svg_style, "<svg><style>");
BENCHMARK_CAPTURE(BM_XSS_Hostile, nested_srcdoc, "<iframe srcdoc=\"<iframe srcdoc='");
BENCHMARK_CAPTURE(BM_XSS_Hostile, nested_calls, "a(");
BENCHMARK_CAPTURE(BM_XSS_Hostile, substitutions, "${");
BENCHMARK_CAPTURE(BM_XSS_Hostile, quote_breakouts, "'-");
BENCHMARK_CAPTURE(BM_XSS_Hostile, markdown_links, "](");

}  // namespace

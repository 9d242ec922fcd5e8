// Form sanitizer and HTML policy on typical form fields and a user comment.
#include <benchmark/benchmark.h>

#include <string>

#include "screen/form_sanitizer.h"
#include "screen/html_sanitizer.h"
#include "util/url.h"

namespace {

// The sanitizer is built once before the loop, so its construction stays out of the timing.
// DoNotOptimize keeps the compiler from dropping a result nobody reads.
void BM_SanitizeOne(benchmark::State& state, const char* name, const char* value) {
  kova::FormSanitizer fs;
  for (auto _ : state) benchmark::DoNotOptimize(fs.SanitizeOne(name, value));
}
// The label only names the run; the next two strings arrive as name and value. Three runs share
// the field name comment, so they differ by value alone.
BENCHMARK_CAPTURE(BM_SanitizeOne, plain_comment, "comment", "hello there, nice post");
BENCHMARK_CAPTURE(BM_SanitizeOne, email, "email", "jane.doe@example.com");
BENCHMARK_CAPTURE(BM_SanitizeOne, zip, "zip", "12345-6789");
BENCHMARK_CAPTURE(BM_SanitizeOne, first_name, "firstname", "José María");
BENCHMARK_CAPTURE(BM_SanitizeOne, password, "password", "s3cr'et\"pass");
BENCHMARK_CAPTURE(BM_SanitizeOne, apostrophe, "comment", "O'Brien");
BENCHMARK_CAPTURE(BM_SanitizeOne, markup, "comment", "a+b < c <b>bold</b> <script>x</script>");

// Appends whole paragraphs until at least 2048 bytes are reached, so no tag or entity is cut in
// half and the text may run slightly over.
std::string comment2k() {
  const std::string para =
      "<p>Thanks for the write-up! I tried the <b>second</b> approach &amp; it worked, see "
      "<a href=\"https://example.com/notes?id=42&amp;v=2\" title=\"My notes\">my notes</a>.</p>\n"
      "<ul><li>first point</li><li>second <i>point</i> with O'Brien's idea</li></ul>\n";
  std::string s;
  while (s.size() < 2048) s += para;
  return s;
}

void BM_HTMLPolicy_Comment2K(benchmark::State& state) {
  const std::string in = comment2k();
  const kova::HTMLPolicy& policy = kova::SanitizePolicy();
  for (auto _ : state) benchmark::DoNotOptimize(policy.Sanitize(in));
  // Counts the real input length, since the text can exceed 2048 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_HTMLPolicy_Comment2K);

// The same policy on text without tags or entities; set against the comment run, it shows what
// markup costs per byte.
void BM_HTMLPolicy_PlainText2K(benchmark::State& state) {
  // The sentence is 52 bytes, so 40 copies give 2080 bytes.
  std::string in;
  while (in.size() < 2048) in += "Plain words of a long comment, nothing to see here. ";
  const kova::HTMLPolicy& policy = kova::SanitizePolicy();
  for (auto _ : state) benchmark::DoNotOptimize(policy.Sanitize(in));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_HTMLPolicy_PlainText2K);

void BM_NewFormSanitizer_Query(benchmark::State& state) {
  // Parsed once up front, so the loop times only building a sanitizer from the five pairs.
  const auto values = kova::ParseQuery("q=running+shoes&page=2&sort=price&color=blue&zip=10115").values;
  for (auto _ : state) benchmark::DoNotOptimize(kova::NewFormSanitizer(values));
}
BENCHMARK(BM_NewFormSanitizer_Query);

void BM_ParseQuery(benchmark::State& state) {
  // The last pair adds percent escapes, with %2Fhome%3Fx%3D1 standing for /home?x=1.
  const std::string q = "q=running+shoes&page=2&sort=price&color=blue&zip=10115&ref=%2Fhome%3Fx%3D1";
  for (auto _ : state) benchmark::DoNotOptimize(kova::ParseQuery(q));
}
BENCHMARK(BM_ParseQuery);

}  // namespace

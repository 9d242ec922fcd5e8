// The HTML/JS analyser and the HTML tokenizer on hostile input: no crash,
// the tokens cover the input in order without a gap, a finding's fragment is
// a bounded piece of the value, and the verdict is the same when asked twice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "screen/html_tokenizer.h"
#include "screen/xss_analyser.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void tokenize(std::string_view in, kova::HTMLTokenizer::Options options, int startQuote) {
  kova::HTMLTokenizer tok(in, options);
  if (startQuote != -1) tok.StartInAttributeValue(static_cast<char>(startQuote));
  kova::HTMLToken t;
  size_t end = 0;
  size_t tokens = 0;
  while (tok.Next(t)) {
    // Every token but an empty raw text or the first tag of an attribute
    // start moves on; none goes back.
    check(++tokens <= 2 * in.size() + 2);
    check(t.Begin <= t.End && t.End <= in.size());
    check(t.End >= end && t.Begin >= (startQuote != -1 && tokens == 1 ? 0 : end));
    end = t.End;
    for (const auto& a : t.Attributes) {
      check(a.Name.empty() || (a.Name.data() >= in.data() && a.Name.data() + a.Name.size() <= in.data() + in.size()));
      check(a.RawValue.empty() ||
            (a.RawValue.data() >= in.data() && a.RawValue.data() + a.RawValue.size() <= in.data() + in.size()));
      (void)kova::DecodeHTMLAttribute(a.RawValue);
    }
  }
  check(end == in.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto f = kova::analyseXSS(in);
  if (f) {
    check(f->Analyser == "XSS" && !f->Rule.empty() && f->Score > 0);
    check(f->Fragment.size() <= kova::kMaxFragmentBytes);
    check(in.find(f->Fragment) != std::string_view::npos);
  }
  const auto again = kova::analyseXSS(in);
  check(f.has_value() == again.has_value());
  if (f) check(f->Rule == again->Rule && f->Fragment == again->Fragment);

  tokenize(in, {}, -1);
  tokenize(in, {.ForeignContent = false, .ScriptingOn = false}, -1);
  tokenize(in, {}, '"');
  tokenize(in, {}, 0);
  return 0;
}

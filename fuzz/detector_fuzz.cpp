// The injection detector on arbitrary bytes: no crash, no hang, and the
// fast path (form derivation and compiled matcher) agrees with the plain
// one (step-by-step derivation and sample loop) on forms and verdict, with
// the automaton and with the literal database. A derivation paid for from
// an allowance that runs out gives the plain forms up to where it stopped.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "report/log_manager.h"
#include "screen/detector_forms.h"
#include "screen/injection_detector.h"
#include "screen/sample_matcher.h"
#include "screen/samples.h"

namespace {

using namespace kova;

// Pays until its bytes run out.
class Allowance : public detect::FormAllowance {
 public:
  explicit Allowance(size_t bytes) : left_(bytes) {}
  bool Take(size_t bytes) override {
    if (bytes > left_) return false;
    left_ -= bytes;
    return true;
  }

 private:
  size_t left_;
};

struct Fixture {
  std::shared_ptr<const SampleSnapshot> full;
  std::shared_ptr<const SampleSnapshot> small;          // small enough for the plain loop on every input
  std::shared_ptr<const SampleSnapshot> smallDatabase;  // the same, scanned with the literal database
  Fixture() {
    DefaultLog().Discard();
    std::vector<std::string> a, b;
    full = MergeSamples({}, a, {}, b, {});
    SampleMap cats;
    for (const char* name : {"SIMPLE", "SQL", "SRC", "WINDOWS"})
      cats[name] = normalizeSamples(DefaultSamples().at(name));
    cats["CLI"] = ExpandCLISamples({";ls", "&&", "||", "/etc/passwd", "a", "aa", "aba"});
    cats["HTML"] = ExpandHTMLSamples(normalizeSamples(DefaultSamples().at("HTML")));
    small = BuildSampleSnapshot(cats, {"ion", "--"});
    smallDatabase = BuildSampleSnapshot(std::move(cats), {"ion", "--"});
    if (!smallDatabase->Matcher->Accelerate()) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Fixture f;
  if (size == 0 || size > 4096) return 0;
  const bool simple = data[0] & 1;
  const std::string value(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto d = NewInjectionDetector(value);
  const bool verdict = d.IsInjectionWith(*f.full, simple);
  if (!verdict && d.Score != 0) std::abort();
  (void)d.String("FORM");

  auto fast = NewInjectionDetector(value);
  auto ref = NewInjectionDetector(value);
  const bool refVerdict = ref.IsInjectionWith(*f.small, simple, true);
  if (fast.IsInjectionWith(*f.small, simple, false) != refVerdict || fast.Score != ref.Score ||
      fast.Scope != ref.Scope || fast.Sample != ref.Sample || fast.Variants() != ref.Variants()) {
    std::abort();
  }
  auto withDatabase = NewInjectionDetector(value);
  if (withDatabase.IsInjectionWith(*f.smallDatabase, simple, false) != refVerdict || withDatabase.Score != ref.Score ||
      withDatabase.Sample != ref.Sample) {
    std::abort();
  }
  // An allowance of a few of the value's lengths, from the first byte.
  Allowance allowance(static_cast<size_t>(data[0] >> 1) * (value.size() + 1) / 8);
  const detect::ValueForms paid = detect::DeriveForms(value, &allowance);
  const detect::ValueForms plain = detect::DeriveFormsPlain(value);
  if (!paid.refused ? paid.variants != plain.variants || paid.converged != plain.converged
                    : paid.converged || paid.variants.size() > plain.variants.size() ||
                          !std::equal(paid.variants.begin(), paid.variants.end(), plain.variants.begin())) {
    std::abort();
  }
  for (const auto& form : fast.Variants()) {
    const auto want = ref.MatchedInjectionsWith(*f.small, form, simple, false, true);
    if (fast.MatchedInjectionsWith(*f.small, form, simple, false, false) != want ||
        withDatabase.MatchedInjectionsWith(*f.smallDatabase, form, simple, false, false) != want) {
      std::abort();
    }
  }
  return 0;
}

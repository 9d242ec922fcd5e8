// The injection detector: decodes one value from a request in several ways,
// normalises the results and looks for catalogue samples in every form.
// The same record carries the verdict that is reported and logged.
#pragma once

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "report/attack.h"
#include "screen/detector_forms.h"
#include "screen/samples.h"
#include "util/memory_budget.h"

namespace kova {

class InjectionDetector {
 public:
  std::string Value;   // the examined value, or the offending one of a verdict
  int Score = 0;       // 0 when nothing matched
  std::string Scope;   // catalogue of the recorded match, or the rule's word
  std::string Sample;  // recorded sample, or a short explanation

  InjectionDetector() = default;
  InjectionDetector(const InjectionDetector& o);
  InjectionDetector& operator=(const InjectionDetector& o);
  InjectionDetector(InjectionDetector&& o) noexcept;
  InjectionDetector& operator=(InjectionDetector&& o) noexcept;

  // Makes this a fresh detector for value, keeping the room its texts have.
  void Reset(std::string_view value);

  // Examines Value against the catalogues in force; SIMPLE only with
  // useSimple. Sets Score, and Scope and Sample when something matched.
  // A value whose forms do not get their memory is refused with Scope
  // "MEMORY": its decoded forms (up to kMaxForms copies) are what a
  // request of many large, many times encoded values would cost.
  bool IsInjection(bool useSimple);
  // The same against a given snapshot; reference selects the plain
  // derivation of the forms and the sample-by-sample loop in place of the
  // fast derivation and the compiled matcher.
  bool IsInjectionWith(const SampleSnapshot& snapshot, bool useSimple, bool reference = false);

  // The samples found in text, one entry per accepted occurrence; Scope and
  // Sample name the last one. At most SampleMatcher::kHitsPerSample entries
  // for one sample and kHitsPerValue in all: a text dense with a sample
  // lists its first occurrences only.
  std::vector<std::string> MatchedInjections(std::string_view text, bool useSimple, bool firstOnly);
  std::vector<std::string> MatchedInjectionsWith(const SampleSnapshot& snapshot, std::string_view text, bool useSimple,
                                                 bool firstOnly, bool reference = false);

  // Entries + sum of (length + non-overlapping occurrences in text) over the
  // entries; stored in Score and returned. The occurrences are all of them,
  // counted in text; the entries are the bounded list above, so a sample
  // found more than kHitsPerSample times adds kHitsPerSample x (1 + length +
  // its occurrences) where the full list would add that many times more.
  int ScoreByInjections(std::string_view text, const std::vector<std::string>& matches);

  // "[VECTOR] +%3dp [ Scope ] Injection with [Sample]".
  std::string String(std::string_view vector) const;
  Verdict ToVerdict() const { return Verdict{Value, Score, Scope, Sample}; }

  // The distinct forms the last IsInjection produced, in order; none for a
  // value of kLeasedFormsBytes or more, whose forms go with their lease.
  const std::vector<std::string>& Variants() const { return variants_; }

  // The record's own lock; only the read side is used while a catalogue
  // snapshot is taken.
  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  void RLock() const { mu_.lock_shared(); }
  void RUnlock() const { mu_.unlock_shared(); }
  struct ReadLocker {
    const InjectionDetector* d;
    void lock() { d->RLock(); }
    void unlock() { d->RUnlock(); }
  };
  ReadLocker RLocker() const { return ReadLocker{this}; }

 private:
  std::shared_ptr<const SampleSnapshot> snapshot() const;

  std::vector<std::string> variants_;
  mutable std::shared_mutex mu_;
};

// The process-wide allowance for the forms of large values in flight (see
// IsInjectionWith): 256 MB, room for the worst forms of one 10 MB value
// with those of ordinary ones beside it.
MemoryBudget& FormsMemory();
// Values from this size on pay for their forms from FormsMemory(); a value
// waits at most kFormsMemoryWait for its share, and is refused without it.
inline constexpr size_t kLeasedFormsBytes = 64 << 10;
inline constexpr std::chrono::milliseconds kFormsMemoryWait{3000};

// A detector for one value to examine.
InjectionDetector NewInjectionDetector(std::string value);
// A detector that already carries a verdict reached without matching.
InjectionDetector newDetector(std::string scope, std::string value, int score, std::string sample);

}  // namespace kova

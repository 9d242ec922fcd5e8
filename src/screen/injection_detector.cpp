#include "screen/injection_detector.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "report/log_escape.h"
#include "report/log_manager.h"
#include "screen/sample_matcher.h"
#include "screen/unicode_case.h"
#include "util/ascii.h"
#include "util/colors.h"
#include "util/helpers.h"

namespace kova {
namespace {

// Callers return before decoding for these values, so Score, Scope, Sample and the variants keep
// what the record held before.
bool isIgnored(std::string_view v) { return v.empty() || v == "/" || v == " "; }

// One pass from left to right; text joined by a cut is not searched again, so cutting "ab" from
// "aabb" leaves "ab". An empty what would never advance pos, so callers must exclude it.
std::string removeAll(std::string_view s, std::string_view what) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (size_t hit; (hit = s.find(what, pos)) != std::string_view::npos; pos = hit + what.size()) {
    out.append(s.substr(pos, hit - pos));
  }
  out.append(s.substr(pos));
  return out;
}

// Non-overlapping occurrences, left to right, counted without a list.
size_t countOccurrences(std::string_view text, std::string_view needle) {
  if (needle.empty()) return 0;
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// Pays for each form as the derivation makes it: from what was taken in
// advance, else from the budget without waiting, all held until the scan is
// done. It never waits while holding: two values that each hold part of
// the budget and wait for the rest would wait each other out.
class LeasedForms : public detect::FormAllowance {
 public:
  explicit LeasedForms(MemoryBudget& budget) : budget_(budget) {}
  // Waits up to kFormsMemoryWait for bytes in advance; false without them.
  bool Reserve(size_t bytes) {
    held_ = budget_.Acquire(bytes, kFormsMemoryWait);
    return static_cast<bool>(held_);
  }
  bool Take(size_t bytes) override {
    if (held_.bytes() - used_ < bytes) {
      MemoryLease more = budget_.TryAcquire(bytes - (held_.bytes() - used_));
      if (!more) return false;
      held_.Absorb(std::move(more));
    }
    used_ += bytes;
    return true;
  }

 private:
  MemoryBudget& budget_;
  MemoryLease held_;
  size_t used_ = 0;
};

}  // namespace

MemoryBudget& FormsMemory() {
  static MemoryBudget budget(size_t{256} << 20);
  return budget;
}

// Written by hand because a shared_mutex can be neither copied nor moved: each record keeps its
// own. None of the four operations locks either side, and a new field has to be added to all of
// them.
InjectionDetector::InjectionDetector(const InjectionDetector& o)
    : Value(o.Value), Score(o.Score), Scope(o.Scope), Sample(o.Sample), variants_(o.variants_) {}

InjectionDetector::InjectionDetector(InjectionDetector&& o) noexcept
    : Value(std::move(o.Value)),
      Score(o.Score),
      Scope(std::move(o.Scope)),
      Sample(std::move(o.Sample)),
      variants_(std::move(o.variants_)) {}

InjectionDetector& InjectionDetector::operator=(InjectionDetector&& o) noexcept {
  if (this != &o) {
    Value = std::move(o.Value);
    Score = o.Score;
    Scope = std::move(o.Scope);
    Sample = std::move(o.Sample);
    variants_ = std::move(o.variants_);
  }
  return *this;
}

InjectionDetector& InjectionDetector::operator=(const InjectionDetector& o) {
  if (this != &o) {
    Value = o.Value;
    Score = o.Score;
    Scope = o.Scope;
    Sample = o.Sample;
    variants_ = o.variants_;
  }
  return *this;
}

void InjectionDetector::Reset(std::string_view value) {
  // Into the room the last value left. An append skips the general
  // assignment's handling of a text inside Value itself, which only a caller
  // handing back a piece of Value needs.
  const std::less_equal<const char*> notAfter;
  if (notAfter(Value.data(), value.data()) && notAfter(value.data(), Value.data() + Value.size())) {
    Value.assign(value);
  } else {
    Value.clear();
    Value.append(value.data(), value.size());
  }
  Score = 0;
  Scope.clear();
  Sample.clear();
  variants_.clear();
}

InjectionDetector NewInjectionDetector(std::string value) {
  InjectionDetector d;
  d.Value = std::move(value);
  return d;
}

InjectionDetector newDetector(std::string scope, std::string value, int score, std::string sample) {
  InjectionDetector d;
  d.Scope = std::move(scope);
  d.Value = std::move(value);
  d.Score = score;
  d.Sample = std::move(sample);
  return d;
}

// The returned pointer shares ownership, so the catalogues outlive the lock for as long as the
// caller matches. A thread already holding Lock() must not come here, since the mutex is not
// recursive.
std::shared_ptr<const SampleSnapshot> InjectionDetector::snapshot() const {
  std::shared_lock lock(mu_);
  return CurrentSamples();
}

bool InjectionDetector::IsInjection(bool useSimple) {
  if (isIgnored(Value)) return false;
  const auto snap = snapshot();
  return IsInjectionWith(*snap, useSimple);
}

bool InjectionDetector::IsInjectionWith(const SampleSnapshot& snap, bool useSimple, bool reference) {
  if (isIgnored(Value)) return false;
  std::optional<LeasedForms> leased;
  if (!reference && Value.size() >= kLeasedFormsBytes) leased.emplace(FormsMemory());
  detect::ValueForms forms =
      reference ? detect::DeriveFormsPlain(Value) : detect::DeriveForms(Value, leased ? &*leased : nullptr);
  if (forms.refused) {
    // The budget is busy: give back what this value holds, wait for room
    // for all the forms a value can have, and derive them again.
    forms = {};
    leased.emplace(FormsMemory());
    MemoryBudget& budget = FormsMemory();
    if (leased->Reserve(std::min(detect::kMaxForms * Value.size(), budget.capacity())))
      forms = detect::DeriveForms(Value, &*leased);
    else
      forms.refused = true;
  }
  if (forms.refused) {
    variants_.clear();
    DefaultLog().Print(color::Red(fmt::format("No memory to screen the forms of a {}-byte value", Value.size())));
    Scope = "MEMORY";
    Sample = fmt::format("forms of {} bytes", Value.size());
    return true;
  }
  if (!forms.converged) {
    if (!leased) variants_ = std::move(forms.variants);
    DefaultLog().Print(color::Red("Stopped to unescape/decode as it has been done too many times.."));
    DefaultLog().Print(
        color::HiRed("[" + EscapeLogExcerpt(UnicodeLower(CutLogText(forms.last, 4 * kLoggedTextBytes))) + "]"));
    return true;
  }

  // The decoded forms are scanned lower-cased; forms that only differed in
  // case give the same result again and are scanned once.
  const auto& variants = forms.variants;
  // Filled only for forms without a lowered hint; the capacity is taken
  // whole at the first so that views into it stay valid.
  std::vector<std::string> lowered;
  std::array<std::string_view, detect::kMaxForms> scanned;
  size_t scannedCount = 0;
  bool found = false;
  for (size_t i = 0; i < variants.size(); ++i) {
    std::string_view r = variants[i];
    if (i < forms.decoded) {
      if (forms.lowered[i] >= 0) {
        r = variants[static_cast<size_t>(forms.lowered[i])];
      } else if (!ascii::IsLowerASCII(r)) {
        if (lowered.empty()) lowered.reserve(forms.decoded);
        lowered.push_back(UnicodeLower(r));
        r = lowered.back();
      }
    }
    if (std::find(scanned.begin(), scanned.begin() + scannedCount, r) != scanned.begin() + scannedCount) continue;
    const auto m = MatchedInjectionsWith(snap, r, useSimple, false, reference);
    if (ScoreByInjections(r, m) > 0) {
      found = true;
      break;
    }
    scanned[scannedCount++] = r;
  }
  // A large value's forms go with their lease.
  if (!leased) variants_ = std::move(forms.variants);
  return found;
}

std::vector<std::string> InjectionDetector::MatchedInjections(std::string_view text, bool useSimple, bool firstOnly) {
  const auto snap = snapshot();
  return MatchedInjectionsWith(*snap, text, useSimple, firstOnly);
}

std::vector<std::string> InjectionDetector::MatchedInjectionsWith(const SampleSnapshot& snap, std::string_view text,
                                                                  bool useSimple, bool firstOnly, bool reference) {
  // Each exception is cut out of the text in turn, before matching; the
  // text is copied only when one is there. The matcher's scan tells whether
  // any is, so the usual text needs no search of its own.
  std::string removed;
  std::string_view u = text;
  const auto removeExceptions = [&] {
    for (const auto& e : snap.SampleExceptions) {
      if (!e.empty() && u.find(e) != std::string_view::npos) {
        // removeAll builds its result before removed is overwritten, so u may itself be a view of
        // removed. Later exceptions see the joined text: "ab" then "cd" empties "cabd", while the
        // reverse order leaves "cd".
        removed = removeAll(u, e);
        u = removed;
      }
    }
  };
  std::vector<SampleHit> hits;
  if (reference) {
    removeExceptions();
    hits = ReferenceMatch(snap.ActiveSamples, u, useSimple, firstOnly);
  } else {
    bool excepted = false;
    hits = snap.Matcher->Match(u, useSimple, firstOnly, &excepted);
    if (excepted) {
      // The first hits came from the uncut text and are replaced as a whole.
      removeExceptions();
      hits = snap.Matcher->Match(u, useSimple, firstOnly);
    }
  }
  std::vector<std::string> out;
  out.reserve(hits.size());
  for (const auto& hit : hits) out.push_back(*hit.Sample);
  if (!hits.empty()) {
    Scope = *hits.back().Scope;
    Sample = *hits.back().Sample;
  }
  return out;
}

int InjectionDetector::ScoreByInjections(std::string_view text, const std::vector<std::string>& matches) {
  if (matches.empty()) return Score = 0;
  std::unordered_map<std::string_view, size_t> counts;
  long long score = static_cast<long long>(matches.size());
  for (const auto& m : matches) {
    auto [it, inserted] = counts.try_emplace(m, 0);
    if (inserted) it->second = countOccurrences(text, m);
    score += static_cast<long long>(m.size() + it->second);
  }
  Score = static_cast<int>(std::min<long long>(score, std::numeric_limits<int>::max()));
  return Score;
}

std::string InjectionDetector::String(std::string_view vector) const {
  return fmt::format("[{}] +{:3d}p [ {} ] Injection with [{}]", vector, Score, Scope, Sample);
}

}  // namespace kova

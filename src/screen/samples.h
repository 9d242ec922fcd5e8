// Sample catalogues: the built-in lists, their normalisation and expansion,
// and the snapshot of catalogues in force that every detection run reads.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "screen/analysers.h"

namespace kova {

class SampleMatcher;

// Catalogue name -> ordered list of samples.
using SampleMap = std::map<std::string, std::vector<std::string>>;

// The six built-in catalogues as written ("SIMPLE", "WINDOWS", "HTML", "SQL",
// "CLI", "SRC"); filled once, never changed.
const SampleMap& DefaultSamples();

// Every sample lower-cased, later duplicates dropped, order kept.
std::vector<std::string> normalizeSamples(const std::vector<std::string>& samples);
// The input plus the variants of every sample starting with ";". A set: each
// string once, order unspecified.
std::vector<std::string> ExpandCLISamples(const std::vector<std::string>& samples);
// The input plus the variants of every sample ending with "(". A set.
std::vector<std::string> ExpandHTMLSamples(const std::vector<std::string>& samples);

// The analysers that judge what some catalogue samples stand for, by
// meaning rather than as substrings: XSS reads event handler names, script
// calls and DOM properties as markup or script ("onclick" in a post about
// addEventListener is a word), SHELL reads backticks as command substitution
// (a Markdown code span is none), PATH reads "../" as a climb (a relative
// link is none), SQL reads ")#" as a comment, PHP reads calls of source code
// by what they run. A sample of theirs decides
// alone only when its analyser is off (a handler name written as an
// attribute, "onerror=", stays a sample).
inline constexpr AnalyserMask kSampleJudges = MaskOf(AnalyserId::XSS) | MaskOf(AnalyserId::SHELL) |
                                              MaskOf(AnalyserId::PATH) | MaskOf(AnalyserId::SQL) |
                                              MaskOf(AnalyserId::PHP);
// Whether the analyser judge reads sample (lower-cased, as in a snapshot) of
// catalogue whole; a sample's expansions go with it.
bool JudgedByAnalyser(std::string_view catalogue, std::string_view sample, AnalyserId judge);

// The catalogues in force and the exceptions, published together with the
// matcher compiled from them. Immutable once built.
struct SampleSnapshot {
  SampleMap ActiveSamples;
  std::vector<std::string> SampleExceptions;
  std::shared_ptr<const SampleMatcher> Matcher;

  // This snapshot less the samples the analysers of mask judge (see
  // kSampleJudges), for a request those analysers screen; itself when mask
  // holds none of them. Each set is built on first use and lives as long as
  // this snapshot.
  const SampleSnapshot& LeftToAnalysers(AnalyserMask mask) const;

 private:
  static constexpr size_t kJudgeSets = 32;  // subsets of the five judges
  mutable std::mutex judgedMu_;
  mutable std::array<std::shared_ptr<const SampleSnapshot>, kJudgeSets> judged_;
  mutable std::array<std::atomic<const SampleSnapshot*>, kJudgeSets> judgedFast_{};
};

// snapshot->LeftToAnalysers(mask), sharing the ownership of snapshot.
std::shared_ptr<const SampleSnapshot> LeftToAnalysers(const std::shared_ptr<const SampleSnapshot>& snapshot,
                                                      AnalyserMask mask);

// Builds a snapshot (compiling its matcher) without publishing it.
std::shared_ptr<const SampleSnapshot> BuildSampleSnapshot(SampleMap active, std::vector<std::string> exceptions);

// The merge without publishing: built-in lists plus additions, normalised,
// expanded, minus removals (which grow by the exceptions) and exceptions.
std::shared_ptr<const SampleSnapshot> MergeSamples(const std::vector<std::string>& simpleAdd,
                                                   std::vector<std::string>& simpleRemove,
                                                   const std::vector<std::string>& add,
                                                   std::vector<std::string>& remove,
                                                   const std::vector<std::string>& exceptions);

// MergeSamples, then publishes the result as the snapshot in force.
void MergeAllSamples(const std::vector<std::string>& simpleAdd, std::vector<std::string>& simpleRemove,
                     const std::vector<std::string>& add, std::vector<std::string>& remove,
                     const std::vector<std::string>& exceptions);

// The snapshot in force. Before the first merge: the built-in catalogues
// with no additions, removals or exceptions.
std::shared_ptr<const SampleSnapshot> CurrentSamples();

// Replaces the snapshot in force as a whole (the merge uses it; tests too).
void PublishSamples(std::shared_ptr<const SampleSnapshot> snapshot);

}  // namespace kova

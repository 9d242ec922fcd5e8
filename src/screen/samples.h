// Sample catalogues: the built-in lists, their normalisation and expansion,
// and the snapshot of catalogues in force that every detection run reads.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// The catalogues in force and the exceptions, published together with the
// matcher compiled from them. Immutable once built.
struct SampleSnapshot {
  SampleMap ActiveSamples;
  std::vector<std::string> SampleExceptions;
  std::shared_ptr<const SampleMatcher> Matcher;
};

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

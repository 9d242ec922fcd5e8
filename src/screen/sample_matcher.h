// One multi-literal matcher over all catalogues of a snapshot: an
// Aho–Corasick automaton whose shallow states have full transition rows
// (over byte classes: the bytes some sample holds, and one for the rest),
// compiled when the snapshot is built and then shared read-only by every
// detection run. It derives from one scan exactly what matching every
// sample on its own gives.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "screen/literal_database.h"
#include "screen/samples.h"

namespace kova {

// One accepted occurrence; the pointers live as long as the matcher.
struct SampleHit {
  const std::string* Scope;
  const std::string* Sample;
  size_t Pos;
};

// A byte from "a" to "z" or "A" to "Z".
inline bool isASCIILetterByCharCode(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

// The word-boundary rules for an occurrence of length n at p in u: no letter
// pair across its start, none across its end unless it ends the text.
bool acceptOccurrence(std::string_view u, size_t p, size_t n);

class SampleMatcher : public std::enable_shared_from_this<SampleMatcher> {
 public:
  // The exceptions are found by the same scan (see Match), so that texts
  // holding none of them (nearly all texts) cost no search of their own.
  static std::shared_ptr<const SampleMatcher> Build(const SampleMap& catalogues,
                                                    const std::vector<std::string>& exceptions = {});

  // With AccelerateWhenBusy(true) (the server's choice; off by default, so
  // that the engine starts no thread of its own), a matcher that has scanned
  // kAccelerateAfterBytes in values of at least kCountedBytes has its
  // literal database compiled in the background, which then takes over the
  // scans: small deployments never pay the compile, busy ones get the
  // faster scan within seconds.
  static constexpr uint64_t kAccelerateAfterBytes = 32 << 20;
  static constexpr size_t kCountedBytes = 1024;
  static void AccelerateWhenBusy(bool on);
  // Shorter texts are scanned by the automaton even then: the database's
  // setup per scan costs more than it saves on them.
  static constexpr size_t kLiteralScanBytes = 32;

  // Compiles the literal database now (seconds for the built-in catalogues)
  // and scans with it from then on. False when it cannot be had on this
  // machine; the automaton then goes on serving. When the server allows
  // the background compile, a matcher built from the same samples as the
  // last compiled database (a reload that left them as they were) takes
  // that database at once.
  bool Accelerate() const;
  bool Accelerated() const { return literals_.load(std::memory_order_acquire) != nullptr; }

  // Texts from this size on are scanned as kStreams interleaved stretches.
  static constexpr size_t kMultiStreamBytes = 512;
  static constexpr size_t kStreams = 4;

  // The accepted occurrences in u, ordered as a loop over the catalogues (in
  // name order), their samples (in list order) and the non-overlapping
  // positions of each (left to right) lists them. SIMPLE is skipped unless
  // useSimple; with firstOnly only the first entry is returned. With
  // excepted, it is set when u holds one of the exceptions anywhere.
  //
  // The list is bounded, whatever u holds: a sample lists its first
  // kHitsPerSample accepted occurrences, and the list ends after
  // kHitsPerValue entries (the loop above stops there). A verdict needs
  // whether something matched and what, not every position; a value dense
  // with one sample (megabytes of "@") costs a few kilobytes here.
  static constexpr size_t kHitsPerSample = 16;
  static constexpr size_t kHitsPerValue = 256;
  std::vector<SampleHit> Match(std::string_view u, bool useSimple, bool firstOnly, bool* excepted = nullptr) const;

  size_t PatternCount() const { return patterns_.size(); }
  size_t StateCount() const { return nodes_.size(); }

 private:
  struct Node {
    uint32_t firstChild = 0;
    uint32_t fail = 0;
    uint32_t out = 0;      // nearest state on the fail chain ending a pattern; 0: none
    int32_t pattern = -1;  // pattern ending here
    uint16_t childCount = 0;
    uint8_t label = 0;
  };
  struct Use {
    uint32_t catalogue;
    uint32_t index;
  };

  // Set in a row entry whose target state ends a sample (or has one on its
  // fail chain).
  static constexpr uint32_t kOutputFlag = 0x80000000u;

  // Scans with db from now on; accelerateMu_ is held.
  void attachLiterals(std::shared_ptr<const LiteralDatabase> db) const;
  // Counts a scan of n bytes towards kAccelerateAfterBytes.
  void countScan(size_t n) const;

  uint32_t step(uint32_t s, unsigned char c) const;
  uint32_t gotoChild(uint32_t s, unsigned char c) const;
  bool hasOutput(uint32_t s) const { return nodes_[s].pattern >= 0 || nodes_[s].out != 0; }
  // A state as the scan carries it: a dense state's row offset, or past
  // the rows for the others.
  uint32_t codeOf(uint32_t s) const { return s < denseCount_ ? s * classCount_ : denseLimit_ + (s - denseCount_); }
  uint32_t stateOf(uint32_t code) const {
    return code < denseLimit_ ? code / classCount_ : code - denseLimit_ + denseCount_;
  }

  std::vector<std::string> catalogueNames_;
  std::vector<uint32_t> simpleCatalogue_;  // 1 for the catalogue named SIMPLE
  std::vector<std::string> patterns_;      // unique samples
  std::vector<uint32_t> useStart_;         // patterns_[i] is used by uses_[useStart_[i] .. useStart_[i+1])
  std::vector<Use> uses_;
  std::vector<uint8_t> exception_;  // 1 for a pattern that is an exception (it may be a sample too)
  std::vector<Node> nodes_;
  size_t maxLen_ = 0;             // the longest sample
  uint16_t byteClass_[256] = {};  // bytes no sample holds are class 0
  uint32_t classCount_ = 1;
  uint32_t denseCount_ = 0;      // states [0, denseCount_) have full rows
  uint32_t denseLimit_ = 0;      // denseCount_ x classCount_: codes below are row offsets
  std::vector<uint32_t> dense_;  // the rows: target codes, kOutputFlag on targets with output

  // The literal database once compiled; set at most once, then read by
  // every scan without a lock.
  mutable std::mutex accelerateMu_;
  mutable std::shared_ptr<const LiteralDatabase> literalsOwned_;
  mutable std::atomic<const LiteralDatabase*> literals_{nullptr};
  mutable std::atomic<uint64_t> countedBytes_{0};
  mutable std::atomic<bool> accelerationAsked_{false};
};

// The plain loop over every sample, with the same bounds on the list: the
// reference the matcher is held to.
std::vector<SampleHit> ReferenceMatch(const SampleMap& catalogues, std::string_view u, bool useSimple, bool firstOnly);

}  // namespace kova

// The samples of a matcher as Hyperscan literal databases: the same
// occurrences the automaton finds, found with SIMD filters, up to three
// times as fast on prose.
//
// Nearly every sample holds a marked byte: punctuation such as a quote, a
// semicolon, a bracket or a slash, which ordinary text holds seldom. Such a
// sample can only occur within its length of one, so in a text with few
// marked bytes only the stretches around them are scanned with the whole
// database, and the text as a whole only for the plain samples (about one
// in ninety). Lower-cased word lists, which the whole database scans hardly
// faster than the automaton, then cost a scan for the plain samples alone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct hs_database;
struct hs_scratch;

namespace kova {

class LiteralDatabase {
 public:
  // Pattern i of patterns is reported as id i. nullptr when this CPU lacks
  // what Hyperscan needs or the compile fails. The database compiled last is
  // remembered with its patterns and handed out again for the same ones.
  static std::shared_ptr<const LiteralDatabase> Compile(const std::vector<std::string>& patterns);
  // The remembered database when it was compiled from these patterns (a
  // reload that left the catalogues as they were), else nullptr.
  static std::shared_ptr<const LiteralDatabase> Remembered(const std::vector<std::string>& patterns);
  ~LiteralDatabase();
  LiteralDatabase(const LiteralDatabase&) = delete;
  LiteralDatabase& operator=(const LiteralDatabase&) = delete;

  // Called for every occurrence with its pattern id and the offset just past
  // its end; the occurrences of one pattern come in order of that offset.
  // False when the scan could not run (no scratch memory); the caller then
  // scans another way.
  using OnMatch = void (*)(void* context, uint32_t id, size_t end);
  bool Scan(std::string_view text, OnMatch onMatch, void* context) const;
  // Shorter texts are scanned whole with every pattern.
  static constexpr size_t kSplitBytes = 8192;

 private:
  LiteralDatabase() = default;
  // The ranges [from, to) around the marked bytes of text, merged; false
  // when they would cover so much of it that one whole scan costs less.
  bool markedStretches(std::string_view text, hs_scratch* scratch,
                       std::vector<std::pair<size_t, size_t>>& stretches) const;

  hs_database* all_ = nullptr;    // every pattern
  hs_database* plain_ = nullptr;  // the patterns without a marked byte
  hs_database* marks_ = nullptr;  // the marked bytes themselves
  std::vector<bool> marked_;      // by pattern id
  size_t markedReach_ = 0;        // the longest marked pattern, less one
  uint64_t serial_ = 0;
};

// One background thread that compiles databases for the matchers handed to
// it, newest first, at a low priority; requests for matchers that are gone
// by then are dropped.
class SampleMatcher;
void CompileLiteralsInBackground(std::weak_ptr<const SampleMatcher> matcher);

}  // namespace kova

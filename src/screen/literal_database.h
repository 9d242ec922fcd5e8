// The samples of a matcher as a Hyperscan literal database: the same
// occurrences the automaton finds, found with SIMD filters, up to three
// times as fast on prose (on lower-cased word lists, about as fast).
// Compiling the built-in catalogues takes seconds, so databases are compiled
// off the request path (CompileLiteralsInBackground) and the automaton
// serves until one is ready.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct hs_database;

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
  // its end, in order of that offset. False when the scan could not run (no
  // scratch memory); the caller then scans another way.
  using OnMatch = void (*)(void* context, uint32_t id, size_t end);
  bool Scan(std::string_view text, OnMatch onMatch, void* context) const;

 private:
  explicit LiteralDatabase(hs_database* db);
  hs_database* db_;
  uint64_t serial_;
};

// One background thread that compiles databases for the matchers handed to
// it, newest first, at a low priority; requests for matchers that are gone
// by then are dropped.
class SampleMatcher;
void CompileLiteralsInBackground(std::weak_ptr<const SampleMatcher> matcher);

}  // namespace kova

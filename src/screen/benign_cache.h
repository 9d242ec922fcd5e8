// Remembers, per thread, the values the injection detector found benign
// under one catalogue snapshot. The User-Agent, the cookies and often the
// query repeat on every request of a client; each is then examined once.
//
// The detector's verdict depends on the snapshot, on whether the SIMPLE
// catalogue takes part and on the text alone, so a remembered verdict is the
// verdict. Only benign verdicts are kept (an attack is examined and reported
// in full every time), only values of at most kMaxValue bytes, at most
// kMaxEntries per thread (then it starts afresh), and a new snapshot empties
// it. A flood of distinct values costs the cache its hits, nothing more.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

namespace kova {

struct SampleSnapshot;
class SampleMatcher;

class BenignValueCache {
 public:
  static constexpr size_t kMaxValue = 512;
  static constexpr size_t kMaxEntries = 4096;

  // The cache of the calling thread.
  static BenignValueCache& ForThisThread();

  bool Contains(const SampleSnapshot& snap, bool useSimple, std::string_view value);
  void Add(const SampleSnapshot& snap, bool useSimple, std::string_view value);
  size_t size() const { return withSimple_.size() + withoutSimple_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Set = std::unordered_set<std::string, Hash, std::equal_to<>>;

  // False when snap cannot be told apart from another one (no compiled
  // matcher); otherwise empties the sets when snap is not the one they are for.
  bool follow(const SampleSnapshot& snap);

  // The snapshot's matcher identifies it: every snapshot compiles its own,
  // and a weak reference cannot mistake a new one at a freed one's address.
  std::weak_ptr<const SampleMatcher> matcher_;
  const SampleMatcher* followed_ = nullptr;
  Set withSimple_, withoutSimple_;
};

}  // namespace kova

// Remembers, per thread, the values the injection detector found benign
// under one catalogue snapshot. The User-Agent, the cookies and often the
// query repeat on every request of a client; each is then examined once.
//
// The detector's verdict depends on the snapshot, on whether the SIMPLE
// catalogue takes part and on the text alone, so a remembered verdict is the
// verdict. Only benign verdicts are kept (an attack is examined and reported
// in full every time), only values of at most kMaxValue bytes, and a new
// snapshot empties it. The values live in kMaxEntries slots chosen by their
// hash, a new value taking the place of the one in its slot: a flood of
// distinct values costs the cache its hits, nothing more, and once the slots
// have their room no lookup or insertion allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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
  size_t size() const { return used_; }

 private:
  static_assert((kMaxEntries & (kMaxEntries - 1)) == 0, "slots are picked by masking the hash");
  enum class Kept : uint8_t { Nothing, WithoutSimple, WithSimple };
  struct Slot {
    std::string value;
    Kept kept = Kept::Nothing;
  };
  static Kept keptAs(bool useSimple) { return useSimple ? Kept::WithSimple : Kept::WithoutSimple; }
  Slot& slotFor(bool useSimple, std::string_view value);

  // False when snap cannot be told apart from another one (no compiled
  // matcher); otherwise empties the slots when snap is not the one they are for.
  bool follow(const SampleSnapshot& snap);

  // The snapshot's matcher identifies it: every snapshot compiles its own,
  // and a weak reference cannot mistake a new one at a freed one's address.
  std::weak_ptr<const SampleMatcher> matcher_;
  const SampleMatcher* followed_ = nullptr;
  std::vector<Slot> slots_;  // kMaxEntries once the first value is kept
  size_t used_ = 0;
};

}  // namespace kova

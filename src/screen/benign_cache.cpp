#include "screen/benign_cache.h"

#include <cstring>

#include "screen/samples.h"

namespace kova {

BenignValueCache& BenignValueCache::ForThisThread() {
  thread_local BenignValueCache cache;
  return cache;
}

bool BenignValueCache::follow(const SampleSnapshot& snap) {
  if (!snap.Matcher) return false;
  // While the remembered matcher lives, no other can sit at its address:
  // an equal address then is the same matcher, told without a lock.
  if (snap.Matcher.get() == followed_ && !matcher_.expired()) return true;
  slots_.clear();
  used_ = 0;
  matcher_ = snap.Matcher;
  followed_ = snap.Matcher.get();
  return true;
}

namespace {

// A hash for picking a slot: eight bytes a step, each word mixed in by a
// multiplication. It needs to spread values, not resist an adversary (one
// who makes values meet in a slot costs the cache its hits, no more).
uint64_t slotHash(std::string_view s) {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
  uint64_t h = s.size() * kMul;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ w) * kMul;
    h ^= h >> 32;
  }
  if (i < s.size()) {
    uint64_t w = 0;
    std::memcpy(&w, s.data() + i, s.size() - i);
    h = (h ^ w) * kMul;
    h ^= h >> 32;
  }
  h *= kMul;
  return h ^ (h >> 29);
}

}  // namespace

BenignValueCache::Slot& BenignValueCache::slotFor(bool useSimple, std::string_view value) {
  if (slots_.empty()) slots_.resize(kMaxEntries);
  // The two verdicts of one value go to different slots.
  const size_t h = slotHash(value) + (useSimple ? kMaxEntries / 2 : 0);
  return slots_[h & (kMaxEntries - 1)];
}

bool BenignValueCache::Contains(const SampleSnapshot& snap, bool useSimple, std::string_view value) {
  if (value.size() > kMaxValue || !follow(snap)) return false;
  const Slot& slot = slotFor(useSimple, value);
  return slot.kept == keptAs(useSimple) && slot.value == value;
}

void BenignValueCache::Add(const SampleSnapshot& snap, bool useSimple, std::string_view value) {
  if (value.size() > kMaxValue || !follow(snap)) return;
  Slot& slot = slotFor(useSimple, value);
  if (slot.kept == Kept::Nothing) ++used_;
  slot.value.assign(value);
  slot.kept = keptAs(useSimple);
}

}  // namespace kova

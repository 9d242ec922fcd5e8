#include "screen/benign_cache.h"

#include "screen/samples.h"
#include "util/text_hash.h"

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

BenignValueCache::Slot& BenignValueCache::slotFor(bool useSimple, std::string_view value) {
  if (slots_.empty()) slots_.resize(kMaxEntries);
  // The two verdicts of one value go to different slots.
  const size_t h = TextHash(value) + (useSimple ? kMaxEntries / 2 : 0);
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

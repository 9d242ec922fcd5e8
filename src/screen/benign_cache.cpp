#include "screen/benign_cache.h"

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
  withSimple_.clear();
  withoutSimple_.clear();
  matcher_ = snap.Matcher;
  followed_ = snap.Matcher.get();
  return true;
}

bool BenignValueCache::Contains(const SampleSnapshot& snap, bool useSimple, std::string_view value) {
  if (value.size() > kMaxValue || !follow(snap)) return false;
  const Set& set = useSimple ? withSimple_ : withoutSimple_;
  return set.find(value) != set.end();
}

void BenignValueCache::Add(const SampleSnapshot& snap, bool useSimple, std::string_view value) {
  if (value.size() > kMaxValue || !follow(snap)) return;
  if (size() >= kMaxEntries) {
    withSimple_.clear();
    withoutSimple_.clear();
  }
  (useSimple ? withSimple_ : withoutSimple_).emplace(value);
}

}  // namespace kova

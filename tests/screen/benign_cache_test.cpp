#include "screen/benign_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "screen/checks.h"
#include "screen/samples.h"

namespace kova {
namespace {

std::shared_ptr<const SampleSnapshot> builtIn(const std::vector<std::string>& add = {}) {
  std::vector<std::string> simpleRemove, remove;
  return MergeSamples({}, simpleRemove, add, remove, {});
}

struct Seen {
  bool injection;
  int score;
  std::string scope, sample, value;
  bool operator==(const Seen&) const = default;
};

Seen examine(std::string_view ua, const SampleSnapshot& snap) {
  Examination e = examineUserAgent(ua, snap);
  return {e.Injection, e.Detector.Score, e.Detector.Scope, e.Detector.Sample, e.Detector.Value};
}

// A verdict read from the cache is the verdict the detector gives; attacks
// never come from it.
TEST(BenignValueCache, RemembersBenignVerdictsOnly) {
  const auto snap = builtIn();
  const std::vector<std::string> values = {
      "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
      "curl/8.5.0",
      "",
      "<script>alert(1)</script>",
      "' or 1=1 --",
      "%3Cscript%3Ealert(1)%3C/script%3E",
      "() { :; }; /bin/bash -c id",
      std::string(BenignValueCache::kMaxValue + 1, 'a'),
  };
  auto& cache = BenignValueCache::ForThisThread();
  for (const auto& v : values) {
    SCOPED_TRACE(v.substr(0, 40));
    const Seen first = examine(v, *snap);
    const bool cached = cache.Contains(*snap, false, v) || cache.Contains(*snap, true, v);
    EXPECT_EQ(cached, !first.injection && v.size() <= BenignValueCache::kMaxValue);
    EXPECT_EQ(examine(v, *snap), first);
    EXPECT_EQ(examine(v, *snap), first);
  }
}

// A new catalogue snapshot forgets every remembered verdict: a value that
// became an attack is found.
TEST(BenignValueCache, ANewSnapshotForgetsEverything) {
  const std::string ua = "Mozilla/5.0 kovatestword/1.0";
  const auto before = builtIn();
  EXPECT_FALSE(examine(ua, *before).injection);
  EXPECT_TRUE(BenignValueCache::ForThisThread().Contains(*before, false, ua));
  const auto after = builtIn({"kovatestword"});
  EXPECT_TRUE(examine(ua, *after).injection);
  // And back: the old snapshot is a different one again.
  EXPECT_FALSE(BenignValueCache::ForThisThread().Contains(*before, false, ua));
  EXPECT_FALSE(examine(ua, *before).injection);
}

TEST(BenignValueCache, BoundedAndPerThread) {
  const auto snap = builtIn();
  auto& cache = BenignValueCache::ForThisThread();
  for (size_t i = 0; i < 3 * BenignValueCache::kMaxEntries; ++i) {
    cache.Add(*snap, i % 2 == 0, "value-" + std::to_string(i));
    ASSERT_LE(cache.size(), BenignValueCache::kMaxEntries);
  }
  cache.Add(*snap, false, "shared-looking");
  bool otherThreadSees = true;
  std::thread([&] {
    otherThreadSees = BenignValueCache::ForThisThread().Contains(*snap, false, "shared-looking");
  }).join();
  EXPECT_FALSE(otherThreadSees);
  EXPECT_TRUE(cache.Contains(*snap, false, "shared-looking"));
  EXPECT_FALSE(cache.Contains(*snap, true, "shared-looking"));  // with SIMPLE is another verdict
}

// Values that differ in a byte or two, as a site's do, spread over the slots:
// half as many values as slots keep most of them (about four in five when
// slots are picked at random).
TEST(BenignValueCache, SimilarValuesSpreadOverTheSlots) {
  const auto snap = builtIn({"spread-test-sample"});  // a snapshot of its own: an empty cache
  auto& cache = BenignValueCache::ForThisThread();
  const size_t n = BenignValueCache::kMaxEntries / 2;
  const auto value = [](size_t i) { return "/products/list?page=" + std::to_string(i) + "&sort=price"; };
  for (size_t i = 0; i < n; ++i) cache.Add(*snap, i % 2 == 0, value(i));
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) kept += cache.Contains(*snap, i % 2 == 0, value(i)) ? 1 : 0;
  EXPECT_GE(kept, n * 7 / 10);
}

}  // namespace
}  // namespace kova

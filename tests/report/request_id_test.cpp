/*
 * Checks that new request ids are version 7 UUIDs that carry the current time and do not repeat
 * across threads, and which ids from a proxy are accepted.
 */
#include "report/request_id.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace kova {
namespace {

TEST(RequestIDTest, IsAVersion7UUIDWhoseTimeIsNow) {
  // The fixed 7 is the UUID version, and [89ab] holds the two variant bits.
  const RE2 shape("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const auto before =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const std::string id = NewRequestID();
  const auto after =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  ASSERT_TRUE(RE2::FullMatch(id, shape)) << id;
  // The first 48 bits are the Unix time in milliseconds: 8 hex digits, a hyphen at index 8 that is
  // skipped, and 4 more.
  const std::string hex = id.substr(0, 8) + id.substr(9, 4);
  const auto ms = static_cast<int64_t>(std::stoull(hex, nullptr, 16));
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after);
  EXPECT_TRUE(WellFormedRequestID(id));
}

TEST(RequestIDTest, ManyThreadsNeverRepeatAndIdsSortByTime) {
  std::mutex mu;
  std::set<std::string> all;
  std::vector<std::thread> threads;
  constexpr int kThreads = 4, kEach = 20000;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      // Ids are collected per thread because only there is their order known. The 13 characters
      // compared are the time part with its hyphen; equal ones are fine, as many ids fall into one
      // millisecond.
      std::vector<std::string> mine;
      mine.reserve(kEach);
      for (int i = 0; i < kEach; ++i) mine.push_back(NewRequestID());
      // One thread's ids are made in time order: their time parts never go down.
      for (size_t i = 1; i < mine.size(); ++i) ASSERT_LE(mine[i - 1].substr(0, 13), mine[i].substr(0, 13));
      std::lock_guard lock(mu);
      all.insert(mine.begin(), mine.end());
    });
  for (auto& th : threads) th.join();
  // The set drops duplicates, so a single repeated id would leave fewer than 80000.
  EXPECT_EQ(all.size(), size_t{kThreads} * kEach);
}

TEST(RequestIDTest, WellFormedIdsFromAProxy) {
  const struct {
    std::string_view id;
    bool ok;
  } cases[] = {
      {"01890a5d-ac96-774b-bcce-b302099a8057", true},
      {"Root=1-67891233-abcdef012345678912345678", true},  // a load balancer's trace id
      {"d2h8Kj+/aQ==", true},
      {"req_42.7:a@b", true},
      {"", false},
      {"a b", false},
      {"a\nb", false},
      {std::string_view("a\0b", 3), false},
      {"x\x1b[2J", false},
      {"\"quoted\"", false},
      {"id,other", false},
      {"caf\xc3\xa9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(WellFormedRequestID(c.id), c.ok) << c.id;
  // The longest allowed length is itself still accepted.
  EXPECT_TRUE(WellFormedRequestID(std::string(kRequestIDMaxBytes, 'a')));
  EXPECT_FALSE(WellFormedRequestID(std::string(kRequestIDMaxBytes + 1, 'a')));
}

}  // namespace
}  // namespace kova

/*
 * Checks the request, URL and attack counts of Statistics and how TakeReport hands them out.
 * CountRequest and AddURL both raise the request total and track the longest URL, but AddURL also
 * keeps hits per URL. TakeReport gives text only when attacks were added, and then starts the
 * counts afresh. The threaded tests compare totals with the number of calls made, so a lost or
 * doubled hit shows up.
 */
#include "report/statistics.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kova {
namespace {

AttackPtr attackFrom(std::string ip) {
  auto a = std::make_shared<Attack>();
  a->Vector = "URL";
  a->user = User{ip, ip};
  a->Detector = Verdict{"v", 5, "SQL", "s"};
  return a;
}

TEST(StatisticsTest, CountRequestCountsWithoutGrowingTheURLTable) {
  Statistics s;
  Request r;
  r.Path = "/a";
  r.RawQuery = "q=12345";
  s.CountRequest(r);
  r.RawQuery.clear();
  s.CountRequest(r);
  EXPECT_EQ(s.GetTotalRequests(), 2u);
  // Path and query are joined with '?', giving 10 characters; the shorter request that follows
  // must not lower the maximum.
  EXPECT_EQ(s.MaxURLLength(), std::string("/a?q=12345").size());
  EXPECT_EQ(s.URLHits("/a"), 0u);
  EXPECT_EQ(s.URLHits("/a?q=12345"), 0u);
}

TEST(StatisticsTest, QuietPeriodPrintsNothingAndKeepsTheCount) {
  Statistics s;
  s.IncTotalRequests();
  s.IncTotalRequests();
  // Without attacks there is no report, and the two requests stay counted towards a later one.
  EXPECT_FALSE(s.TakeReport().has_value());
  EXPECT_EQ(s.GetTotalRequests(), 2u);
}

TEST(StatisticsTest, ReportRendersThenResets) {
  Statistics s;
  s.IncTotalRequests();
  s.AddAttack(attackFrom("1.1.1.1"));
  s.AddAttack(attackFrom("2.2.2.2"));
  const auto text = s.TakeReport();
  ASSERT_TRUE(text.has_value());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test;
  // what follows the heading is left open.
  EXPECT_EQ(text->rfind("Total requests: 1 \nTotal attacks: 2 \n\n\t# Attack vectors\n", 0), 0u) << *text;
  EXPECT_EQ(s.AttackCount(), 0u);
  EXPECT_EQ(s.GetTotalRequests(), 0u);
  EXPECT_FALSE(s.TakeReport().has_value());
}

TEST(StatisticsTest, ConcurrentHitsAreNeverLost) {
  Statistics s;
  Request shortURL, longURL;
  shortURL.Path = "/a";
  longURL.Path = "/longer";
  longURL.RawQuery = "q=1";
  constexpr int kThreads = 4, kHits = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Odd threads send the short URL and even ones the long one, 4000 hits each.
      for (int i = 0; i < kHits; ++i) s.AddURL(t % 2 ? shortURL : longURL);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(s.GetTotalRequests(), static_cast<uint64_t>(kThreads * kHits));
  EXPECT_EQ(s.URLHits("/a") + s.URLHits("/longer?q=1"), static_cast<uint64_t>(kThreads * kHits));
  EXPECT_EQ(s.MaxURLLength(), std::string("/longer?q=1").size());

  s.Reset();
  // Reset leaves the URL table and the longest length in place.
  EXPECT_EQ(s.URLHits("/a"), static_cast<uint64_t>(kThreads * kHits / 2));
  EXPECT_EQ(s.MaxURLLength(), std::string("/longer?q=1").size());
}

TEST(StatisticsTest, EveryAttackLandsInExactlyOneReport) {
  Statistics s;
  constexpr int kAttacks = 3000;
  std::atomic<bool> done{false};
  size_t reported = 0;
  std::thread reporter([&] {
    while (!done.load()) {
      if (auto text = s.TakeReport()) {
        const auto pos = text->find("Total attacks: ");
        // 15 is the length of "Total attacks: ", and the number ends at the blank after it.
        reported += std::stoul(text->substr(pos + 15));
      }
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t)
    writers.emplace_back([&] {
      for (int i = 0; i < kAttacks; ++i) s.AddAttack(attackFrom("9.9.9.9"));
    });
  for (auto& w : writers) w.join();
  // Set only once the writers are finished. After the join, this thread may use reported without a
  // lock, and the last TakeReport collects attacks added since the reporter's final pass.
  done = true;
  reporter.join();
  if (auto text = s.TakeReport()) reported += std::stoul(text->substr(text->find("Total attacks: ") + 15));
  EXPECT_EQ(reported, 3u * kAttacks);
}

}  // namespace
}  // namespace kova

#include "util/client_table.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kova {
namespace {

constexpr int64_t kSec = 1'000'000'000;

IPAddress ip(std::string_view text) {
  auto a = ParseAddressText(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(IPAddress{});
}

TEST(ClientTableText, RatesDurationsAndRanges) {
  struct RateCase {
    std::string_view text;
    std::optional<Rate> want;
  };
  for (const RateCase& c : std::initializer_list<RateCase>{
           {"50/s", Rate{50, kSec}},
           {"5/m", Rate{5, 60 * kSec}},
           {"100/h", Rate{100, 3600 * kSec}},
           {"1/d", Rate{1, 86400 * kSec}},
           {"0/s", std::nullopt},
           {"-1/s", std::nullopt},
           {"5", std::nullopt},
           {"/s", std::nullopt},
           {"5/", std::nullopt},
           {"5/week", std::nullopt},
           {"5 /s", std::nullopt},
           {"5/S", std::nullopt},
           {"99999999999/s", std::nullopt},
       }) {
    EXPECT_EQ(ParseRate(c.text), c.want) << c.text;
    if (c.want) {
      EXPECT_EQ(FormatRate(*c.want), c.text);
    }
  }

  struct DurationCase {
    std::string_view text;
    std::optional<int64_t> want;
  };
  for (const DurationCase& c : std::initializer_list<DurationCase>{
           {"60s", 60 * kSec},
           {"10m", 600 * kSec},
           {"1h30m", 5400 * kSec},
           {"500ms", kSec / 2},
           {"2d", 172800 * kSec},
           {"", std::nullopt},
           {"10", std::nullopt},
           {"m", std::nullopt},
           {"10x", std::nullopt},
           {"-5s", std::nullopt},
           {"999999999d", std::nullopt},  // past the range kept in nanoseconds
       })
    EXPECT_EQ(ParseDurationNs(c.text), c.want) << c.text;

  struct RangeCase {
    std::string_view range, address;
    bool inside;
  };
  for (const RangeCase& c : std::initializer_list<RangeCase>{
           {"10.0.0.0/8", "10.255.1.2", true},
           {"10.0.0.0/8", "11.0.0.1", false},
           {"192.0.2.7", "192.0.2.7", true},
           {"192.0.2.7", "192.0.2.8", false},
           {"0.0.0.0/0", "203.0.113.1", true},
           {"0.0.0.0/0", "2001:db8::1", false},      // an IPv4 range holds no IPv6 address
           {"10.0.0.0/8", "::ffff:10.1.2.3", true},  // the mapped form is the IPv4 address
           {"2001:db8::/32", "2001:db8:ffff::1", true},
           {"2001:db8::/32", "2001:db9::1", false},
           {"2001:db8:0:1::/64", "[2001:db8:0:1:abcd::9]", true},
           {"::/0", "127.0.0.1", true},
       }) {
    const auto cidr = ParseCIDR(c.range);
    ASSERT_TRUE(cidr) << c.range;
    EXPECT_EQ(cidr->Contains(ip(c.address)), c.inside) << c.range << " " << c.address;
  }
  using namespace std::string_view_literals;
  for (std::string_view bad : std::initializer_list<std::string_view>{
           "10.0.0.0/33"sv, "2001:db8::/129", "10.0.0.0/", "10.0.0/8", "host", "1.2.3.4:80", "10.0.0.0/8x", "",
           "fe80::1%eth0", "2016::\0\0/32"sv, "10.0.0.1\0"sv, " 10.0.0.1"sv})
    EXPECT_FALSE(ParseCIDR(bad)) << bad;
}

TEST(ClientTableText, IPv6ClientsAreKeyedByTheirPrefix) {
  const IPAddress a = ClientKeyOf(ip("2001:db8:1:2:aaaa::1"), 64);
  EXPECT_EQ(a, ClientKeyOf(ip("2001:db8:1:2:bbbb::ff"), 64));
  EXPECT_NE(a, ClientKeyOf(ip("2001:db8:1:3::1"), 64));
  EXPECT_EQ(ClientKeyText(a, 64), "2001:db8:1:2::/64");
  EXPECT_NE(ClientKeyOf(ip("2001:db8:1:2::1"), 128), ClientKeyOf(ip("2001:db8:1:2::2"), 128));
  // IPv4 addresses are never cut.
  EXPECT_NE(ClientKeyOf(ip("192.0.2.1"), 64), ClientKeyOf(ip("192.0.2.2"), 64));
  EXPECT_EQ(ClientKeyText(ClientKeyOf(ip("192.0.2.1"), 64), 64), "192.0.2.1");
}

TEST(TokenBucketTest, BurstOfTwiceTheRateThenTheRefill) {
  const Rate r{5, kSec};
  TokenBucket b;
  for (int i = 0; i < 10; ++i) ASSERT_EQ(b.Take(r, 0), 0) << i;
  EXPECT_EQ(b.Take(r, 0), 1);
  EXPECT_EQ(b.Take(r, kSec / 10), 1);  // 0.5 of a token: still short
  EXPECT_EQ(b.Take(r, kSec / 5), 0);   // one token after 200 ms
  EXPECT_EQ(b.Take(r, kSec / 5), 1);
  // A long pause refills no further than the burst.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(b.Take(r, 100 * kSec), 0) << i;
  EXPECT_NE(b.Take(r, 100 * kSec), 0);
  // A clock that steps back gives nothing and breaks nothing.
  EXPECT_NE(b.Take(r, 50 * kSec), 0);

  // Slow rates say how long to wait: 2/m holds 4, then one every 30 s.
  TokenBucket slow;
  const Rate perMinute{2, 60 * kSec};
  for (int i = 0; i < 4; ++i) ASSERT_EQ(slow.Take(perMinute, 0), 0);
  EXPECT_EQ(slow.Take(perMinute, 0), 30);
  EXPECT_EQ(slow.Take(perMinute, 20 * kSec), 10);
}

TEST(BanWindowTest, AfterRefusalsWithinTheWindowForItsTime) {
  const BanRule rule{3, 10 * kSec, 60 * kSec};
  BanWindow w;
  EXPECT_FALSE(w.Refuse(rule, RefusalKind::BlockPage, 0));
  EXPECT_FALSE(w.Refuse(rule, RefusalKind::BlockPage, 5 * kSec));
  // The window began at the first refusal; the third comes too late and starts a new one.
  EXPECT_FALSE(w.Refuse(rule, RefusalKind::BlockPage, 11 * kSec));
  EXPECT_FALSE(w.Banned(11 * kSec));
  EXPECT_FALSE(w.Refuse(rule, RefusalKind::BlockPage, 12 * kSec));
  EXPECT_TRUE(w.Refuse(rule, RefusalKind::CSRF, 13 * kSec));
  EXPECT_EQ(w.reason, RefusalKind::CSRF);
  EXPECT_EQ(w.bannedRefusals, 3u);
  EXPECT_TRUE(w.Banned(13 * kSec + 60 * kSec - 1));
  EXPECT_FALSE(w.Banned(13 * kSec + 60 * kSec));
  // Refusals while banned neither extend nor restart it; they are counted.
  EXPECT_FALSE(w.Refuse(rule, RefusalKind::BlockPage, 20 * kSec));
  EXPECT_EQ(w.hitsWhileBanned, 1u);
  EXPECT_EQ(w.bannedUntilNs, 73 * kSec);
  // After it, counting starts afresh.
  EXPECT_FALSE(w.Refuse(rule, RefusalKind::BlockPage, 80 * kSec));
  EXPECT_FALSE(w.Refuse(rule, RefusalKind::BlockPage, 81 * kSec));
  EXPECT_TRUE(w.Refuse(rule, RefusalKind::BlockPage, 82 * kSec));
}

TEST(LocalClientStoreTest, BansRatesAndConnectionsPerClient) {
  LocalClientStore store(1024);
  const BanRule rule{2, 60 * kSec, 10 * kSec};
  const Rate rate{1, kSec};
  const IPAddress a = ip("192.0.2.1"), b = ip("192.0.2.2");
  EXPECT_FALSE(store.OnRefusal(a, rule, RefusalKind::BlockPage, 0));
  const auto started = store.OnRefusal(a, rule, RefusalKind::BadRequest, kSec);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->refusals, 2u);
  EXPECT_TRUE(store.OnRequest(a, 0, &rate, 2 * kSec).banned);
  EXPECT_FALSE(store.OnRequest(b, 0, &rate, 2 * kSec).banned);
  // A path bucket of its own: the client's bucket is not spent by it.
  EXPECT_EQ(store.OnRequest(b, 1, &rate, 2 * kSec).retryAfterSeconds, 0);
  EXPECT_EQ(store.OnRequest(b, 1, &rate, 2 * kSec).retryAfterSeconds, 0);
  EXPECT_EQ(store.OnRequest(b, 1, &rate, 2 * kSec).retryAfterSeconds, 1);
  EXPECT_EQ(store.OnRequest(b, 0, &rate, 2 * kSec).retryAfterSeconds, 0);

  // Connections: up to the cap, a close makes room.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(store.OnConnect(b, 3, 5, 0), ClientStore::Connect::Admitted);
  EXPECT_EQ(store.OnConnect(b, 3, 5, 0), ClientStore::Connect::OverCap);
  store.OnClose(b);
  EXPECT_EQ(store.OnConnect(b, 3, 5, 0), ClientStore::Connect::Admitted);
  // A banned client's connections are closed once it has kept going.
  EXPECT_EQ(store.OnConnect(a, 0, 1, 3 * kSec), ClientStore::Connect::Admitted);
  EXPECT_FALSE(store.OnRefusal(a, rule, RefusalKind::BlockPage, 3 * kSec));
  EXPECT_EQ(store.OnConnect(a, 0, 1, 3 * kSec), ClientStore::Connect::Banned);

  // The sweep ends the ban once, with what it saw.
  int ended = 0;
  store.Sweep(5 * kSec, [&](const BanEvent&) { ++ended; });
  EXPECT_EQ(ended, 0);
  store.Sweep(11 * kSec, [&](const BanEvent& e) {
    ++ended;
    EXPECT_EQ(e.key, a);
    EXPECT_EQ(e.hitsWhileBanned, 1u);
    EXPECT_EQ(e.reason, RefusalKind::BadRequest);
  });
  store.Sweep(12 * kSec, [&](const BanEvent&) { ++ended; });
  EXPECT_EQ(ended, 1);
  EXPECT_FALSE(store.OnRequest(a, 0, &rate, 12 * kSec).banned);
}

TEST(LocalClientStoreTest, AFloodOfAddressesStaysInTheTableAndSparesBans) {
  LocalClientStore store(4096);
  const BanRule rule{1, kSec, 3600 * kSec};
  const Rate rate{10, kSec};
  // Banned clients, a fraction of the table.
  std::vector<IPAddress> banned;
  for (int i = 0; i < 64; ++i) {
    banned.push_back(ip("198.51.100." + std::to_string(i)));
    ASSERT_TRUE(store.OnRefusal(banned.back(), rule, RefusalKind::BlockPage, 0));
  }
  // A million distinct IPv6 /64s, each seen once.
  IPAddress flood = ip("2001:db8::");
  for (int i = 0; i < 1'000'000; ++i) {
    flood.hi = 0x20010db800000000ull + static_cast<uint64_t>(i);
    (void)store.OnRequest(flood, 0, &rate, kSec + i);
  }
  EXPECT_EQ(store.Capacity(), 4096u);
  EXPECT_EQ(store.Used(), store.Capacity());
  for (const auto& b : banned) EXPECT_TRUE(store.OnRequest(b, 0, &rate, 2 * kSec).banned);
  EXPECT_EQ(store.EvictedBans(), 0u);

  // Unknown clients that are not limited leave nothing behind.
  LocalClientStore empty(64);
  for (int i = 0; i < 1000; ++i) (void)empty.OnRequest(ip("203.0.113." + std::to_string(i % 250)), 0, nullptr, 0);
  EXPECT_EQ(empty.Used(), 0u);
}

TEST(LocalClientStoreTest, ASetFullOfBansGivesUpTheOldest) {
  LocalClientStore store(LocalClientStore::kWays);  // one set
  const BanRule rule{1, kSec, 100 * kSec};
  for (int i = 0; i < static_cast<int>(LocalClientStore::kWays) + 1; ++i)
    ASSERT_TRUE(store.OnRefusal(ip("192.0.2." + std::to_string(i)), rule, RefusalKind::BlockPage, i * kSec));
  EXPECT_EQ(store.EvictedBans(), 1u);
  EXPECT_FALSE(store.OnRequest(ip("192.0.2.0"), 0, nullptr, 20 * kSec).banned);
  EXPECT_TRUE(store.OnRequest(ip("192.0.2.1"), 0, nullptr, 20 * kSec).banned);
}

TEST(AbuseSettingsTest, AllowListAndLongestPathPrefix) {
  AbuseSettings s;
  s.allow = {*ParseCIDR("10.0.0.0/8"), *ParseCIDR("2001:db8::/32")};
  EXPECT_TRUE(s.Allowed(ip("10.9.8.7")));
  EXPECT_TRUE(s.Allowed(ip("2001:db8::5")));
  EXPECT_FALSE(s.Allowed(ip("192.0.2.1")));
  s.paths = {{"/login/admin", Rate{1, kSec}}, {"/login", Rate{5, kSec}}};
  uint32_t slot = 0;
  ASSERT_NE(s.PathLimit("/login/admin/x", &slot), nullptr);
  EXPECT_EQ(slot, 1u);
  ASSERT_NE(s.PathLimit("/login", &slot), nullptr);
  EXPECT_EQ(slot, 2u);
  EXPECT_EQ(s.PathLimit("/", &slot), nullptr);
}

}  // namespace
}  // namespace kova

namespace kova {
namespace {

// What another instance reports: a ban until a time, and requests it served
// that the local bucket pays for.
TEST(LocalClientStoreTest, BansAndRequestsOfOtherInstances) {
  LocalClientStore store(1024);
  const IPAddress a = ClientKeyOf(*ParseAddressText("192.0.2.7"), 64);
  EXPECT_TRUE(store.Impose(a, 10 * kSec, 5, RefusalKind::CSRF, kSec));
  EXPECT_TRUE(store.OnRequest(a, 0, nullptr, 2 * kSec).banned);
  // The same ban heard again, or a shorter one, starts nothing; a longer one extends it quietly.
  EXPECT_FALSE(store.Impose(a, 10 * kSec, 5, RefusalKind::CSRF, 2 * kSec));
  EXPECT_FALSE(store.Impose(a, 8 * kSec, 5, RefusalKind::CSRF, 2 * kSec));
  EXPECT_FALSE(store.Impose(a, 12 * kSec, 5, RefusalKind::CSRF, 2 * kSec));
  EXPECT_TRUE(store.OnRequest(a, 0, nullptr, 11 * kSec).banned);
  // A ban already over when heard is none.
  const IPAddress b = ClientKeyOf(*ParseAddressText("192.0.2.8"), 64);
  EXPECT_FALSE(store.Impose(b, kSec, 5, RefusalKind::BlockPage, 2 * kSec));
  EXPECT_FALSE(store.OnRequest(b, 0, nullptr, 2 * kSec).banned);
  int ended = 0;
  store.Sweep(13 * kSec, [&](const BanEvent& e) {
    ++ended;
    EXPECT_EQ(e.refusals, 5u);
    EXPECT_EQ(e.reason, RefusalKind::CSRF);
    EXPECT_EQ(e.sinceNs, kSec);
  });
  EXPECT_EQ(ended, 1);

  // 2/m holds 4: three served elsewhere leave one here, and more than the
  // bucket empties it without a debt beyond it.
  const Rate perMinute{2, 60 * kSec};
  store.Drain(b, 0, perMinute, 3, 0);
  EXPECT_EQ(store.OnRequest(b, 0, &perMinute, 0).retryAfterSeconds, 0);
  EXPECT_EQ(store.OnRequest(b, 0, &perMinute, 0).retryAfterSeconds, 30);
  store.Drain(b, 0, perMinute, 1000, 60 * kSec);
  EXPECT_EQ(store.OnRequest(b, 0, &perMinute, 60 * kSec).retryAfterSeconds, 30);
  EXPECT_EQ(store.OnRequest(b, 0, &perMinute, 90 * kSec).retryAfterSeconds, 0);
  // A path slot's bucket is its own.
  store.Drain(b, 1, perMinute, 4, 90 * kSec);
  EXPECT_EQ(store.OnRequest(b, 1, &perMinute, 90 * kSec).retryAfterSeconds, 30);
}

}  // namespace
}  // namespace kova

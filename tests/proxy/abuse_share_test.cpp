#include "proxy/abuse_share.h"

#include <gtest/gtest.h>

#include <memory>

#include "util/redis_test_server.h"

namespace kova {
namespace {

IPAddress ip(std::string_view text) { return *ParseAddressText(text); }

// Two instances, each with its own tables, sharing one Redis; the test
// runs their exchanges by hand.
class SharedAbuseTest : public ::testing::Test {
 protected:
  struct Instance {
    explicit Instance(const RedisURL& url) : admission(std::make_unique<LocalClientStore>(4096)) {
      SharedAbuse::Options o;
      o.redis.minBackoff = std::chrono::milliseconds(1);
      o.redis.maxBackoff = std::chrono::milliseconds(1);
      share = std::make_unique<SharedAbuse>(admission, url, o);
      admission.SetShare(share.get());
    }
    Admission admission;
    std::unique_ptr<SharedAbuse> share;
  };

  void SetUp() override {
    if (!testing::RedisTestServer::Installed()) GTEST_SKIP() << "redis-server not installed";
    redis_ = std::make_unique<testing::RedisTestServer>();
    a_ = std::make_unique<Instance>(redis_->URL());
    b_ = std::make_unique<Instance>(redis_->URL());
    settings_.ban = BanRule{3, 60'000'000'000, 600'000'000'000};
    settings_.requests = Rate{10, 60'000'000'000};  // bucket of 20, refill negligible here
    settings_.paths.push_back({"/login", Rate{2, 60'000'000'000}});
  }
  void banOn(Instance& in, const IPAddress& client) {
    for (uint32_t i = 0; i < settings_.ban->after; ++i) in.admission.Refused(settings_, client, RefusalKind::BlockPage);
  }
  // Requests until the first 429; how many passed.
  int passed(Instance& in, const IPAddress& client, std::string_view path, int most) {
    for (int i = 0; i < most; ++i)
      if (in.admission.AdmitRequest(settings_, client, path).verdict != Admission::Verdict::Pass) return i;
    return most;
  }
  Admission::Verdict verdict(Instance& in, const IPAddress& client) {
    return in.admission.AdmitRequest(settings_, client, "/").verdict;
  }

  std::unique_ptr<testing::RedisTestServer> redis_;
  std::unique_ptr<Instance> a_, b_;
  AbuseSettings settings_;
};

TEST_F(SharedAbuseTest, ABanStartedByOneInstanceBansOnAll) {
  const IPAddress x = ip("192.0.2.10"), y = ip("2001:db8:1:2::99"), other = ip("192.0.2.11");
  banOn(*a_, x);
  banOn(*a_, y);
  EXPECT_EQ(verdict(*b_, x), Admission::Verdict::Pass);
  ASSERT_TRUE(a_->share->Exchange());
  ASSERT_TRUE(b_->share->Exchange());
  EXPECT_EQ(verdict(*b_, x), Admission::Verdict::Banned);
  // The IPv6 ban is of the whole /64.
  EXPECT_EQ(verdict(*b_, ip("2001:db8:1:2::1")), Admission::Verdict::Banned);
  EXPECT_EQ(verdict(*b_, other), Admission::Verdict::Pass);
  EXPECT_EQ(b_->share->counts().bansReceived.load(), 2u);
  EXPECT_EQ(a_->share->counts().bansPublished.load(), 2u);
  // The publisher does not hear its own ban back as a new one, and the
  // ban is a key that expires with it.
  ASSERT_TRUE(a_->share->Exchange());
  EXPECT_EQ(a_->share->counts().bansReceived.load(), 0u);
  RedisClient probe(redis_->URL());
  const auto ttl = probe.Command({"PTTL", "kova:ban:192.0.2.10"});
  ASSERT_TRUE(ttl.ok());
  EXPECT_GT(ttl->integer, 590'000);
  EXPECT_LE(ttl->integer, 600'000);
  // An instance that starts later learns the bans still running.
  Instance late(redis_->URL());
  ASSERT_TRUE(late.share->Exchange());
  EXPECT_EQ(verdict(late, x), Admission::Verdict::Banned);
}

TEST_F(SharedAbuseTest, TheFleetKeepsToOneRate) {
  const IPAddress x = ip("192.0.2.20");
  // 15 of the bucket's 20 spent on a, then b is told.
  EXPECT_EQ(passed(*a_, x, "/", 15), 15);
  ASSERT_TRUE(a_->share->Exchange());
  EXPECT_EQ(passed(*b_, x, "/", 1), 1);
  ASSERT_TRUE(b_->share->Exchange());
  EXPECT_EQ(b_->share->counts().requestsDrained.load(), 15u);
  // 20 - 15 - 1 left in b's bucket.
  EXPECT_EQ(passed(*b_, x, "/", 20), 4);
  // a learns b's 5 the next time it counts the client.
  ASSERT_TRUE(b_->share->Exchange());
  EXPECT_EQ(passed(*a_, x, "/", 1), 1);
  ASSERT_TRUE(a_->share->Exchange());
  EXPECT_EQ(passed(*a_, x, "/", 20), 0);

  // A path limit is shared under its prefix, apart from the client's rate.
  const IPAddress z = ip("192.0.2.21");
  EXPECT_EQ(passed(*a_, z, "/login", 3), 3);
  ASSERT_TRUE(a_->share->Exchange());
  EXPECT_EQ(passed(*b_, z, "/login/form", 1), 1);
  ASSERT_TRUE(b_->share->Exchange());
  EXPECT_EQ(passed(*b_, z, "/login", 4), 0);
  EXPECT_EQ(passed(*b_, z, "/", 4), 4);
}

TEST_F(SharedAbuseTest, ARedisThatIsDownLeavesTheLocalTablesToDecide) {
  const IPAddress x = ip("192.0.2.30"), y = ip("192.0.2.31");
  redis_->Stop();
  EXPECT_FALSE(a_->share->Exchange());
  EXPECT_FALSE(a_->share->Up());
  banOn(*a_, x);
  EXPECT_EQ(verdict(*a_, x), Admission::Verdict::Banned);
  EXPECT_EQ(passed(*a_, y, "/", 30), 20);
  EXPECT_FALSE(a_->share->Exchange());
  // Back: the ban started meanwhile reaches the fleet.
  redis_->Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(a_->share->Exchange());
  EXPECT_TRUE(a_->share->Up());
  ASSERT_TRUE(b_->share->Exchange());
  EXPECT_EQ(verdict(*b_, x), Admission::Verdict::Banned);
  EXPECT_EQ(verdict(*b_, y), Admission::Verdict::Pass);
}

}  // namespace
}  // namespace kova

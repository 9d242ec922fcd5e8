#include "autocert/renewal.h"

#include <gtest/gtest.h>

#include "autocert/manager.h"
#include "fixtures.h"

namespace kova::autocert {
namespace {

using namespace std::chrono_literals;
using testing::ecKey;
using testing::FakeAcmeClient;
using testing::leafDER;
using testing::TempDir;

constexpr Duration kDay = 24h;

class RenewalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = std::make_shared<FakeAcmeClient>();
    m = std::make_shared<Manager>();
    m->Prompt = AcceptTOS;
    m->Client = fake;
    m->Cache = std::make_shared<DirCache>(tmp.path());
    m->RenewBefore = 14 * kDay;
    m->HTTPHandler();
  }

  // Caches a 90-day certificate for domain expiring after left; returns its key.
  SigningKey seed(const std::string& domain, Duration left) {
    SigningKey key = ecKey();
    auto notAfter = Clock::now() + std::chrono::duration_cast<Clock::duration>(left);
    auto c = newTLSCertificate({leafDER(key, {domain}, notAfter - 90 * kDay, notAfter)}, key);
    EXPECT_FALSE(m->cachePut(Context::Background(), domain, **c));
    return key;
  }

  // A renewal record for domain whose timer lies far ahead.
  std::shared_ptr<domainRenewal> record(const std::string& domain, const SigningKey& key) {
    m->renew(domain, key, Clock::now() + 365 * kDay);
    return m->renewalFor(domain);
  }

  Clock::time_point cachedExpiry(const std::string& domain) {
    return NotAfter((*m->cacheGet(Context::Background(), domain))->Leaf.get());
  }

  TempDir tmp;
  std::shared_ptr<FakeAcmeClient> fake;
  std::shared_ptr<Manager> m;
};

TEST_F(RenewalTest, NextSpreadsWithinTheJitterHour) {
  auto dr = std::make_shared<domainRenewal>(m, "example.org", ecKey());
  auto expiry = Clock::now() + 90 * kDay;
  for (int i = 0; i < 50; i++) {
    Duration d = dr->next(expiry);
    EXPECT_GT(d, 75 * kDay + 23h - 1s);
    EXPECT_LE(d, 76 * kDay);
  }
  EXPECT_EQ(dr->next(Clock::now() + 10 * kDay), Duration(0));
  EXPECT_EQ(dr->next(Clock::now() - kDay), Duration(0));
}

TEST_F(RenewalTest, RenewBeforeOfAnHourOrLessMeansThirtyDays) {
  for (Duration v : {Duration(0), Duration(1h), Duration(-5h)}) {
    m->RenewBefore = v;
    EXPECT_EQ(m->renewBefore(), 720h);
  }
  m->RenewBefore = 1h + 1ns;
  EXPECT_EQ(m->renewBefore(), 1h + 1ns);
}

TEST_F(RenewalTest, OneRecordPerDomain) {
  SigningKey k = ecKey();
  m->renew("example.org", k, Clock::now() + 90 * kDay);
  auto first = m->renewalFor("example.org");
  m->renew("example.org", ecKey(), Clock::now() + 90 * kDay);
  EXPECT_EQ(m->renewalFor("example.org"), first);
  EXPECT_TRUE(first->armed());
  EXPECT_EQ(EVP_PKEY_eq(first->key().get(), k.get()), 1);
}

TEST_F(RenewalTest, CacheLoadStartsTheDomainsRenewal) {
  seed("example.org", 60 * kDay);
  ASSERT_TRUE(m->GetCertificate("example.org"));
  for (int i = 0; i < 100 && !m->renewalFor("example.org"); i++) std::this_thread::sleep_for(10ms);
  ASSERT_NE(m->renewalFor("example.org"), nullptr);
}

TEST_F(RenewalTest, DoAdoptsAFresherCachedCertificate) {
  // Fresher: more than twice the 30-day window (a third of 90 days) left.
  SigningKey key = seed("example.org", 80 * kDay);
  auto dr = record("example.org", ecKey());
  auto d = dr->do_(Context::Background());
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_GT(*d, 49 * kDay);
  EXPECT_LE(*d, 50 * kDay);
  EXPECT_EQ(fake->creates, 0);
  EXPECT_EQ(EVP_PKEY_eq(dr->key().get(), key.get()), 1);  // the record follows the installed key
  auto c = m->GetCertificate("example.org");
  ASSERT_TRUE(c);
  EXPECT_EQ(EVP_PKEY_eq((*c)->PrivateKey.get(), key.get()), 1);
}

TEST_F(RenewalTest, DoReplacesACertificateCloseToExpiry) {
  seed("example.org", 20 * kDay);  // within the 30-day window
  SigningKey recordKey = ecKey();
  auto dr = record("example.org", recordKey);
  auto d = dr->do_(Context::Background());
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(fake->creates, 1);
  EXPECT_GT(cachedExpiry("example.org"), Clock::now() + 80 * kDay);
  auto c = m->GetCertificate("example.org");
  ASSERT_TRUE(c);
  EXPECT_EQ(EVP_PKEY_eq((*c)->PrivateKey.get(), recordKey.get()), 1);
}

TEST_F(RenewalTest, FailedDoKeepsTheOldCertificate) {
  seed("example.org", 10 * kDay);
  auto before = cachedExpiry("example.org");
  auto dr = record("example.org", ecKey());
  fake->failCreate = true;
  auto d = dr->do_(Context::Background());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "acme: create failed");
  EXPECT_EQ(cachedExpiry("example.org"), before);
}

TEST_F(RenewalTest, TryDomainRenewal) {
  // No record: nothing to do.
  auto r = m->TryDomainRenewal("none.example");
  EXPECT_FALSE(r.renewed);
  EXPECT_EQ(r.timeToExpiry, 14 * kDay + 1h);
  EXPECT_FALSE(r.err);

  // More than a third of the lifetime left: reported, not renewed, nobody contacted.
  seed("fine.example", 40 * kDay);
  record("fine.example", ecKey());
  r = m->TryDomainRenewal("fine.example");
  EXPECT_FALSE(r.renewed);
  EXPECT_FALSE(r.err);
  EXPECT_GT(r.timeToExpiry, 40 * kDay - 1min);
  EXPECT_LE(r.timeToExpiry, 40 * kDay);
  EXPECT_EQ(r.renewWindow, 30 * kDay);
  EXPECT_EQ(fake->authorizes, 0);

  // Expired in the cache: a miss, not renewed.
  SigningKey key = ecKey();
  auto c = newTLSCertificate({leafDER(key, {"old.example"}, Clock::now() - 2 * kDay, Clock::now() - kDay)}, key);
  ASSERT_FALSE(m->cachePut(Context::Background(), "old.example", **c));
  record("old.example", key);
  r = m->TryDomainRenewal("old.example");
  EXPECT_FALSE(r.renewed);
  EXPECT_EQ(r.timeToExpiry, 14 * kDay + 1h);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(IsCacheMiss(r.err));
  EXPECT_EQ(fake->creates, 0);

  // Within the margin: renewed at once; the time reported is the old one's.
  seed("due.example", 10 * kDay);
  record("due.example", ecKey());
  r = m->TryDomainRenewal("due.example");
  EXPECT_TRUE(r.renewed);
  EXPECT_FALSE(r.err);
  EXPECT_LE(r.timeToExpiry, 10 * kDay);
  EXPECT_EQ(fake->creates, 1);
  EXPECT_GT(cachedExpiry("due.example"), Clock::now() + 80 * kDay);

  // A failing renewal: not renewed, the time to expiry and the error.
  seed("fail.example", 5 * kDay);
  record("fail.example", ecKey());
  fake->failCreate = true;
  r = m->TryDomainRenewal("fail.example");
  EXPECT_FALSE(r.renewed);
  EXPECT_GT(r.timeToExpiry, 5 * kDay - 1min);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->text(), "acme: create failed");
}

TEST_F(RenewalTest, TheLifetimeDecidesAndRenewBeforeOnlyServesWithoutOne) {
  seed("example.org", 35 * kDay);  // of 90: more than a third left
  auto dr = record("example.org", ecKey());
  for (Duration before : {Duration(1h), Duration(14 * kDay), Duration(60 * kDay)}) {
    m->RenewBefore = before;
    auto r = m->TryDomainRenewal("example.org");
    EXPECT_FALSE(r.renewed);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.renewWindow, 30 * kDay);
  }
  EXPECT_EQ(fake->creates, 0);
  // A certificate of unknown lifetime (no notBefore) keeps the margin: with
  // one hour or less that is 720 hours.
  m->RenewBefore = 1h;
  EXPECT_EQ(dr->next(Clock::now() + 20 * kDay), Duration(0));
  m->RenewBefore = 14 * kDay;
  EXPECT_GT(dr->next(Clock::now() + 20 * kDay), 6 * kDay - 1h - 1s);
}

TEST_F(RenewalTest, TimerRenewsACertificateThatIsDue) {
  m->RenewBefore = 2h;
  fake->certLifetime = 90 * kDay;
  seed("example.org", 30min);  // due at once
  ASSERT_TRUE(m->GetCertificate("example.org"));
  for (int i = 0; i < 300 && fake->creates == 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(fake->creates, 1);
  for (int i = 0; i < 300 && cachedExpiry("example.org") < Clock::now() + kDay; i++) std::this_thread::sleep_for(10ms);
  EXPECT_GT(cachedExpiry("example.org"), Clock::now() + 80 * kDay);
}

// Each certificate is followed by the next one of the same lifetime, issued
// when the timer fires. Over ten lifetimes every certificate is renewed once,
// never in the first half of its life (a renewal loop) and never after it
// expired; renewing ahead of expiry puts at most 20 renewals into the span.
TEST(RenewalRule, NoLifetimeRenewsMoreThanOncePerLifetime) {
  struct Case {
    Duration lifetime;
    Duration renewBefore;
    Duration window;  // margin before expiry at which it is renewed
  } cases[] = {
      // A third of the lifetime, whatever the margin set.
      {5min, 14 * kDay, 100s},
      {10min, 14 * kDay, 200s},
      {1h, 14 * kDay, 20min},
      {6h, 14 * kDay, 2h},
      {1 * kDay, 14 * kDay, 8h},
      {6 * kDay, 14 * kDay, 2 * kDay},
      {7 * kDay, 14 * kDay, 7 * kDay / 3},
      {30 * kDay, 14 * kDay, 10 * kDay},
      {64 * kDay, 14 * kDay, 64 * kDay / 3},
      {90 * kDay, 14 * kDay, 30 * kDay},
      {90 * kDay, 720h, 30 * kDay},
      {6 * kDay, 1h, 2 * kDay},
  };
  const Clock::time_point t0 = Clock::now();
  for (const auto& c : cases) {
    const std::string label = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(c.lifetime).count()) +
                              "s lifetime, renew before " +
                              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(c.renewBefore).count());
    EXPECT_EQ(renewWindow(c.renewBefore, t0, t0 + c.lifetime), c.window) << label;
    const Duration jitter = renewJitter(c.window);
    EXPECT_LE(jitter, 1h) << label;
    EXPECT_LE(jitter, c.window / 4) << label;
    for (Duration draw : {Duration(0), jitter - Duration(1)}) {
      Clock::time_point notBefore = t0, notAfter = t0 + c.lifetime, now = t0;
      int renewals = 0;
      for (;;) {
        now += std::max(renewalDelay(c.renewBefore, notBefore, notAfter, now, draw), kMinRenewInterval);
        if (now >= t0 + 10 * c.lifetime) break;
        ASSERT_LT(now, notAfter) << label;
        EXPECT_GE(notAfter - now, c.window) << label;
        EXPECT_LE(notAfter - now, c.window + jitter) << label;
        EXPECT_GE(now - notBefore, c.lifetime / 2) << label;
        renewals++;
        notBefore = now;
        notAfter = now + c.lifetime;
      }
      EXPECT_LE(renewals, 20) << label;
      EXPECT_GE(renewals, 10) << label;
    }
  }
}

TEST_F(RenewalTest, ShortLivedCertificateIsAdoptedNotRenewedAgain) {
  // A five-minute certificate just issued (by another process or the watcher)
  // is not due: the timer adopts it instead of ordering another one.
  SigningKey key = ecKey();
  auto c = newTLSCertificate({leafDER(key, {"short.example"}, Clock::now(), Clock::now() + 5min)}, key);
  ASSERT_FALSE(m->cachePut(Context::Background(), "short.example", **c));
  auto dr = record("short.example", ecKey());
  auto d = dr->do_(Context::Background());
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(fake->creates, 0);
  EXPECT_GT(*d, 5min - 100s - 25s - 5s);
  EXPECT_LE(*d, 5min - 100s);
  auto r = m->TryDomainRenewal("short.example");
  EXPECT_FALSE(r.renewed);
  EXPECT_EQ(r.renewWindow, 100s);
  EXPECT_EQ(fake->creates, 0);

  // Once a third of its lifetime is left, both paths renew it.
  auto due = newTLSCertificate({leafDER(key, {"short.example"}, Clock::now() - 4min, Clock::now() + 1min)}, key);
  ASSERT_FALSE(m->cachePut(Context::Background(), "short.example", **due));
  r = m->TryDomainRenewal("short.example");
  EXPECT_TRUE(r.renewed) << (r.err ? r.err->text() : "");
  EXPECT_EQ(fake->creates, 1);
}

TEST(LockedMathRand, DrawsStayInRange) {
  auto& r = lockedMathRand::Default();
  for (int i = 0; i < 1000; i++) {
    int64_t v = r.int63n(7);
    EXPECT_GE(v, 0);
    EXPECT_LT(v, 7);
  }
  EXPECT_EQ(r.int63n(1), 0);
}

}  // namespace
}  // namespace kova::autocert

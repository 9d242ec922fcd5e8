#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "autocert/manager.h"
#include "autocert/renewal.h"
#include "fixtures.h"

namespace kova::autocert {
namespace {

using testing::ecKey;
using testing::FakeAcmeClient;
using testing::leafDER;
using testing::TempDir;

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = std::make_shared<FakeAcmeClient>();
    m = std::make_shared<Manager>();
    m->Prompt = AcceptTOS;
    m->Client = fake;
    m->Cache = std::make_shared<DirCache>(tmp.path());
    m->HTTPHandler();  // admits http-01, which the fake offers by default
  }

  // Puts a valid certificate for domain into the cache.
  void seedCache(const std::string& domain, Duration lifetime = std::chrono::hours(24 * 60)) {
    SigningKey key = ecKey();
    auto c = newTLSCertificate(
        {leafDER(key, {domain}, Clock::now() - std::chrono::hours(1),
                 Clock::now() + std::chrono::duration_cast<Clock::duration>(lifetime))},
        key);
    ASSERT_FALSE(m->cachePut(Context::Background(), domain, **c));
  }

  TempDir tmp;
  std::shared_ptr<FakeAcmeClient> fake;
  std::shared_ptr<Manager> m;
};

TEST_F(ManagerTest, RefusesBadServerNames) {
  struct Case {
    std::string name;
    std::string err;
  } cases[] = {
      {"", "acme/autocert: missing server name"},
      {"localhost", "acme/autocert: server name component count invalid"},
      {".localhost.", "acme/autocert: server name component count invalid"},
      {"...", "acme/autocert: server name component count invalid"},
      {"a/b.example", "acme/autocert: server name contains invalid character"},
      {"a\\b.example", "acme/autocert: server name contains invalid character"},
      {"x.acme.invalid", "acme/autocert: no token cert for \"x.acme.invalid\""},
  };
  for (const auto& c : cases) {
    auto r = m->GetCertificate(c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.err) << c.name;
  }
  EXPECT_EQ(fake->authorizes, 0);
}

TEST_F(ManagerTest, PromptIsRequiredEvenForCachedNames) {
  seedCache("example.org");
  m->Prompt = nullptr;
  auto r = m->GetCertificate("example.org");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "acme/autocert: Manager.Prompt not set");
}

TEST_F(ManagerTest, IssuesOnceStoresWithoutTrailingDotAndServesFromMemory) {
  auto r = m->GetCertificate("example.org.");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(std::filesystem::exists(tmp.path() + "/example.org"));
  EXPECT_TRUE(std::filesystem::exists(tmp.path() + "/acme_account.key"));
  EXPECT_EQ((*r)->Certificate.size(), 2u);  // leaf and issuer
  EXPECT_TRUE(validCert("example.org", (*r)->Certificate, (*r)->PrivateKey));

  auto again = m->GetCertificate("example.org");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Certificate, (*r)->Certificate);
  EXPECT_EQ(fake->creates, 1);
  EXPECT_EQ(fake->registers, 1);

  // A second manager over the same cache serves it without the CA.
  auto other = std::make_shared<Manager>();
  auto otherFake = std::make_shared<FakeAcmeClient>();
  other->Prompt = AcceptTOS;
  other->Client = otherFake;
  other->Cache = m->Cache;
  auto cached = other->GetCertificate("example.org");
  ASSERT_TRUE(cached);
  EXPECT_EQ((*cached)->Certificate, (*r)->Certificate);
  EXPECT_EQ(otherFake->authorizes, 0);
}

TEST_F(ManagerTest, HostPolicyGatesOnlyTheCA) {
  seedCache("cached.example");
  m->SetHostPolicy(HostWhitelist({"allowed.example"}));
  EXPECT_TRUE(m->GetCertificate("cached.example"));  // in the cache: served anyway
  auto r = m->GetCertificate("other.example");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "acme/autocert: host not configured");
  auto upper = m->GetCertificate("Allowed.example");
  ASSERT_FALSE(upper);  // exact match only
  EXPECT_EQ(fake->authorizes, 0);
  EXPECT_TRUE(m->GetCertificate("allowed.example"));
  EXPECT_EQ(fake->creates, 1);
}

TEST_F(ManagerTest, SimultaneousFirstHandshakesCauseOneIssuance) {
  fake->createDelay = std::chrono::milliseconds(300);
  constexpr int kCallers = 6;
  std::vector<std::future<Result<TLSCertificatePtr>>> calls;
  for (int i = 0; i < kCallers; i++) {
    calls.push_back(std::async(std::launch::async, [this] { return m->GetCertificate("example.org"); }));
  }
  std::vector<std::string> leaf;
  for (auto& f : calls) {
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().text();
    if (leaf.empty()) leaf = (*r)->Certificate;
    EXPECT_EQ((*r)->Certificate, leaf);
  }
  EXPECT_EQ(fake->creates, 1);
  EXPECT_EQ(fake->authorizes, 1);
}

TEST_F(ManagerTest, FailedIssuanceBlocksTheDomainForTheWindow) {
  m->failureWindow = std::chrono::milliseconds(300);
  fake->failCreate = true;
  auto r = m->GetCertificate("example.org");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "acme: create failed");
  auto blocked = m->GetCertificate("example.org");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text(), "acme/autocert: missing certificate");
  EXPECT_EQ(fake->creates, 1);

  fake->failCreate = false;
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  auto later = m->GetCertificate("example.org");
  ASSERT_TRUE(later) << later.error().text();
  EXPECT_EQ(fake->creates, 2);
}

// Records the manager's events.
struct EventLog {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> installs;  // domain, leaf DER
  std::vector<std::pair<std::string, Duration>> failures;     // error text, next try
  Manager::Events events() {
    return {.Installed =
                [this](const std::string& d, const TLSCertificatePtr& c) {
                  std::lock_guard lock(mu);
                  installs.emplace_back(d, c->Certificate[0]);
                },
            .IssueFailed =
                [this](const std::string&, const Error& e, Duration next) {
                  std::lock_guard lock(mu);
                  failures.emplace_back(e.text(), next);
                }};
  }
  size_t count(bool failed) {
    std::lock_guard lock(mu);
    return failed ? failures.size() : installs.size();
  }
  bool waitFor(bool failed, size_t n) {
    for (int i = 0; i < 500 && count(failed) < n; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return count(failed) >= n;
  }
};

TEST_F(ManagerTest, EveryCertificateEnteringMemoryIsReported) {
  EventLog log;
  m->SetEvents(log.events());
  seedCache("cached.example");
  ASSERT_TRUE(m->GetCertificate("cached.example"));  // loaded from the cache
  auto issued = m->GetCertificate("new.example");    // issued
  ASSERT_TRUE(issued);
  ASSERT_TRUE(m->GetCertificate("new.example"));  // from memory: nothing new
  ASSERT_TRUE(log.waitFor(false, 2));
  for (int i = 0; i < 100 && !m->renewalFor("new.example"); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto dr = m->renewalFor("new.example");
  ASSERT_NE(dr, nullptr);
  ASSERT_FALSE(m->Cache->Delete(Context::Background(), "new.example"));
  ASSERT_TRUE(dr->do_(Context::Background()));  // renewed
  std::lock_guard lock(log.mu);
  ASSERT_EQ(log.installs.size(), 3u);
  EXPECT_EQ(log.installs[0].first, "cached.example");
  EXPECT_EQ(log.installs[1], std::make_pair(std::string("new.example"), (*issued)->Certificate[0]));
  EXPECT_EQ(log.installs[2].first, "new.example");
  EXPECT_NE(log.installs[2].second, (*issued)->Certificate[0]);
  auto now = m->GetCertificate("new.example");
  ASSERT_TRUE(now);
  EXPECT_EQ((*now)->Certificate[0], log.installs[2].second) << "the reported certificate is the one served";
}

TEST_F(ManagerTest, FailedFirstIssuanceIsRetriedWithBackoffUntilIssued) {
  EventLog log;
  m->SetEvents(log.events());
  m->RetryBase = std::chrono::milliseconds(40);
  m->RetryMax = std::chrono::milliseconds(160);
  fake->failCreate = true;
  auto r = m->GetCertificate("example.org");
  ASSERT_FALSE(r);
  // Each failed retry is reported once, with the CA's error and the next delay.
  ASSERT_TRUE(log.waitFor(true, 4));
  fake->failCreate = false;
  ASSERT_TRUE(log.waitFor(false, 1)) << "issued by a retry, without a new handshake";
  {
    std::lock_guard lock(log.mu);
    EXPECT_EQ(log.installs[0].first, "example.org");
    Duration previous{0};
    for (const auto& [text, next] : log.failures) {
      EXPECT_EQ(text, "acme: create failed");
      EXPECT_LE(next, m->RetryMax);
      EXPECT_GE(next, std::min(previous, Duration(m->RetryMax * 4 / 5)));
      previous = next;
    }
  }
  auto served = m->GetCertificate("example.org");
  ASSERT_TRUE(served) << served.error().text();
  EXPECT_EQ((*served)->Certificate[0], log.installs[0].second);
  // Once issued, the retries stop.
  const int creates = fake->creates;
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(fake->creates, creates);
  EXPECT_TRUE(std::filesystem::exists(tmp.path() + "/example.org"));
}

TEST_F(ManagerTest, RetryDelayDoublesFromAMinuteToAnHourWithJitter) {
  using std::chrono::minutes;
  const Duration want[] = {minutes(1), minutes(2), minutes(4), minutes(8), minutes(16), minutes(32), minutes(60),
                           minutes(60), minutes(60)};
  for (int attempt = 0; attempt < 9; attempt++) {
    Duration lo = want[attempt], hi{0};
    for (int i = 0; i < 50; i++) {
      Duration d = m->issueRetryDelay(attempt);
      lo = std::min(lo, d);
      hi = std::max(hi, d);
    }
    EXPECT_LE(hi, want[attempt]) << attempt;
    EXPECT_GE(lo, want[attempt] * 4 / 5) << attempt;
    EXPECT_LT(lo, hi) << "jittered: " << attempt;
  }
}

TEST_F(ManagerTest, UnableToAuthorizeNamesTheTriedTypes) {
  fake->offered = {"dns-01"};
  auto m0 = std::make_shared<Manager>();
  m0->Prompt = AcceptTOS;
  m0->Client = fake;
  auto r = m0->GetCertificate("example.org");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "acme/autocert: unable to authorize \"example.org\"; tried [\"tls-sni-02\" \"tls-sni-01\"]");

  m->HTTPHandler();  // harmless twice
  auto r2 = m->GetCertificate("example.org");
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().text(),
            "acme/autocert: unable to authorize \"example.org\"; tried [\"tls-sni-02\" \"tls-sni-01\" \"http-01\"]");
}

TEST_F(ManagerTest, InvalidAuthorizationIsReportedWithItsAddress) {
  fake->authzStatuses = {"invalid"};
  auto r = m->GetCertificate("example.org");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "acme/autocert: invalid authorization \"https://ca.example/authz/0\"");
}

TEST_F(ManagerTest, ValidAuthorizationNeedsNoChallenge) {
  fake->authzStatuses = {"valid"};
  EXPECT_TRUE(m->GetCertificate("example.org"));
  EXPECT_EQ(fake->accepts, 0);
}

TEST_F(ManagerTest, ChallengeTypesAreTriedInOrderWithAnswersPublished) {
  m->HTTPHandler();
  fake->offered = {"http-01", "tls-sni-01"};
  fake->failWaitTypes = {"tls-sni-01"};
  std::vector<std::string> seen;
  fake->onAccept = [&](const Challenge& c) {
    if (c.Type == "tls-sni-01") {
      auto cc = fake->TLSSNI01ChallengeCert(c.Token);
      auto got = m->GetCertificate(cc->name);
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ((*got)->Leaf ? 1 : 0, 1);
      seen.push_back("tls-sni-01:" + cc->name);
    } else {
      auto answer = m->httpToken(Context::Background(), std::string(kChallengePrefix) + c.Token);
      ASSERT_TRUE(answer);
      EXPECT_EQ(*answer, *fake->HTTP01ChallengeResponse(c.Token));
      // The cache holds the same answer for other managers.
      EXPECT_EQ(*m->Cache->Get(Context::Background(), "http-01-" + c.Token), *answer);
      seen.push_back("http-01");
    }
  };
  auto r = m->GetCertificate("example.org");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(seen.size(), 2u) << (seen.empty() ? "" : seen[0]) << " accepts=" << fake->accepts << " waits=" << fake->waits << " authz=" << fake->authorizes;
  EXPECT_EQ(seen[0].rfind("tls-sni-01:", 0), 0u);
  EXPECT_NE(seen[0].find(".acme.invalid"), std::string::npos);
  EXPECT_EQ(seen[1], "http-01");
  EXPECT_EQ(fake->authorizes, 2);  // a fresh authorization for the second type

  // The answers are withdrawn once verify returned.
  std::string path = std::string(kChallengePrefix) + "tok-http-01";
  for (int i = 0; i < 100 && m->httpToken(Context::Background(), path); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(m->httpToken(Context::Background(), path));
}

TEST_F(ManagerTest, RegistrationConflictCountsAsSuccess) {
  fake->registerStatus = 409;
  EXPECT_TRUE(m->GetCertificate("example.org"));
  EXPECT_TRUE(m->GetCertificate("other.example"));
  EXPECT_EQ(fake->registers, 1);
}

TEST_F(ManagerTest, FailedRegistrationIsRetriedWithTheSameKey) {
  fake->registerStatus = 500;
  m->failureWindow = Duration(0);
  EXPECT_FALSE(m->GetCertificate("example.org"));
  fake->registerStatus = 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(m->GetCertificate("example.org"));
  ASSERT_EQ(fake->registeredKeys.size(), 2u);
  EXPECT_EQ(EVP_PKEY_eq(fake->registeredKeys[0].get(), fake->registeredKeys[1].get()), 1);
}

TEST_F(ManagerTest, AccountKeyIsCreatedOnceAndReused) {
  auto k1 = m->accountKey(Context::Background());
  ASSERT_TRUE(k1);
  auto k2 = m->accountKey(Context::Background());
  ASSERT_TRUE(k2);
  EXPECT_EQ(EVP_PKEY_eq(k1->get(), k2->get()), 1);
  std::string text;
  {
    std::ifstream in(tmp.path() + "/acme_account.key");
    std::getline(in, text);
  }
  EXPECT_EQ(text, "-----BEGIN EC PRIVATE KEY-----");

  m->Cache->Put(Context::Background(), "acme_account.key", "no key here");
  auto bad = m->accountKey(Context::Background());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "acme/autocert: invalid account key found in cache");

  // Without a cache every call makes a new key.
  m->Cache = nullptr;
  EXPECT_NE(EVP_PKEY_eq(m->accountKey(Context::Background())->get(), m->accountKey(Context::Background())->get()), 1);
}

TEST_F(ManagerTest, UnknownChallengeTypeIsRefused) {
  auto r = m->fulfill(Context::Background(), fake, Challenge{"dns-01", "u", "t", "pending"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "acme/autocert: unknown challenge type \"dns-01\"");
}

TEST_F(ManagerTest, ForceRSAIssuesRSAKeys) {
  m->ForceRSA = true;
  auto r = m->GetCertificate("example.org");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(KindOf((*r)->PrivateKey), KeyKind::RSA);
}

TEST_F(ManagerTest, CertificateInstallsOnTLS) {
  auto r = m->GetCertificate("example.org");
  ASSERT_TRUE(r);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL* ssl = SSL_new(ctx);
  EXPECT_FALSE((*r)->Use(ssl));
  EXPECT_EQ(SSL_check_private_key(ssl), 1);
  EXPECT_FALSE((*r)->Use(ctx));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
}

}  // namespace
}  // namespace kova::autocert

#include "autocert/manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "autocert/jws.h"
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
    auto c = newTLSCertificate({leafDER(key, {domain}, Clock::now() - std::chrono::hours(1),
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
  for (int i = 0; i < 100 && !m->renewalFor("new.example"); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
  const Duration want[] = {minutes(1),  minutes(2),  minutes(4),  minutes(8), minutes(16),
                           minutes(32), minutes(60), minutes(60), minutes(60)};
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

// A CA that forgot the account refuses the order; the manager registers
// once more (same key) and orders again. Other failures, and a second
// refusal, are returned as they are.
TEST_F(ManagerTest, ForgottenAccountIsRegisteredAgainOnce) {
  const std::string gone = "acme: 400 urn:ietf:params:acme:error:accountDoesNotExist: unable to find account";
  const std::string unauthorized = "acme: 403 urn:ietf:params:acme:error:unauthorized: account key not known";
  struct Case {
    std::string name;
    std::vector<std::string> errors;  // what the CA answers the next orders
    bool issued;
    int registers;
    std::string err;
  } cases[] = {
      {"account does not exist", {gone}, true, 2, ""},
      {"unauthorized for the account", {unauthorized}, true, 2, ""},
      {"forgotten again after registering", {gone, gone}, false, 2, gone},
      {"server error",
       {"acme: 500 urn:ietf:params:acme:error:serverInternal: oops"},
       false,
       1,
       "acme: 500 urn:ietf:params:acme:error:serverInternal: oops"},
      {"unauthorized in a text that is no problem answer",
       {"acme: authorization invalid: urn:ietf:params:acme:error:unauthorized"},
       false,
       1,
       "acme: authorization invalid: urn:ietf:params:acme:error:unauthorized"},
  };
  for (const auto& c : cases) {
    auto fake = std::make_shared<FakeAcmeClient>();
    auto mgr = std::make_shared<Manager>();
    mgr->Prompt = AcceptTOS;
    mgr->Client = fake;
    mgr->HTTPHandler();
    // A first certificate registers the account.
    ASSERT_TRUE(mgr->GetCertificate("first.example")) << c.name;
    // A later order meets the CA's answers.
    fake->authorizeErrors = c.errors;
    auto r = mgr->GetCertificate("example.org");
    EXPECT_EQ(r.ok(), c.issued) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().text(), c.err) << c.name;
    }
    EXPECT_EQ(fake->registers, c.registers) << c.name;
    EXPECT_EQ(fake->creates, c.issued ? 2 : 1) << c.name;
    std::lock_guard lock(fake->mu);
    ASSERT_EQ(fake->registeredKeys.size(), static_cast<size_t>(c.registers));
    EXPECT_EQ(EVP_PKEY_eq(fake->registeredKeys.front().get(), fake->registeredKeys.back().get()), 1)
        << c.name << ": the account key is kept";
  }
}

TEST(ProblemOf, ReadsStatusAndTypeOfProblemAnswers) {
  struct Case {
    std::string text;
    int status;
    std::string type;
    bool gone;
  } cases[] = {
      {"acme: 400 urn:ietf:params:acme:error:accountDoesNotExist: no account", 400,
       "urn:ietf:params:acme:error:accountDoesNotExist", true},
      {"acme: 401 urn:ietf:params:acme:error:unauthorized", 401, "urn:ietf:params:acme:error:unauthorized", true},
      {"acme: 400 urn:ietf:params:acme:error:unauthorized: x", 400, "urn:ietf:params:acme:error:unauthorized", false},
      {"acme: 429 urn:ietf:params:acme:error:rateLimited: slow down", 429, "urn:ietf:params:acme:error:rateLimited",
       false},
      {"acme: 500", 0, "", false},
      {"acme: 503 ", 503, "", false},
      {"acme: authorization invalid: urn:ietf:params:acme:error:accountDoesNotExist", 0, "", false},
      {"dial tcp: connection refused", 0, "", false},
  };
  for (const auto& c : cases) {
    ProblemInfo p = problemOf(Error(c.text));
    EXPECT_EQ(p.status, c.status) << c.text;
    EXPECT_EQ(p.type, c.type) << c.text;
    EXPECT_EQ(IsAccountGone(Error(c.text)), c.gone) << c.text;
  }
}

TEST_F(ManagerTest, FailedValidationKeepsTheCAsReason) {
  fake->failWait = true;
  auto r = m->GetCertificate("example.org");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "acme/autocert: unable to authorize \"example.org\"; tried [\"http-01\"]; last error: acme: authorization "
            "invalid: http-01: urn:ietf:params:acme:error:unauthorized: key authorization mismatch");
}

TEST_F(ManagerTest, UnableToAuthorizeNamesTheTriedTypes) {
  fake->offered = {"dns-01", "tls-sni-01"};
  auto m0 = std::make_shared<Manager>();
  m0->Prompt = AcceptTOS;
  m0->Client = fake;
  auto r = m0->GetCertificate("example.org");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "acme/autocert: unable to authorize \"example.org\"; tried []");

  m->HTTPHandler();  // harmless twice
  m->EnableTLSALPN01();
  auto r2 = m->GetCertificate("example.org");
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().text(),
            "acme/autocert: unable to authorize \"example.org\"; tried [\"tls-alpn-01\" \"http-01\"]");
}

TEST_F(ManagerTest, ChallengeOrderFollowsWhatTheDomainsFrontServersAnswer) {
  struct Case {
    bool http, alpn;
    std::vector<std::string> preferred;
    std::vector<std::string> want;
  } cases[] = {
      {true, true, {}, {"tls-alpn-01", "http-01"}},
      {true, true, {"http-01", "tls-alpn-01"}, {"http-01", "tls-alpn-01"}},
      {true, true, {"http-01"}, {"http-01", "tls-alpn-01"}},
      {false, true, {"http-01", "tls-alpn-01"}, {"tls-alpn-01"}},  // only admitted types
      {true, false, {"tls-alpn-01", "dns-01"}, {"http-01"}},
      {false, false, {"http-01"}, {}},
  };
  for (const auto& c : cases) {
    auto mgr = std::make_shared<Manager>();
    if (c.http) mgr->HTTPHandler();
    if (c.alpn) mgr->EnableTLSALPN01();
    auto preferred = c.preferred;
    std::string asked;
    mgr->SetChallengePreference([&asked, preferred](const std::string& d) {
      asked = d;
      return preferred;
    });
    EXPECT_EQ(mgr->challengeTypes("example.org"), c.want);
    EXPECT_EQ(asked, "example.org");
  }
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

// The tls-alpn-01 answer: a certificate for the domain with the critical
// acmeIdentifier extension holding SHA-256 of the key authorization.
void expectALPNAnswer(const TLSCertificatePtr& cert, const std::string& domain, const std::string& keyAuth) {
  ASSERT_NE(cert, nullptr);
  X509* leaf = cert->Leaf.get();
  EXPECT_TRUE(validCert(domain, cert->Certificate, cert->PrivateKey));
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
  int idx = X509_get_ext_by_OBJ(leaf, oid, -1);
  ASN1_OBJECT_free(oid);
  ASSERT_GE(idx, 0);
  X509_EXTENSION* ext = X509_get_ext(leaf, idx);
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 1);
  const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
  std::string der(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                  static_cast<size_t>(ASN1_STRING_length(value)));
  EXPECT_EQ(der, std::string("\x04\x20") + SHA256(keyAuth));
}

TEST_F(ManagerTest, ChallengeTypesAreTriedInOrderWithAnswersPublished) {
  m->EnableTLSALPN01();
  auto other = std::make_shared<Manager>();  // another front server's manager over the same cache
  other->Cache = m->Cache;
  fake->offered = {"http-01", "tls-alpn-01"};
  fake->failWaitTypes = {"tls-alpn-01"};
  std::vector<std::string> seen;
  fake->onAccept = [&](const Challenge& c) {
    const std::string keyAuth = *fake->HTTP01ChallengeResponse(c.Token);
    if (c.Type == "tls-alpn-01") {
      expectALPNAnswer(m->TLSALPNCert("example.org"), "example.org", keyAuth);
      expectALPNAnswer(other->TLSALPNCert("Example.ORG."), "example.org", keyAuth);
      EXPECT_EQ(m->TLSALPNCert("other.example"), nullptr);
      EXPECT_EQ(m->TLSALPNCert("../example.org"), nullptr);
      seen.push_back("tls-alpn-01");
    } else {
      auto answer = m->httpToken(Context::Background(), std::string(kChallengePrefix) + c.Token);
      ASSERT_TRUE(answer);
      EXPECT_EQ(*answer, keyAuth);
      // The cache holds the same answer for other managers.
      EXPECT_EQ(*m->Cache->Get(Context::Background(), "http-01-" + c.Token), *answer);
      seen.push_back("http-01");
    }
  };
  auto r = m->GetCertificate("example.org");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(seen, (std::vector<std::string>{"tls-alpn-01", "http-01"}));
  EXPECT_EQ(fake->authorizes, 2);  // a fresh authorization for the second type

  // The answers are withdrawn once verify returned, from memory and cache.
  std::string path = std::string(kChallengePrefix) + "tok-http-01";
  for (int i = 0; i < 100 && (m->httpToken(Context::Background(), path) || other->TLSALPNCert("example.org")); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(m->httpToken(Context::Background(), path));
  EXPECT_EQ(m->TLSALPNCert("example.org"), nullptr);
  EXPECT_EQ(other->TLSALPNCert("example.org"), nullptr);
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

  ASSERT_FALSE(m->Cache->Put(Context::Background(), "acme_account.key", "no key here"));
  auto bad = m->accountKey(Context::Background());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "acme/autocert: invalid account key found in cache");

  // Without a cache every call makes a new key.
  m->Cache = nullptr;
  EXPECT_NE(EVP_PKEY_eq(m->accountKey(Context::Background())->get(), m->accountKey(Context::Background())->get()), 1);
}

TEST_F(ManagerTest, UnknownChallengeTypeIsRefused) {
  auto r = m->fulfill(Context::Background(), fake, Challenge{"dns-01", "u", "t", "pending"}, "example.org");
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

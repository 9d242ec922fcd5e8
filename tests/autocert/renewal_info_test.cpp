// The renewal timing rules: the CA's renewal window (RFC 9773), the
// Retry-After forms, the backoff, and how a renewal record plans with them.
#include "autocert/renewal_info.h"

#include <gtest/gtest.h>

#include "autocert/jws.h"
#include "autocert/manager.h"
#include "autocert/pem.h"
#include "autocert/renewal.h"
#include "fixtures.h"
#include "runtime/control_loop.h"

namespace kova::autocert {
namespace {

using namespace std::chrono_literals;
using testing::ecKey;
using testing::FakeAcmeClient;
using testing::TempDir;

// The certificate managers' timers and tasks run on the process's control
// loop; it is stopped (its threads joined) before the test program's static
// objects go, as kova's own exit never runs them under those threads.
class StopControlLoop : public ::testing::Environment {
 public:
  void TearDown() override { ControlLoop::Default().Stop(); }
};
const auto* const kStopControlLoop = ::testing::AddGlobalTestEnvironment(new StopControlLoop);

constexpr Duration kDay = 24h;

Clock::time_point at(int y, int mo, int d, int h, int mi, int s) {
  using namespace std::chrono;
  return time_point_cast<Clock::duration>(sys_days(year(y) / mo / d) + hours(h) + minutes(mi) + seconds(s));
}

TEST(RenewalInfo, CertIDIsKeyIdentifierAndSerialAsInTheRFCExample) {
  // RFC 9773 section 4.1: keyIdentifier 69:88:5B:...:D4, serial 0x87654321
  // (DER content 00 87 65 43 21) give "aYhba4dGQEHhs3uEe6CuLN4ByNQ.AIdlQyE".
  SigningKey key = ecKey();
  CertificateTemplate t;
  t.commonName = "example.org";
  t.dnsNames = {"example.org"};
  t.notBefore = Clock::now() - 1h;
  t.notAfter = Clock::now() + kDay;
  t.authorityKeyID =
      std::string("\x69\x88\x5B\x6B\x87\x46\x40\x41\xE1\xB3\x7B\x84\x7B\xA0\xAE\x2C\xDE\x01\xC8\xD4", 20);
  t.serial = std::string("\x87\x65\x43\x21", 4);
  auto cert = ParseCertificate(*makeCertificate(t, key, key, nullptr));
  ASSERT_TRUE(cert);
  auto id = ARICertID(cert->get());
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, "aYhba4dGQEHhs3uEe6CuLN4ByNQ.AIdlQyE");

  // A serial without the high bit keeps no leading zero.
  t.serial = std::string("\x12\x34", 2);
  id = ARICertID(ParseCertificate(*makeCertificate(t, key, key, nullptr))->get());
  ASSERT_TRUE(id);
  EXPECT_EQ(id->substr(id->find('.') + 1), "EjQ");

  // No authority key identifier: no id, so no renewal information.
  t.authorityKeyID.clear();
  EXPECT_FALSE(ARICertID(ParseCertificate(*makeCertificate(t, key, key, nullptr))->get()));
}

TEST(RenewalInfo, RFC3339) {
  struct Case {
    const char* text;
    std::optional<Clock::time_point> want;
  } cases[] = {
      {"2027-01-04T19:00:00Z", at(2027, 1, 4, 19, 0, 0)},
      {"2027-01-04t19:00:00z", at(2027, 1, 4, 19, 0, 0)},
      {"2027-01-04T19:00:00.5Z", at(2027, 1, 4, 19, 0, 0) + 500ms},
      {"2027-01-04T20:30:00+01:30", at(2027, 1, 4, 19, 0, 0)},
      {"2027-01-04T17:00:00-02:00", at(2027, 1, 4, 19, 0, 0)},
      {"2024-02-29T00:00:00Z", at(2024, 2, 29, 0, 0, 0)},
      {"2016-12-31T23:59:60Z", at(2016, 12, 31, 23, 59, 59)},  // leap second
      {"2027-02-29T00:00:00Z", std::nullopt},
      {"2027-13-01T00:00:00Z", std::nullopt},
      {"2027-01-04T24:00:00Z", std::nullopt},
      {"2027-01-04T19:00:00", std::nullopt},  // no offset
      {"2027-01-04 19:00:00Z", std::nullopt},
      {"2027-01-04T19:00:00.Z", std::nullopt},
      {"2027-01-04T19:00:00+0100", std::nullopt},
      {"2027-01-04T19:00:00Zjunk", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseRFC3339(c.text), c.want) << c.text;
  EXPECT_EQ(FormatRFC3339(at(2027, 1, 4, 19, 5, 9) + 700ms), "2027-01-04T19:05:09Z");
}

TEST(RenewalInfo, RetryAfterForms) {
  const Clock::time_point now = at(2027, 1, 4, 19, 0, 0);
  struct Case {
    const char* value;
    std::optional<Duration> want;
  } cases[] = {
      {"120", 120s},
      {" 0 ", 0s},
      {"99999999999999999999", std::chrono::duration_cast<Duration>(std::chrono::seconds(10LL * 365 * 24 * 3600))},
      {"Mon, 04 Jan 2027 19:02:00 GMT", 120s},  // IMF-fixdate
      {"Monday, 04-Jan-27 19:00:30 GMT", 30s},  // RFC 850
      {"Mon Jan  4 19:01:00 2027", 60s},        // asctime
      {"Mon, 04 Jan 2027 18:00:00 GMT", 0s},    // already past
      {"Mon, 04 Jan 2027 19:02:00 UTC", std::nullopt},
      {"Xyz, 04 Jan 2027 19:02:00 GMT", std::nullopt},
      {"Mon, 32 Jan 2027 19:02:00 GMT", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseRetryAfter(c.value, now), c.want) << c.value;
}

TEST(RenewalInfo, AnswerBodies) {
  auto ok = ParseRenewalInfo(R"({"suggestedWindow":{"start":"2027-01-10T00:00:00Z","end":"2027-01-12T00:00:00Z"},)"
                             R"("explanationURL":"https://ca.example/why"})");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->start, at(2027, 1, 10, 0, 0, 0));
  EXPECT_EQ(ok->end, at(2027, 1, 12, 0, 0, 0));
  EXPECT_EQ(ok->explanationURL, "https://ca.example/why");
  // Every one of these counts as no answer.
  for (const char* bad : {
           R"({"suggestedWindow":{"start":"2027-01-12T00:00:00Z","end":"2027-01-12T00:00:00Z"}})",
           R"({"suggestedWindow":{"start":"2027-01-12T00:00:00Z","end":"2027-01-10T00:00:00Z"}})",
           R"({"suggestedWindow":{"start":"2027-01-10T00:00:00Z"}})",
           R"({"suggestedWindow":{"start":"soon","end":"2027-01-10T00:00:00Z"}})",
           R"({"suggestedWindow":{"start":1,"end":2}})",
           R"({"suggestedWindow":"tomorrow"})",
           R"({})",
           R"([])",
           "not json",
       })
    EXPECT_FALSE(ParseRenewalInfo(bad)) << bad;
}

TEST(RenewalInfo, PickRecheckAndBackoff) {
  RenewalInfo w{at(2027, 1, 10, 0, 0, 0), at(2027, 1, 11, 0, 0, 0), "", std::nullopt};
  EXPECT_EQ(pickRenewalTime(w, 0s), w.start);
  EXPECT_EQ(pickRenewalTime(w, 6h), w.start + 6h);
  EXPECT_LT(pickRenewalTime(w, 48h), w.end);  // an out-of-range draw stays inside

  EXPECT_EQ(renewalInfoRecheck(std::nullopt, 1min), 6h);
  EXPECT_EQ(renewalInfoRecheck(2h, 1min), 2h);
  EXPECT_EQ(renewalInfoRecheck(5s, 1min), 1min);
  EXPECT_EQ(renewalInfoRecheck(30 * kDay, 1min), kDay);
  EXPECT_EQ(renewalInfoRecheck(5s, 2s), 5s);

  struct Case {
    int failures;
    double jitter;
    Duration want;
  } cases[] = {
      {1, 0, 1min}, {2, 0, 2min}, {3, 0, 4min}, {10, 0, 8h}, {60, 0, 8h}, {1, 0.5, 54s}, {10, 0.999, 8h - 5755s},
  };
  for (const auto& c : cases)
    EXPECT_NEAR(std::chrono::duration<double>(backoffDelay(c.failures, 1min, 8h, c.jitter)).count(),
                std::chrono::duration<double>(c.want).count(), 1.0)
        << c.failures << " " << c.jitter;
}

TEST(ExternalAccountBinding, InnerJWSIsHS256OverTheAccountKey) {
  SigningKey key = ecKey();
  const std::string mac = "a MAC key from the CA, 32 bytes!";
  auto eab = externalAccountBinding(key, "kid-1", mac, "https://ca.example/new-account");
  ASSERT_TRUE(eab) << eab.error().text();
  const std::string prot = eab->getString("protected"), pay = eab->getString("payload");
  auto header = json::Parse(*Base64URLDecode(prot));
  ASSERT_TRUE(header);
  EXPECT_EQ(header->getString("alg"), "HS256");
  EXPECT_EQ(header->getString("kid"), "kid-1");
  EXPECT_EQ(header->getString("url"), "https://ca.example/new-account");
  EXPECT_EQ(header->find("nonce"), nullptr);
  EXPECT_EQ(header->find("jwk"), nullptr);
  // The payload is the account's public key; the signature the HMAC of both.
  EXPECT_EQ(*json::Parse(*Base64URLDecode(pay)), *JWK(key));
  EXPECT_EQ(*Base64URLDecode(eab->getString("signature")), HMACSHA256(mac, prot + "." + pay));
  EXPECT_NE(*Base64URLDecode(eab->getString("signature")), HMACSHA256("another key", prot + "." + pay));

  EXPECT_FALSE(externalAccountBinding(key, "", mac, "https://ca.example/new-account"));
  EXPECT_FALSE(externalAccountBinding(key, "kid-1", "", "https://ca.example/new-account"));
  // A MAC key that is not base64url is refused when the client is made.
  EXPECT_FALSE(NewACMEClient(ACMEClientOptions{"https://ca.example/dir", "", "kid-1", "not base64url!"}));
  EXPECT_FALSE(NewACMEClient(ACMEClientOptions{"https://ca.example/dir", "", "kid-1", ""}));
  EXPECT_TRUE(NewACMEClient(ACMEClientOptions{"https://ca.example/dir", "", "kid-1", "zWNDZM6eQGHWpSRTPal5eIUYFTu7"}));
}

// A renewal record planning against a CA that offers renewal information.
class RenewalPlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = std::make_shared<FakeAcmeClient>();
    m = std::make_shared<Manager>();
    m->Prompt = AcceptTOS;
    m->Client = fake;
    m->Cache = std::make_shared<DirCache>(tmp.path());
    m->HTTPHandler();
    m->RenewalInfoFloor = 1min;
  }

  // A 90-day certificate issued by the fake CA, 30 days into its life.
  X509Ptr leaf() {
    SigningKey key = ecKey();
    CertificateTemplate t;
    t.commonName = "example.org";
    t.dnsNames = {"example.org"};
    t.notBefore = Clock::now() - 30 * kDay;
    t.notAfter = t.notBefore + 90 * kDay;
    t.authorityKeyID = FakeAcmeClient::kAuthorityKeyID;
    return *ParseCertificate(*makeCertificate(t, key, key, nullptr));
  }

  void answer(Duration fromNow, Duration width, std::optional<Duration> retryAfter) {
    RenewalInfo info{Clock::now() + std::chrono::duration_cast<Clock::duration>(fromNow),
                     Clock::now() + std::chrono::duration_cast<Clock::duration>(fromNow + width), "", retryAfter};
    std::lock_guard lock(fake->mu);  // a renewal task may be reading it
    fake->renewalInfo = Result<std::optional<RenewalInfo>>(std::optional<RenewalInfo>(info));
  }

  size_t windowsAsked() {
    std::lock_guard lock(fake->mu);
    return fake->infoAsked.size();
  }

  TempDir tmp;
  std::shared_ptr<FakeAcmeClient> fake;
  std::shared_ptr<Manager> m;
};

TEST_F(RenewalPlanTest, TheCAsWindowDecidesAndItsRetryAfterSetsTheNextLook) {
  auto dr = std::make_shared<domainRenewal>(m, "example.org", ecKey());
  X509Ptr l = leaf();
  const Duration lifetimeRule = 30 * kDay;  // due with 30 of 60 days left
  struct Case {
    const char* name;
    Duration from, width;
    std::optional<Duration> retryAfter;
    Duration min, max;
    bool recheck;
    const char* basis;
  } cases[] = {
      {"window in the past: at once", -2 * kDay, kDay, std::nullopt, 0s, 0s, false, "renewal info"},
      {"window open now", -1h, 2h, 6h, 0s, 1h, false, "renewal info"},
      {"window soon, before the next look", 2h, 1h, 6h, 2h, 3h, false, "renewal info"},
      {"window later: look again at Retry-After", 5 * kDay, kDay, 3h, 3h, 3h, true, "renewal info"},
      {"no Retry-After: look again in 6 hours", 5 * kDay, kDay, std::nullopt, 6h, 6h, true, "renewal info"},
      {"Retry-After held to a day", 5 * kDay, kDay, 9 * kDay, kDay, kDay, true, "renewal info"},
      {"Retry-After held to the floor", 5 * kDay, kDay, 1s, 1min, 1min, true, "renewal info"},
      {"window beyond expiry: the lifetime rule", 70 * kDay, kDay, 3h, lifetimeRule - 1h, lifetimeRule, false,
       "lifetime"},
  };
  for (const auto& c : cases) {
    answer(c.from, c.width, c.retryAfter);
    RenewalPlan p = dr->plan(l.get());
    EXPECT_GE(p.delay, c.min - 1s) << c.name;
    EXPECT_LE(p.delay, c.max) << c.name;
    EXPECT_EQ(p.recheck, c.recheck) << c.name;
    EXPECT_STREQ(p.basis, c.basis) << c.name;
  }
  EXPECT_EQ(fake->infoAsked.back(), *ARICertID(l.get()));

  // No renewal information offered: the lifetime rule.
  fake->renewalInfo.reset();
  RenewalPlan p = dr->plan(l.get());
  EXPECT_FALSE(p.recheck);
  EXPECT_GT(p.delay, lifetimeRule - 1h - 1s);
  EXPECT_STREQ(p.basis, "lifetime");

  // A failing or malformed answer: asked again with backoff, unless the
  // lifetime rule comes first.
  fake->renewalInfo = Result<std::optional<RenewalInfo>>(Error("acme: 500"));
  Duration previous{0};
  for (int i = 0; i < 4; i++) {
    p = dr->plan(l.get());
    EXPECT_TRUE(p.recheck);
    EXPECT_GT(p.delay, previous);
    previous = p.delay;
  }
  EXPECT_LE(previous, 8min);
}

TEST_F(RenewalPlanTest, RenewalInTheWindowReplacesTheOldCertificate) {
  answer(-2h, 1h, std::nullopt);  // due now: the window has passed
  fake->certLifetime = 90 * kDay;
  ASSERT_TRUE(m->GetCertificate("example.org"));
  // The first certificate's renewal asks for the window, finds it open, renews.
  for (int i = 0; i < 300 && fake->creates < 2; i++) std::this_thread::sleep_for(10ms);
  ASSERT_GE(fake->creates, 2);
  std::lock_guard lock(fake->mu);
  ASSERT_GE(fake->replaces.size(), 2u);
  EXPECT_EQ(fake->replaces[0], "");  // a first order replaces nothing
  EXPECT_FALSE(fake->replaces[1].empty());
  EXPECT_EQ(fake->replaces[1], fake->infoAsked.front());
}

TEST_F(RenewalPlanTest, RateLimitedAndRetryAfterBackOff) {
  const Error limited("acme: 429 urn:ietf:params:acme:error:rateLimited: too many certificates");
  const Error other("acme: 500 urn:ietf:params:acme:error:serverInternal: oops");
  m->RetryBase = 1min;
  // Doubles per rate-limited failure in a row, never shorter than usual.
  Duration d1 = m->failureDelay("example.org", limited, 10s);
  Duration d2 = m->failureDelay("example.org", limited, 10s);
  Duration d3 = m->failureDelay("example.org", limited, 10s);
  EXPECT_GT(d1, 47s);
  EXPECT_LE(d1, 1min);
  EXPECT_GT(d2, 95s);
  EXPECT_GT(d3, 3min);
  EXPECT_EQ(m->failureDelay("example.org", other, 10s), 10s);  // resets the row
  EXPECT_LE(m->failureDelay("example.org", limited, 10s), 1min);
  EXPECT_EQ(m->failureDelay("example.org", limited, 2h), 2h);
  // A Retry-After the CA sent holds the next attempt back, for every domain
  // when it came on an account-wide request.
  fake->NoteRetryAfter("example.org", Clock::now() + 3h);
  EXPECT_GT(m->failureDelay("example.org", other, 10s), 3h - 1s);
  EXPECT_EQ(m->failureDelay("example.net", other, 10s), 10s);
  fake->NoteRetryAfter("", Clock::now() + 30 * kDay);
  EXPECT_EQ(m->failureDelay("example.net", other, 10s), 7 * kDay);  // a week at most
}

}  // namespace
}  // namespace kova::autocert

namespace kova::autocert {
namespace {

TEST_F(RenewalPlanTest, ALaterWindowIsAskedForAgainAtItsRetryAfter) {
  m->RenewalInfoFloor = 100ms;
  answer(5 * kDay, kDay, 300ms);  // not yet; look again in 300 ms
  fake->certLifetime = 90 * kDay;
  ASSERT_TRUE(m->GetCertificate("example.org"));
  for (int i = 0; i < 300 && windowsAsked() < 1; i++) std::this_thread::sleep_for(10ms);
  answer(-2h, 1h, std::nullopt);  // now due
  for (int i = 0; i < 300 && fake->creates < 2; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(fake->creates, 2);
  std::lock_guard lock(fake->mu);
  ASSERT_GE(fake->infoAsked.size(), 2u);
  EXPECT_EQ(fake->infoAsked[0], fake->infoAsked[1]);
  EXPECT_EQ(fake->replaces.back(), fake->infoAsked[0]);
}

}  // namespace
}  // namespace kova::autocert

namespace kova::autocert {
namespace {

// Two CAs: every attempt goes to the first until it has failed FallbackAfter
// times in a row (or asked to wait longer than FallbackWait), then to the
// second; after a certificate from the second the first gets one try again.
TEST(SecondCA, TakesOverWhenTheFirstKeepsFailingAndGivesTheFirstAnotherTry) {
  TempDir tmp;
  auto first = std::make_shared<FakeAcmeClient>();
  auto second = std::make_shared<FakeAcmeClient>();
  auto m = std::make_shared<Manager>();
  m->Prompt = AcceptTOS;
  m->Cache = std::make_shared<DirCache>(tmp.path());
  m->Client = first;
  m->FallbackClient = second;
  m->FallbackAfter = 2;
  m->HTTPHandler();
  std::vector<std::string> notes;
  m->SetEvents({.FellBack = [&](const std::string& d, const std::string& why) { notes.push_back(d + ": " + why); }});
  first->failCreate = true;
  const SigningKey key = ecKey();
  const auto ctx = Context::Background();
  struct Step {
    int firstCreates, secondCreates;
    bool ok;
  } steps[] = {
      {1, 0, false},  // first CA fails once
      {2, 0, false},  // twice: the next attempt goes to the second CA
      {2, 1, true},   // the second issues
      {3, 1, false},  // the next renewal tries the first once
      {3, 2, true},   // which failed again: straight back to the second
  };
  for (const auto& s : steps) {
    auto r = m->authorizedCert(ctx, key, "example.org");
    EXPECT_EQ(r.ok(), s.ok);
    EXPECT_EQ(first->creates, s.firstCreates);
    EXPECT_EQ(second->creates, s.secondCreates);
  }
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0], "example.org: 2 failed attempts in a row at the CA; ordering from the CA");
  // Each CA registered its own account, with the one account key.
  EXPECT_EQ(first->registers, 1);
  EXPECT_EQ(second->registers, 1);
  EXPECT_EQ(EVP_PKEY_eq(first->Key().get(), second->Key().get()), 1);
  // The renewal information of a certificate is asked of the CA that issued it.
  EXPECT_EQ(m->renewalInfoClient("example.org"), second);
  EXPECT_EQ(m->renewalInfoClient("other.example"), first);

  // A long wait asked by the first sends another domain to the second at once.
  first->failCreate = false;
  first->NoteRetryAfter("example.net", Clock::now() + 3h);
  EXPECT_EQ(m->issuerFor("example.net"), 1);
  first->NoteRetryAfter("example.com", Clock::now() + 10min);
  EXPECT_EQ(m->issuerFor("example.com"), 0);
  ASSERT_TRUE(m->authorizedCert(ctx, key, "example.net"));
  EXPECT_EQ(second->creates, 3);

  // Without a second CA nothing changes.
  m->FallbackClient = nullptr;
  EXPECT_EQ(m->issuerFor("example.org"), 0);
}

}  // namespace
}  // namespace kova::autocert

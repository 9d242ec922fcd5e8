// The manager when the store or the CA fails: what is served, what is
// reported, and how many orders a failure costs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "autocert/manager.h"
#include "autocert/pem.h"
#include "autocert/renewal.h"
#include "fixtures.h"

namespace kova::autocert {
namespace {

using namespace std::chrono_literals;
using testing::ecKey;
using testing::FakeAcmeClient;
using testing::leafDER;
using testing::TempDir;

// A directory cache whose writes of chosen keys fail, or whose every write
// fails before an order (a read-only or full disk).
class FaultyCache : public DirCache {
 public:
  using DirCache::DirCache;
  std::set<std::string> failPut;
  // Read by CheckWritable alone. Put ignores it, so a test that sets it depends on the manager
  // probing before it orders.
  bool unwritable = false;
  MaybeError Put(const ContextPtr& ctx, const std::string& key, std::string_view data) override {
    // A MaybeError that holds an Error means failure and an empty one success, which is why the
    // tests check that such calls worked with ASSERT_FALSE.
    if (failPut.count(key)) return Error("write " + key + ": No space left on device");
    return DirCache::Put(ctx, key, data);
  }
  MaybeError CheckWritable(const ContextPtr& ctx) override {
    if (unwritable) return Error("open probe: Read-only file system");
    return DirCache::CheckWritable(ctx);
  }
};

// Turns the manager's events into lines of text in the order they arrive, so a test can compare
// wording and order. The mutex lets events come from a thread other than the test's.
struct Reports {
  std::mutex mu;
  std::vector<std::string> lines;
  Manager::Events events() {
    auto add = [this](std::string s) {
      std::lock_guard lock(mu);
      lines.push_back(std::move(s));
    };
    // Installed is not named here and keeps its default. The name a bad entry is moved to is cut
    // to the key plus five characters: for example.org 11 + 5 = 16, which leaves
    // "example.org.bad-" and drops whatever follows.
    return {.Issued = [add](const std::string& d, bool renewed) { add((renewed ? "renewed " : "issued ") + d); },
            .RenewalFailed = [add](const std::string& d, const Error& e,
                                   Duration) { add("renewal failed " + d + ": " + e.text()); },
            .StoreFailed = [add](const std::string& d, const Error& e) { add("not stored " + d + ": " + e.text()); },
            .BadEntry = [add](const std::string& k, const std::string& to,
                              const Error&) { add("bad " + k + " -> " + to.substr(0, k.size() + 5)); }};
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return lines;
  }
};

class FailurePaths : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = std::make_shared<FakeAcmeClient>();
    cache = std::make_shared<FaultyCache>(tmp.path());
    m = std::make_shared<Manager>();
    m->Prompt = AcceptTOS;
    m->Client = fake;
    m->Cache = cache;
    m->HTTPHandler();
    m->SetEvents(reports.events());
  }

  // The renewal record an issuance starts on a task of its own.
  std::shared_ptr<domainRenewal> renewal(const std::string& domain) {
    // Polls for about 500 x 10 ms = 5 s at most, until the record exists and is armed. On timeout
    // the result may be null or a record not yet armed, so callers assert on it before use.
    for (int i = 0; i < 500 && !(m->renewalFor(domain) && m->renewalFor(domain)->armed()); i++)
      std::this_thread::sleep_for(10ms);
    return m->renewalFor(domain);
  }

  // Declared first and so destroyed last: the directory is removed only after the members below
  // have been destroyed.
  TempDir tmp;
  std::shared_ptr<FakeAcmeClient> fake;
  std::shared_ptr<FaultyCache> cache;
  std::shared_ptr<Manager> m;
  Reports reports;
};

TEST_F(FailurePaths, IssuedCertificateIsServedWhenItCannotBeStored) {
  cache->failPut = {"example.org"};
  auto r = m->GetCertificate("example.org");
  ASSERT_TRUE(r) << r.error().text();
  // The failed store is reported before the issuance and does not turn the issuance into a
  // failure.
  EXPECT_EQ(reports.get(),
            (std::vector<std::string>{"not stored example.org: write example.org: No space left on device",
                                      "issued example.org"}));
  EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/example.org"));
  // Served from memory, not ordered again.
  auto again = m->GetCertificate("example.org");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Certificate, (*r)->Certificate);
  EXPECT_EQ(fake->authorizes, 1);
}

TEST_F(FailurePaths, RenewedCertificateIsServedWhenItCannotBeStored) {
  auto first = m->GetCertificate("example.org");
  ASSERT_TRUE(first);
  auto dr = renewal("example.org");
  ASSERT_TRUE(dr);
  ASSERT_FALSE(cache->Delete(Context::Background(), "example.org"));  // due: nothing fresher to adopt
  cache->failPut = {"example.org"};
  // Runs the renewal in this thread instead of waiting for its timer. A failed store still leaves
  // a value in d.
  auto d = dr->do_(Context::Background());
  ASSERT_TRUE(d) << d.error().text();
  auto served = m->GetCertificate("example.org");
  ASSERT_TRUE(served);
  EXPECT_EQ(fake->creates, 2);
  // Element 0 is the leaf. The fake appends its CA certificate, which is the same in both chains,
  // so only the leaf can tell them apart.
  EXPECT_NE((*served)->Certificate[0], (*first)->Certificate[0]) << "the renewed certificate is served";
  auto lines = reports.get();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), "not stored example.org: write example.org: No space left on device");
}

TEST_F(FailurePaths, UnwritableCacheGetsAClearErrorAndNoOrder) {
  cache->unwritable = true;
  auto r = m->GetCertificate("example.org");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "acme/autocert: certificate cache not writable, no order placed: open probe: Read-only file system");
  // The probe comes before the account is registered as well as before the order, so both counters
  // stay at zero.
  EXPECT_EQ(fake->authorizes, 0);
  EXPECT_EQ(fake->registers, 0);
  EXPECT_EQ(m->Status()["example.org"].failures, 1u);
  // A retry is armed, and its delay can be told with the failure.
  auto next = m->pendingIssueRetry("example.org");
  ASSERT_TRUE(next);
  EXPECT_LE(*next, m->RetryBase);
  EXPECT_FALSE(m->pendingIssueRetry("other.example"));
}

TEST(DirCacheWritable, ProbeLeavesNothingAndFailsOnAFile) {
  TempDir tmp;
  DirCache ok(tmp.path() + "/certs");
  EXPECT_FALSE(ok.CheckWritable(Context::Background()));
  // The certs directory did not exist before the probe, and is_empty throws on a missing path. So
  // this shows both that the probe created the directory and that it removed its own file.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path() + "/certs"));
  std::ofstream(tmp.path() + "/file") << "x";
  DirCache onFile(tmp.path() + "/file");
  auto err = onFile.CheckWritable(Context::Background());
  ASSERT_TRUE(err);
  EXPECT_NE(err->text().find("Not a directory"), std::string::npos) << err->text();
}

// Every failure, first issuance or renewal, costs one order per challenge
// type tried and none after the last.
TEST_F(FailurePaths, FailedAttemptPlacesOneOrderPerTriedType) {
  // In the third row both types are offered and admitted, so each is tried and fails: two orders.
  // The last row still costs one, because the offered types are known only from the answer to an
  // order.
  struct Case {
    std::vector<std::string> offered;
    bool alpn;
    int orders;
  } cases[] = {
      {{"http-01"}, false, 1},
      {{"http-01"}, true, 1},  // tls-alpn-01 admitted but not offered: no order for it
      {{"http-01", "tls-alpn-01"}, true, 2},
      {{"dns-01"}, true, 1},
  };
  for (const auto& c : cases) {
    // A new client and manager for each row, so the counts start at zero. With no cache set,
    // nothing stored carries over.
    auto f = std::make_shared<FakeAcmeClient>();
    f->offered = c.offered;
    f->failWait = true;
    auto mm = std::make_shared<Manager>();
    mm->Prompt = AcceptTOS;
    mm->Client = f;
    mm->HTTPHandler();
    if (c.alpn) mm->EnableTLSALPN01();
    auto r = mm->GetCertificate("example.org");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("unable to authorize"), std::string::npos) << r.error().text();
    EXPECT_EQ(f->authorizes, c.orders) << c.offered.size() << " offered, alpn " << c.alpn;
    EXPECT_EQ(mm->Status()["example.org"].failures, 1u);
  }
}

// Entries that do not parse are moved aside and issued anew; ones that parse
// but do not serve stay where they are.
TEST_F(FailurePaths, UnparsableEntryIsMovedAsideAndIssuedAnew) {
  SigningKey key = ecKey();
  std::string keyPEM;
  ASSERT_FALSE(encodeECDSAKey(keyPEM, key));
  const std::string certPEM =
      PEMEncode("CERTIFICATE", leafDER(key, {"example.org"}, Clock::now() - 1h, Clock::now() + 24h * 60));
  const std::string expiredPEM =
      PEMEncode("CERTIFICATE", leafDER(key, {"example.org"}, Clock::now() - 48h, Clock::now() - 24h));
  // A good entry is the key block followed by the certificate block. The truncated row keeps the
  // whole key and half of the certificate's text, so the END line is missing. The expired row is
  // well formed and only its dates are wrong.
  struct Case {
    const char* name;
    std::string data;
    bool movedAside;
  } cases[] = {
      {"garbage", "not a certificate at all\n", true},
      {"empty", "", true},
      {"key block holds junk", PEMEncode("EC PRIVATE KEY", "junk") + certPEM, true},
      {"certificate block holds junk", keyPEM + PEMEncode("CERTIFICATE", "junk"), true},
      {"no certificate", keyPEM, true},
      {"trailing junk", keyPEM + certPEM + "junk", true},
      {"truncated", (keyPEM + certPEM).substr(0, keyPEM.size() + certPEM.size() / 2), true},
      {"expired", keyPEM + expiredPEM, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto f = std::make_shared<FakeAcmeClient>();
    auto mm = std::make_shared<Manager>();
    mm->Prompt = AcceptTOS;
    mm->Client = f;
    mm->Cache = std::make_shared<DirCache>(dir.path());
    mm->HTTPHandler();
    Reports rep;
    mm->SetEvents(rep.events());
    // Written straight to the file DirCache uses for this key, not through Put. Binary mode keeps
    // the bytes exact for the comparison below.
    std::ofstream(dir.path() + "/example.org", std::ios::binary) << c.data;
    auto r = mm->GetCertificate("example.org");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(f->creates, 1);
    std::vector<std::string> aside;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      std::string n = e.path().filename().string();
      if (n.rfind("example.org.bad-", 0) == 0) aside.push_back(n);
    }
    if (c.movedAside) {
      ASSERT_EQ(aside.size(), 1u);
      std::ifstream in(dir.path() + "/" + aside[0], std::ios::binary);
      std::stringstream got;
      got << in.rdbuf();
      EXPECT_EQ(got.str(), c.data) << "kept as it was";
      EXPECT_EQ(rep.get().front(), "bad example.org -> example.org.bad-");
    } else {
      EXPECT_TRUE(aside.empty());
    }
    // The new certificate took the entry's place.
    auto loaded = mm->cacheGet(Context::Background(), "example.org");
    ASSERT_TRUE(loaded);
    EXPECT_EQ((*loaded)->Certificate, (*r)->Certificate);
  }
}

TEST_F(FailurePaths, FailedTimerRenewalIsReportedWithItsNextTryAndCounted) {
  ASSERT_TRUE(m->GetCertificate("example.org"));
  auto dr = renewal("example.org");
  ASSERT_TRUE(dr);
  // A 90-day certificate: renewed with 30 days left.
  const auto next = m->Status()["example.org"].nextRenewal;
  // 90 - 30 = 60 days from now, so the window of 58 to 61 days leaves a margin on both sides.
  EXPECT_GT(next, Clock::now() + 24h * 58);
  EXPECT_LT(next, Clock::now() + 24h * 61);
  // Without the stored entry renew() has nothing to adopt and must ask the fake for a new
  // certificate.
  ASSERT_FALSE(cache->Delete(Context::Background(), "example.org"));
  fake->failCreate = true;
  // Does the timer's work in this thread and returns nothing, so the outcome is read from Status
  // and from the events.
  dr->renew();
  auto st = m->Status()["example.org"];
  EXPECT_EQ(st.failures, 1u);
  // Retried within the hour, not at the old time.
  EXPECT_LT(st.nextRenewal, Clock::now() + 61min);
  EXPECT_EQ(reports.get().back(), "renewal failed example.org: acme: create failed");
  fake->failCreate = false;
  dr->renew();
  EXPECT_EQ(reports.get().back(), "renewed example.org");
  // The new certificate again lasts 90 days, so its renewal is weeks away and the short retry time
  // no longer applies.
  EXPECT_GT(m->Status()["example.org"].nextRenewal, Clock::now() + 24h * 30);
}

}  // namespace
}  // namespace kova::autocert

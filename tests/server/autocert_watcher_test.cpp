// One cycle of the expiry watcher: which lines each domain's state produces,
// the reload after a renewal, and the flag that admits the authority's
// handshakes while the cycle runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "autocert/fixtures.h"
#include "autocert/manager.h"
#include "config/config_store.h"
#include "runtime/control_loop.h"
#include "server/autocert_setup.h"

namespace kova {
namespace {

using namespace std::chrono_literals;
namespace at = autocert::testing;
constexpr autocert::Duration kDay = 24h;

// The certificate managers' timers and tasks run on the process's control
// loop; it is stopped (its threads joined) before the test program's static
// objects go, as kova's own exit never runs them under those threads.
class StopControlLoop : public ::testing::Environment {
 public:
  void TearDown() override { ControlLoop::Default().Stop(); }
};
const auto* const kStopControlLoop = ::testing::AddGlobalTestEnvironment(new StopControlLoop);

// Collects what is written to standard output (where the main logger writes).
class StdoutCapture {
 public:
  StdoutCapture() {
    fflush(stdout);
    file_ = tmpfile();
    saved_ = dup(STDOUT_FILENO);
    dup2(fileno(file_), STDOUT_FILENO);
  }
  std::string finish() {
    fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    std::string out;
    rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    fclose(file_);
    return out;
  }

 private:
  FILE* file_ = nullptr;
  int saved_ = -1;
};

class WatcherCycle : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = std::make_shared<at::FakeAcmeClient>();
    m = std::make_shared<autocert::Manager>();
    m->Prompt = autocert::AcceptTOS;
    m->Client = fake;
    m->Cache = std::make_shared<autocert::DirCache>(tmp.path());
    m->RenewBefore = kAutoCertRenewBefore;
    m->HTTPHandler();
    config = std::make_shared<ConfigStore>(std::make_shared<Configuration>());
    config->UpdateCertificates([&](CertificateState& s) { s.certManager = m; });
  }

  // A cached 90-day certificate expiring after left, with its renewal record.
  void seed(const std::string& domain, autocert::Duration left) {
    auto key = at::ecKey();
    auto notAfter = autocert::Clock::now() + std::chrono::duration_cast<autocert::Clock::duration>(left);
    auto c = autocert::newTLSCertificate({at::leafDER(key, {domain}, notAfter - 90 * kDay, notAfter)}, key);
    ASSERT_FALSE(m->cachePut(autocert::Context::Background(), domain, **c));
    m->renew(domain, key, autocert::Clock::now() + 365 * kDay);
  }

  // Runs one cycle over domains; returns the lines logged.
  std::string cycle(const std::vector<std::string>& domains) {
    config->UpdateCertificates([&](CertificateState& s) { s.acmeCertDomains = domains; });
    StdoutCapture capture;
    autoCertWatchCycle(
        *config,
        [this] {
          reloads++;
          flagDuringReload = config->isAllowedConnectToACME();
        },
        kAutoCertWatchPeriod, 0ms);
    return capture.finish();
  }

  at::TempDir tmp;
  std::shared_ptr<at::FakeAcmeClient> fake;
  std::shared_ptr<autocert::Manager> m;
  std::shared_ptr<ConfigStore> config;
  int reloads = 0;
  bool flagDuringReload = false;
};

TEST_F(WatcherCycle, LinesPerDomainState) {
  seed("fine.example", 40 * kDay);  // of 90: more than a third left
  seed("due.example", 10 * kDay);
  seed("due2.example", 3 * kDay);
  // Expired in the cache: reported as a miss, never as a failed renewal.
  auto key = at::ecKey();
  auto old = autocert::newTLSCertificate(
      {at::leafDER(key, {"old.example"}, autocert::Clock::now() - 2 * kDay, autocert::Clock::now() - kDay)}, key);
  ASSERT_FALSE(m->cachePut(autocert::Context::Background(), "old.example", **old));
  m->renew("old.example", key, autocert::Clock::now() + 365 * kDay);

  std::string out = cycle({"fine.example", "old.example", "none.example", "due.example", "due2.example"});
  EXPECT_NE(out.find("[AutoCert] [Every 12h0m0s]  Validating 5 certificate(s). Renew if needed.\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("[AutoCert] ERR: Domain old.example: acme/autocert: certificate cache miss\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("[AutoCert] RENEW: Domain due.example successfully renewed\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[AutoCert] RENEW: Domain due2.example successfully renewed\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("fine.example"), std::string::npos) << out;
  EXPECT_EQ(out.find("none.example"), std::string::npos) << out;
  EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
  // One reload per renewal, while the authority's handshakes are admitted.
  EXPECT_EQ(reloads, 2);
  EXPECT_TRUE(flagDuringReload);
  EXPECT_FALSE(config->isAllowedConnectToACME());
}

TEST_F(WatcherCycle, FailedRenewalLogsErrorThenWarning) {
  seed("fail.example", 5 * kDay);
  fake->failCreate = true;
  std::string out = cycle({"fail.example"});
  const auto err = out.find("[AutoCert] ERR: Domain fail.example: acme: create failed\n");
  const auto warn = out.find("[AutoCert] WARNING: Domain fail.example will expire in: ");
  ASSERT_NE(err, std::string::npos) << out;
  ASSERT_NE(warn, std::string::npos) << out;
  EXPECT_LT(err, warn);
  // The time left is printed as hours, minutes and seconds (just under 120h).
  EXPECT_NE(out.find("will expire in: 119h59m", warn), std::string::npos) << out;
  EXPECT_NE(out.find(". Renewal failed?\n", warn), std::string::npos) << out;
  EXPECT_EQ(reloads, 0);
}

TEST_F(WatcherCycle, NoDomainsOnlyTheHeader) {
  std::string out = cycle({});
  EXPECT_NE(out.find("[AutoCert] [Every 12h0m0s]  Validating 0 certificate(s). Renew if needed.\n"), std::string::npos);
  EXPECT_EQ(out.find("[AutoCert]", out.find("Renew if needed.") + 1), std::string::npos) << out;
  EXPECT_FALSE(config->isAllowedConnectToACME());
}

}  // namespace
}  // namespace kova

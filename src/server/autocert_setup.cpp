#include "server/autocert_setup.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "autocert/cache.h"
#include "autocert/context.h"
#include "autocert/timer.h"
#include "config/config_store.h"
#include "report/log_manager.h"
#include "server/fleet_setup.h"
#include "server/kova.h"
#include "server/manager.h"
#include "util/message_text.h"

namespace kova {

std::optional<std::chrono::seconds> autoCertTestPeriod() {
  const char* env = std::getenv("KOVA_AUTOCERT_TEST_PERIOD");
  if (env == nullptr || *env == '\0') return std::nullopt;
  char* end = nullptr;
  const long v = std::strtol(env, &end, 10);
  if (*end != '\0' || v <= 0) return std::nullopt;
  return std::chrono::seconds(v);
}

namespace {

std::mutex managersMu;
std::vector<std::weak_ptr<autocert::Manager>> managers;

}  // namespace

std::vector<std::shared_ptr<autocert::Manager>> AutocertManagers() {
  std::lock_guard lock(managersMu);
  std::vector<std::shared_ptr<autocert::Manager>> live;
  std::erase_if(managers, [&](const auto& w) {
    auto m = w.lock();
    if (m) live.push_back(std::move(m));
    return !m;
  });
  return live;
}

std::map<std::string, autocert::Manager::DomainStatus> AutocertStatus() {
  std::map<std::string, autocert::Manager::DomainStatus> all;
  for (const auto& m : AutocertManagers()) {
    for (const auto& [domain, st] : m->Status()) {
      auto& a = all[domain];
      a.failures += st.failures;
      if (st.nextRenewal != autocert::Clock::time_point{} &&
          (a.nextRenewal == autocert::Clock::time_point{} || st.nextRenewal < a.nextRenewal)) {
        a.nextRenewal = st.nextRenewal;
        a.basis = st.basis;
      }
    }
  }
  return all;
}

std::shared_ptr<autocert::Manager> NewAutocertManager(const Kova& kova) {
  // A front server outside a manager (in tests) has the default settings.
  const auto cfg = kova.Parent ? kova.Config() : std::make_shared<const Configuration>();
  // Same owner-only mode as the cache uses; an existing directory is fine.
  ::mkdir("./certs", 0700);
  auto m = std::make_shared<autocert::Manager>();
  m->Prompt = autocert::AcceptTOS;
  m->Cache = kova.Parent ? FleetCertStore(*kova.Parent->Config->Current(), "./certs")
                         : std::make_shared<autocert::DirCache>("./certs");
  // Certificates another instance sharing the store issued are served too.
  auto watch = std::chrono::duration_cast<autocert::Duration>(kStoreWatchPeriod);
  if (auto period = autoCertTestPeriod()) {
    watch = std::min<autocert::Duration>(watch, *period);
    m->LockLease = std::min<autocert::Duration>(m->LockLease, 2 * *period);
  }
  m->WatchStore(watch);
  m->RenewBefore = kAutoCertRenewBefore;
  if (auto period = autoCertTestPeriod()) {
    m->RetryBase = std::min<autocert::Duration>(m->RetryBase, *period);
    m->RenewalInfoFloor = std::min<autocert::Duration>(m->RenewalInfoFloor, *period);
  }
  // A client that cannot be built (a bad CA file) is built again, and its
  // error reported, when the first certificate is requested.
  m->ClientOptions = {cfg->ACMEDirectory, "", cfg->ACMEEABKeyID, cfg->ACMEEABHMACKey};
  if (auto client = autocert::NewACMEClient(m->ClientOptions)) m->Client = *client;
  if (!cfg->ACMEFallbackDirectory.empty()) {
    auto fallback = autocert::NewACMEClient(
        {cfg->ACMEFallbackDirectory, "", cfg->ACMEFallbackEABKeyID, cfg->ACMEFallbackEABHMACKey});
    if (fallback) {
      m->FallbackClient = *fallback;
      m->FallbackAfter = cfg->ACMEFallbackAfter > 0 ? cfg->ACMEFallbackAfter : 3;
    } else {
      DefaultLog().Printf("[AutoCert] ERR: second CA {}: {}", cfg->ACMEFallbackDirectory, fallback.error().text());
    }
  }
  std::lock_guard lock(managersMu);
  managers.push_back(m);
  return m;
}

namespace {

// The host name of a Host header: without port or trailing dot, lower case.
std::string hostName(std::string_view host) {
  std::string name(host);
  if (!name.empty() && name.front() == '[') {
    name = name.substr(0, name.find(']') + 1);
  } else if (auto colon = name.rfind(':'); colon != std::string::npos && name.find(':') == colon) {
    name.resize(colon);
  }
  while (!name.empty() && name.back() == '.') name.pop_back();
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name;
}

}  // namespace

ChallengeHandler autocertChallengeHandler(std::shared_ptr<autocert::Manager> m,
                                          const std::vector<std::string>& servedDomains) {
  return autocertChallengeHandler(std::move(m), [servedDomains] { return servedDomains; });
}

ChallengeHandler autocertChallengeHandler(std::shared_ptr<autocert::Manager> m,
                                          std::function<std::vector<std::string>()> servedDomains) {
  // Admits http-01 as a challenge type for this manager's orders.
  (void)m->HTTPHandler();
  return
      [m, servedDomains = std::move(servedDomains)](std::string_view host, std::string_view path) -> ChallengeAnswer {
        // CAs send the port in the Host header when validating on another port
        // than 80; it is no part of the name.
        const std::string name = hostName(host);
        const auto served = servedDomains();
        if (std::none_of(served.begin(), served.end(), [&](const std::string& d) { return hostName(d) == name; }))
          return {403, "acme/autocert: host not configured\n"};
        // Covers only the lookup (memory, then the shared cache), never an issuance.
        auto ctx = autocert::Context::WithTimeout(autocert::Context::Background(), std::chrono::minutes(1));
        auto answer = m->httpToken(ctx, std::string(path));
        if (!answer) return {404, answer.error().text() + "\n"};
        return {200, std::move(*answer)};
      };
}

void autoCertWatchCycle(ConfigStore& config, const std::function<void()>& reload, std::chrono::nanoseconds period,
                        std::chrono::milliseconds linger) {
  config.SetAllowedConnectToACME(true);
  const auto domains = config.Certificates()->acmeCertDomains;
  DefaultLog().Printf("[AutoCert] [Every {}]  Validating {} certificate(s). Renew if needed.", FormatDuration(period),
                      domains.size());
  for (const auto& domain : domains) {
    auto m = config.Certificates()->certManager;
    if (!m) continue;
    auto r = m->TryDomainRenewal(domain);
    if (r.err) DefaultLog().Printf("[AutoCert] ERR: Domain {}: {}", domain, r.err->text());
    if (r.renewed) {
      DefaultLog().Printf("[AutoCert] RENEW: Domain {} successfully renewed", domain);
      if (reload) reload();
    } else if (r.timeToExpiry < r.renewWindow) {
      DefaultLog().Printf("[AutoCert] WARNING: Domain {} will expire in: {}. Renewal failed?", domain,
                          FormatDuration(r.timeToExpiry));
    }
  }
  std::this_thread::sleep_for(linger);
  config.SetAllowedConnectToACME(false);
}

namespace {

// The watcher's schedule: cycle k starts at start + k * period.
struct Watch {
  std::shared_ptr<ConfigStore> config;
  std::function<void()> reload;
  std::chrono::nanoseconds period;
  std::chrono::steady_clock::time_point start;
  int64_t k = 1;
};

void armWatch(const std::shared_ptr<Watch>& w) {
  const auto delay = w->start + w->k * w->period - std::chrono::steady_clock::now();
  // Renewals block for as long as the authority takes: the cycle runs as a
  // control task, never on a server worker.
  autocert::AfterFunc(delay, [w] {
    autoCertWatchCycle(*w->config, w->reload, w->period);
    // Of the ticks that fell due while the cycle ran, one starts the next
    // cycle at once and the others are dropped.
    const int64_t due = (std::chrono::steady_clock::now() - w->start) / w->period;
    w->k = due > w->k ? due : w->k + 1;
    armWatch(w);
  });
}

}  // namespace

void startAutoCertWatcher(const Kova& kova, std::function<void()> reload) {
  auto w = std::make_shared<Watch>();
  w->config = kova.Parent->Config;
  w->reload = std::move(reload);
  w->period = autoCertTestPeriod().value_or(kAutoCertWatchPeriod);
  w->start = std::chrono::steady_clock::now();
  armWatch(w);
}

}  // namespace kova

#include "server/autocert_setup.h"

#include <sys/stat.h>

#include <thread>

#include "autocert/cache.h"
#include "autocert/context.h"
#include "config/config_store.h"
#include "report/log_manager.h"
#include "server/kova.h"
#include "server/manager.h"
#include "util/message_text.h"

namespace kova {

std::shared_ptr<autocert::Manager> NewAutocertManager(const Kova& /*kova*/) {
  // Same owner-only mode as the cache uses; an existing directory is fine.
  ::mkdir("./certs", 0700);
  auto m = std::make_shared<autocert::Manager>();
  m->Prompt = autocert::AcceptTOS;
  m->Cache = std::make_shared<autocert::DirCache>("./certs");
  m->RenewBefore = kAutoCertRenewBefore;
  // A client that cannot be built (a bad CA file) is built again, and its
  // error reported, when the first certificate is requested.
  if (auto client = autocert::NewACMEClient()) m->Client = *client;
  return m;
}

ChallengeHandler autocertChallengeHandler(std::shared_ptr<autocert::Manager> m) {
  // Admits http-01 as a challenge type for this manager's orders.
  (void)m->HTTPHandler();
  return [m](std::string_view path) -> std::optional<std::string> {
    // Covers only the lookup (memory, then the shared cache), never an issuance.
    auto ctx = autocert::Context::WithTimeout(autocert::Context::Background(), std::chrono::minutes(1));
    auto answer = m->httpToken(ctx, std::string(path));
    if (!answer) return std::nullopt;
    return std::move(*answer);
  };
}

void autoCertWatchCycle(ConfigStore& config, const std::function<void()>& reload, std::chrono::nanoseconds period,
                        std::chrono::milliseconds linger) {
  config.Update([](Configuration& c) { c.isAllowedConnectToACME = true; });
  const auto domains = config.Current()->acmeCertDomains;
  DefaultLog().Printf("[AutoCert] [Every {}]  Validating {} certificate(s). Renew if needed.", FormatDuration(period),
                      domains.size());
  for (const auto& domain : domains) {
    auto m = config.Current()->certManager;
    if (!m) continue;
    auto r = m->TryDomainRenewal(domain);
    if (r.err) DefaultLog().Printf("[AutoCert] ERR: Domain {}: {}", domain, r.err->text());
    if (r.renewed) {
      DefaultLog().Printf("[AutoCert] RENEW: Domain {} successfully renewed", domain);
      if (reload) reload();
    } else if (r.timeToExpiry < m->RenewBefore) {
      DefaultLog().Printf("[AutoCert] WARNING: Domain {} will expire in: {}. Renewal failed?", domain,
                          FormatDuration(r.timeToExpiry));
    }
  }
  std::this_thread::sleep_for(linger);
  config.Update([](Configuration& c) { c.isAllowedConnectToACME = false; });
}

void startAutoCertWatcher(const Kova& kova, std::function<void()> reload) {
  std::shared_ptr<ConfigStore> config = kova.Parent->Config;
  // Renewals block for as long as the authority takes, so the watcher has a
  // thread of its own rather than a server worker.
  std::thread([config, reload = std::move(reload)] {
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    int64_t k = 1;
    for (;;) {
      std::this_thread::sleep_until(start + k * kAutoCertWatchPeriod);
      autoCertWatchCycle(*config, reload);
      // Of the ticks that fell due while the cycle ran, one starts the next
      // cycle at once and the others are dropped.
      const int64_t due = (clock::now() - start) / kAutoCertWatchPeriod;
      k = due > k ? due : k + 1;
    }
  }).detach();
}

}  // namespace kova

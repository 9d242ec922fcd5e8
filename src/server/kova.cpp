#include "server/kova.h"

// GCC 12 reports asio coroutine frames as mismatched new/delete (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/config_store.h"
#include "pipeline/csrf.h"
#include "proxy/transport.h"
#include "routing/routes.h"
#include "server/autocert_setup.h"
#include "server/http_server.h"
#include "server/manager.h"

namespace kova {

namespace net = boost::asio;

Kova::Kova() = default;
Kova::~Kova() = default;

std::unique_ptr<Kova> NewKova(std::string frontAddr,
                              const std::map<std::string, std::vector<std::string>>& backAddrsDomains) {
  auto k = std::make_unique<Kova>();
  if (frontAddr.find(':') == std::string::npos) frontAddr = ":" + frontAddr;
  k->ListenAddr = std::move(frontAddr);
  for (const auto& [backend, domains] : backAddrsDomains)
    for (const auto& d : domains) k->DomainBackAddrs[d].push_back(backend);
  return k;
}

std::shared_ptr<const Configuration> Kova::Config() const { return Parent->Config->Current(); }

bool Kova::isSSL() const { return IsTLSFrontAddr(ListenAddr); }

Error Kova::Listen() {
  auto cfg = Config();
  auto& ioc = SharedIoContext();

  HTTPServerSettings settings;
  if (cfg->IsCSRF())
    settings.csrf = std::make_shared<CsrfProtector>(csrfKeyFromSecret(cfg->CSRFSecret), cfg->CSRFField);
  settings.headerLimit = static_cast<size_t>(std::max(cfg->HeaderSizeMB, 1)) * 1000000u;
  settings.fieldLimit = static_cast<size_t>(cfg->HeaderFields > 0 ? cfg->HeaderFields : 256);
  settings.tls = isSSL();
  if (cfg->AutoCert) {
    // Each front server makes its own manager; they share the cache, so any
    // of them answers a challenge another one published.
    auto m = NewAutocertManager(*this);
    Parent->Config->UpdateCertificates([&](CertificateState& s) { s.certManager = m; });
    // The router answers challenge paths before anything else, the HTTPS
    // redirect of a plain front server included.
    settings.router.setChallengeHandler(
        autocertChallengeHandler(m, [store = Parent->Config] { return store->Current()->Routes.domainsAll; }));
  }

  transport_ = std::make_unique<Transport>(isSSL(), ioc.get_executor());
  Server = std::make_unique<HTTPServer>(*this, *transport_, std::move(settings));

  // Idle backend connections are closed after their idle timeout even when
  // no request comes to reuse them.
  net::co_spawn(
      ioc,
      [t = transport_.get(), &ioc]() -> net::awaitable<void> {
        net::steady_timer timer(ioc);
        for (;;) {
          timer.expires_after(std::chrono::seconds(2));
          co_await timer.async_wait(net::as_tuple(net::use_awaitable));
          t->pool().Sweep();
        }
      },
      net::detached);
  if (isSSL()) return listenTLS();

  // Fixed at start, like the rest of the server set-up.
  if (cfg->AlwaysHTTPS) {
    HTTPServerSettings redirect = Server->settings();
    redirect.httpsRedirect = true;
    Server = std::make_unique<HTTPServer>(*this, *transport_, std::move(redirect));
  }
  if (auto err = Server->Bind(ListenAddr)) return *err;

  return Server->Serve();
}

}  // namespace kova

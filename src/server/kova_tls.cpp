// The TLS side of a front server: certificates from files and from the
// certificate manager into the shared settings, the certificate hook, then
// serving HTTPS.
#include <fmt/format.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <thread>

#include "autocert/manager.h"
#include "config/config_store.h"
#include "report/log_manager.h"
#include "routing/routes.h"
#include "server/autocert_setup.h"
#include "server/http_server.h"
#include "server/kova.h"
#include "server/manager.h"
#include "server/tls_settings.h"
#include "util/colors.h"
#include "util/helpers.h"
#include "util/message_text.h"

namespace kova {
namespace {

std::string joinComma(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

// The certificate manager's bundle in the form the TLS settings hold.
CertificatePtr fromAutocert(const autocert::TLSCertificate& in) {
  auto out = std::make_shared<Certificate>();
  X509_up_ref(in.Leaf.get());
  out->leaf.reset(in.Leaf.get());
  for (size_t i = 1; i < in.Chain.size(); ++i) {
    X509_up_ref(in.Chain[i].get());
    out->chain.emplace_back(in.Chain[i].get());
  }
  EVP_PKEY_up_ref(in.PrivateKey.get());
  out->key.reset(in.PrivateKey.get());
  return out;
}

Result<CertificatePtr> certificateFrom(autocert::Manager& m, const std::string& name) {
  auto got = m.GetCertificate(name);
  if (!got) return got.error();
  return fromAutocert(**got);
}

// The manager's certificate for a handshake, without ever issuing one: the
// hook runs on a server worker, and a first issuance may take minutes.
// Names in the manager's memory or cache are answered; any other name gets
// none and the list decides.
Result<CertificatePtr> knownCertificate(autocert::Manager& m, const std::string& serverName) {
  std::string name = serverName;
  if (!name.empty() && name.back() == '.') name.pop_back();
  // Names are cache keys: nothing that could leave the cache directory.
  if (name.empty() || name.find_first_of("/\\") != std::string::npos || name.find('.') == std::string::npos)
    return CertificatePtr{};
  auto ctx = autocert::Context::WithTimeout(autocert::Context::Background(), std::chrono::seconds(5));
  auto got = m.cert(ctx, name);
  if (!got) return CertificatePtr{};
  return fromAutocert(**got);
}

// Handshakes from this machine to itself (the authority's validation during
// a renewal) go to the manager; names in the map get their certificate.
TLSSettings::Hook certificateHook(const Kova& kova, std::shared_ptr<autocert::Manager> m) {
  return [&kova, m](const HelloInfo& hello) -> Result<CertificatePtr> {
    if (kova.Parent->Config->isAllowedConnectToACME() && hello.localAddr.size() >= 8 && hello.remoteAddr.size() >= 8 &&
        hello.localAddr.compare(0, 8, hello.remoteAddr, 0, 8) == 0)
      return knownCertificate(*m, hello.serverName);
    if (auto cert = SharedTLSSettings().Lookup(hello.serverName)) {
      const std::string line = color::Yellow("Use cached certificate for " + hello.serverName) + "\n";
      (void)!::write(STDOUT_FILENO, line.data(), line.size());
      return cert;
    }
    return CertificatePtr{};
  };
}

// The TLS domains of the configuration in force: a reload that adds or drops
// one changes what is issued, installed and renewed from then on.
std::vector<std::string> currentDomainsSSL(const ConfigStore& store) { return store.Current()->Routes.domainsSSL; }

// Gets or issues the certificate of every TLS domain of the current
// configuration and makes them the automatic part of the list; a domain no
// longer routed drops out of it (and so out of the watcher's renewals).
// Runs are serialised, and each reads the domains when it starts, so the
// last run always follows the newest configuration.
void loadAutomaticCertificates(ConfigStore& store, autocert::Manager& m, bool retryNote) {
  static std::mutex runMu;
  std::lock_guard lock(runMu);
  TLSSettings& shared = SharedTLSSettings();
  LoadAutoCertCertificates(
      currentDomainsSSL(store),
      [&](const std::string& d) -> Result<CertificatePtr> {
        auto c = certificateFrom(m, d);
        // The first failure is logged once, with when it is tried again.
        if (!c && retryNote) {
          if (auto next = m.pendingIssueRetry(d))
            return Error(c.error().text() + ". Next try in " + FormatDuration(*next));
        }
        return c;
      },
      shared);
  const auto acme = shared.ACMECertDomains();
  store.UpdateCertificates([&](CertificateState& s) { s.acmeCertDomains = acme; });
  if (retryNote)
    DefaultLog().Printf("[SSL] Loaded  {} autocert/acme certificate(s): [{}]", acme.size(), joinComma(acme));
}

}  // namespace

Error Kova::listenTLS() {
  auto cfg = Config();
  TLSSettings& tls = SharedTLSSettings();

  LoadCertificates(cfg->Certs, tls);
  const auto local = tls.LocalCertDomains();
  Parent->Config->UpdateCertificates([&](CertificateState& s) { s.localCertDomains = local; });
  DefaultLog().Printf("[SSL] Loaded  {} manually created certificate(s): [{}]", local.size(), joinComma(local));

  std::function<void()> loadAutomatic;
  if (cfg->AutoCert) {
    std::shared_ptr<ConfigStore> store = Parent->Config;
    if (auto m = Parent->Config->Certificates()->certManager) {
      // Every certificate the manager installs (first issuance, retry, timer
      // renewal, adoption) is served from the next handshake on.
      m->SetEvents({
          .Installed =
              [this, store](const std::string& domain, const autocert::TLSCertificatePtr& cert) {
                TLSSettings& shared = SharedTLSSettings();
                if (!inSlice(domain, currentDomainsSSL(*store)) || inSlice(domain, shared.LocalCertDomains())) return;
                shared.InstallAutomatic(domain, fromAutocert(*cert));
                const auto acme = shared.ACMECertDomains();
                Parent->Config->UpdateCertificates([&](CertificateState& s) { s.acmeCertDomains = acme; });
              },
          .IssueFailed =
              [](const std::string& domain, const Error& err, autocert::Duration retryIn) {
                DefaultLog().Printf("[AutoCert] ERR: Domain {}: certificate not issued: {}. Next try in {}", domain,
                                    err.text(), FormatDuration(retryIn));
              },
          .Issued =
              [](const std::string& domain, bool renewed) {
                DefaultLog().Printf("[AutoCert] Domain {}: certificate {}", domain, renewed ? "renewed" : "issued");
              },
          .RenewalFailed =
              [](const std::string& domain, const Error& err, autocert::Duration retryIn) {
                DefaultLog().Printf("[AutoCert] ERR: Domain {}: renewal failed: {}. Next try in {}", domain, err.text(),
                                    FormatDuration(retryIn));
              },
          .StoreFailed =
              [](const std::string& domain, const Error& err) {
                DefaultLog().Printf("[AutoCert] ERR: Domain {}: certificate served but not stored: {}", domain,
                                    err.text());
              },
          .FellBack =
              [](const std::string& domain, const std::string& why) {
                DefaultLog().Printf("[AutoCert] NOTE: Domain {}: {}", domain, why);
              },
          .BadEntry =
              [](const std::string& key, const std::string& movedTo, const Error& why) {
                if (movedTo.empty()) {
                  DefaultLog().Printf("[AutoCert] ERR: cache entry {} removed: {}", key, why.text());
                } else {
                  DefaultLog().Printf("[AutoCert] ERR: cache entry {} moved to {}: {}", key, movedTo, why.text());
                }
              },
      });
      // The challenge a front server of the domain can answer goes first:
      // http-01 where a plain front server serves it, tls-alpn-01 on 443.
      m->EnableTLSALPN01();
      m->SetChallengePreference([store](const std::string& domain) {
        return inSlice(domain, store->Current()->Routes.domainsPlain)
                   ? std::vector<std::string>{"http-01", "tls-alpn-01"}
                   : std::vector<std::string>{"tls-alpn-01", "http-01"};
      });
      tls.SetChallengeHook([m](const std::string& name) -> CertificatePtr {
        auto answer = m->TLSALPNCert(name);
        return answer ? fromAutocert(*answer) : nullptr;
      });
      m->SetHostPolicy([store](const autocert::ContextPtr& ctx, const std::string& host) {
        return autocert::HostWhitelist(currentDomainsSSL(*store))(ctx, host);
      });
      tls.SetHook(certificateHook(*this, m));
      loadAutomatic = [this, m, store] {
        loadAutomaticCertificates(*store, *m, true);
        // After a renewal: every automatic certificate again.
        startAutoCertWatcher(*this, [store] {
          if (auto current = store->Certificates()->certManager) loadAutomaticCertificates(*store, *current, false);
        });
      };
      // A reload that changes the TLS domains gets the new ones their
      // certificates at once, as a start would, and stops serving the
      // automatic certificates of the dropped ones.
      store->OnReload(
          [store, weak = std::weak_ptr<autocert::Manager>(m)](const Configuration& old, const Configuration& next) {
            if (old.Routes.domainsSSL == next.Routes.domainsSSL) return;
            // Only the last manager made serves the handshakes.
            auto current = weak.lock();
            if (!current || store->Certificates()->certManager != current) return;
            std::thread([store, current] { loadAutomaticCertificates(*store, *current, true); }).detach();
          });
    }
  }

  tls.SetHTTP2(cfg->HTTP2);
  if (!tls.HasCertificateSource())
    return Error("tls.Listen: tls: neither Certificates, GetCertificate, nor GetConfigForClient set in Config");
  if (auto err = Server->Bind(ListenAddr)) return Wrap("tls.Listen", *err);
  // Missing certificates are obtained while the server already answers:
  // the CA's tls-alpn-01 validation comes to this very listener.
  if (loadAutomatic) std::thread(std::move(loadAutomatic)).detach();
  return Wrap("tls.Serve", Server->ServeTLS(tls));
}

}  // namespace kova

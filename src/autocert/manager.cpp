#include "autocert/manager.h"

#include <algorithm>
#include <set>
#include <thread>

#include "autocert/pem.h"
#include "autocert/renewal.h"
#include "util/message_text.h"

namespace kova::autocert {

namespace {

MaybeError defaultHostPolicy(const ContextPtr&, const std::string&) { return std::nullopt; }

bool endsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

HostPolicy HostWhitelist(const std::vector<std::string>& hosts) {
  auto set = std::make_shared<const std::set<std::string>>(hosts.begin(), hosts.end());
  return [set](const ContextPtr&, const std::string& host) -> MaybeError {
    if (set->count(host) == 0) return Error("acme/autocert: host not configured");
    return std::nullopt;
  };
}

bool AcceptTOS(const std::string&) { return true; }

Result<TLSCertificatePtr> certState::tlscert() const {
  if (!key) return Error("acme/autocert: missing signer");
  if (cert.empty()) return Error("acme/autocert: missing certificate");
  return newTLSCertificate(cert, key, leaf);
}

Manager::~Manager() = default;

void Manager::SetHostPolicy(HostPolicy policy) {
  hostPolicy_.store(policy ? std::make_shared<const HostPolicy>(std::move(policy)) : nullptr);
}

HostPolicy Manager::hostPolicy() const {
  auto p = hostPolicy_.load();
  if (p) return *p;
  return defaultHostPolicy;
}

void Manager::spawn(std::function<void(Manager&)> fn) {
  std::weak_ptr<Manager> weak = weak_from_this();
  std::thread([weak, fn = std::move(fn)] {
    if (auto m = weak.lock()) fn(*m);
  }).detach();
}

Result<TLSCertificatePtr> Manager::GetCertificate(const std::string& serverName) {
  if (!Prompt) return Error("acme/autocert: Manager.Prompt not set");
  std::string name = serverName;
  if (name.empty()) return Error("acme/autocert: missing server name");
  {
    size_t b = name.find_first_not_of('.');
    size_t e = name.find_last_not_of('.');
    if (b == std::string::npos || name.substr(b, e - b + 1).find('.') == std::string::npos) {
      return Error("acme/autocert: server name component count invalid");
    }
  }
  if (name.find_first_of("/\\") != std::string::npos) {
    return Error("acme/autocert: server name contains invalid character");
  }
  // Not tied to the handshake: an issuance finishes even if the client leaves.
  ContextPtr ctx = Context::WithTimeout(Context::Background(), std::chrono::minutes(5));

  if (endsWith(name, ".acme.invalid")) {
    std::shared_lock lock(tokensMu);
    auto it = certTokens.find(name);
    if (it != certTokens.end()) return it->second;
    auto c = cacheGet(ctx, name);
    if (c) return c;
    return Error("acme/autocert: no token cert for " + Quote(name));
  }

  if (name.back() == '.') name.pop_back();

  auto c = cert(ctx, name);
  if (c) return c;
  if (!IsCacheMiss(c.error())) return c.error();

  // Only a name found nowhere may cause contact with the CA.
  if (auto err = hostPolicy()(ctx, name)) return *err;
  auto created = createCert(ctx, name);
  if (!created) return created.error();
  cachePut(ctx, name, **created);
  return created;
}

Result<TLSCertificatePtr> Manager::cert(const ContextPtr& ctx, const std::string& name) {
  std::unique_lock lock(stateMu);
  auto it = state.find(name);
  if (it != state.end()) {
    CertStatePtr s = it->second;
    lock.unlock();
    // Waits while the domain's first issuance runs.
    std::shared_lock rl(s->mu);
    return s->tlscert();
  }
  auto c = cacheGet(ctx, name);
  if (!c) return c.error();
  auto s = std::make_shared<certState>();
  s->key = (*c)->PrivateKey;
  s->cert = (*c)->Certificate;
  s->leaf = (*c)->Leaf;
  state[name] = s;
  SigningKey key = s->key;
  Clock::time_point expiry = NotAfter(s->leaf.get());
  spawn([name, key, expiry](Manager& m) { m.renew(name, key, expiry); });
  return c;
}

Result<std::pair<CertStatePtr, bool>> Manager::getCertState(const std::string& domain) {
  std::lock_guard lock(stateMu);
  auto it = state.find(domain);
  if (it != state.end()) return std::make_pair(it->second, false);
  auto key = ForceRSA ? GenerateRSAKey(2048) : GenerateECDSAKey();
  if (!key) return key.error();
  auto s = std::make_shared<certState>();
  s->key = *key;
  s->locked = true;
  s->mu.lock();
  state[domain] = s;
  return std::make_pair(s, true);
}

Result<TLSCertificatePtr> Manager::createCert(const ContextPtr& ctx, const std::string& domain) {
  auto st = getCertState(domain);
  if (!st) return st.error();
  auto [s, created] = *st;
  if (!created) {
    std::shared_lock rl(s->mu);
    return s->tlscert();
  }
  // This call issues; the write lock taken by getCertState is held until it returns.
  std::unique_lock wl(s->mu, std::adopt_lock);
  s->locked = false;
  auto issued = authorizedCert(ctx, s->key, domain);
  if (!issued) {
    // Keep the failed record for a while, so that handshakes do not hammer the CA.
    std::weak_ptr<Manager> weak = weak_from_this();
    AfterFunc(failureWindow, [weak, domain] {
      auto m = weak.lock();
      if (!m) return;
      std::lock_guard lock(m->stateMu);
      auto it = m->state.find(domain);
      if (it == m->state.end()) return;
      if (!validCert(domain, it->second->cert, it->second->key)) m->state.erase(it);
    });
    return issued.error();
  }
  s->cert = issued->chain;
  s->leaf = issued->leaf;
  SigningKey key = s->key;
  Clock::time_point expiry = NotAfter(s->leaf.get());
  spawn([domain, key, expiry](Manager& m) { m.renew(domain, key, expiry); });
  return s->tlscert();
}

MaybeError Manager::cachePut(const ContextPtr& ctx, const std::string& domain, const TLSCertificate& cert) {
  if (!Cache) return std::nullopt;
  std::string buf;
  switch (KindOf(cert.PrivateKey)) {
    case KeyKind::ECDSA:
      if (auto err = encodeECDSAKey(buf, cert.PrivateKey)) return err;
      break;
    case KeyKind::RSA: {
      auto der = encodeRSAKeyDER(cert.PrivateKey);
      if (!der) return der.error();
      buf += PEMEncode("RSA PRIVATE KEY", *der);
      break;
    }
    default:
      return Error("acme/autocert: unknown private key type");
  }
  for (const auto& der : cert.Certificate) buf += PEMEncode("CERTIFICATE", der);
  return Cache->Put(ctx, domain, buf);
}

Result<TLSCertificatePtr> Manager::cacheGet(const ContextPtr& ctx, const std::string& domain) {
  if (!Cache) return CacheMissError;
  auto data = Cache->Get(ctx, domain);
  if (!data) return data.error();
  std::string_view rest;
  auto priv = PEMDecode(*data, &rest);
  if (!priv || priv->type.find("PRIVATE") == std::string::npos) return CacheMissError;
  auto key = parsePrivateKey(priv->bytes);
  if (!key) return key.error();
  std::vector<std::string> chain;
  while (auto block = PEMDecode(rest, &rest)) chain.push_back(std::move(block->bytes));
  if (!rest.empty()) return CacheMissError;
  auto leaf = validCert(domain, chain, *key);
  if (!leaf) return CacheMissError;
  auto c = newTLSCertificate(std::move(chain), *key, *leaf);
  if (!c) return CacheMissError;
  return c;
}

}  // namespace kova::autocert

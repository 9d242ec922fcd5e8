#include "autocert/manager.h"

#include <algorithm>
#include <ctime>
#include <set>
#include <thread>

#include "autocert/lease.h"
#include "autocert/pem.h"
#include "autocert/renewal.h"
#include "autocert/renewal_info.h"
#include "util/message_text.h"

namespace kova::autocert {

namespace {

MaybeError defaultHostPolicy(const ContextPtr&, const std::string&) { return std::nullopt; }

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
  // An empty policy is stored as null, for which hostPolicy returns the default that admits every
  // host.
  hostPolicy_.store(policy ? std::make_shared<const HostPolicy>(std::move(policy)) : nullptr);
}

void Manager::SetEvents(Events events) { events_.store(std::make_shared<const Events>(std::move(events))); }

void Manager::installed(const std::string& domain, const TLSCertificatePtr& cert) {
  auto e = events_.load();
  if (e && e->Installed && cert) e->Installed(domain, cert);
}

// Doubles RetryBase once per attempt, caps it and takes off a random part below a fifth. With 1
// minute and 1 hour, attempt 3 gives 8 minutes less up to 1.6; attempt 6 reaches 64, is capped at
// 60 and ends between 48 and 60. The loop stops at RetryMax, so a large attempt number cannot
// overflow d.
Duration Manager::issueRetryDelay(int attempt) const {
  Duration d = RetryBase;
  for (int i = 0; i < attempt && d < RetryMax; i++) d *= 2;
  d = std::min(d, RetryMax);
  // Below 5 ticks a fifth rounds down to 0, and int63n needs an argument of at least 1.
  if (d < Duration(5)) return d;
  return d - Duration(lockedMathRand::Default().int63n(d.count() / 5));
}

Duration Manager::scheduleIssueRetry(const std::string& domain, const Error* err) {
  std::lock_guard lock(retryMu);
  issueRetry& r = retries[domain];
  if (r.pending) return r.delay;
  r.pending = true;
  r.delay = issueRetryDelay(r.attempts++);
  if (err) r.delay = failureDelay(domain, *err, r.delay);
  std::weak_ptr<Manager> weak = weak_from_this();
  AfterFunc(r.delay, [weak, domain] {
    if (auto m = weak.lock()) m->runIssueRetry(domain);
  });
  return r.delay;
}

std::optional<Duration> Manager::pendingIssueRetry(const std::string& domain) {
  std::lock_guard lock(retryMu);
  auto it = retries.find(domain);
  if (it == retries.end() || !it->second.pending) return std::nullopt;
  return it->second.delay;
}

void Manager::runIssueRetry(const std::string& domain) {
  {
    std::lock_guard lock(retryMu);
    retries[domain].pending = false;
  }
  // The domain may have been dropped from the policy since it failed.
  if (hostPolicy()(Context::Background(), domain)) {
    std::lock_guard lock(retryMu);
    retries.erase(domain);
    return;
  }
  {
    // Forget the failed record (its failure window may still run), unless an
    // issuance holds it right now.
    std::lock_guard lock(stateMu);
    auto it = state.find(domain);
    if (it != state.end() && it->second->mu.try_lock()) {
      bool failed = it->second->cert.empty();
      it->second->mu.unlock();
      if (failed) state.erase(it);
    }
  }
  auto c = GetCertificate(domain);
  if (c) {
    std::lock_guard lock(retryMu);
    retries.erase(domain);
    return;
  }
  Duration next = scheduleIssueRetry(domain, &c.error());
  auto e = events_.load();
  if (e && e->IssueFailed) e->IssueFailed(domain, c.error(), next);
}

HostPolicy Manager::hostPolicy() const {
  auto p = hostPolicy_.load();
  if (p) return *p;
  return defaultHostPolicy;
}

void Manager::spawn(std::function<void(Manager&)> fn) {
  std::weak_ptr<Manager> weak = weak_from_this();
  Go([weak, fn = std::move(fn)] {
    if (auto m = weak.lock()) fn(*m);
  });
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

  if (name.back() == '.') name.pop_back();

  auto c = cert(ctx, name);
  if (c) return c;
  if (!IsCacheMiss(c.error())) return c.error();

  // Only a name found nowhere may cause contact with the CA.
  if (auto err = hostPolicy()(ctx, name)) return *err;
  bool ordered = false;
  auto created = createCert(ctx, name, &ordered);
  if (!created) {
    // Until a certificate is issued, handshakes for the name get another
    // one; keep trying in the background instead of waiting for a restart.
    scheduleIssueRetry(name, &created.error());
    return created.error();
  }
  auto e = events();
  if (ordered && e && e->Issued) e->Issued(name, false);
  installed(name, *created);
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
  noteStamp(name);
  auto s = std::make_shared<certState>();
  s->key = (*c)->PrivateKey;
  s->cert = (*c)->Certificate;
  s->leaf = (*c)->Leaf;
  state[name] = s;
  spawn([name, key = s->key, leaf = s->leaf](Manager& m) { m.renew(name, key, leaf); });
  lock.unlock();
  installed(name, *c);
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
  // Locked before the record enters the map, so no other call can read it before the issuance
  // ends. The caller that gets true must release the lock on this same thread.
  s->mu.lock();
  state[domain] = s;
  return std::make_pair(s, true);
}

Result<std::unique_ptr<Lease>> Manager::orderLease(const ContextPtr& ctx, const std::string& name) {
  if (!Cache) return std::unique_ptr<Lease>();
  // One holder per lease: two managers of this process are kept apart too.
  static std::atomic<uint64_t> taken{0};
  auto lease = Lease::Take(ctx, Cache, "order-" + name, LeaseHolder() + "/" + std::to_string(++taken), LockLease);
  if (!lease && (lease.error() == kDeadlineExceeded || lease.error() == kContextCanceled))
    return Error("acme/autocert: lease for " + name + " held by another instance: " + lease.error().text());
  // A store that cannot take a lease cannot store a certificate either.
  if (!lease)
    return Error("acme/autocert: certificate cache not writable, no order placed: lease for " + name + ": " +
                 lease.error().text());
  return lease;
}

Result<TLSCertificatePtr> Manager::createCert(const ContextPtr& ctx, const std::string& domain, bool* ordered) {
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
  // The domain's lease in the store is held from here until the
  // certificate is stored: an instance sharing the store waits meanwhile,
  // then finds the certificate and orders none.
  auto lease = orderLease(ctx, domain);
  if (lease) {
    if (auto stored = cacheGet(ctx, domain)) {
      s->key = (*stored)->PrivateKey;
      s->cert = (*stored)->Certificate;
      s->leaf = (*stored)->Leaf;
      noteStamp(domain);
      spawn([domain, key = s->key, leaf = s->leaf](Manager& m) { m.renew(domain, key, leaf); });
      return s->tlscert();
    }
  }
  auto issued = lease ? authorizedCert(ctx, s->key, domain) : Result<IssuedCert>(lease.error());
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
  if (ordered) *ordered = true;
  auto tls = s->tlscert();
  // What was issued is served even when it cannot be stored: the CA's
  // certificate would be wasted otherwise.
  if (tls) {
    if (auto err = cachePut(ctx, domain, **tls)) {
      auto e = events();
      if (e && e->StoreFailed) e->StoreFailed(domain, *err);
    } else {
      noteStamp(domain);
    }
  }
  spawn([domain, key = s->key, leaf = s->leaf](Manager& m) { m.renew(domain, key, leaf); });
  return tls;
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
  // The key comes first and the chain follows in order, the layout cacheLoad expects.
  for (const auto& der : cert.Certificate) buf += PEMEncode("CERTIFICATE", der);
  return Cache->Put(ctx, domain, buf);
}

Result<TLSCertificatePtr> Manager::cacheGet(const ContextPtr& ctx, const std::string& domain) {
  return cacheLoad(ctx, domain, domain);
}

Result<TLSCertificatePtr> Manager::cacheLoad(const ContextPtr& ctx, const std::string& entry,
                                             const std::string& domain) {
  if (!Cache) return CacheMissError;
  auto data = Cache->Get(ctx, entry);
  if (!data) return data.error();
  // An entry that does not parse (truncated, corrupted, written by hand) is
  // a miss: moved aside so that the domain is issued anew. One that parses
  // but does not serve (expired, other names) is kept: a plain miss.
  auto parsed = parseCacheEntry(*data);
  if (!parsed) {
    setAside(ctx, entry, parsed.error());
    return CacheMissError;
  }
  auto leaf = validCert(domain, parsed->chain, parsed->key);
  if (!leaf) return CacheMissError;
  auto c = newTLSCertificate(std::move(parsed->chain), parsed->key, *leaf);
  if (!c) return CacheMissError;
  return c;
}

void Manager::setAside(const ContextPtr& ctx, const std::string& key, const Error& why) {
  if (!Cache) return;
  char stamp[32];
  const std::time_t now = Clock::to_time_t(Clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  std::string to = key + ".bad-" + stamp;
  if (auto err = Cache->Rename(ctx, key, to)) {
    // Another reader moved it first: nothing left to report.
    if (IsCacheMiss(err)) return;
    // Could not be moved: removed, so that it does not block the domain.
    to.clear();
    if (Cache->Delete(ctx, key)) return;
  }
  auto e = events();
  if (e && e->BadEntry) e->BadEntry(key, to, why);
}

void Manager::noteFailure(const std::string& domain) {
  std::lock_guard lock(statusMu);
  status_[domain].failures++;
}

void Manager::noteNextRenewal(const std::string& domain, Clock::time_point at, std::string basis) {
  std::lock_guard lock(statusMu);
  auto& st = status_[domain];
  st.nextRenewal = at;
  st.basis = std::move(basis);
}

Duration Manager::failureDelay(const std::string& domain, const Error& err, Duration usual) {
  const bool limited = problemOf(err).type == kRateLimited;
  int inRow;
  {
    std::lock_guard lock(statusMu);
    auto& st = status_[domain];
    inRow = st.rateLimitedInRow = limited ? st.rateLimitedInRow + 1 : 0;
  }
  Duration d = usual;
  if (limited) {
    const double jitter = static_cast<double>(lockedMathRand::Default().int63n(1000)) / 1000;
    d = std::max(d, backoffDelay(inRow, RetryBase, std::chrono::hours(12), jitter));
  }
  // What the CA asked for, within reason: a week at most.
  if (auto until = heldUntil(domain))
    d = std::max(
        d, std::min<Duration>(std::chrono::duration_cast<Duration>(*until - Clock::now()), std::chrono::hours(24 * 7)));
  return d;
}

std::optional<Clock::time_point> Manager::heldUntil(const std::string& domain) {
  AcmeClientPtr c = orderClient(domain);
  return c ? c->RetryAfter(domain) : std::nullopt;
}

// Not the registered clients: clientMu is held across a registration.
AcmeClientPtr Manager::renewalInfoClient(const std::string& domain) {
  if (FallbackClient && !domain.empty()) {
    std::lock_guard lock(statusMu);
    auto it = status_.find(domain);
    if (it != status_.end() && it->second.issuedBy == 1) return FallbackClient;
  }
  return Client;
}

AcmeClientPtr Manager::orderClient(const std::string& domain) {
  return issuerFor(domain) == 1 ? FallbackClient : Client;
}

int Manager::issuerFor(const std::string& domain) {
  if (!FallbackClient) return 0;
  {
    std::lock_guard lock(statusMu);
    auto it = status_.find(domain);
    if (it != status_.end() && it->second.primaryFailuresInRow >= FallbackAfter) return 1;
  }
  if (Client) {
    auto until = Client->RetryAfter(domain);
    if (until && *until - Clock::now() > std::chrono::duration_cast<Clock::duration>(FallbackWait)) return 1;
  }
  return 0;
}

void Manager::setReplaces(const std::string& domain, const std::string& certID) {
  std::lock_guard lock(replacesMu);
  if (certID.empty()) {
    replaces_.erase(domain);
  } else {
    replaces_[domain] = certID;
  }
}

std::string Manager::replacesFor(const std::string& domain) {
  std::lock_guard lock(replacesMu);
  auto it = replaces_.find(domain);
  return it == replaces_.end() ? std::string() : it->second;
}

std::map<std::string, Manager::DomainStatus> Manager::Status() const {
  std::lock_guard lock(statusMu);
  return status_;
}

}  // namespace kova::autocert

#include "autocert/renewal.h"

#include "autocert/certificate.h"
#include "autocert/lease.h"
#include "autocert/manager.h"
#include "autocert/renewal_info.h"

namespace kova::autocert {

lockedMathRand& lockedMathRand::Default() {
  static lockedMathRand r;
  return r;
}

lockedMathRand::lockedMathRand()
    : rnd_(static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count())) {}

// n must be at least 1, since results run from 0 to n - 1. The lock is needed because each draw
// changes the shared engine.
int64_t lockedMathRand::int63n(int64_t n) {
  std::lock_guard lock(mu_);
  std::uniform_int_distribution<int64_t> dist(0, n - 1);
  return dist(rnd_);
}

Duration renewWindow(Duration renewBefore, Clock::time_point notBefore, Clock::time_point notAfter) {
  if (notBefore == Clock::time_point{} || notAfter <= notBefore) return renewBefore;
  return std::chrono::duration_cast<Duration>(notAfter - notBefore) / 3;
}

// At least one tick, so the result can be passed to int63n.
Duration renewJitter(Duration window) { return std::max(Duration(1), std::min(kRenewJitter, window / 4)); }

// A fresh 90-day certificate with a 30-day margin and a draw of 1 hour gives 59 days and 23 hours.
// The draw only moves renewal earlier, and an overdue one gives 0.
Duration renewalDelay(Duration renewBefore, Clock::time_point notBefore, Clock::time_point notAfter,
                      Clock::time_point now, Duration draw) {
  Duration d = std::chrono::duration_cast<Duration>(notAfter - now);
  d -= renewWindow(renewBefore, notBefore, notAfter);
  d -= draw;
  return d < Duration(0) ? Duration(0) : d;
}

Duration Manager::renewBefore() const { return RenewBefore > kRenewJitter ? RenewBefore : kDefaultRenewBefore; }

void Manager::renew(const std::string& domain, const SigningKey& key, Clock::time_point expiry,
                    Clock::time_point notBefore) {
  std::lock_guard lock(renewalMu);
  // The first call for a domain wins; later ones change neither its key nor its timer.
  if (renewal.count(domain)) return;
  auto dr = std::make_shared<domainRenewal>(weak_from_this(), domain, key);
  renewal[domain] = dr;
  dr->start(expiry, notBefore);
}

void Manager::renew(const std::string& domain, const SigningKey& key, const X509Ptr& leaf) {
  std::lock_guard lock(renewalMu);
  if (renewal.count(domain)) return;
  auto dr = std::make_shared<domainRenewal>(weak_from_this(), domain, key);
  renewal[domain] = dr;
  dr->start(leaf);
}

std::shared_ptr<domainRenewal> Manager::renewalFor(const std::string& domain) {
  std::lock_guard lock(renewalMu);
  auto it = renewal.find(domain);
  return it == renewal.end() ? nullptr : it->second;
}

RenewalResult Manager::TryDomainRenewal(const std::string& domain) {
  RenewalResult r;
  r.timeToExpiry = RenewBefore + kRenewJitter;
  r.renewWindow = RenewBefore;
  auto dr = renewalFor(domain);
  if (!dr) return r;
  auto c = cacheGet(Context::Background(), domain);
  if (!c) {
    r.err = c.error();
    return r;
  }
  const X509* leaf = (*c)->Leaf.get();
  r.timeToExpiry = std::chrono::duration_cast<Duration>(NotAfter(leaf) - Clock::now());
  r.renewWindow = renewWindow(RenewBefore, NotBefore(leaf), NotAfter(leaf));
  if (r.timeToExpiry > r.renewWindow) return r;
  auto d = dr->doExclusive(Context::Background());
  if (!d) {
    r.err = d.error();
    return r;
  }
  r.renewed = dr->lastIssued() || dr->lastAdopted();
  return r;
}

void domainRenewal::start(Clock::time_point expiry, Clock::time_point notBefore) {
  std::lock_guard lock(timerMu_);
  if (timer_) return;
  arm({next(expiry, notBefore), false, "lifetime"});
}

void domainRenewal::start(const X509Ptr& leaf) {
  if (!leaf) return;
  std::lock_guard lock(timerMu_);
  if (timer_) return;
  auto m = m_.lock();
  if (m) {
    std::lock_guard sl(m->stateMu);
    leaf_ = leaf;
  }
  if (auto client = m ? m->renewalInfoClient(domain_) : nullptr; client && client->OffersRenewalInfo()) {
    // The CA's window is asked for on the timer's task, never here.
    arm({Duration(0), true, "renewal info", leaf});
  } else {
    arm({next(NotAfter(leaf.get()), NotBefore(leaf.get())), false, "lifetime", leaf});
  }
}

void domainRenewal::arm(const RenewalPlan& p) {
  next_ = p;
  if (auto m = m_.lock())
    m->noteNextRenewal(domain_, Clock::now() + std::chrono::duration_cast<Clock::duration>(p.delay), p.basis);
  std::weak_ptr<domainRenewal> weak = weak_from_this();
  timer_ = AfterFunc(p.delay, [weak] {
    if (auto self = weak.lock()) self->renew();
  });
}

bool domainRenewal::armed() {
  std::lock_guard lock(timerMu_);
  return timer_.has_value();
}

Duration domainRenewal::next(Clock::time_point expiry, Clock::time_point notBefore) const {
  auto m = m_.lock();
  const Duration before = m ? m->renewBefore() : kDefaultRenewBefore;
  const Duration jitter = renewJitter(renewWindow(before, notBefore, expiry));
  const Duration draw(lockedMathRand::Default().int63n(jitter.count()));
  return renewalDelay(before, notBefore, expiry, Clock::now(), draw);
}

RenewalPlan domainRenewal::plan(const X509* leaf) {
  const Clock::time_point notAfter = NotAfter(leaf), notBefore = NotBefore(leaf);
  X509_up_ref(const_cast<X509*>(leaf));
  X509Ptr owned(const_cast<X509*>(leaf), X509_free);
  const RenewalPlan fallback{next(notAfter, notBefore), false, "lifetime", owned};
  auto m = m_.lock();
  AcmeClientPtr client = m ? m->renewalInfoClient(domain_) : nullptr;
  // No asking about an expired certificate (RFC 9773 section 4.3).
  if (!client || Clock::now() >= notAfter) return fallback;
  auto id = ARICertID(leaf);
  if (!id) return fallback;
  auto info = client->GetRenewalInfo(Context::WithTimeout(Context::Background(), std::chrono::seconds(30)), *id);
  if (!info) {
    // Asked again with backoff, unless the lifetime rule comes first.
    const double jitter = static_cast<double>(lockedMathRand::Default().int63n(1000)) / 1000;
    const Duration again = backoffDelay(++infoFailures_, m->RenewalInfoFloor, std::chrono::hours(6), jitter);
    if (again < fallback.delay) return {again, true, "renewal info", owned};
    return fallback;
  }
  infoFailures_ = 0;
  if (!info->has_value()) return fallback;
  const RenewalInfo& ri = **info;
  const auto width = std::chrono::duration_cast<Duration>(ri.end - ri.start);
  const Clock::time_point at = pickRenewalTime(ri, Duration(lockedMathRand::Default().int63n(width.count())));
  // A window beyond the certificate's life is no advice to follow.
  if (at >= notAfter - std::chrono::duration_cast<Clock::duration>(renewJitter(width))) return fallback;
  const Duration delay = std::max(Duration(0), std::chrono::duration_cast<Duration>(at - Clock::now()));
  const Duration recheck = renewalInfoRecheck(ri.retryAfter, m->RenewalInfoFloor);
  if (delay > recheck) return {recheck, true, "renewal info", owned};
  return {delay, false, "renewal info", owned};
}

Result<Duration> domainRenewal::doExclusive(const ContextPtr& ctx) {
  std::lock_guard lock(timerMu_);
  return do_(ctx);
}

void domainRenewal::renew() {
  std::lock_guard lock(timerMu_);
  auto m = m_.lock();
  if (!m) return;
  // A domain the host policy no longer admits (dropped by a reload) is not
  // renewed; it is looked at again later in case it comes back.
  if (m->hostPolicy()(Context::Background(), domain_)) {
    arm({retryDelay(), true, "not admitted", next_.leaf});
    return;
  }
  X509Ptr current = leaf();
  // A certificate installed since the timer was armed (by the watcher, or
  // adopted) has a time of its own.
  const bool stale = current && next_.leaf && X509_cmp(current.get(), next_.leaf.get()) != 0;
  if (next_.recheck || stale) {
    // Asks the CA's window again; renews only once it is due.
    if (X509Ptr leaf = current) {
      RenewalPlan p = plan(leaf.get());
      if (p.delay > Duration(0)) {
        arm(p);
        return;
      }
    }
  }
  ContextPtr ctx = Context::WithTimeout(Context::Background(), std::chrono::minutes(10));
  // The timer fires when the certificate is due: no second draw of its time.
  auto d = do_(ctx);
  RenewalPlan p = next_;
  if (d) {
    // A last guard against a loop with a CA whose new certificates are due at once.
    if (issued_) p.delay = std::max(p.delay, kMinRenewInterval);
  } else {
    const Duration usual = retryDelay();
    p = {m->failureDelay(domain_, d.error(), usual), false, "retry"};
    if (p.delay > usual) p.basis = "backoff";
  }
  auto e = m->events();
  if (!d && e && e->RenewalFailed) e->RenewalFailed(domain_, d.error(), p.delay);
  if (d && issued_ && e && e->Issued) e->Issued(domain_, true);
  arm(p);
}

Duration domainRenewal::retryDelay() const {
  Duration delay =
      std::chrono::minutes(30) + Duration(lockedMathRand::Default().int63n(Duration(std::chrono::minutes(30)).count()));
  // A short-lived certificate must get its next attempts before it expires.
  auto m = m_.lock();
  if (!m) return delay;
  std::lock_guard lock(m->stateMu);
  auto it = m->state.find(domain_);
  if (it == m->state.end() || !it->second->leaf) return delay;
  Duration left = std::chrono::duration_cast<Duration>(NotAfter(it->second->leaf.get()) - Clock::now());
  return std::min(delay, std::max(kMinRenewInterval, left / 3));
}

X509Ptr domainRenewal::leaf() const {
  auto m = m_.lock();
  if (!m) return leaf_;
  std::lock_guard lock(m->stateMu);
  return leaf_;
}

SigningKey domainRenewal::key() const {
  auto m = m_.lock();
  if (!m) return key_;
  // key_ is guarded by the manager's stateMu, under which updateState replaces it together with
  // the record.
  std::lock_guard lock(m->stateMu);
  return key_;
}

Result<Duration> domainRenewal::do_(const ContextPtr& ctx) {
  issued_ = adopted_ = false;
  auto m = m_.lock();
  if (!m) return kContextCanceled;
  // Held until the renewed certificate is stored: an instance sharing the
  // store renews the domain meanwhile not at all, and adopts it below.
  auto lease = m->orderLease(ctx, domain_);
  if (!lease) return lease.error();
  X509Ptr current = leaf();
  // A certificate renewed elsewhere (another instance, TryDomainRenewal) is
  // adopted; the very certificate this renewal was planned for is renewed
  // (its time, by the CA's window, may come before the lifetime's).
  const X509Ptr planned = next_.leaf;
  if (auto c = m->cacheGet(ctx, domain_)) {
    const X509* leaf = (*c)->Leaf.get();
    Duration window = renewWindow(m->renewBefore(), NotBefore(leaf), NotAfter(leaf));
    Duration n = next(NotAfter(leaf), NotBefore(leaf));
    if (n > window + renewJitter(window) && canSign((*c)->PrivateKey) &&
        (!planned || X509_cmp(planned.get(), leaf) != 0)) {
      auto s = std::make_shared<certState>();
      s->key = (*c)->PrivateKey;
      s->cert = (*c)->Certificate;
      s->leaf = (*c)->Leaf;
      m->noteStamp(domain_);
      updateState(s);
      adopted_ = true;
      next_ = plan(leaf);
      return next_.delay;
    }
  }
  // The new order replaces the certificate served now (RFC 9773 section 5).
  std::string replaces;
  if (current) {
    if (auto id = ARICertID(current.get())) replaces = *id;
  }
  m->setReplaces(domain_, replaces);
  SigningKey k = key();
  auto issued = m->authorizedCert(ctx, k, domain_);
  m->setReplaces(domain_, "");
  if (!issued) return issued.error();
  auto s = std::make_shared<certState>();
  s->key = k;
  s->cert = issued->chain;
  s->leaf = issued->leaf;
  auto tls = s->tlscert();
  if (!tls) return tls.error();
  // Served even when it cannot be stored: dropping it would waste the
  // certificate and leave the old one to expire.
  if (auto err = m->cachePut(ctx, domain_, **tls)) {
    auto e = m->events();
    if (e && e->StoreFailed) e->StoreFailed(domain_, *err);
  } else {
    m->noteStamp(domain_);
  }
  issued_ = true;
  updateState(s);
  next_ = plan(s->leaf.get());
  return next_.delay;
}

void domainRenewal::updateState(const std::shared_ptr<certState>& s) {
  auto m = m_.lock();
  if (!m) return;
  {
    std::lock_guard lock(m->stateMu);
    key_ = s->key;
    leaf_ = s->leaf;
    m->state[domain_] = s;
  }
  if (auto tls = s->tlscert()) m->installed(domain_, *tls);
}

}  // namespace kova::autocert

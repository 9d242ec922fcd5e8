#include "autocert/renewal.h"

#include "autocert/certificate.h"
#include "autocert/manager.h"

namespace kova::autocert {

lockedMathRand& lockedMathRand::Default() {
  static lockedMathRand r;
  return r;
}

lockedMathRand::lockedMathRand()
    : rnd_(static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count())) {}

int64_t lockedMathRand::int63n(int64_t n) {
  std::lock_guard lock(mu_);
  std::uniform_int_distribution<int64_t> dist(0, n - 1);
  return dist(rnd_);
}

Duration renewWindow(Duration renewBefore, Clock::time_point notBefore, Clock::time_point notAfter) {
  if (notBefore == Clock::time_point{} || notAfter <= notBefore) return renewBefore;
  Duration third = std::chrono::duration_cast<Duration>(notAfter - notBefore) / 3;
  return std::min(renewBefore, third);
}

Duration renewJitter(Duration window) { return std::max(Duration(1), std::min(kRenewJitter, window / 4)); }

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
  if (renewal.count(domain)) return;
  auto dr = std::make_shared<domainRenewal>(weak_from_this(), domain, key);
  renewal[domain] = dr;
  dr->start(expiry, notBefore);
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
  r.renewed = d.ok();
  if (!d) r.err = d.error();
  return r;
}

void domainRenewal::start(Clock::time_point expiry, Clock::time_point notBefore) {
  std::lock_guard lock(timerMu_);
  if (timer_) return;
  std::weak_ptr<domainRenewal> weak = weak_from_this();
  const Duration delay = next(expiry, notBefore);
  if (auto m = m_.lock())
    m->noteNextRenewal(domain_, Clock::now() + std::chrono::duration_cast<Clock::duration>(delay));
  timer_ = AfterFunc(delay, [weak] {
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

Result<Duration> domainRenewal::doExclusive(const ContextPtr& ctx) {
  std::lock_guard lock(timerMu_);
  return do_(ctx);
}

void domainRenewal::renew() {
  std::lock_guard lock(timerMu_);
  ContextPtr ctx = Context::WithTimeout(Context::Background(), std::chrono::minutes(10));
  issued_ = false;
  auto d = do_(ctx);
  Duration delay = d ? std::max(*d, kMinRenewInterval) : retryDelay();
  if (auto m = m_.lock()) {
    m->noteNextRenewal(domain_, Clock::now() + std::chrono::duration_cast<Clock::duration>(delay));
    auto e = m->events();
    if (!d && e && e->RenewalFailed) e->RenewalFailed(domain_, d.error(), delay);
    if (d && issued_ && e && e->Issued) e->Issued(domain_, true);
  }
  std::weak_ptr<domainRenewal> weak = weak_from_this();
  timer_ = AfterFunc(delay, [weak] {
    if (auto self = weak.lock()) self->renew();
  });
}

Duration domainRenewal::retryDelay() const {
  Duration delay = std::chrono::minutes(30) +
                   Duration(lockedMathRand::Default().int63n(Duration(std::chrono::minutes(30)).count()));
  // A short-lived certificate must get its next attempts before it expires.
  auto m = m_.lock();
  if (!m) return delay;
  std::lock_guard lock(m->stateMu);
  auto it = m->state.find(domain_);
  if (it == m->state.end() || !it->second->leaf) return delay;
  Duration left = std::chrono::duration_cast<Duration>(NotAfter(it->second->leaf.get()) - Clock::now());
  return std::min(delay, std::max(kMinRenewInterval, left / 3));
}

SigningKey domainRenewal::key() const {
  auto m = m_.lock();
  if (!m) return key_;
  std::lock_guard lock(m->stateMu);
  return key_;
}

Result<Duration> domainRenewal::do_(const ContextPtr& ctx) {
  auto m = m_.lock();
  if (!m) return kContextCanceled;
  // A certificate renewed elsewhere (another process, TryDomainRenewal) is adopted.
  if (auto c = m->cacheGet(ctx, domain_)) {
    const X509* leaf = (*c)->Leaf.get();
    Duration window = renewWindow(m->renewBefore(), NotBefore(leaf), NotAfter(leaf));
    Duration n = next(NotAfter(leaf), NotBefore(leaf));
    if (n > window + renewJitter(window) && canSign((*c)->PrivateKey)) {
      auto s = std::make_shared<certState>();
      s->key = (*c)->PrivateKey;
      s->cert = (*c)->Certificate;
      s->leaf = (*c)->Leaf;
      updateState(s);
      return n;
    }
  }
  SigningKey k = key();
  auto issued = m->authorizedCert(ctx, k, domain_);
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
  }
  issued_ = true;
  updateState(s);
  return next(NotAfter(s->leaf.get()), NotBefore(s->leaf.get()));
}

void domainRenewal::updateState(const std::shared_ptr<certState>& s) {
  auto m = m_.lock();
  if (!m) return;
  {
    std::lock_guard lock(m->stateMu);
    key_ = s->key;
    m->state[domain_] = s;
  }
  if (auto tls = s->tlscert()) m->installed(domain_, *tls);
}

}  // namespace kova::autocert

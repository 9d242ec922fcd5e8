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

Duration Manager::renewBefore() const { return RenewBefore > kRenewJitter ? RenewBefore : kDefaultRenewBefore; }

void Manager::renew(const std::string& domain, const SigningKey& key, Clock::time_point expiry) {
  std::lock_guard lock(renewalMu);
  if (renewal.count(domain)) return;
  auto dr = std::make_shared<domainRenewal>(weak_from_this(), domain, key);
  renewal[domain] = dr;
  dr->start(expiry);
}

std::shared_ptr<domainRenewal> Manager::renewalFor(const std::string& domain) {
  std::lock_guard lock(renewalMu);
  auto it = renewal.find(domain);
  return it == renewal.end() ? nullptr : it->second;
}

RenewalResult Manager::TryDomainRenewal(const std::string& domain) {
  RenewalResult r;
  r.timeToExpiry = RenewBefore + kRenewJitter;
  auto dr = renewalFor(domain);
  if (!dr) return r;
  auto c = cacheGet(Context::Background(), domain);
  if (!c) {
    r.err = c.error();
    return r;
  }
  r.timeToExpiry = std::chrono::duration_cast<Duration>(NotAfter((*c)->Leaf.get()) - Clock::now());
  if (r.timeToExpiry > RenewBefore) return r;
  auto d = dr->do_(Context::Background());
  r.renewed = d.ok();
  if (!d) r.err = d.error();
  return r;
}

void domainRenewal::start(Clock::time_point expiry) {
  std::lock_guard lock(timerMu_);
  if (timer_) return;
  std::weak_ptr<domainRenewal> weak = weak_from_this();
  timer_ = AfterFunc(next(expiry), [weak] {
    if (auto self = weak.lock()) self->renew();
  });
}

bool domainRenewal::armed() {
  std::lock_guard lock(timerMu_);
  return timer_.has_value();
}

Duration domainRenewal::next(Clock::time_point expiry) const {
  Duration d = std::chrono::duration_cast<Duration>(expiry - Clock::now());
  auto m = m_.lock();
  d -= m ? m->renewBefore() : kDefaultRenewBefore;
  d -= Duration(lockedMathRand::Default().int63n(kRenewJitter.count()));
  return d < Duration(0) ? Duration(0) : d;
}

void domainRenewal::renew() {
  std::lock_guard lock(timerMu_);
  ContextPtr ctx = Context::WithTimeout(Context::Background(), std::chrono::minutes(10));
  auto d = do_(ctx);
  Duration delay = d ? std::max(*d, kMinRenewInterval)
                     : std::chrono::minutes(30) +
                           Duration(lockedMathRand::Default().int63n(Duration(std::chrono::minutes(30)).count()));
  std::weak_ptr<domainRenewal> weak = weak_from_this();
  timer_ = AfterFunc(delay, [weak] {
    if (auto self = weak.lock()) self->renew();
  });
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
    Duration n = next(NotAfter((*c)->Leaf.get()));
    if (n > m->renewBefore() + kRenewJitter && canSign((*c)->PrivateKey)) {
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
  if (auto err = m->cachePut(ctx, domain_, **tls)) return *err;
  updateState(s);
  return next(NotAfter(s->leaf.get()));
}

void domainRenewal::updateState(const std::shared_ptr<certState>& s) {
  auto m = m_.lock();
  if (!m) return;
  std::lock_guard lock(m->stateMu);
  key_ = s->key;
  m->state[domain_] = s;
}

}  // namespace kova::autocert

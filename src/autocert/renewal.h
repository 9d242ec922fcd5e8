// Renewal: one record per domain whose one-shot timer renews the domain's
// certificate some time before it expires, and re-arms itself.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>

#include "autocert/certificate.h"
#include "autocert/context.h"
#include "autocert/key.h"
#include "autocert/timer.h"

namespace kova::autocert {

class Manager;
struct certState;

inline constexpr Duration kRenewJitter = std::chrono::hours(1);
inline constexpr Duration kDefaultRenewBefore = std::chrono::hours(720);
// The shortest delay after a successful renewal: a last guard against a
// loop with the CA should it hand out certificates that are due at once.
inline constexpr Duration kMinRenewInterval = std::chrono::minutes(1);

// How long before expiry a certificate is renewed: when a third of its
// lifetime is left, so a 90-day certificate is renewed with 30 days left, a
// 64-day one with 21 and a 6-day one with 2. renewBefore serves only when
// the lifetime is unknown (no notBefore).
Duration renewWindow(Duration renewBefore, Clock::time_point notBefore, Clock::time_point notAfter);
// The random spread taken off every renewal time: an hour, or a quarter of
// the window when that is shorter, so short-lived certificates stay inside
// their lifetime.
Duration renewJitter(Duration window);
// The delay, seen at now, until a certificate valid from notBefore to
// notAfter is due, with draw (0 <= draw < renewJitter) taken off; never
// negative.
Duration renewalDelay(Duration renewBefore, Clock::time_point notBefore, Clock::time_point notAfter,
                      Clock::time_point now, Duration draw);

// The process-wide generator that spreads renewal times; seeded once with the
// current time. Not for anything secret.
class lockedMathRand {
 public:
  static lockedMathRand& Default();
  // Uniform in [0, n); n must be positive.
  int64_t int63n(int64_t n);

 private:
  lockedMathRand();
  std::mutex mu_;
  std::mt19937_64 rnd_;
};

// When a renewal timer fires next and what it does then.
struct RenewalPlan {
  Duration delay{0};
  // Fires only to ask the CA for its renewal window again.
  bool recheck = false;
  const char* basis = "lifetime";
  // The certificate it was made for: one installed since is planned anew.
  X509Ptr leaf;
};

class domainRenewal : public std::enable_shared_from_this<domainRenewal> {
 public:
  domainRenewal(std::weak_ptr<Manager> m, std::string domain, SigningKey key)
      : m_(std::move(m)), domain_(std::move(domain)), key_(std::move(key)) {}

  // Arms the timer once. notBefore (when known) lets a short-lived
  // certificate be renewed within its lifetime.
  void start(Clock::time_point expiry, Clock::time_point notBefore = {});
  // Arms the timer once, to ask first for leaf's renewal information.
  void start(const X509Ptr& leaf);
  // When leaf is due: at a random time in the CA's renewal window when it
  // offers one (asking again at its Retry-After when that comes first),
  // else when a third of its lifetime is left. Asks the CA.
  RenewalPlan plan(const X509* leaf);
  // The delay until a renewal for a certificate expiring at expiry; never negative.
  Duration next(Clock::time_point expiry, Clock::time_point notBefore = {}) const;
  // The timer body: renews and re-arms.
  void renew();
  // One renewal: adopts a fresher cached certificate or obtains a new one.
  // Returns the delay until the next run.
  Result<Duration> do_(const ContextPtr& ctx);
  // do_ while no timer-driven renewal runs, so the watcher and the timer
  // never order the same renewal twice.
  Result<Duration> doExclusive(const ContextPtr& ctx);
  // What the last do_ did: obtained a new certificate, or adopted one from
  // the cache.
  bool lastIssued() const { return issued_; }
  bool lastAdopted() const { return adopted_; }
  void updateState(const std::shared_ptr<certState>& state);

  const std::string& domain() const { return domain_; }
  // The delay after a failed renewal: 30 to 60 minutes, less when the
  // certificate in memory would expire before.
  Duration retryDelay() const;
  SigningKey key() const;
  // The leaf of the certificate the record times (none when started by expiry alone).
  X509Ptr leaf() const;
  bool armed();

 private:
  std::weak_ptr<Manager> m_;
  const std::string domain_;
  SigningKey key_;  // guarded by the manager's stateMu
  X509Ptr leaf_;    // guarded by the manager's stateMu

  void arm(const RenewalPlan& p);

  std::mutex timerMu_;
  std::optional<TimerID> timer_;
  // Guarded by timerMu_ (when the timer or the watcher runs do_):
  bool issued_ = false;
  bool adopted_ = false;
  RenewalPlan next_;      // the plan do_ returned
  int infoFailures_ = 0;  // renewal information requests failed in a row
};

}  // namespace kova::autocert

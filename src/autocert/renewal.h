// Renewal: one record per domain whose one-shot timer renews the domain's
// certificate some time before it expires, and re-arms itself.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>

#include "autocert/context.h"
#include "autocert/key.h"
#include "autocert/timer.h"

namespace kova::autocert {

class Manager;
struct certState;

inline constexpr Duration kRenewJitter = std::chrono::hours(1);
inline constexpr Duration kDefaultRenewBefore = std::chrono::hours(720);
// A certificate that lives shorter than the renewal margin would otherwise be
// renewed again at once after every renewal, in a loop against the CA.
inline constexpr Duration kMinRenewInterval = std::chrono::minutes(1);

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

class domainRenewal : public std::enable_shared_from_this<domainRenewal> {
 public:
  domainRenewal(std::weak_ptr<Manager> m, std::string domain, SigningKey key)
      : m_(std::move(m)), domain_(std::move(domain)), key_(std::move(key)) {}

  // Arms the timer once.
  void start(Clock::time_point expiry);
  // The delay until a renewal for a certificate expiring at expiry; never negative.
  Duration next(Clock::time_point expiry) const;
  // The timer body: renews and re-arms.
  void renew();
  // One renewal: adopts a fresher cached certificate or obtains a new one.
  // Returns the delay until the next run.
  Result<Duration> do_(const ContextPtr& ctx);
  void updateState(const std::shared_ptr<certState>& state);

  const std::string& domain() const { return domain_; }
  SigningKey key() const;
  bool armed();

 private:
  std::weak_ptr<Manager> m_;
  const std::string domain_;
  SigningKey key_;  // guarded by the manager's stateMu

  std::mutex timerMu_;
  std::optional<TimerID> timer_;
};

}  // namespace kova::autocert

// Set-up of the certificate manager for the front servers, and the task that
// watches the automatic certificates' expiry.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "autocert/manager.h"
#include "pipeline/path_router.h"

namespace kova {

class Kova;
class ConfigStore;

inline constexpr std::chrono::hours kAutoCertWatchPeriod{12};
inline constexpr std::chrono::hours kAutoCertRenewBefore{14 * 24};

// For tests only: KOVA_AUTOCERT_TEST_PERIOD=<seconds> runs the expiry watcher
// every that many seconds, starts the retries of a failed first issuance at
// that delay and lets the CA's Retry-After for renewal information go down
// to it (when under a minute); the store is polled for certificates of
// other instances that often, and order leases run out after twice that.
// Unset or not a positive number: none.
std::optional<std::chrono::seconds> autoCertTestPeriod();

// A manager over "./certs" that accepts the CA's terms; the ACME client comes
// from NewACMEClient (directory and trust anchors from the environment).
std::shared_ptr<autocert::Manager> NewAutocertManager(const Kova& kova);

// Every live manager NewAutocertManager made (one per front server), for
// the metrics.
std::vector<std::shared_ptr<autocert::Manager>> AutocertManagers();
// Their per-domain status merged: failures added up, the earliest next renewal.
std::map<std::string, autocert::Manager::DomainStatus> AutocertStatus();

// The path router's challenge hook: m's http-01 answers, for the domains
// kova serves only (the Host header's name without its port, any case);
// other hosts get 403.
ChallengeHandler autocertChallengeHandler(std::shared_ptr<autocert::Manager> m,
                                          const std::vector<std::string>& servedDomains);
// The same over the domains servedDomains returns at each request (those of
// the configuration in force, so that a reload changes them).
ChallengeHandler autocertChallengeHandler(std::shared_ptr<autocert::Manager> m,
                                          std::function<std::vector<std::string>()> servedDomains);

// One watcher cycle over the automatic domains in config: tries each
// renewal, logs the outcome and calls reload after each renewal. Holds
// isAllowedConnectToACME for the cycle and linger after it.
void autoCertWatchCycle(ConfigStore& config, const std::function<void()>& reload,
                        std::chrono::nanoseconds period = kAutoCertWatchPeriod,
                        std::chrono::milliseconds linger = std::chrono::seconds(1));

// Runs a cycle every 12 hours (the first 12 hours from now; the test period
// when set) as a task of the control loop, until the process stops. reload
// refills the front server's automatic certificates.
void startAutoCertWatcher(const Kova& kova, std::function<void()> reload);

}  // namespace kova

// The state a fleet of instances shares through Redis (the Redis setting):
// started once at start, before the front servers listen, and stopped last.
#pragma once

#include <memory>

#include "autocert/cache.h"
#include "config/configuration.h"

namespace kova {

// Starts sharing bans and request counters when config names a Redis;
// nothing otherwise. The address is fixed at start.
void StartFleetSharing(const Configuration& config);
// Publishes what is still pending and joins the exchange thread.
void StopFleetSharing();

// The certificate store of this process, made once from the configuration
// at start: Redis when Redis is set (unless CertStore is dir) and answers at
// start, else the directory dir. Says which, and why not Redis.
autocert::CachePtr FleetCertStore(const Configuration& config, const std::string& dir);
// How often the managers look for certificates another instance stored.
inline constexpr std::chrono::seconds kStoreWatchPeriod{30};

}  // namespace kova

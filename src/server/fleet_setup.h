// The state a fleet of instances shares through Redis (the Redis setting):
// started once at start, before the front servers listen, and stopped last.
#pragma once

#include "config/configuration.h"

namespace kova {

// Starts sharing bans and request counters when config names a Redis;
// nothing otherwise. The address is fixed at start.
void StartFleetSharing(const Configuration& config);
// Publishes what is still pending and joins the exchange thread.
void StopFleetSharing();

}  // namespace kova

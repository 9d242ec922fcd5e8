// The Prometheus text endpoint: GET /metrics on its own listen address,
// apart from the front servers, so that no routed site can be asked for it.
#pragma once

#include <string>

#include "util/result.h"

namespace kova {

class Manager;

struct MetricsEndpoint {
  std::string host;  // an IP address; the unspecified one for ":port"
  unsigned short port = 0;
};

// Checks the metrics address: an IP address (or nothing) and a port. No
// names: the endpoint is meant for loopback or a known interface.
Result<MetricsEndpoint> ParseMetricsAddr(const std::string& addr);

// Binds addr ("host:port") and serves the registry's exposition on the
// shared server threads; an error when the address cannot be bound.
MaybeError StartMetricsServer(const std::string& addr);

// Scrape-time lines of the front servers: idle pooled backend connections per
// front server and, per automatic-certificate domain, its expiry time.
void AddServerCollectors(Manager& manager);

}  // namespace kova

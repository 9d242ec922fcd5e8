// The access record of one answered request in the machine formats
// (combined, json): made from the request and what became of it, once the
// answer is written. The text format's line is the round trip's, written
// before a request is forwarded.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "report/access_log.h"
#include "util/request.h"

namespace kova {

struct Configuration;

struct AccessOutcome {
  int status = 0;
  uint64_t bytes = 0;  // body bytes sent
  AccessVerdict verdict = AccessVerdict::Pass;
  std::optional<std::chrono::nanoseconds> upstream;  // none: no backend answered
};

// Writes the record when cfg's format is combined or json; nothing for text.
// host is the domain asked for (the Host field as sent when the request
// never reached the director), start when its head was read.
void LogAccess(const Configuration& cfg, const Request& r, std::string_view host, unsigned httpVersion,
               std::chrono::steady_clock::time_point start, const AccessOutcome& outcome);

}  // namespace kova

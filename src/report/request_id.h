// Request ids: one per request, the same in the backend's X-Request-Id, the
// access line, the attack records and on the block page.
#pragma once

#include <string>
#include <string_view>

namespace kova {

inline constexpr std::string_view kRequestIDHeader = "X-Request-Id";
inline constexpr size_t kRequestIDMaxBytes = 128;

// A time-ordered UUID (version 7, RFC 9562): the Unix time in milliseconds,
// then 74 random bits from a generator of the calling thread seeded from
// the system's random source, so ids of other threads, instances and
// restarts do not collide, and sorting them sorts by time. 36 characters,
// lower case. No system call on the way once a thread has its seed.
std::string NewRequestID();

// Whether an id a trusted proxy sent may stand for the request: 1 to
// kRequestIDMaxBytes of letters, digits and "-_.:+/=@" (UUIDs, hex, base64
// and the ids of the common load balancers), nothing that could break a log
// line, a header or a JSON string.
bool WellFormedRequestID(std::string_view id);

}  // namespace kova

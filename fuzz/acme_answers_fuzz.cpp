// What a CA says about time, on hostile bytes: the Retry-After value, the
// RFC 3339 and HTTP dates and the renewal information body. None may crash
// or hang; a parsed RFC 3339 time written out (in whole seconds) parses
// back to the same second; a Retry-After is never negative; a parsed window
// ends after it starts and a renewal time picked in it lies inside it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "autocert/renewal_info.h"

using namespace kova::autocert;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const Clock::time_point now = Clock::time_point{} + std::chrono::hours(24 * 365 * 57);

  if (auto d = ParseRetryAfter(in, now); d && *d < Duration(0)) std::abort();
  (void)ParseHTTPDate(in);

  if (auto t = ParseRFC3339(in)) {
    // An offset may move the time just outside the years read; those are
    // still written in four digits.
    auto back = ParseRFC3339(FormatRFC3339(*t));
    const auto ymd = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(*t));
    if (ymd.year() > std::chrono::year(1900) && ymd.year() < std::chrono::year(2200)) {
      if (!back || std::chrono::floor<std::chrono::seconds>(*back) != std::chrono::floor<std::chrono::seconds>(*t))
        std::abort();
    }
  }

  if (auto info = ParseRenewalInfo(in)) {
    if (info->end <= info->start) std::abort();
    for (Duration draw : {Duration(0), Duration(size), std::chrono::duration_cast<Duration>(info->end - info->start)}) {
      const auto t = pickRenewalTime(*info, draw);
      if (t < info->start || t >= info->end) std::abort();
    }
  }
  return 0;
}

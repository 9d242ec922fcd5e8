// When to renew and when to ask again: the CA's renewal information (RFC
// 9773), the Retry-After of its answers (RFC 9110 section 10.2.3) and the
// backoff after failures. Pure functions, so that every rule is tested
// without a CA.
#pragma once

#include <openssl/x509.h>

#include <optional>
#include <string>
#include <string_view>

#include "autocert/context.h"
#include "util/result.h"

namespace kova::autocert {

// The ARI identifier of a certificate: base64url of its authority key
// identifier's keyIdentifier, ".", base64url of the DER content octets of
// its serial number. An error for a certificate without that identifier.
Result<std::string> ARICertID(const X509* cert);

// An RFC 3339 date-time ("2027-01-04T19:00:00Z", "...T19:00:00.5+01:00").
std::optional<Clock::time_point> ParseRFC3339(std::string_view text);
// RFC 3339 text of t in UTC, whole seconds.
std::string FormatRFC3339(Clock::time_point t);

// An HTTP-date in any of its three forms (IMF-fixdate, RFC 850, asctime).
std::optional<Clock::time_point> ParseHTTPDate(std::string_view text);

// The wait a Retry-After value asks for, seen at now: delay-seconds or an
// HTTP-date (a date already past is no wait). None when it is neither.
std::optional<Duration> ParseRetryAfter(std::string_view value, Clock::time_point now);

// A renewal information answer (RFC 9773 section 4.2).
struct RenewalInfo {
  Clock::time_point start;
  Clock::time_point end;
  std::string explanationURL;
  // From the answer's Retry-After: when to ask again.
  std::optional<Duration> retryAfter;
};
// The body of a renewal information answer. A window that ends at or before
// its start is an error, as a missing or malformed one is: the caller then
// behaves as if there were no answer.
Result<RenewalInfo> ParseRenewalInfo(std::string_view body);

// The renewal time in [start, end): start plus draw, draw uniform in
// [0, end - start).
Clock::time_point pickRenewalTime(const RenewalInfo& info, Duration draw);

// When to ask the CA again, from its Retry-After: none means 6 hours, and
// the value is held between floor and one day.
Duration renewalInfoRecheck(std::optional<Duration> retryAfter, Duration floor);

// Exponential backoff: base after the first failure in a row, doubled after
// each further one, at most cap, then shortened by up to a fifth (jitter in
// [0, 1) picks how much) so that many domains do not retry in step.
Duration backoffDelay(int failuresInRow, Duration base, Duration cap, double jitter);

}  // namespace kova::autocert

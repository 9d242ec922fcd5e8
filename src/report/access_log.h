// The access log: one record per request, in the form the operator chose.
// text is the classic line of an accepted request in default.log; combined
// is the NCSA combined format that web log tools read; json is one object
// per line for log shippers. The formatters are plain functions over a
// record of views: no allocation beyond the line they append to.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kova {

class SecretNames;

enum class AccessLogFormat { Text, Combined, JSON };

// "text", "combined" or "json", in any case; nullopt for anything else.
std::optional<AccessLogFormat> ParseAccessLogFormat(std::string_view word);
std::string_view AccessLogFormatName(AccessLogFormat f);

// What became of a request, as the access record tells it.
enum class AccessVerdict {
  Pass,    // forwarded, the backend answered
  Block,   // refused by a check (block page, not-found page, CSRF refusal)
  Detect,  // a check would have refused it; forwarded (detection only)
  Refuse,  // answered by the proxy with an error before any verdict: a head or body that does not
           // parse, a limit (408, 413, 429, 431), or overload (503)
  Fail,    // forwarding failed (502, 504)
  Local,   // answered by the proxy itself: redirects, OPTIONS *, ACME challenges
};
std::string_view AccessVerdictName(AccessVerdict v);

struct AccessRecord {
  std::chrono::system_clock::time_point start;  // when the request head was read
  std::string_view client;                      // the client address (the peer, or whom a trusted proxy names)
  std::string_view direct;                      // the peer
  std::string_view method;
  std::string_view host;    // the domain asked for
  std::string_view target;  // the request target as received
  std::string_view protocol = "HTTP/1.1";
  std::string_view scheme = "http";
  int status = 0;
  uint64_t bytes = 0;                                // body bytes sent to the client
  std::chrono::nanoseconds duration{};               // head read to answer written
  std::optional<std::chrono::nanoseconds> upstream;  // backend's time to its answer's head; none: no backend
  std::string_view userAgent;
  std::string_view referer;
  std::string_view requestID;  // empty when ids are off
  AccessVerdict verdict = AccessVerdict::Pass;
};

// The classic line: "[client; direct] METHOD uri", the method left-aligned
// in four columns; with an id, " [X-ID: id]" after the URI (which holds no
// space). Long texts are cut (their length noted); escaping is the
// logger's. The uri must come redacted.
std::string AccessTextLine(std::string_view client, std::string_view direct, std::string_view method,
                           std::string_view uri, std::string_view requestID = {});

// The NCSA combined format:
//   client - - [04/Jan/2027:18:20:00 +0100] "GET /p?q HTTP/1.1" 200 512 "referer" "agent"
// in local time with its offset; "-" for an empty referer or agent; with an
// id, one more quoted field after the agent. Bytes outside printable ASCII,
// the double quote and the backslash are written \xHH (as nginx does; in
// the request line the space too), so
// every field parses and no byte reaches a terminal as a control sequence.
void AppendCombinedLine(std::string& out, const AccessRecord& r, const SecretNames& secrets);

// One JSON object: time (RFC 3339, UTC, microseconds), client, direct,
// method, host, target, scheme, protocol, status, bytes, duration and
// upstream_time (seconds; upstream_time null without a backend), user_agent,
// referer, request_id (null when ids are off), verdict. Strings through
// json::AppendQuoted: valid JSON whatever the bytes.
void AppendJSONLine(std::string& out, const AccessRecord& r, const SecretNames& secrets);

}  // namespace kova

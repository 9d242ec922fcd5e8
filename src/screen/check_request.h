// The ordered request checks: method, URI length, User-Agent, payload, URL
// path and query, forms and uploads, cookies. The first failure ends them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "screen/decode_budget.h"
#include "util/request.h"
#include "util/result.h"

namespace kova {

// The settings in force that the checks read (taken from the configuration
// snapshot once per request by the caller).
struct ScreenSettings {
  std::vector<std::string> Methods{"GET", "POST", "HEAD"};
  int URLLength = 250;
  std::string CSRFField = "kova-CSRF";
  std::map<std::string, std::string> UploadTypes;
  int UploadSizeMB = 5;
  // What decoding one request's images may cost.
  DecodeLimits Decode;
};

// Whether the checks need the request body in memory (url-encoded forms and
// multipart uploads). Other bodies are relayed as they arrive.
bool NeedsBody(const Request& r);

// Text the checks examine up to this many bytes costs less than handing it
// to a worker thread and back is worth (see bench/check_request_bench).
inline constexpr size_t kOffloadScreenBytes = 16 << 10;

// Whether screening r is expensive enough to run off the event loop: every
// multipart upload (a few bytes of image can declare a huge canvas) and any
// request whose body, query and cookies add up to more than
// kOffloadScreenBytes.
bool ExpensiveToScreen(const Request& r);

// Runs the checks in order; may rewrite the request (query, body,
// Content-Length). Empty means the request passes.
MaybeError CheckRequest(Request& r, const ScreenSettings& s);

}  // namespace kova

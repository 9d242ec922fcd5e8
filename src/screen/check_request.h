// The ordered request checks: method, URI length, User-Agent, payload, URL
// path and query, forms and uploads, cookies. The first failure ends them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "screen/decode_budget.h"
#include "screen/detection.h"
#include "screen/samples.h"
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
  // The compiled catalogues and exceptions of the same configuration, so
  // that one request is judged by one configuration. Null in settings made
  // without a configuration (tests, tools): the catalogues in force at the
  // start of CheckRequest serve the whole request.
  std::shared_ptr<const SampleSnapshot> Samples;

  // Opt-in: JSON and XML bodies examined value by value, within these
  // limits; further headers examined like the User-Agent.
  bool ScreenJSON = false;
  bool ScreenXML = false;
  int BodySizeKB = 1024;  // largest JSON or XML body accepted
  int BodyDepth = 32;     // deepest nesting of arrays and objects, or elements
  std::vector<std::string> ScreenHeaders;

  // What decoding one request's images may cost.
  DecodeLimits Decode;

  // Analysers, detection-only mode, exclusions and the sanitizer switch;
  // null: catalogues alone, everything blocked, every field sanitized.
  std::shared_ptr<const DetectionSettings> Detection;
};

// Settings' catalogues, or the ones in force when they carry none.
// The catalogues the request's checks match: s's (or those in force) less
// the samples the request's analysers judge.
std::shared_ptr<const SampleSnapshot> samplesFor(const ScreenSettings& s);

// Whether the checks need the request body in memory (url-encoded forms and
// multipart uploads). Other bodies are relayed as they arrive.
bool NeedsBody(const Request& r);
// The same, with the opted-in JSON and XML bodies.
bool NeedsBody(const Request& r, const ScreenSettings& s);

// Text the checks examine up to this many bytes costs less than handing it
// to a worker thread and back is worth (see bench/check_request_bench).
inline constexpr size_t kOffloadScreenBytes = 16 << 10;

// A compressed body larger than this is decoded off the event loop.
inline constexpr size_t kOffloadCodedBytes = 1 << 10;

// The most a request body may decode to: the upload limit for multipart
// bodies, the form parser's for every other.
size_t DecodedBodyLimit(const Request& r, const ScreenSettings& s);

// Whether screening r is expensive enough to run off the event loop: every
// multipart upload (a few bytes of image can declare a huge canvas) and any
// request whose screened texts (body, path, query, cookies, User-Agent and
// the fields of s.ScreenHeaders) add up to more than kOffloadScreenBytes.
bool ExpensiveToScreen(const Request& r, const ScreenSettings& s);
// The same for settings that list no further headers.
bool ExpensiveToScreen(const Request& r);

// Runs the checks in order; may rewrite the request (query, body,
// Content-Length). Empty means the request passes.
MaybeError CheckRequest(Request& r, const ScreenSettings& s);

}  // namespace kova

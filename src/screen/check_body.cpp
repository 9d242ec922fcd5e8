// The checks for API bodies: choosing the format by media type, the limits,
// and the refusal of bodies that could not be read whole.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "screen/checks.h"
#include "screen/content_type.h"

namespace kova {

namespace {

std::string lowerTrimmedType(std::string_view contentType) {
  std::string_view t = contentType.substr(0, contentType.find(';'));
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  std::string out(t);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

BodyLimits limitsOf(const ScreenSettings& s) {
  BodyLimits l;
  l.maxBytes = static_cast<size_t>(std::max(s.BodySizeKB, 1)) << 10;
  l.maxDepth = std::max(s.BodyDepth, 1);
  return l;
}

MaybeError checkBody(const Request& r, const ScreenSettings& s, std::string_view vector,
                     Examination (*examine)(std::string_view, const BodyLimits&, const SampleSnapshot&)) {
  if (MaybeError err = checkPAYLOAD(r)) return err;
  const BodyLimits limits = limitsOf(s);
  Examination e;
  if (!r.BodyRead && r.ContentLength != 0) {
    // Too large for the server to hold: it can only be refused.
    e.Vector = std::string(vector);
    e.Injection = true;
    e.Detector = newDetector("LENGTH", fmt::format("Content-Length: {}", r.ContentLength), 15,
                             fmt::format("len={}", r.ContentLength));
  } else if (r.Body.empty()) {
    return std::nullopt;  // nothing reaches the backend
  } else {
    e = examine(r.Body, limits, *samplesFor(s));
  }
  if (e.Injection) return reportFinding(r, e);
  return std::nullopt;
}

}  // namespace

BodyFormat screenedBodyFormat(std::string_view contentType, const ScreenSettings& s) {
  if ((!s.ScreenJSON && !s.ScreenXML) || contentType.empty()) return BodyFormat::None;
  // A type whose parameters do not parse is still judged by its type: a
  // backend that reads it as JSON or XML must not get it unexamined.
  Result<MediaType> mt = ParseMediaType(contentType);
  const std::string type = mt ? mt->Type : lowerTrimmedType(contentType);
  const size_t slash = type.find('/');
  if (slash == std::string::npos) return BodyFormat::None;
  const std::string_view sub = std::string_view(type).substr(slash + 1);
  if (s.ScreenJSON && (sub == "json" || sub.ends_with("+json"))) return BodyFormat::JSON;
  if (s.ScreenXML && (sub == "xml" || sub.ends_with("+xml"))) return BodyFormat::XML;
  return BodyFormat::None;
}

bool NeedsBody(const Request& r, const ScreenSettings& s) {
  // A body under a content coding is decoded before it is screened.
  return NeedsBody(r) || r.Header.Has("Content-Encoding") ||
         screenedBodyFormat(r.Header.Get("Content-Type"), s) != BodyFormat::None;
}

size_t DecodedBodyLimit(const Request& r, const ScreenSettings& s) {
  if (ClassifyBody(r) == BodyKind::Multipart) return static_cast<size_t>(std::max(s.UploadSizeMB, 0)) << 20;
  return kMaxFormBytes;
}

MaybeError checkJSON(const Request& r, const ScreenSettings& s) { return checkBody(r, s, "JSON", examineJSON); }

MaybeError checkXML(const Request& r, const ScreenSettings& s) { return checkBody(r, s, "XML", examineXML); }

}  // namespace kova

// The checks for API bodies: choosing the format by media type, the limits,
// and the refusal of bodies that could not be read whole.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "screen/charset.h"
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

Examination charsetRefusal(std::string_view vector, std::string_view charset) {
  Examination e;
  e.Vector = std::string(vector);
  e.Injection = true;
  e.Detector = newDetector("CHARSET", "charset=" + std::string(charset), 20, "charset " + std::string(charset));
  return e;
}

MaybeError checkBody(const Request& r, const ScreenSettings& s, std::string_view vector,
                     Examination (*examine)(std::string_view, const BodyLimits&, const SampleSnapshot&)) {
  if (MaybeError err = checkPAYLOAD(r)) return err;
  const BodyLimits limits = limitsOf(s);
  Examination e;
  // JSON is UTF-8, and the XML reader reads UTF-8: a backend told another
  // charset would decode text nobody judged.
  const std::string charset = CharsetOf(r.Header.Get("Content-Type"));
  if (!charset.empty() && (vector == "JSON" ? !JsonCharset(charset) : charset != "utf-8" && charset != "us-ascii")) {
    e = charsetRefusal(vector, charset);
  } else if (!r.BodyRead && r.ContentLength != 0) {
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
  // A body under a content coding is decoded before it is screened; with
  // JSON or XML screening on, every body is read, whatever its label.
  return NeedsBody(r) || r.Header.Has("Content-Encoding") || s.ScreenJSON || s.ScreenXML;
}

Examination examineOtherBody(std::string_view body, std::string_view contentType, const ScreenSettings& s,
                             const SampleSnapshot& samples) {
  Examination none;
  const std::string charset = CharsetOf(contentType);
  if (!charset.empty() && !ScreenableCharset(charset)) return charsetRefusal("BODY", charset);
  // Python's json module reads UTF-16 and UTF-32 by itself, and a UTF-8
  // byte order mark; those are read here as UTF-8.
  std::optional<std::string> utf8;
  const UnicodeForm form = DetectUnicodeForm(body);
  if (form != UnicodeForm::UTF8) {
    utf8 = ToUTF8(body, form);
    if (utf8) body = *utf8;
  }
  const size_t first = body.find_first_not_of(" \t\r\n");
  const char opens = first == std::string_view::npos ? '\0' : body[first];
  const BodyLimits limits = limitsOf(s);
  const bool overLimit = body.size() > limits.maxBytes;
  const bool jsonLike = s.ScreenJSON && (opens == '{' || opens == '[' || opens == '"');
  const bool xmlLike = s.ScreenXML && opens == '<';
  if (overLimit && (jsonLike || xmlLike)) {
    // Too large to read as what it looks like, as a body labelled so is: a
    // backend that parses it anyway would get values nobody judged.
    Examination e;
    e.Vector = jsonLike ? "JSON" : "XML";
    e.Injection = true;
    e.Detector = newDetector("LENGTH", std::string(body.substr(0, 64)), 15, fmt::format("len={}", body.size()));
    return e;
  }
  if (jsonLike) {
    Examination e = examineJSON(body, limits, samples);
    if (!e.NotOfFormat) return e;
  }
  if (xmlLike) {
    Examination e = examineXML(body, limits, samples);
    if (!e.NotOfFormat) return e;
  }
  // Not JSON or XML to a strict reader: lenient ones (NaN in Python's
  // json, HTML parsers) may read it still, and text/plain is read as text.
  const std::string type = lowerTrimmedType(contentType);
  if (!(type.empty() || type == "text/plain" || opens == '{' || opens == '[' || opens == '"' || opens == '<'))
    return none;
  Examination e;
  e.Vector = "BODY";
  examineInto(e, body, false, samples);
  return e;
}

MaybeError checkOtherBody(const Request& r, const ScreenSettings& s) {
  if (MaybeError err = checkPAYLOAD(r)) return err;
  if (!r.BodyRead && r.ContentLength != 0) {
    // Too large for the server to hold: it can only be refused.
    Examination e;
    e.Vector = "BODY";
    e.Injection = true;
    e.Detector = newDetector("LENGTH", fmt::format("Content-Length: {}", r.ContentLength), 15,
                             fmt::format("len={}", r.ContentLength));
    return reportFinding(r, e);
  }
  if (r.Body.empty()) return std::nullopt;
  Examination e = examineOtherBody(r.Body, r.Header.Get("Content-Type"), s, *samplesFor(s));
  if (e.Injection) return reportFinding(r, e);
  return std::nullopt;
}

size_t DecodedBodyLimit(const Request& r, const ScreenSettings& s) {
  if (ClassifyBody(r) == BodyKind::Multipart) return static_cast<size_t>(std::max(s.UploadSizeMB, 0)) << 20;
  return kMaxFormBytes;
}

MaybeError checkJSON(const Request& r, const ScreenSettings& s) { return checkBody(r, s, "JSON", examineJSON); }

MaybeError checkXML(const Request& r, const ScreenSettings& s) { return checkBody(r, s, "XML", examineXML); }

}  // namespace kova

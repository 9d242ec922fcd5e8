#include "screen/checks.h"

namespace kova {

namespace {

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// Platform tokens such as "Windows NT 10.0; Win64" would otherwise read as
// a command separator followed by a word.
std::string withoutPlatformSemicolons(std::string_view value) {
  std::string out(value);
  replaceAll(out, "; Win", " Win");
  replaceAll(out, "; CPU", " CPU");
  replaceAll(out, "; WOW", " WOW");
  return out;
}

}  // namespace

Examination examineUserAgent(std::string_view userAgent, const SampleSnapshot& samples) {
  Examination e;
  e.Vector = "UA";
  examineInto(e, withoutPlatformSemicolons(userAgent), false, samples);
  return e;
}

Examination examineHeader(std::string_view name, std::string_view value, const SampleSnapshot& samples) {
  // Headers that carry a User-Agent (client hints, forwarded agents) hold
  // the same platform tokens; in URLs and host names the rule never applies.
  Examination e;
  e.Vector = "HEADER";
  e.Field = std::string(name);
  examineInto(e, withoutPlatformSemicolons(value), false, samples);
  return e;
}

MaybeError checkListedHeaders(const Request& r, const ScreenSettings& s) {
  const auto samples = samplesFor(s);
  // Every field of a listed name: a backend may read the first or the last.
  for (const std::string& name : s.ScreenHeaders) {
    for (std::string_view value : r.Header.Values(name)) {
      Examination e = examineHeader(name, value, *samples);
      if (e.Injection) return reportFinding(r, e);
    }
  }
  return std::nullopt;
}

MaybeError checkHEADERS(const Request& r, const ScreenSettings& s) {
  Examination e = examineUserAgent(r.Header.Get("User-Agent"), *samplesFor(s));
  if (e.Injection) return reportFinding(r, e);
  return std::nullopt;
}

}  // namespace kova

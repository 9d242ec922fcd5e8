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

Examination examineUserAgent(std::string_view userAgent) {
  Examination e;
  e.Vector = "UA";
  examineInto(e, withoutPlatformSemicolons(userAgent), false);
  return e;
}

Examination examineHeader(std::string_view name, std::string_view value) {
  // Headers that carry a User-Agent (client hints, forwarded agents) hold
  // the same platform tokens; in URLs and host names the rule never applies.
  Examination e;
  e.Vector = "HEADER";
  e.Field = std::string(name);
  examineInto(e, withoutPlatformSemicolons(value), false);
  return e;
}

MaybeError checkListedHeaders(const Request& r, const ScreenSettings& s) {
  // Every field of a listed name: a backend may read the first or the last.
  for (const std::string& name : s.ScreenHeaders) {
    for (std::string_view value : r.Header.Values(name)) {
      Examination e = examineHeader(name, value);
      if (e.Injection) return reportFinding(r, e);
    }
  }
  return std::nullopt;
}

MaybeError checkHEADERS(const Request& r) {
  Examination e = examineUserAgent(r.Header.Get("User-Agent"));
  if (e.Injection) return reportFinding(r, e);
  return std::nullopt;
}

}  // namespace kova

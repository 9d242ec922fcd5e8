#include "screen/checks.h"

namespace kova {

namespace {

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

}  // namespace

Examination examineUserAgent(std::string_view userAgent, const SampleSnapshot& samples) {
  // Platform tokens such as "Windows NT 10.0; Win64" would otherwise read as
  // a command separator followed by a word.
  std::string ua(userAgent);
  replaceAll(ua, "; Win", " Win");
  replaceAll(ua, "; CPU", " CPU");
  replaceAll(ua, "; WOW", " WOW");
  Examination e;
  e.Vector = "UA";
  examineInto(e, std::move(ua), false, samples);
  return e;
}

MaybeError checkHEADERS(const Request& r, const ScreenSettings& s) {
  Examination e = examineUserAgent(r.Header.Get("User-Agent"), *samplesFor(s));
  if (e.Injection) return reportFinding(r, e);
  return std::nullopt;
}

}  // namespace kova

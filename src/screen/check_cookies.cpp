#include "screen/checks.h"

namespace kova {

Examination examineCookies(const std::vector<CookieItem>& items, std::string_view csrfField,
                           const SampleSnapshot& samples) {
  Examination e;
  e.Vector = "COOKIE";
  std::string joined;
  for (const CookieItem& item : items) {
    if (item.Accepted) {
      if (item.C.Name == csrfField) continue;
      joined += item.C.Value;
      if (examineInto(e, item.C.Value, false, samples)) return e;
      continue;
    }
    // A pair the parser left out still reaches the application, which may
    // read it with rules of its own: judge it whole, name included.
    const size_t eq = item.Raw.find('=');
    if (eq != std::string::npos) joined.append(item.Raw, eq + 1);
    if (examineInto(e, item.Raw, false, samples)) return e;
  }
  // Samples split across cookies only show in the joined text.
  examineInto(e, std::move(joined), false, samples);
  return e;
}

Examination examineCookieHeader(std::string_view header, std::string_view csrfField, const SampleSnapshot& samples) {
  std::vector<CookieItem> items;
  ScanCookieLine(header, items);
  return examineCookies(items, csrfField, samples);
}

MaybeError checkCookies(const Request& r, const ScreenSettings& s) {
  Examination e = examineCookies(ScanCookies(r.Header), s.CSRFField, *samplesFor(s));
  if (e.Injection) return reportFinding(r, e);
  return std::nullopt;
}

}  // namespace kova

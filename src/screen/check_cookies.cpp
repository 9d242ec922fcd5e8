#include "screen/checks.h"

namespace kova {

Examination examineCookies(const std::vector<Cookie>& cookies, std::string_view csrfField) {
  Examination e;
  e.Vector = "COOKIE";
  std::string joined;
  for (const Cookie& c : cookies) {
    if (c.Name == csrfField) continue;
    joined += c.Value;
    if (examineInto(e, c.Value, false)) return e;
  }
  // Samples split across cookies only show in the joined text.
  examineInto(e, std::move(joined), false);
  return e;
}

Examination examineCookieHeader(std::string_view header, std::string_view csrfField) {
  std::vector<Cookie> cookies;
  ParseCookieLine(header, cookies);
  return examineCookies(cookies, csrfField);
}

MaybeError checkCookies(const Request& r, const ScreenSettings& s) {
  Examination e = examineCookies(ReadCookies(r.Header), s.CSRFField);
  if (e.Injection) return reportFinding(r, e);
  return std::nullopt;
}

}  // namespace kova

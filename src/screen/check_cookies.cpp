#include <algorithm>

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
      const FieldScreen fs = ScreenForField("COOKIE", item.C.Name, Placement::Value, samples);
      // A cookie an exclusion names stays out of the joined text as well,
      // and so does one judged as JSON.
      if (fs.Samples == &samples && !carriesJSON(item.C.Value)) joined += item.C.Value;
      if (examineFieldInto(e, item.C.Value, item.C.Value, false, fs)) {
        if (e.Analysis) e.Field = item.C.Name;
        return e;
      }
      continue;
    }
    // A pair the parser left out still reaches the application, which may
    // read it with rules of its own: judge it whole, name included.
    const size_t eq = item.Raw.find('=');
    const std::string_view name = std::string_view(item.Raw).substr(0, eq);
    const FieldScreen fs = ScreenForField("COOKIE", name, Placement::Value, samples);
    if (eq != std::string::npos && fs.Samples == &samples) joined.append(item.Raw, eq + 1);
    if (examineFieldInto(e, item.Raw, item.Raw, false, fs)) return e;
  }
  // Samples split across cookies only show in the joined text.
  examineInto(e, std::move(joined), false, samples);
  return e;
}

bool examineUnquotedCookies(Examination& e, const std::vector<std::string_view>& lines, std::string_view csrfField,
                            const SampleSnapshot& samples) {
  // Only a quoted value reads otherwise to those frameworks: most lines
  // hold no quote at all.
  if (std::none_of(lines.begin(), lines.end(), [](std::string_view l) { return l.find('"') != l.npos; }))
    return false;
  // Werkzeug's reading, then Python's http.cookies', which also ends a pair
  // at white space.
  for (const auto scan : {&ScanFrameworkCookieLine, &ScanSimpleCookieLine}) {
    std::vector<Cookie> cookies;
    for (std::string_view line : lines) scan(line, cookies);
    std::string joined;
    for (const Cookie& c : cookies) {
      if (c.Name == csrfField) continue;
      const FieldScreen fs = ScreenForField("COOKIE", c.Name, Placement::Value, samples);
      if (fs.Samples == &samples && !carriesJSON(c.Value)) joined += c.Value;
      if (examineFieldInto(e, c.Value, c.Value, false, fs)) {
        if (e.Analysis) e.Field = c.Name;
        return true;
      }
    }
    if (examineInto(e, std::move(joined), false, samples)) return true;
  }
  return false;
}

Examination examineCookieHeader(std::string_view header, std::string_view csrfField, const SampleSnapshot& samples) {
  std::vector<CookieItem> items;
  ScanCookieLine(header, items);
  Examination e = examineCookies(items, csrfField, samples);
  if (!e.Injection) examineUnquotedCookies(e, {header}, csrfField, samples);
  return e;
}

MaybeError checkCookies(const Request& r, const ScreenSettings& s) {
  const auto samples = samplesFor(s);
  Examination e = examineCookies(ScanCookies(r.Header), s.CSRFField, *samples);
  // Werkzeug and Python's http.cookies unquote a quoted value, escapes and
  // all, where the RFC's parser leaves the pair out and its raw text is
  // judged: the value they read is judged too.
  if (!e.Injection) examineUnquotedCookies(e, r.Header.Values("Cookie"), s.CSRFField, *samples);
  if (e.Injection) return reportFinding(r, e);
  return std::nullopt;
}

}  // namespace kova

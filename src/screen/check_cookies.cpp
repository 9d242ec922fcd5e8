#include <algorithm>

#include "screen/checks.h"

namespace kova {

namespace {

// A left-out pair's text for the samples. In a value wholly in double
// quotes, an octal escape of a printable or non-ASCII byte is how Python's
// http.cookies writes ";", "," and non-ASCII when it quotes: such an escape
// is read as its byte, so that "\073" is no "\0". Every other byte stays as
// the application that reads the pair raw sees it; escapes of control bytes
// stay too, being no quoting of text.
std::string readQuotedOctals(std::string_view raw) {
  const size_t eq = raw.find('=');
  if (eq == std::string_view::npos) return std::string(raw);
  size_t b = eq + 1, e = raw.size();
  while (b < e && (raw[b] == ' ' || raw[b] == '\t')) ++b;
  while (e > b && (raw[e - 1] == ' ' || raw[e - 1] == '\t')) --e;
  if (e - b < 2 || raw[b] != '"' || raw[e - 1] != '"' || raw.find('\\', b) == std::string_view::npos) {
    return std::string(raw);
  }
  std::string out(raw.substr(0, b + 1));
  const auto octal = [&](size_t k, char hi) { return k < e - 1 && raw[k] >= '0' && raw[k] <= hi; };
  for (size_t i = b + 1; i < e - 1; ++i) {
    if (raw[i] != '\\') {
      out += raw[i];
      continue;
    }
    if (octal(i + 1, '3') && octal(i + 2, '7') && octal(i + 3, '7')) {
      const auto byte =
          static_cast<unsigned char>(((raw[i + 1] - '0') << 6) | ((raw[i + 2] - '0') << 3) | (raw[i + 3] - '0'));
      if (byte >= 0x20 && byte != 0x7f) {
        out += static_cast<char>(byte);
        i += 3;
        continue;
      }
    }
    // The escape and the byte it escapes go out as they are, so that "\\073"
    // stays a backslash and digits.
    out += raw[i];
    if (i + 1 < e - 1) out += raw[++i];
  }
  out.append(raw.substr(e - 1));
  return out;
}

}  // namespace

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
    const std::string text = readQuotedOctals(item.Raw);
    if (eq != std::string::npos && fs.Samples == &samples) joined.append(text, eq + 1);
    if (examineFieldInto(e, text, item.Raw, false, fs)) return e;
  }
  // Samples split across cookies only show in the joined text.
  examineInto(e, std::move(joined), false, samples);
  return e;
}

bool examineUnquotedCookies(Examination& e, const std::vector<std::string_view>& lines, std::string_view csrfField,
                            const SampleSnapshot& samples) {
  // Only a quoted value reads otherwise to those frameworks: most lines
  // hold no quote at all.
  if (std::none_of(lines.begin(), lines.end(), [](std::string_view l) { return l.find('"') != l.npos; })) return false;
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

#include "report/log_manager.h"
#include "screen/checks.h"
#include "screen/form_sanitizer.h"

namespace kova {

namespace {

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// The standard form parser: the media type, then (for methods that carry a
// body) the url-encoded body of at most kMaxFormBytes, then the URL query,
// whose fields are not used but whose errors count. The first error wins.
Result<Values> parseForm(const Request& r) {
  MaybeError err;
  Values form;
  if (isBodyMethod(r.Method)) {
    std::string_view ct = r.Header.Get("Content-Type");
    Result<MediaType> mt = ParseMediaType(ct.empty() ? std::string_view("application/octet-stream") : ct);
    if (!mt) err = mt.error();
    // A body left unread (too long to hold) is over the limit: a form is
    // never rebuilt from bytes that were not read.
    if (!err && (!r.BodyRead || r.Body.size() > kMaxFormBytes ||
                 r.ContentLength > static_cast<int64_t>(kMaxFormBytes)))
      err = Error("http: POST too large");
    if (!err) {
      ParsedQuery body = ParseQuery(r.Body);
      form = std::move(body.values);
      err = body.error;
    }
  }
  if (!err) err = ParseQuery(r.RawQuery).error;
  if (err) return Wrap("ParseForm() failed", *err);
  return form;
}

}  // namespace

Examination examineFormValues(const Values& form) {
  Examination e;
  e.Vector = "FORM";
  for (const auto& [name, values] : form) {
    std::string joined;
    for (const std::string& v : values) joined += v;
    if (examineInto(e, std::move(joined), false)) return e;
  }
  return e;
}

Result<Examination> examineForm(std::string_view body) {
  ParsedQuery parsed = ParseQuery(body);
  if (parsed.error) return Wrap("ParseForm() failed", *parsed.error);
  return examineFormValues(parsed.values);
}

MaybeError checkFORM(Request& r) {
  if (r.ContentLength == 0) {
    DefaultLog().Printf("ERR: checkFORM: ContentLength=0");
    return std::nullopt;
  }
  Result<Values> form = parseForm(r);
  if (!form) return form.error();

  // Each field is judged on its values as received, then rebuilt from the
  // sanitized ones; quotes are written as character references so that a
  // backend pasting the value into markup or SQL gets no bare quote.
  const FormSanitizer fs = NewFormSanitizer();
  Values rebuilt;
  for (const auto& [name, values] : *form) {
    const std::string cleanName = fs.SanitizeOne(name, "").name;
    std::string joined;
    for (const std::string& v : values) {
      joined += v;
      std::string clean = fs.SanitizeOne(name, v).value;
      replaceAll(clean, "\"", "&quot;");
      replaceAll(clean, "'", "&apos;");
      rebuilt.Add(cleanName, clean);
    }
    Examination e;
    e.Vector = "FORM";
    if (examineInto(e, std::move(joined), false)) return reportFinding(r, e);
  }

  r.Body = rebuilt.Encode();
  r.BodyRead = true;
  r.ContentLength = static_cast<int64_t>(r.Body.size());
  r.Header.Set("Content-Length", std::to_string(r.Body.size()));
  return std::nullopt;
}

}  // namespace kova

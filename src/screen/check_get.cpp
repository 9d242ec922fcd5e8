#include "report/attack.h"
#include "screen/checks.h"
#include "screen/form_sanitizer.h"

namespace kova {

namespace {

bool replaceFirst(std::string& s, std::string_view from, std::string_view to) {
  size_t at = s.find(from);
  if (at == std::string::npos) return false;
  s.replace(at, from.size(), to);
  return true;
}

}  // namespace

Examination examinePath(std::string_view decodedPath) {
  if (!decodedPath.empty() && decodedPath.front() == '/') decodedPath.remove_prefix(1);
  Examination e;
  e.Vector = "URL";
  examineInto(e, std::string(decodedPath), true);
  return e;
}

std::string rewriteQueryForExamination(std::string_view rawQuery, const Values& parsed) {
  // "a=1&b=2" reads "a_ 1 b_ 2": names and values stay apart, and a pair
  // separator next to a value cannot join it into a sample.
  std::string text(rawQuery);
  for (const auto& [name, values] : parsed) {
    if (name.empty()) continue;
    for (size_t i = 0; i < values.size(); ++i) {
      replaceFirst(text, "&" + name + "=", " " + name + "=");
      replaceFirst(text, name + "=", name + "_ ");
    }
  }
  if (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

Examination examineQuery(std::string_view rawQuery) {
  Examination e;
  e.Vector = "URL";
  if (rawQuery.empty()) return e;
  ParsedQuery parsed = ParseQuery(rawQuery);
  examineInto(e, rewriteQueryForExamination(rawQuery, parsed.values), true);
  return e;
}

MaybeError checkGET(Request& r) {
  Examination path = examinePath(r.Path);
  if (path.Injection) return reportFinding(r, path);
  if (r.RawQuery.empty()) return std::nullopt;

  Examination query = examineQuery(r.RawQuery);
  if (query.Injection) return reportFinding(r, query);

  // Parameters that sanitizing changes are reported as suspect and the
  // forwarded query is rebuilt from the sanitized values; an untouched query
  // goes on byte for byte.
  FormSanitizer fs = NewFormSanitizer(ParseQuery(r.RawQuery).values);
  if (!fs.Changed.empty()) {
    SanitizeRecord record = fs.ToRecord();
    Report("URL", r, nullptr, &record);
    r.RawQuery = fs.ToURLValues().Encode();
  }
  return std::nullopt;
}

}  // namespace kova

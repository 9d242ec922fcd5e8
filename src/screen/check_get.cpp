#include "report/attack.h"
#include "screen/checks.h"
#include "screen/form_sanitizer.h"
#include "screen/urlencoded.h"

namespace kova {

namespace {

bool replaceFirst(std::string& s, std::string_view from, std::string_view to) {
  size_t at = s.find(from);
  if (at == std::string::npos) return false;
  s.replace(at, from.size(), to);
  return true;
}

}  // namespace

Examination examinePath(std::string_view decodedPath, const SampleSnapshot& samples) {
  if (!decodedPath.empty() && decodedPath.front() == '/') decodedPath.remove_prefix(1);
  Examination e;
  e.Vector = "URL";
  examineInto(e, std::string(decodedPath), true, samples);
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

Examination examineQuery(std::string_view rawQuery, const SampleSnapshot& samples) {
  Examination e;
  e.Vector = "URL";
  if (rawQuery.empty()) return e;
  ParsedQuery parsed = ParseQuery(rawQuery);
  examineInto(e, rewriteQueryForExamination(rawQuery, parsed.values), true, samples);
  return e;
}

MaybeError checkGET(Request& r, const ScreenSettings& s) {
  const auto samples = samplesFor(s);
  Examination path = examinePath(r.Path, *samples);
  if (path.Injection) return reportFinding(r, path);
  if (r.RawQuery.empty()) return std::nullopt;

  Examination query = examineQuery(r.RawQuery, *samples);
  if (query.Injection) return reportFinding(r, query);

  // Every pair is sanitized as backends decode it (a bad escape stays as
  // written, the rest is decoded). Only the pairs sanitizing changed are
  // rewritten; the others, repeated names and order included, go on as the
  // client wrote them. A rewrite is reported as suspect.
  const FormSanitizer fs = NewFormSanitizer();
  SanitizeRecord record;
  std::string rebuilt = RewriteUrlPairs(r.RawQuery, [&](const UrlPair& p) -> std::optional<std::pair<std::string, std::string>> {
    SanitizedPair sp = fs.SanitizeOne(p.Name, p.Value);
    record.Values.try_emplace(sp.name, sp.value);
    if (!sp.pairChanged) return std::nullopt;
    record.Changed.push_back(sp.name);
    return std::pair{std::move(sp.name), std::move(sp.value)};
  });
  if (!record.Changed.empty()) {
    Report("URL", r, nullptr, &record);
    r.RawQuery = std::move(rebuilt);
  }
  return std::nullopt;
}

}  // namespace kova

#include <algorithm>

#include "report/attack.h"
#include "screen/checks.h"
#include "screen/form_sanitizer.h"
#include "screen/urlencoded.h"

namespace kova {

Examination examinePath(std::string_view decodedPath, const SampleSnapshot& samples) {
  // The analysers read the path as the backend's router does, from its root.
  const std::string_view whole = decodedPath;
  if (!decodedPath.empty() && decodedPath.front() == '/') decodedPath.remove_prefix(1);
  Examination e;
  e.Vector = "URL";
  const FieldScreen fs = ScreenForField("URL", "", Placement::Path, samples);
  if (fs.Samples != nullptr && examineInto(e, decodedPath, true, *fs.Samples)) return e;
  if (!decodedPath.empty()) analyseInto(e, whole, fs.Analysers);
  return e;
}

NameCounts QueryNameCounts(const UrlPairs& pairs) {
  // A pair whose escapes are all valid decodes the same leniently as
  // strictly; the parser drops the others.
  NameCounts names;
  names.reserve(pairs.size());
  for (const UrlPair& p : pairs) {
    if (!p.BadEscape) names.emplace_back(p.Name, 1);
  }
  std::sort(names.begin(), names.end());
  // Equal names are neighbours now: one entry each, with the count.
  size_t kept = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    if (kept > 0 && names[kept - 1].first == names[i].first) {
      ++names[kept - 1].second;
    } else {
      names[kept++] = names[i];
    }
  }
  names.resize(kept);
  return names;
}

std::string rewriteQueryForExamination(std::string_view rawQuery, const NameCounts& names) {
  // "a=1&b=2" reads "a_ 1 b_ 2": names and values stay apart, and a pair
  // separator next to a value cannot join it into a sample.
  // Each step replaces the first "&name=" with " name=", then the first
  // "name=" with "name_ ": done in place, with one needle per name.
  // Each name can insert one byte per value: room for all of them at once.
  std::string text;
  size_t inserts = 0;
  for (const auto& [name, count] : names) inserts += count;
  text.reserve(rawQuery.size() + inserts);
  text.assign(rawQuery);
  std::string needle;
  for (const auto& [name, count] : names) {
    if (name.empty()) continue;
    needle.assign("&").append(name).append("=");
    const std::string_view bare = std::string_view(needle).substr(1);
    for (size_t i = 0; i < count; ++i) {
      if (const size_t at = text.find(needle); at != std::string::npos) text[at] = ' ';
      if (const size_t at = text.find(bare); at != std::string::npos) {
        text[at + name.size()] = '_';
        text.insert(at + name.size() + 1, 1, ' ');
      }
    }
  }
  if (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

namespace {

// The pairs an exclusion names are taken out of the query's joint text and
// judged one by one, by the catalogues the exclusions leave them.
bool examineQueryExcluding(Examination& e, std::string_view rawQuery, const UrlPairs& pairs,
                           const SampleSnapshot& samples) {
  std::string kept;
  for (const UrlPair& p : pairs) {
    const FieldScreen fs = ScreenForField("URL", p.Name, Placement::Value, samples);
    if (fs.Samples == &samples) {
      if (!kept.empty()) kept += '&';
      kept.append(rawQuery.substr(p.Begin, p.End - p.Begin));
    } else if (fs.Samples != nullptr) {
      const std::string_view raw = rawQuery.substr(p.Begin, p.End - p.Begin);
      const size_t eq = raw.find('=');
      if (examineInto(e, eq == std::string_view::npos ? raw : raw.substr(eq + 1), true, *fs.Samples)) {
        e.Field = std::string(p.Name);
        return true;
      }
    }
  }
  const UrlPairs keptPairs = SplitUrlPairs(kept);
  return !kept.empty() && examineInto(e, rewriteQueryForExamination(kept, QueryNameCounts(keptPairs)), true, samples);
}

}  // namespace

bool analysePairs(Examination& e, std::string_view check, const UrlPairs& pairs, const SampleSnapshot& samples) {
  for (const UrlPair& p : pairs) {
    const FieldScreen value = ScreenForField(check, p.Name, Placement::Value, samples);
    const FieldScreen name = ScreenForField(check, p.Name, Placement::Name, samples);
    if (analyseInto(e, p.Name, name.Analysers) || analyseInto(e, p.Value, value.Analysers)) {
      e.Field = std::string(p.Name);
      return true;
    }
  }
  return false;
}

Examination examineQuery(std::string_view rawQuery, const UrlPairs& pairs, const SampleSnapshot& samples) {
  Examination e;
  e.Vector = "URL";
  if (rawQuery.empty()) return e;
  if (HasExclusionsFor("URL")) {
    if (examineQueryExcluding(e, rawQuery, pairs, samples)) return e;
  } else if (examineInto(e, rewriteQueryForExamination(rawQuery, QueryNameCounts(pairs)), true, samples)) {
    return e;
  }
  if (AnalysersOn()) analysePairs(e, "URL", pairs, samples);
  return e;
}

Examination examineQuery(std::string_view rawQuery, const SampleSnapshot& samples) {
  return examineQuery(rawQuery, SplitUrlPairs(rawQuery), samples);
}

MaybeError checkGET(Request& r, const ScreenSettings& s) {
  const auto samples = samplesFor(s);
  Examination path = examinePath(r.Path, *samples);
  if (path.Injection) {
    if (MaybeError err = reportFinding(r, path)) return err;
  }
  if (r.RawQuery.empty()) return std::nullopt;

  // The query is split and decoded once, for its examination and its
  // sanitizing alike.
  const UrlPairs pairs = SplitUrlPairs(r.RawQuery);
  Examination query = examineQuery(r.RawQuery, pairs, *samples);
  if (query.Injection) {
    if (MaybeError err = reportFinding(r, query)) return err;
  }
  if (!SanitizerOn()) return std::nullopt;

  // Every pair is sanitized as backends decode it (a bad escape stays as
  // written, the rest is decoded). Only the pairs sanitizing changed are
  // rewritten; the others, repeated names and order included, go on as the
  // client wrote them. A rewrite is reported as suspect.
  // The sanitizer holds no pairs here, only its rules: one serves every query.
  static const FormSanitizer fs = NewFormSanitizer();
  SanitizeRecord record;
  // What sanitizing changed is judged again, as the backend will read it.
  bool assembled = false;
  std::optional<std::string> rebuilt = RewriteUrlPairs(r.RawQuery, pairs, [&](const UrlPair& p) -> std::optional<std::pair<std::string, std::string>> {
    // Most pairs hold nothing to change: no copy, no sanitizer run.
    if (assembled || p.Name == "id" || fs.LeavesAsIs(p.Name, p.Value) || !MaySanitize("URL", p.Name))
      return std::nullopt;
    SanitizedPair sp = fs.SanitizeOne(p.Name, p.Value);
    if (!sp.pairChanged) return std::nullopt;
    assembled = examineSanitizedPair(query, sp.name, sp.value, true, *samples);
    record.Changed.push_back(sp.name);
    return std::pair{std::move(sp.name), std::move(sp.value)};
  });
  if (assembled) {
    if (MaybeError err = reportFinding(r, query)) return err;
  }
  if (!record.Changed.empty()) {
    // The report shows every pair as sanitized, the first of each name.
    for (const UrlPair& p : pairs) {
      SanitizedPair sp = fs.SanitizeOne(p.Name, p.Value);
      record.Values.try_emplace(std::move(sp.name), std::move(sp.value));
    }
    Report("URL", r, nullptr, &record);
    r.RawQuery = std::move(*rebuilt);
  }
  return std::nullopt;
}

}  // namespace kova

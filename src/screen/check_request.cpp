#include "screen/check_request.h"

#include <fmt/format.h>

#include <algorithm>

#include "report/attack.h"
#include "screen/analysers.h"
#include "screen/benign_cache.h"
#include "screen/checks.h"
#include "screen/content_type.h"
#include "util/helpers.h"

namespace kova {

std::shared_ptr<const SampleSnapshot> samplesFor(const ScreenSettings& s) {
  return LeftToAnalysers(s.Samples ? s.Samples : CurrentSamples(), RequestAnalysers());
}

namespace {
thread_local bool keepExamined = false;
}  // namespace

// Keeping the earlier flag lets guards nest on one thread: the inner destructor restores true, the
// outer one false.
KeepExaminedTexts::KeepExaminedTexts() : before_(keepExamined) { keepExamined = true; }
KeepExaminedTexts::~KeepExaminedTexts() { keepExamined = before_; }

bool examineInto(Examination& e, std::string_view text, bool useSimple, const SampleSnapshot& samples) {
  if (keepExamined) e.Examined.emplace_back(text);
  // The detector keeps the room of its texts from one examination of e to
  // the next: the fields of a form cost no allocation each.
  e.Detector.Reset(text);
  auto& benign = BenignValueCache::ForThisThread();
  // The snapshot and useSimple go into the lookup because a text benign under one set of samples
  // may match under another.
  if (benign.Contains(samples, useSimple, text)) {
    e.Injection = false;
    return false;
  }
  e.Injection = e.Detector.IsInjectionWith(samples, useSimple);
  // Only a verdict that left the detector as it was made is remembered, so
  // a remembered one reads exactly the same.
  if (!e.Injection && e.Detector.Score == 0 && e.Detector.Scope.empty() && e.Detector.Sample.empty() &&
      e.Detector.Value == text)
    benign.Add(samples, useSimple, text);
  return e.Injection;
}

namespace {

// The strings of the JSON document value carries, with the analysers on.
bool jsonStrings(std::string_view value, std::vector<std::string>& strings) {
  if (!AnalysersOn() || value.empty()) return false;
  const size_t b = value.find_first_not_of(" \t\r\n");
  const char first = b == std::string_view::npos ? '\0' : value[b];
  return (first == '{' || first == '[' || first == '%') && JSONStringsOf(value, strings);
}

}  // namespace

bool carriesJSON(std::string_view value) {
  std::vector<std::string> strings;
  return jsonStrings(value, strings);
}

bool examineValueInto(Examination& e, std::string_view value, bool useSimple, const SampleSnapshot& samples) {
  std::vector<std::string> strings;
  if (jsonStrings(value, strings)) {
    for (const std::string& s : strings)
      if (examineInto(e, s, useSimple, samples)) return true;
    return false;
  }
  return examineInto(e, value, useSimple, samples);
}

namespace {

bool recordFinding(Examination& e, std::string_view value, std::optional<Finding> f) {
  if (!f) return false;
  e.Detector = newDetector(std::string(f->Analyser), std::string(value), f->Score,
                           fmt::format("analyser {}: {}", f->Rule, f->Fragment));
  e.Analysis = std::move(f);
  e.Injection = true;
  return true;
}

}  // namespace

bool analyseInto(Examination& e, std::string_view value, AnalyserMask mask) {
  return mask != kNoAnalysers && recordFinding(e, value, RunAnalysers(value, mask));
}

bool analyseOnceInto(Examination& e, std::string_view value, AnalyserMask mask) {
  return mask != kNoAnalysers && recordFinding(e, value, RunAnalysersOnce(value, mask));
}

bool examineFieldInto(Examination& e, std::string_view text, std::string_view value, bool useSimple,
                      const FieldScreen& fs) {
  // The analysers first: their verdict says what the value does.
  if (analyseInto(e, value, fs.Analysers)) return true;
  return fs.Samples != nullptr && examineValueInto(e, text, useSimple, *fs.Samples);
}

MaybeError reportFinding(const Request& r, const Examination& e) {
  Verdict v = e.Detector.ToVerdict();
  v.Field = e.Field.empty() ? e.ValueField : e.Field;
  if (!e.Field.empty()) v.Value = e.Field + "=" + v.Value;
  if (e.Analysis) {
    v.Analyser = std::string(e.Analysis->Analyser);
    v.Rule = std::string(e.Analysis->Rule);
    v.Fragment = e.Analysis->Fragment;
  }
  // The mode is about judging content: a body that cannot be read whole or
  // parsed is refused in every mode, since it could not be forwarded as
  // examined.
  const std::string_view scope = v.Scope;
  const bool structural = scope == "LENGTH" || scope == "DEPTH" || scope == "SYNTAX" || scope == "DOCTYPE";
  const DetectionContext* ctx = CurrentDetection();
  const bool detectOnly = ctx != nullptr && ctx->DetectOnly && !structural;
  Report(e.Vector, r, &v, nullptr, detectOnly);
  if (detectOnly) return std::nullopt;
  return Error(e.String());
}

bool NeedsBody(const Request& r) {
  const BodyKind kind = ClassifyBody(r);
  return kind == BodyKind::UrlEncoded || kind == BodyKind::Multipart;
}

bool ExpensiveToScreen(const Request& r, const ScreenSettings& s) {
  std::string_view raw = r.Header.Get("Content-Type");
  while (!raw.empty() && std::isspace(static_cast<unsigned char>(raw.front()))) raw.remove_prefix(1);
  if (raw.size() >= 10 && EqualFold(raw.substr(0, 10), "multipart/")) return true;
  // A few kilobytes of compressed body may inflate to the whole limit.
  if (r.Body.size() > kOffloadCodedBytes && r.Header.Has("Content-Encoding")) return true;
  size_t bytes = r.Body.size() + r.RawQuery.size() + r.Path.size();
  bool agent = false;
  // One walk over the fields, whatever the number of listed names.
  for (const auto& f : r.Header.fields()) {
    if (EqualFold(f.name, "Cookie")) {
      bytes += f.value.size();
    } else if (!agent && EqualFold(f.name, "User-Agent")) {
      bytes += f.value.size();  // the first is the one examined
      agent = true;
    } else if (std::any_of(s.ScreenHeaders.begin(), s.ScreenHeaders.end(),
                           [&](const std::string& n) { return EqualFold(n, f.name); })) {
      bytes += f.value.size();
    }
  }
  return bytes > kOffloadScreenBytes;
}

bool ExpensiveToScreen(const Request& r) {
  static const ScreenSettings none;
  return ExpensiveToScreen(r, none);
}

MaybeError CheckRequest(Request& r, const ScreenSettings& s) {
  if (!s.Samples) {
    // One set of catalogues for the whole request, even without a
    // configuration to carry it.
    ScreenSettings pinned = s;
    pinned.Samples = CurrentSamples();
    return CheckRequest(r, pinned);
  }
  // Every examination of this request reads the same detection settings.
  DetectionScope scope(s.Detection.get(), r.Path, r.Host);
  if (!inSlice(r.Method, s.Methods)) {
    Verdict v{r.Method, 50, "METHOD", "bad " + r.Method};
    Report("METHOD", r, &v, nullptr);
    return Error(fmt::format("Method denied: {}, {}", r.Method, r.RequestURI));
  }
  if (r.RequestURI.size() > static_cast<size_t>(s.URLLength)) {
    const std::string& uri = r.RequestURI;
    std::string excerpt = uri.size() >= 20 ? uri.substr(0, 15) + ".. .." + uri.substr(uri.size() - 20) : uri;
    Verdict v{excerpt, 15, "LENGTH", fmt::format("len={}", uri.size())};
    Report("URL", r, &v, nullptr);
    return Error(fmt::format("URL too long: {}, {}", uri.size(), uri));
  }
  if (MaybeError err = checkHEADERS(r, s)) return Wrap("HEADERS check", *err);
  if (!s.ScreenHeaders.empty()) {
    if (MaybeError err = checkListedHeaders(r, s)) return Wrap("HEADERS check", *err);
  }
  if (MaybeError err = checkPAYLOAD(r)) return Wrap("PAYLOAD check", *err);
  if (MaybeError err = checkGET(r, s)) return Wrap("GET check", *err);
  if (MaybeError err = checkPOST(r, s)) return Wrap("POST check", *err);
  if (MaybeError err = checkCookies(r, s)) return Wrap("COOKIE check", *err);
  return std::nullopt;
}

}  // namespace kova

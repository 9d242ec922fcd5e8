// What the operator tunes about detection: the analysers that run, the
// detection-only mode (globally or per route), and exclusions scoped to a
// path prefix, a check, a field name and the analysers or catalogues that do
// not judge that field. The checks read them for the request being screened
// through a DetectionScope, so that every examination of one request sees
// the same settings.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "screen/analysers.h"
#include "screen/samples.h"

namespace kova {

struct FieldExclusion {
  // Prefix of the decoded URL path; one that does not end in "/" ends at a
  // segment boundary ("/api" holds /api and /api/x, not /apix). Empty: every
  // path.
  std::string Path;
  // The check the field belongs to: "URL" (query), "FORM" (url-encoded and
  // multipart), "COOKIE", "JSON", "XML", "HEADER", "UA". Empty: any.
  std::string Check;
  // The decoded field name (query or form name, cookie name, JSON member,
  // XML element or attribute, header name); a trailing "*" matches any rest.
  // Empty: every field of the check.
  std::string Field;
  // The analysers and catalogues that do not judge the field.
  AnalyserMask Analysers = kNoAnalysers;
  std::vector<std::string> Catalogues;
  bool AllCatalogues = false;
  // The catalogues that still judge it, when some but not all are off.
  std::shared_ptr<const SampleSnapshot> Samples;
};

struct DetectionSettings {
  // The analysers that run (none by default: catalogues alone, as ever).
  AnalyserMask Analysers = kNoAnalysers;
  // Log what would be blocked and forward it: everywhere, or on the routes
  // listed ("host", "host/path-prefix" or "/path-prefix").
  bool DetectOnly = false;
  std::vector<std::string> DetectOnlyRoutes;
  std::vector<FieldExclusion> Exclusions;
  // Fields the form sanitizer leaves as they are: "URL:name", "FORM:name".
  std::vector<std::string> SkipSanitize;
  // False: the sanitizer rewrites nothing; a value reaches the backend byte
  // for byte, or the request is refused.
  bool Sanitize = true;
};

// Whether prefix covers path (segment-bounded unless it ends in "/").
bool PathPrefixCovers(std::string_view prefix, std::string_view path);

// The request a detection run belongs to, while a DetectionScope lives on
// this thread.
struct DetectionContext {
  const DetectionSettings* Settings = nullptr;  // never null inside a scope
  std::string_view Path;                        // the decoded URL path
  std::string_view Host;
  bool DetectOnly = false;  // the mode holds for this request
};

class DetectionScope {
 public:
  // settings may be null: no analysers, no exclusions.
  DetectionScope(const DetectionSettings* settings, std::string_view path, std::string_view host);
  ~DetectionScope();
  DetectionScope(const DetectionScope&) = delete;
  DetectionScope& operator=(const DetectionScope&) = delete;

 private:
  DetectionContext ctx_;
  const DetectionContext* before_;
};

// The context of the request being screened on this thread, or null.
const DetectionContext* CurrentDetection();

// How one field is judged: by these catalogues (null: none) and analysers.
struct FieldScreen {
  const SampleSnapshot* Samples = nullptr;
  AnalyserMask Analysers = kNoAnalysers;
};
// The field (check, decoded name) of the current request as the exclusions
// leave it, with the analysers of its placement.
FieldScreen ScreenForField(std::string_view check, std::string_view field, Placement p, const SampleSnapshot& samples);
// Whether any exclusion of the current request could name a field of check
// (so a check that examines its fields together must take them apart).
bool HasExclusionsFor(std::string_view check);
// Whether the current request's settings run any analyser.
bool AnalysersOn();
// The analysers the current request's settings run.
AnalyserMask RequestAnalysers();
// Whether the sanitizer rewrites anything at all.
bool SanitizerOn();
// Whether the sanitizer may rewrite the field (scope "URL" or "FORM").
bool MaySanitize(std::string_view scope, std::string_view field);

}  // namespace kova

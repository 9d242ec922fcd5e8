// What kova-inspect runs: one JSON line in, one JSON line out, with the
// examination chosen by the line's "where" word.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "screen/injection_detector.h"
#include "util/result.h"

namespace kova {

struct InspectVerdict {
  bool Blocked = false;
  int Score = 0;
  std::string Scope;
  std::string Sample;
  // Set when a language analyser judged.
  std::string Analyser;
  std::string Rule;
  std::string Fragment;
};

InspectVerdict VerdictOf(bool blocked, const InjectionDetector& d);

// Examines one text as the named place of a request would be examined.
using InspectFunc = std::function<Result<InspectVerdict>(std::string_view text)>;

// The examinations by "where" word. "value" is one value without SIMPLE;
// the request checks add their own kinds here ("path", "query", "ua",
// "cookie", "form", "multipart") by wrapping the examination functions
// they export.
const std::map<std::string, InspectFunc, std::less<>>& InspectKinds();

// One input line {"id": ..., "where": ..., "text": ...} to one output line
// {"id","blocked","score","scope","sample"} (with "analyser", "rule" and
// "fragment" when an analyser judged), or {"id","error"} when the line
// is not such an object or names an unknown kind. No line break added.
std::string InspectLine(std::string_view line);

}  // namespace kova
